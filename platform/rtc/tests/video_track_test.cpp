// The video section a connection offers and answers, and a video track beside data channels on
// two real peer connections.
#include <asio/io_context.hpp>

#include "platform/rtc/media/track_local.hpp"
#include "platform/rtc/video_description.hpp"
#include "test-support/peer_harness.hpp"
#include "test-support/video_setup.hpp"

namespace rtc_test {

using namespace platform::rtc;
using namespace std::chrono_literals;
using namespace test_support;
namespace {

// Each track uses the H.264 capability and the stream id "tessel-stream"; callers pass a new id
// when one peer needs several tracks.
std::shared_ptr<media::TrackLocalStaticSample> video_track(std::string id = "video-T") {
    return std::make_shared<media::TrackLocalStaticSample>(h264_capability(), std::move(id),
                                                           "tessel-stream");
}

// An offered video section from its lines after m= and c=.
sdp::MediaSection offered(const std::string& m_line, const std::string& lines) {
    // Fixed session lines wrap the given m= line, and c= and a=mid:v are added, so every parsed
    // section has mid "v"; `lines` must end with CRLF and `m_line` must not.
    std::string text = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n" + m_line +
                       "\r\nc=IN IP4 0.0.0.0\r\na=mid:v\r\n" + lines;
    auto d = sdp::SessionDescription::parse(sdp::SdpType::Offer, text);
    EXPECT_TRUE(d) << d.error().text;
    // The offer built here has exactly one media section.
    return d->media.at(0);
}

// ssrc and msid depend on the sender, so they are left out. Each remaining attribute is written as
// "a=name[:value]" ending in "\n", not CRLF, which is why the expected answers use "\n".
std::string attributes(const sdp::MediaSection& m) {
    std::string out;
    for (const auto& a : m.attributes) {
        if (a.name != "ssrc" && a.name != "msid") {
            out += "a=" + a.name + (a.value ? ":" + *a.value : "") + "\n";
        }
    }
    return out;
}

TEST(VideoDescription, AnswersAnOfferedSectionOnlyWithWhatBothSidesKnow) {
    auto setup = h264_media_setup();
    asio::io_context io;
    auto sender = media::RtpSender::create(io.get_executor(), video_track());
    LocalTransport local;
    const std::string h264 =
        "a=rtpmap:102 H264/90000\r\na=rtcp-fb:102 nack pli\r\na=rtcp-fb:102 ccm fir\r\n"
        "a=rtcp-fb:102 transport-cc\r\n"
        "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
        "a=extmap:9 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"
        "a=extmap:3 urn:ietf:params:rtp-hdrext:sdes:mid\r\n";
    // The offered "ccm fir" feedback and the mid extension are missing here, because the answer
    // keeps only what the engine also lists. rtcp-mux comes first since every written section
    // starts with it.
    const std::string answered =
        "a=rtcp-mux\na=rtpmap:102 H264/90000\na=rtcp-fb:102 nack pli\n"
        "a=rtcp-fb:102 transport-cc\n"
        "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\n"
        "a=extmap:9 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\n";
    struct Case {
        const char* name;
        std::string m_line;
        std::string lines;
        std::string answer;  // its attributes; empty: rejected
    };
    // The last case shows the walk over formats: "x" is not a number, 97 has no matching codec,
    // and 100 matches despite its lowercase name and a different level. 101 is never reached. The
    // offer has no rtcp-fb or extmap for 100, so the answer has neither.
    const Case cases[] = {
        {"receive-only", "m=video 9 UDP/TLS/RTP/SAVPF 102", "a=recvonly\r\n" + h264, answered},
        {"send and receive", "m=video 9 UDP/TLS/RTP/SAVPF 102", h264, answered},
        {"send-only: nothing for us to do", "m=video 9 UDP/TLS/RTP/SAVPF 102",
         "a=sendonly\r\n" + h264, ""},
        {"inactive", "m=video 9 UDP/TLS/RTP/SAVPF 102", "a=inactive\r\n" + h264, ""},
        {"already rejected", "m=video 0 UDP/TLS/RTP/SAVPF 102", h264, ""},
        {"another codec only", "m=video 9 UDP/TLS/RTP/SAVPF 97", "a=rtpmap:97 VP8/90000\r\n", ""},
        {"single-NAL mode only", "m=video 9 UDP/TLS/RTP/SAVPF 100",
         "a=rtpmap:100 H264/90000\r\na=fmtp:100 packetization-mode=0;profile-level-id=42e01f\r\n",
         ""},
        {"baseline, not constrained baseline", "m=video 9 UDP/TLS/RTP/SAVPF 100",
         "a=rtpmap:100 H264/90000\r\na=fmtp:100 packetization-mode=1;profile-level-id=42001f\r\n",
         ""},
        {"first match wins; name in any case, another level",
         "m=video 9 UDP/TLS/RTP/SAVPF x 97 100 101",
         "a=rtpmap:x H264/90000\r\na=rtpmap:97 VP8/90000\r\n"
         "a=rtpmap:100 h264/90000\r\na=fmtp:100 packetization-mode=1;profile-level-id=42E029\r\n"
         "a=rtpmap:101 H264/90000\r\na=fmtp:101 packetization-mode=1;profile-level-id=42e01f\r\n",
         "a=rtcp-mux\na=rtpmap:100 H264/90000\n"
         "a=fmtp:100 packetization-mode=1;profile-level-id=42E029\n"},
    };
    for (const auto& c : cases) {
        auto section =
            answer_video_section(setup.engine, *sender, offered(c.m_line, c.lines), local);
        if (c.answer.empty()) {
            EXPECT_FALSE(section) << c.name;
            continue;
        }
        ASSERT_TRUE(section) << c.name;
        EXPECT_EQ(section->mid, "v") << c.name;
        // The answer is send-only whether the offer was receive-only or sendrecv.
        EXPECT_EQ(section->direction, sdp::Direction::Sendonly) << c.name;
        EXPECT_EQ(attributes(*section), c.answer) << c.name;

        // What that answer settles for sending.
        auto stream = negotiated_stream(setup.engine, *section, true);
        ASSERT_TRUE(stream) << c.name;
        EXPECT_EQ(std::to_string(stream->payload_type), section->formats.at(0)) << c.name;
    }
}

// Each case is the peer's answer to our offer; whether we send depends only on the port and the
// peer's direction.
TEST(VideoDescription, ThePeersAnswerSettlesTheStream) {
    auto setup = h264_media_setup();
    const std::string lines =
        "a=rtpmap:96 H264/90000\r\na=rtcp-fb:96 nack\r\na=rtcp-fb:96 goog-remb\r\n"
        "a=fmtp:96 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
        "a=extmap:5 http://www.webrtc.org/experiments/rtp-hdrext/playout-delay\r\n"
        "a=extmap:4 urn:ietf:params:rtp-hdrext:sdes:mid\r\n";
    struct Case {
        const char* name;
        std::string m_line;
        std::string direction;
        bool sends;
    };
    // The rejected case says recvonly, but its port 0 refuses it before the direction is read.
    const Case cases[] = {
        {"receive-only", "m=video 9 UDP/TLS/RTP/SAVPF 96", "a=recvonly\r\n", true},
        {"send and receive", "m=video 9 UDP/TLS/RTP/SAVPF 96", "", true},
        {"send-only", "m=video 9 UDP/TLS/RTP/SAVPF 96", "a=sendonly\r\n", false},
        {"inactive", "m=video 9 UDP/TLS/RTP/SAVPF 96", "a=inactive\r\n", false},
        {"rejected", "m=video 0 UDP/TLS/RTP/SAVPF 96", "a=recvonly\r\n", false},
    };
    for (const auto& c : cases) {
        auto stream =
            negotiated_stream(setup.engine, offered(c.m_line, c.direction + lines), false);
        ASSERT_EQ(stream.has_value(), c.sends) << c.name;
        if (!stream) {
            continue;
        }
        EXPECT_EQ(stream->payload_type, 96);
        EXPECT_EQ(stream->clock_rate, 90000u);
        EXPECT_EQ(stream->feedback,
                  (std::vector<media::RtcpFeedback>{{"nack", ""}, {"goog-remb", ""}}));
        EXPECT_EQ(stream->extension_id(media::kPlayoutDelayUri), 5);
        // transport-cc is not in the answer, so it gets no id even if the engine could use it.
        EXPECT_FALSE(stream->extension_id(media::kTransportCcUri));
        // The mid extension offered with id 4 is not kept.
        EXPECT_EQ(stream->extensions.size(), 1u) << "an extension we do not know is not used";
    }
}

TEST(VideoTrack, AddTrackRefusesWhatTheConnectionCannotSend) {
    PeerFixture f;
    Peer& plain = f.add();
    // plain is added before the Api with the H.264 media setup is set on the fixture, so only the
    // second peer can send video, as the first case shows.
    f.api = std::make_unique<Api>(f.runtime, SettingEngine{}, h264_media_setup());
    Peer& video = f.add();

    auto audio = std::make_shared<media::TrackLocalStaticSample>(
        media::CodecCapability{"audio/opus", 48000, 2, "", {}}, "a", "s");
    struct Case {
        const char* name;
        Peer* peer;
        std::shared_ptr<media::TrackLocalStaticSample> track;
        const char* error;  // empty: added
    };
    // The cases run in order on shared peers: the fourth adds the video peer's track, so the fifth
    // fails because one is already sent.
    const Case cases[] = {
        {"no media engine", &plain, video_track(), "no codec for a track of kind video"},
        {"no track", &video, nullptr, "no track given"},
        {"an audio track", &video, audio, "no codec for a track of kind audio"},
        {"a video track", &video, video_track(), ""},
        {"a second video track", &video, video_track("video-2"), "already sends a video track"},
    };
    for (const auto& c : cases) {
        auto added = c.peer->run(c.peer->pc->add_track(c.track));
        // An empty error string marks a case that must succeed.
        if (*c.error == 0) {
            EXPECT_TRUE(added) << c.name << ": " << added.error().message;
        } else {
            ASSERT_FALSE(added) << c.name;
            EXPECT_NE(added.error().message.find(c.error), std::string::npos)
                << c.name << ": " << added.error().message;
        }
    }
    video.run(video.pc->close());
    // Once the connection is closed, adding a track fails with an error that mentions "closed".
    auto closed = video.run(video.pc->add_track(video_track("video-3")));
    ASSERT_FALSE(closed);
    EXPECT_NE(closed.error().message.find("closed"), std::string::npos);
}

// A peer that cannot receive video rejects the section; the data channels are not disturbed
// and the track sends nothing.
TEST(VideoTrack, APeerWithoutVideoRejectsItAndDataStillFlows) {
    REQUIRE_LOOPBACK_ONLY();
    PeerFixture f;
    Peer& plain = f.add();
    f.api = std::make_unique<Api>(f.runtime, SettingEngine{}, h264_media_setup());
    Peer& video = f.add();
    auto track = video_track();
    // The track is added before connecting, so the offer carries a video section.
    auto sender = video.run(video.pc->add_track(track));
    ASSERT_TRUE(sender);

    ChannelEnds ends;
    ends.mine = video.create_channel("data");
    ends.my_log = ChannelLog::attach(ends.mine);
    ASSERT_TRUE(f.connect(video, plain, Signalling::Trickle));
    auto answer = plain.run(plain.pc->local_description());
    ASSERT_TRUE(answer);
    // Port 0 in the plain peer's answer is the rejection of the video section.
    EXPECT_NE(answer->sdp.find("m=video 0 "), std::string::npos) << answer->sdp;

    ASSERT_TRUE(ends.my_log->saw("open"));
    ASSERT_TRUE(plain.incoming->wait_size(1));
    auto theirs = ChannelLog::attach(plain.incoming->snapshot().front());
    // The data channel opened and now carries a message within 10 s despite the rejected video
    // section.
    ASSERT_TRUE(ends.mine->send_text("over the data channel"));
    ASSERT_TRUE(theirs->messages.wait_size(1, 10s));

    auto sent = video.run(track->write_sample(media::Sample{{0, 0, 0, 1, 0x65, 1}, {}, 33ms}));
    EXPECT_TRUE(sent);
    // Writing still succeeds, but with no negotiated stream the sender puts no packets on the
    // wire.
    EXPECT_EQ((*sender)->counters().packets, 0u);
}

}  // namespace
}  // namespace rtc_test
