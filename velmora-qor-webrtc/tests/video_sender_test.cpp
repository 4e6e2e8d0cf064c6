// The tube's video: the video variant of the isolated API and its track, the video sender made
// from a peer connection, the frame durations it stamps, the playout-delay hint it reads, and its
// RTCP reader task driving the producer's cells from a real RTP sender's RTCP.
#include <gtest/gtest.h>

#include <future>

#include <asio/post.hpp>

#include "platform/rtc/media/rtcp.hpp"
#include "platform/rtc/media/srtp_session.hpp"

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
namespace rtcp = platform::rtc::media::rtcp;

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
    // The timeouts above are set, yet configuring them for T1 must leave no such log line.
    EXPECT_FALSE(logs.has(kWebrtcCoreTarget,
                          "Configured ICE timeouts for tube T1 (conversation_id: -, "
                          "disconnected: 30s, failed: 60s, keepalive: 200ms)"));
    // With no conversation id, the log line shows a dash in its place; the T2 line below shows the
    // given id.
    EXPECT_TRUE(
        logs.has(kWebrtcCoreTarget, "Created video track for tube T1 (conversation_id: -)"));

    // The feedback list holds nack twice, once bare and once with pli; the engine check below
    // proves the NACK setup does not append another.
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
    // Exactly one video codec is registered, so payload type 96 is the only one an offer can
    // carry.
    ASSERT_EQ(codecs.size(), 1u);
    EXPECT_EQ(codecs[0].payload_type, 96);
    EXPECT_EQ(codecs[0].capability, want) << "the NACK setup adds no second nack entry";
    // Playout delay takes extension id 1 and transport-wide congestion control takes id 2, both
    // fixed by these expectations.
    EXPECT_EQ(media_setup->engine.extension_id(media::kPlayoutDelayUri), 1);
    EXPECT_EQ(media_setup->engine.extension_id(media::kTransportCcUri), 2);
    // The vector is compared in order, so the interceptor order counts as well as the set.
    EXPECT_EQ(media_setup->interceptors.names(),
              (std::vector<std::string>{"nack", "rtcp-reports", "twcc-sender"}));

    // Another tube: its own track id, the same stream id.
    auto other = IsolatedWebRtcApi::new_with_video("T2", "conv", runtime);
    ASSERT_TRUE(other);
    EXPECT_EQ((*other)->video_track()->id(), "video-T2");
    EXPECT_EQ((*other)->video_track()->stream_id(), "tessel-stream");
    EXPECT_TRUE(
        logs.has(kWebrtcCoreTarget, "Created video track for tube T2 (conversation_id: conv)"));

    // create, unlike new_with_video, leaves out both the track and the media engine setup.
    auto plain = IsolatedWebRtcApi::create("T3", std::nullopt, runtime);
    EXPECT_FALSE(plain->video_track());
    EXPECT_FALSE(plain->api().media());
}

// Runs the same steps once with video and once without; each expectation ties its result to
// with_video, so the second pass checks that track, sender, reader and m=video line are all
// absent.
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
        // make_video_sender returns null for a connection without a video track.
        auto sink = make_video_sender(*pc);
        EXPECT_EQ(sink != nullptr, with_video);
        // The reader handle is kept outside the branch so it can still be waited on after the
        // connection is closed.
        platform::async::TaskHandle<void> reader;
        if (auto sender = std::dynamic_pointer_cast<VideoSender>(sink)) {
            reader = sender->rtcp_task();
            EXPECT_TRUE(reader.valid()) << "the sender came without its RTCP reader";
            EXPECT_FALSE(reader.is_finished());
        }
        auto offer = run(pc->peer_connection->create_offer());
        ASSERT_TRUE(offer);
        EXPECT_EQ(offer->sdp.find("m=video") != std::string::npos, with_video) << offer->sdp;
        if (sink) {
            // A fresh sender's cells hold no key-frame request, an estimate of zero and a quality
            // of 100.
            EXPECT_FALSE(sink->keyframe_request()->load());
            EXPECT_EQ(sink->bandwidth_estimate()->load(), 0u);
            EXPECT_EQ(sink->quality()->load(), 100u);
            // Not connected: the frame is discarded, and that is no failure.
            auto written = run(sink->write_sample(VideoFrame{{0, 0, 0, 1, 0x65, 1}}));
            EXPECT_TRUE(written) << written.error();
            EXPECT_EQ(pc->video_track->sender->counters().packets, 0u);
        }
        // Closing the connection has to end the RTCP reader by itself; wait_for yields nothing on
        // timeout and, as the reader test below shows, true when the reader ended by a stop.
        run(pc->peer_connection->close());
        if (reader.valid()) {
            auto outcome = reader.wait_for(5s);
            ASSERT_TRUE(outcome) << "the RTCP reader did not end with the connection";
            EXPECT_TRUE(*outcome);
        }
    }
}

