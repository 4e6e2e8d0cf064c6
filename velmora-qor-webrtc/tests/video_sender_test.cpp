// The tube's video: the video variant of the isolated API and its track, the video sender made
// from a peer connection, the frame durations it stamps and the playout-delay hint it reads.
#include <gtest/gtest.h>

#include "test-support/log_capture.hpp"
#include "velmora-qor-webrtc/src/video_sender.hpp"
#include "velmora-qor-webrtc/src/webrtc_core/video.hpp"
#include "velmora-qor-webrtc/src/webrtc_core/video_codec.hpp"
#include "velmora-qor-webrtc/tests/webrtc_core_harness.hpp"

namespace webrtc_core_test {
namespace {

using namespace std::chrono_literals;
using test_support::LogCapture;
namespace media = platform::rtc::media;

class VideoTest : public CoreFixture {};

TEST_F(VideoTest, TheVideoApiKnowsH264AndMakesTheTubesTrack) {
    auto& logs = LogCapture::get();
    auto made = IsolatedWebRtcApi::new_with_video("T1", std::nullopt, runtime);
    ASSERT_TRUE(made) << made.error();
    auto api = *made;
    const auto& ice = api->api().setting_engine().ice();
    EXPECT_EQ(ice.disconnected_timeout, 30s);
    EXPECT_EQ(ice.failed_timeout, 60s);
    EXPECT_EQ(ice.keepalive_interval, 200ms);
    EXPECT_FALSE(logs.has(kWebrtcCoreTarget,
                          "Configured ICE timeouts for tube T1 (conversation_id: -, "
                          "disconnected: 30s, failed: 60s, keepalive: 200ms)"));
    EXPECT_TRUE(
        logs.has(kWebrtcCoreTarget, "Created video track for tube T1 (conversation_id: -)"));

    const media::CodecCapability want{
        "video/H264",
        90000,
        0,
        "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
        {{"nack", ""}, {"nack", "pli"}, {"goog-remb", ""}, {"transport-cc", ""}}};
    ASSERT_TRUE(api->video_track());
    EXPECT_EQ(api->video_track()->codec(), want);
    EXPECT_EQ(api->video_track()->id(), "video-T1");
    EXPECT_EQ(api->video_track()->stream_id(), "tessel-stream");

    const auto& media_setup = api->api().media();
    ASSERT_TRUE(media_setup);
    const auto& codecs = media_setup->engine.codecs(media::MediaKind::Video);
    ASSERT_EQ(codecs.size(), 1u);
    EXPECT_EQ(codecs[0].payload_type, 96);
    EXPECT_EQ(codecs[0].capability, want) << "the NACK setup adds no second nack entry";
    EXPECT_EQ(media_setup->engine.extension_id(media::kPlayoutDelayUri), 1);
    EXPECT_EQ(media_setup->engine.extension_id(media::kTransportCcUri), 2);
    EXPECT_EQ(media_setup->interceptors.names(),
              (std::vector<std::string>{"nack", "rtcp-reports", "twcc-sender"}));

    // Another tube: its own track id, the same stream id.
    auto other = IsolatedWebRtcApi::new_with_video("T2", "conv", runtime);
    ASSERT_TRUE(other);
    EXPECT_EQ((*other)->video_track()->id(), "video-T2");
    EXPECT_EQ((*other)->video_track()->stream_id(), "tessel-stream");
    EXPECT_TRUE(
        logs.has(kWebrtcCoreTarget, "Created video track for tube T2 (conversation_id: conv)"));

    auto plain = IsolatedWebRtcApi::create("T3", std::nullopt, runtime);
    EXPECT_FALSE(plain->video_track());
    EXPECT_FALSE(plain->api().media());
}

TEST_F(VideoTest, OnlyATubeWithVideoGetsATrackAndASender) {
    REQUIRE_LOOPBACK_ONLY();
    for (bool with_video : {true, false}) {
        PeerConnectionOptions o;
        o.tube_id = with_video ? "with-video" : "without-video";
        o.runtime = runtime;
        o.with_video = with_video;
        auto pc = run(WebRtcPeerConnection::create(o));
        ASSERT_TRUE(pc) << pc.error();
        EXPECT_EQ(pc->video_track.has_value(), with_video);
        auto sink = make_video_sender(*pc);
        EXPECT_EQ(sink != nullptr, with_video);
        auto offer = run(pc->peer_connection->create_offer());
        ASSERT_TRUE(offer);
        EXPECT_EQ(offer->sdp.find("m=video") != std::string::npos, with_video) << offer->sdp;
        if (sink) {
            EXPECT_FALSE(sink->keyframe_request()->load());
            EXPECT_EQ(sink->bandwidth_estimate()->load(), 0u);
            EXPECT_EQ(sink->quality()->load(), 100u);
            // Not connected: the frame is discarded, and that is no failure.
            auto written = run(sink->write_sample(VideoFrame{{0, 0, 0, 1, 0x65, 1}}));
            EXPECT_TRUE(written) << written.error();
            EXPECT_EQ(pc->video_track->sender->counters().packets, 0u);
        }
        run(pc->peer_connection->close());
    }
}

TEST(VideoSenderRules, FrameDurations) {
    struct Case {
        const char* name;
        uint64_t previous_us, now_us;
        std::chrono::microseconds duration;
    };
    const Case cases[] = {
        {"first frame", 0, 5'000'000, 33ms},
        {"0.4 ms apart", 1'000'000, 1'000'400, 1ms},
        {"20 ms apart", 1'000'000, 1'020'000, 20ms},
        {"15 s apart", 1'000'000, 16'000'000, 10s},
        {"the clock went back", 2'000'000, 1'000'000, 1ms},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(frame_duration(c.previous_us, c.now_us), c.duration) << c.name;
    }
}

TEST(VideoSenderRules, PlayoutDelayFromTheEnvironment) {
    auto& logs = LogCapture::get();
    struct Case {
        const char* name;
        std::optional<std::string> value;
        std::optional<uint16_t> max_units;  // none: no extension
    };
    const Case cases[] = {
        {"unset", std::nullopt, 10},
        {"zero", "0", std::nullopt},
        {"letters", "abc", 10},
        {"empty", "", 10},
        {"blanks around", " 250 ", 25},
        {"plus sign", "+250", 25},
        {"beyond 12 bits", "45000", 4095},
        {"15", "15", 1},
        {"5: zero units, still sent", "5", 0},
        {"minus sign", "-5", 10},
        {"beyond 32 bits", "4294967296", 10},
        {"not UTF-8", std::string("\xff\xfe"), 10},
    };
    for (const auto& c : cases) {
        auto delay = playout_delay_from(c.value);
        ASSERT_EQ(delay.has_value(), c.max_units.has_value()) << c.name;
        if (delay) {
            EXPECT_EQ(delay->min_units, 0) << c.name;
            EXPECT_EQ(delay->max_units, *c.max_units) << c.name;
        }
    }
    EXPECT_TRUE(
        logs.has(kVideoSenderTarget,
                 "VideoSender: TESSEL_PLAYOUT_DELAY_MAX_MS=abc is not a number, using 100ms"));
    EXPECT_TRUE(
        logs.has(kVideoSenderTarget,
                 "VideoSender: TESSEL_PLAYOUT_DELAY_MAX_MS=-5 is not a number, using 100ms"));
    EXPECT_TRUE(
        logs.has(kVideoSenderTarget,
                 "VideoSender: playout-delay hint disabled (TESSEL_PLAYOUT_DELAY_MAX_MS=0)"));
    EXPECT_TRUE(
        logs.has(kVideoSenderTarget, "VideoSender: playout-delay hint min=0ms max=40950ms"));
    EXPECT_TRUE(logs.has(kVideoSenderTarget, "VideoSender: playout-delay hint min=0ms max=0ms"));
}

}  // namespace
}  // namespace webrtc_core_test
