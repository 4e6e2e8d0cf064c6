// The video track against an independent peer: Debian's aiortc receives the H.264 stream we
// send (made at test time with python3-av) and decodes its frames, and its RTCP (picture-loss
// indications, bandwidth estimates, receiver reports) comes back to our sender; in both roles.
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/rtc/media/track_local.hpp"
#include "test-support/aiortc_peer.hpp"
#include "test-support/child_process.hpp"
#include "test-support/peer_harness.hpp"
#include "test-support/video_setup.hpp"

namespace rtc_test {

using namespace platform::rtc;
using namespace std::chrono_literals;
using namespace test_support;
namespace {

constexpr size_t kFrames = 30;

struct VideoCase {
    const char* name;
    bool aiortc_offers;
};

void PrintTo(const VideoCase& c, std::ostream* os) {
    *os << c.name;
}

// Our description (offer or answer) as it went to aiortc.
std::string negotiate(Peer& peer, ChildProcess& aiortc, bool aiortc_offers) {
    if (aiortc_offers) {
        auto offer = read_aiortc_description(aiortc);
        EXPECT_TRUE(offer) << "aiortc sent no offer";
        EXPECT_NE(offer->sdp.find("m=video"), std::string::npos);
        auto applied = peer.run(peer.pc->set_remote_description(*offer));
        EXPECT_TRUE(applied) << applied.error().message;
        auto answer = peer.run(peer.pc->create_answer());
        EXPECT_TRUE(answer) << answer.error().message;
        EXPECT_TRUE(peer.run(peer.pc->set_local_description(*answer)));
    } else {
        auto offer = peer.run(peer.pc->create_offer());
        EXPECT_TRUE(offer) << offer.error().message;
        EXPECT_TRUE(peer.run(peer.pc->set_local_description(*offer)));
    }
    EXPECT_TRUE(peer.wait_gathered());
    auto ours = peer.run(peer.pc->local_description()).value();
    EXPECT_TRUE(write_aiortc_description(aiortc, ours));
    if (!aiortc_offers) {
        auto answer = read_aiortc_description(aiortc);
        EXPECT_TRUE(answer) << "aiortc sent no answer";
        auto applied = peer.run(peer.pc->set_remote_description(*answer));
        EXPECT_TRUE(applied) << applied.error().message;
    }
    return ours.sdp;
}

// The section of `sdp` that begins with `m_line`, up to the next m= line.
std::string section(const std::string& sdp, const std::string& m_line) {
    auto start = sdp.find(m_line);
    if (start == std::string::npos) {
        return {};
    }
    auto end = sdp.find("\r\nm=", start);
    return sdp.substr(start, end == std::string::npos ? std::string::npos : end + 2 - start);
}

// Reads the sender's RTCP batches into a mailbox until the sender stops.
platform::async::Task<void> collect(std::shared_ptr<media::RtpSender> sender,
                                    std::shared_ptr<Mailbox<media::rtcp::Packet>> box) {
    while (true) {
        auto batch = co_await sender->read_rtcp();
        if (!batch) {
            co_return;
        }
        for (auto& p : *batch) {
            box->push(std::move(p));
        }
    }
}

// Reads aiortc's lines until one satisfies `pred` or `limit` passes; counts the frame events.
std::optional<nlohmann::json> await_event(ChildProcess& aiortc, size_t& frames,
                                          const std::function<bool(const nlohmann::json&)>& pred,
                                          std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        auto line = aiortc.read_line(left);
        if (!line) {
            return std::nullopt;
        }
        auto j = nlohmann::json::parse(*line);
        if (j.value("event", "") == "frame") {
            EXPECT_EQ(j["width"], 320);
            EXPECT_EQ(j["height"], 240);
            ++frames;
        }
        if (pred(j)) {
            return j;
        }
    }
    return std::nullopt;
}

class VideoWithAiortc : public ::testing::TestWithParam<VideoCase> {};

TEST_P(VideoWithAiortc, DecodesOurFramesAndAnswersWithFeedback) {
    REQUIRE_LOOPBACK_ONLY();
    auto stream = encode_h264(kFrames);
    ASSERT_EQ(stream.size(), kFrames) << "python3-av could not encode the test stream";

    PeerFixture f;
    f.api = std::make_unique<Api>(f.runtime, SettingEngine{}, h264_media_setup());
    Peer& peer = f.add();
    auto track = std::make_shared<media::TrackLocalStaticSample>(h264_capability(), "video-T",
                                                                 "tessel-stream");
    auto added = peer.run(peer.pc->add_track(track));
    ASSERT_TRUE(added) << added.error().message;
    auto sender = *added;

    ChildProcess aiortc({"/usr/bin/python3", support_file("aiortc_video_peer.py").string(),
                         GetParam().aiortc_offers ? "offer" : "answer"});
    ASSERT_TRUE(aiortc.running());
    auto ours = negotiate(peer, aiortc, GetParam().aiortc_offers);

    // The codec, its feedback and the extensions, in the section that carries the track.
    auto video = section(ours, "m=video ");
    ASSERT_FALSE(video.empty()) << ours;
    EXPECT_NE(video.find("UDP/TLS/RTP/SAVPF"), std::string::npos) << video;
    EXPECT_NE(video.find("a=sendonly\r\n"), std::string::npos) << video;
    EXPECT_NE(video.find("a=msid:tessel-stream video-T\r\n"), std::string::npos) << video;
    EXPECT_NE(video.find(" H264/90000\r\n"), std::string::npos) << video;
    EXPECT_NE(video.find(" nack pli\r\n"), std::string::npos) << video;
    if (GetParam().aiortc_offers) {
        // Of aiortc's H.264 entries only the constrained-baseline one (101) matches ours, and
        // only the feedback and extensions both sides know are answered.
        EXPECT_NE(video.find("m=video 9 UDP/TLS/RTP/SAVPF 101\r\n"), std::string::npos) << video;
        EXPECT_NE(video.find("a=rtcp-fb:101 goog-remb\r\n"), std::string::npos) << video;
        EXPECT_EQ(video.find("transport-cc"), std::string::npos) << video;
        EXPECT_EQ(video.find("abs-send-time"), std::string::npos) << video;
    } else {
        // Our own offer lists everything in the engine's order, under our payload type.
        for (const char* line :
             {"m=video 9 UDP/TLS/RTP/SAVPF 96\r\n", "a=rtpmap:96 H264/90000\r\n",
              "a=rtcp-fb:96 nack\r\na=rtcp-fb:96 nack pli\r\na=rtcp-fb:96 goog-remb\r\n"
              "a=rtcp-fb:96 transport-cc\r\n",
              "a=fmtp:96 "
              "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n",
              "a=extmap:1 http://www.webrtc.org/experiments/rtp-hdrext/playout-delay\r\n",
              "a=extmap:2 "
              "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n",
              "a=rtcp-mux\r\n"}) {
            EXPECT_NE(video.find(line), std::string::npos) << line << " missing from\n" << video;
        }
    }
    ASSERT_TRUE(peer.wait_state(PeerConnectionState::Connected, 20s)) << "never connected";

    auto rtcp = std::make_shared<Mailbox<media::rtcp::Packet>>();
    auto reader = f.runtime->spawn(collect(sender, rtcp));

    for (const auto& unit : stream) {
        media::Sample sample{unit, std::chrono::system_clock::now(), 33ms};
        auto writing = track->write_sample(
            std::move(sample),
            {{std::string(media::kPlayoutDelayUri), media::playout_delay_extension({0, 10}, 0)}});
        auto sent = peer.run(std::move(writing));
        ASSERT_TRUE(sent) << sent.error();
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(sender->counters().retransmitted, 0u);
    EXPECT_GE(sender->counters().packets, kFrames);

    // aiortc holds back the last frame until the next one begins; allow for the start too.
    size_t frames = 0;
    auto enough = [&](const nlohmann::json&) { return frames >= kFrames - 2; };
    EXPECT_TRUE(await_event(aiortc, frames, enough, 20s)) << frames << " frames decoded";

    ASSERT_TRUE(aiortc.write_line(R"({"cmd": "pli"})"));
    EXPECT_TRUE(rtcp->wait_for(
        [](const auto& p) { return std::holds_alternative<media::rtcp::PictureLossIndication>(p); },
        10s))
        << "no PLI reached the sender";

    ASSERT_TRUE(aiortc.write_line(R"({"cmd": "remb", "bitrate": 1500000})"));
    EXPECT_TRUE(rtcp->wait_for(
        [](const auto& p) {
            auto* r = std::get_if<media::rtcp::Remb>(&p);
            return r && r->bitrate > 1499000 && r->bitrate <= 1500000;
        },
        10s))
        << "no REMB of 1.5 Mbit/s reached the sender";

    // Our sender reports reached aiortc with the count of packets sent (one a second).
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(aiortc.write_line(R"({"cmd": "stats"})"));
    auto stats = await_event(
        aiortc, frames, [](const auto& j) { return j.value("event", "") == "stats"; }, 10s);
    ASSERT_TRUE(stats);
    EXPECT_EQ((*stats)["sender_reports"].get<uint64_t>(), sender->counters().packets);

    peer.close();
    EXPECT_TRUE(reader.wait_for(5s)) << "the RTCP reader did not end with the connection";
}

INSTANTIATE_TEST_SUITE_P(Roles, VideoWithAiortc,
                         ::testing::Values(VideoCase{"AiortcOffers", true},
                                           VideoCase{"AiortcAnswers", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace rtc_test