// Runs `fn` on the RTP sender's context, where the connection drives it, and waits for it.
template <class F>
void on_context(media::RtpSender& sender, F fn) {
    // The promise is set on the sender's context after fn returns, so a ready future means fn has
    // run to completion there.
    std::promise<void> done;
    asio::post(sender.context(), [&] {
        fn();
        done.set_value();
    });
    // Waits at most five seconds; a timeout fails the test through the assertion.
    ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
}

// A started RTP sender as the connection leaves it once media flows, without the network.
struct StartedRtpSender {
    // The track, RTP sender and SRTP session live as long as the struct, which keeps the sender
    // started for the whole test.
    std::shared_ptr<media::TrackLocalStaticSample> track;
    std::shared_ptr<media::RtpSender> rtp;
    std::unique_ptr<media::SrtpSession> srtp;
    // Passed to start as constructed, with nothing registered on it here.
    media::InterceptorRegistry interceptors;

    // Builds an H.264 track, creates the RTP sender on its own strand and makes an SRTP session
    // from fixed keying bytes. It then starts the sender on its context with a write function that
    // drops every packet and reports success, so RTCP can be handled with no network.
    explicit StartedRtpSender(platform::async::Runtime& runtime) {
        const media::CodecCapability h264{"video/H264", 90000, 0, "packetization-mode=1", {}};
        track = std::make_shared<media::TrackLocalStaticSample>(h264, "video-T", "tessel-stream");
        rtp = media::RtpSender::create(runtime.make_strand(), track);
        std::vector<uint8_t> keys(media::kSrtpKeyingMaterialSize, 7);
        srtp = std::move(*media::SrtpSession::create(keys, true));
        // start runs on the sender's context, where the connection itself would call it.
        on_context(*rtp, [&] {
            rtp->start(media::StreamInfo{0, 96, 90000, {}, {}}, interceptors, srtp.get(),
                       [](std::span<const uint8_t>) { return true; });
        });
    }
    // The peer's compound packet as the connection hands it over once unprotected.
    void deliver(const std::vector<uint8_t>& compound) {
        // Parses the compound bytes and hands the packets to handle_rtcp on the sender's context,
        // the same entry the connection uses once RTCP is unprotected.
        on_context(*rtp, [&] { rtp->handle_rtcp(rtcp::parse(compound)); });
    }
};

// Serializes each packet in turn into one buffer; an alternative with no rtcp::write overload
// fails the requires check and adds no bytes.
std::vector<uint8_t> compound(std::initializer_list<rtcp::Packet> packets) {
    std::vector<uint8_t> out;
    for (const auto& p : packets) {
        std::visit(
            [&](const auto& v) {
                if constexpr (requires { rtcp::write(v, out); }) {
                    rtcp::write(v, out);
                }
            },
            p);
    }
    return out;
}

rtcp::Remb remb(float bps) {
    return rtcp::Remb{1, bps, {42}};
}

