// A tube's video sender against python3-aiortc as the receiving peer, in both roles: aiortc's
// picture-loss indications and bitrate estimates travel back over SRTCP and reach the producer's
// cells through the sender's own RTCP reader task, and the task ends with the connection.
#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "platform/text/text.hpp"
#include "test-support/aiortc_peer.hpp"
#include "test-support/child_process.hpp"
#include "test-support/peer_harness.hpp"
#include "test-support/video_setup.hpp"
#include "velmora-qor-webrtc/src/video_sender.hpp"
#include "velmora-qor-webrtc/src/webrtc_core/video.hpp"
#include "velmora-qor-webrtc/tests/aiortc_sdp_lines.hpp"
#include "velmora-qor-webrtc/tests/webrtc_core_harness.hpp"

namespace webrtc_core_test {
namespace {

using namespace std::chrono_literals;
using test_support::AiortcRole;
using test_support::ChildProcess;

constexpr size_t kFrames = 12;

// Counts aiortc's decoded-frame events until there are `want` or `limit` passes.
size_t await_frames(ChildProcess& aiortc, size_t want, std::chrono::milliseconds limit) {
    size_t frames = 0;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (frames < want && std::chrono::steady_clock::now() < deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        auto line = aiortc.read_line(left);
        if (!line) {
            break;
        }
        if (nlohmann::json::parse(*line).value("event", "") == "frame") {
            ++frames;
        }
    }
    return frames;
}

class VideoFeedbackWithAiortc : public CoreFixture,
                                public ::testing::WithParamInterface<AiortcRole> {};

TEST_P(VideoFeedbackWithAiortc, PictureLossAndEstimatesReachTheProducer) {
    REQUIRE_LOOPBACK_ONLY();
    auto stream = test_support::encode_h264(kFrames);
    ASSERT_EQ(stream.size(), kFrames) << "python3-av could not encode the test stream";
    const bool aiortc_offers = GetParam() == AiortcRole::Offers;
    ChildProcess aiortc({"/usr/bin/python3",
                         test_support::support_file("aiortc_video_peer.py").string(),
                         aiortc_offers ? "offer" : "answer"});
    ASSERT_TRUE(aiortc.running());
    PeerConnectionOptions o;
    o.with_video = true;
    CorePeer& ours = make(aiortc_offers ? "video-answerer" : "video-offerer", false, o);
    ASSERT_TRUE(ours.pc);
    auto sink = make_video_sender(*ours.pc);
    auto sender = std::dynamic_pointer_cast<VideoSender>(sink);
    ASSERT_TRUE(sender);
    auto reader = sender->rtcp_task();
    ASSERT_TRUE(reader.valid());

    if (aiortc_offers) {
        auto offer = read_sdp(aiortc, "offer");
        ASSERT_TRUE(offer) << "aiortc sent no offer";
        ASSERT_TRUE(
            write_sdp(aiortc, "answer", answer_from(ours, platform::text::base64_encode(*offer))));
    } else {
        ASSERT_TRUE(write_sdp(aiortc, "offer", offer_from(ours)));
        auto answer = read_sdp(aiortc, "answer");
        ASSERT_TRUE(answer) << "aiortc sent no answer";
        apply_answer(ours, platform::text::base64_encode(*answer));
    }
    ASSERT_TRUE(connected(ours, 30s));

    // Frames through the producer's own path, so aiortc knows the stream it reports on.
    for (const auto& unit : stream) {
        auto written = run(sink->write_sample(VideoFrame{unit}));
        ASSERT_TRUE(written) << written.error();
        std::this_thread::sleep_for(15ms);
    }
    ASSERT_GE(await_frames(aiortc, 3, 20s), 3u) << "aiortc decoded none of our frames";

    auto keyframe = sink->keyframe_request();
    auto estimate = sink->bandwidth_estimate();
    auto quality = sink->quality();
    // Past the throttle of any indication aiortc sent by itself, the producer has answered all.
    std::this_thread::sleep_for(600ms);
    keyframe->store(false);
    ASSERT_TRUE(aiortc.write_line(R"({"cmd": "pli"})"));
    EXPECT_TRUE(test_support::wait_until([&] { return keyframe->load(); }, 10s))
        << "aiortc's PLI did not reach keyframe_requested";

    ASSERT_TRUE(aiortc.write_line(R"({"cmd": "remb", "bitrate": 1500000})"));
    EXPECT_TRUE(test_support::wait_until([&] { return estimate->load() == 1'500'000; }, 10s))
        << "estimate_bps is " << estimate->load();
    EXPECT_EQ(quality->load(), 100u);

    // A third of it opens the low window; the same two seconds on lowers the quality a step.
    ASSERT_TRUE(aiortc.write_line(R"({"cmd": "remb", "bitrate": 500000})"));
    ASSERT_TRUE(test_support::wait_until([&] { return estimate->load() == 500'000; }, 10s))
        << "estimate_bps is " << estimate->load();
    EXPECT_EQ(quality->load(), 100u) << "one low estimate is no reason to lower the quality";
    std::this_thread::sleep_for(2100ms);
    ASSERT_TRUE(aiortc.write_line(R"({"cmd": "remb", "bitrate": 500000})"));
    EXPECT_TRUE(test_support::wait_until([&] { return quality->load() == 75u; }, 10s))
        << "quality_percent is " << quality->load();

    run(ours.pc->peer_connection->close());
    auto outcome = reader.wait_for(5s);
    ASSERT_TRUE(outcome) << "the RTCP reader did not end with the connection";
    EXPECT_TRUE(*outcome);
}

INSTANTIATE_TEST_SUITE_P(Roles, VideoFeedbackWithAiortc,
                         ::testing::Values(AiortcRole::Offers, AiortcRole::Answers),
                         [](const auto& info) {
                             return info.param == AiortcRole::Offers ? "AiortcOffers"
                                                                     : "AiortcAnswers";
                         });

}  // namespace
}  // namespace webrtc_core_test