// Feeds a scripted series of compound RTCP packets through a real started RTP sender and, after
// each one, checks the reader's log lines and the three cells. A manual clock sets the time
// between packets, so throttling and the low-bandwidth window depend only on the steps.
TEST_F(VideoTest, TheRtcpReaderTaskDrivesTheProducersCells) {
    auto& logs = LogCapture::get();
    // Drains earlier messages of this target so the later comparison sees only this test's lines.
    logs.take_messages(kVideoSenderTarget);
    StartedRtpSender s(*runtime);
    auto clock = std::make_shared<platform::async::ManualClock>();
    // The manual clock is injected so the sender's time moves only through advance below.
    auto sender = std::make_shared<VideoSender>(s.track, s.rtp, clock);
    sender->start_rtcp_reader(*runtime);
    auto task = sender->rtcp_task();
    ASSERT_TRUE(task.valid());
    auto keyframe = sender->keyframe_request();
    auto estimate = sender->bandwidth_estimate();
    auto quality = sender->quality();

    // Both packets are addressed to the sender's own SSRC.
    const rtcp::PictureLossIndication pli{1, s.rtp->ssrc()};
    const rtcp::ReceiverReport report{1, {{s.rtp->ssrc(), 0, 0, 10, 0, 0, 0}}};
    struct Step {
        const char* name;
        uint64_t after_ms;
        std::vector<uint8_t> packet;
        std::vector<std::string> logged;
        bool keyframe;
        uint32_t estimate, quality;
    };
    const std::string accepted = "VideoSender: PLI accepted, keyframe requested";
    // after_ms adds up, so the packets arrive at 0, 100, 200, 1200, 3200, 3300, 3400 and 4000 ms.
    // The quality step at 3200 ms comes two seconds after the 0.5 Mbps estimate at 1200 ms, and
    // the PLI at 4000 ms is accepted four seconds after the one accepted at 0 ms.
    const Step steps[] = {
        {"a picture-loss indication asks for a key frame",
         0,
         compound({pli}),
         {accepted},
         true,
         0,
         100},
        {"another 100 ms later is answered by that key frame",
         100,
         compound({report, pli}),
         {"VideoSender: PLI throttled"},
         false,
         0,
         100},
        {"a report and an estimate in one compound packet",
         100,
         compound({report, remb(1.5e6f)}),
         {"VideoSender: REMB 1.5 Mbps → bwe updated"},
         false,
         1'500'000,
         100},
        {"a third of it opens the low window",
         1000,
         compound({remb(5e5f)}),
         {"VideoSender: REMB 0.5 Mbps → bwe updated"},
         false,
         500'000,
         100},
        {"two seconds on it lowers the quality one step",
         2000,
         compound({remb(5e5f)}),
         {"VideoSender: REMB 0.5 Mbps → bwe updated"},
         false,
         500'000,
         75},
        {"reports and NACKs change nothing",
         100,
         compound({rtcp::SenderReport{1, 5, 6, 7, 8, {}}, rtcp::Nack{1, s.rtp->ssrc(), {3, 4}},
                   report, remb(5e5f)}),
         {"VideoSender: REMB 0.5 Mbps → bwe updated"},
         false,
         500'000,
         75},
        {"below the floor: a key frame, the level kept",
         100,
         compound({remb(1e5f)}),
         {"VideoSender: REMB 0.1 Mbps → bwe updated"},
         true,
         100'000,
         75},
        {"a PLI and an estimate in order",
         600,
         compound({pli, remb(9e5f)}),
         {accepted, "VideoSender: REMB 0.9 Mbps → bwe updated"},
         true,
         900'000,
         75},
    };
    // Holds every line expected so far, since the captured messages are not drained between steps
    // and are compared as a whole.
    std::vector<std::string> logged;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        // The clock moves before the packet is delivered, so the reader sees the new time when it
        // handles that packet.
        clock->advance(platform::async::Duration::from_millis(step.after_ms));
        s.deliver(step.packet);
        logged.insert(logged.end(), step.logged.begin(), step.logged.end());
        // Every packet that moves a cell logs once it has moved it.
        ASSERT_TRUE(test_support::wait_until(
            [&] { return logs.messages(kVideoSenderTarget).size() >= logged.size(); }, 5s));
        // The wait above only bounds the count; this compares content and order, so an extra or
        // misplaced line fails the step.
        EXPECT_EQ(logs.messages(kVideoSenderTarget), logged);
        // The producer takes the request once it has sent the key frame.
        EXPECT_EQ(keyframe->exchange(false), step.keyframe);
        EXPECT_EQ(estimate->load(), step.estimate);
        EXPECT_EQ(quality->load(), step.quality);
    }
    // The cells are the ones the controller writes, whichever way they are reached.
    EXPECT_EQ(estimate.get(), &sender->feedback()->estimate_bps);

    // The connection stops its sender: the task reads what was queued and ends by itself.
    on_context(*s.rtp, [&] { s.rtp->stop(); });
    auto outcome = task.wait_for(5s);
    ASSERT_TRUE(outcome) << "the reader did not end with its RTP sender";
    EXPECT_TRUE(*outcome) << "it ended by a stop, not an abort";
    EXPECT_TRUE(logs.wait_for(kVideoSenderTarget,
                              "VideoSender: RTCP read stopped: the RTP sender is stopped"));
}

// Drops the VideoSender while its reader waits, then checks that the reader ends by cancellation
// and releases its hold on the RTP sender, while the producer's cell survives.
TEST_F(VideoTest, DroppingTheSenderEndsItsReaderAndLetsGoOfTheRtpSender) {
    StartedRtpSender s(*runtime);
    // The baseline is taken before the VideoSender and its reader take their references, so
    // returning to it proves both have let go.
    const long held_before = s.rtp.use_count();
    auto sender = std::make_shared<VideoSender>(s.track, s.rtp);
    sender->start_rtcp_reader(*runtime);
    auto task = sender->rtcp_task();
    auto keyframe = sender->keyframe_request();
    // The reader is waiting on the RTP sender's RTCP when the sender goes.
    s.deliver(compound({rtcp::PictureLossIndication{1, 2}}));
    ASSERT_TRUE(test_support::wait_until([&] { return keyframe->load(); }, 5s));
    // This drops the test's only reference to the VideoSender.
    sender.reset();
    auto outcome = task.wait_for(5s);
    ASSERT_TRUE(outcome) << "the reader outlived its VideoSender";
    // A false outcome carrying a cancellation error marks an abort rather than a stop.
    ASSERT_FALSE(*outcome);
    EXPECT_TRUE(platform::async::is_cancellation(outcome->error()));
    // Polls because the reader's frame may be released after the task reports its end.
    EXPECT_TRUE(test_support::wait_until([&] { return s.rtp.use_count() == held_before; }, 5s))
        << "the reader's frame still holds the RTP sender";
    // The producer's cells outlive both.
    EXPECT_TRUE(keyframe->load());
}

// frame_duration takes microsecond timestamps, and a previous value of 0 yields 33 ms. In the
// other cases gaps are held between 1 ms and 10 s: 0.4 ms gives 1 ms, 15 s gives 10 s, and a clock
// that ran back also gives 1 ms.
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

// playout_delay_from reads milliseconds and returns units of 10 ms with a minimum of 0: 250 gives
// 25, 15 truncates to 1, 5 gives 0 yet is still sent, and 45000 is capped at 4095. A value of 0
// turns the extension off, while unset, empty, non-numeric, signed-negative, over-32-bit or
// non-UTF-8 values fall back to 10 units.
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
    // Each rejected value is named in its warning together with the 100 ms fallback.
    EXPECT_TRUE(
        logs.has(kVideoSenderTarget,
                 "VideoSender: TESSEL_PLAYOUT_DELAY_MAX_MS=abc is not a number, using 100ms"));
    EXPECT_TRUE(
        logs.has(kVideoSenderTarget,
                 "VideoSender: TESSEL_PLAYOUT_DELAY_MAX_MS=-5 is not a number, using 100ms"));
    EXPECT_TRUE(
        logs.has(kVideoSenderTarget,
                 "VideoSender: playout-delay hint disabled (TESSEL_PLAYOUT_DELAY_MAX_MS=0)"));
    // The capped case logs the capped value, 4095 units of 10 ms, not the 45000 asked for.
    EXPECT_TRUE(
        logs.has(kVideoSenderTarget, "VideoSender: playout-delay hint min=0ms max=40950ms"));
    EXPECT_TRUE(logs.has(kVideoSenderTarget, "VideoSender: playout-delay hint min=0ms max=0ms"));
}

}  // namespace
}  // namespace webrtc_core_test
