// One video stream as the peer sees it: real SRTP on both ends, the sender's packets unprotected
// and read back, NACKs answered from the history, reports and transport-wide numbers on the way.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "platform/rtc/media/header_extensions.hpp"
#include "platform/rtc/media/rtp_sender.hpp"

namespace platform::rtc::media {
namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// The codec every stream here uses, with NACK and PLI feedback; the feedback order checked in the
// MediaEngine test starts from this list.
CodecCapability h264() {
    return {"video/H264", 90000, 0, "packetization-mode=1", {{"nack", ""}, {"nack", "pli"}}};
}

// A sender wired to one end of an SRTP pair: packets go out protected by ours into wire, and
// open() unprotects them with peer. Both sessions come from the same keying material, one built as
// client and one as server, which is what lets peer read what ours protects.
struct Stream {
    asio::io_context io;
    MediaEngine engine;
    InterceptorRegistry registry;
    std::shared_ptr<TrackLocalStaticSample> track =
        std::make_shared<TrackLocalStaticSample>(h264(), "video-T", "tessel-stream");
    std::shared_ptr<RtpSender> sender = RtpSender::create(io.get_executor(), track);
    std::unique_ptr<SrtpSession> ours, peer;
    std::vector<Bytes> wire;  // everything sent, protected

    explicit Stream(bool transport_cc = true) {
        // Any bytes do, as long as both ends get the same material at the full size.
        Bytes keys(kSrtpKeyingMaterialSize, 3);
        ours = std::move(*SrtpSession::create(keys, true));
        peer = std::move(*SrtpSession::create(keys, false));
        (void)engine.register_codec({h264(), 96, ""}, MediaKind::Video);
        configure_nack(engine, registry);
        configure_rtcp_reports(registry);
        (void)configure_twcc_sender(engine, registry);
        // Playout delay goes out under id 4; the transport-wide extension is added under id 7 only
        // when asked, and the report test turns it off to see packets carry no extension at all.
        StreamInfo info{0, 96, 90000, h264().rtcp_feedback, {{std::string(kPlayoutDelayUri), 4}}};
        if (transport_cc) {
            info.extensions.emplace_back(std::string(kTransportCcUri), 7);
        }
        // The write callback records each protected packet and reports success, so wire holds RTP
        // and RTCP in the order the sender emitted them.
        sender->start(info, registry, ours.get(), [this](std::span<const uint8_t> p) {
            wire.emplace_back(p.begin(), p.end());
            return true;
        });
    }

    // The peer's view of wire packet i.
    RtpView open(size_t i, Bytes& buffer) {
        // Unprotecting runs in place on a copy; the peer session remembers each packet it opened,
        // so opening the same index twice fails as a replay.
        buffer = wire.at(i);
        auto len = peer->unprotect_rtp(buffer.data(), buffer.size());
        EXPECT_TRUE(len) << len.error();
        buffer.resize(len.value_or(0));
        return parse_rtp(buffer).value();
    }
};

// Three start-code-prefixed units; only the last grows, by slice - 1 bytes, so frame(3000) has to
// be fragmented while frame(100) and frame(10) fit in one packet.
Bytes frame(size_t slice) {
    Bytes f = {0, 0, 0, 1, 0x67, 1, 2, 3, 0, 0, 0, 1, 0x68, 4, 0, 0, 0, 1, 0x65};
    for (size_t i = 1; i < slice; ++i) {
        f.push_back(static_cast<uint8_t>(1 + i % 200));
    }
    return f;
}

TEST(RtpSender, NumbersStampsAndProtectsEveryPacket) {
    Stream s;
    auto hint = std::vector<SampleExtension>{
        {std::string(kPlayoutDelayUri), playout_delay_extension({0, 10}, 0)},
        {"urn:not-negotiated", playout_delay_extension({1, 1}, 0)}};
    // The second hint names an extension that was never negotiated, so it is dropped: each packet
    // below carries exactly two extensions.
    ASSERT_TRUE(s.sender->send_sample(Sample{frame(3000), {}, 33ms}, hint));
    size_t first = s.wire.size();
    ASSERT_TRUE(s.sender->send_sample(Sample{frame(100), {}, 40ms}, hint));
    // SPS+PPS aggregated, then three fragments; then one aggregate of all three.
    ASSERT_EQ(first, 4u);
    ASSERT_EQ(s.wire.size(), 5u);

    // Each packet can be opened once: the peer refuses a replay.
    std::vector<Bytes> bufs(s.wire.size());
    std::vector<RtpView> views;
    for (size_t i = 0; i < s.wire.size(); ++i) {
        views.push_back(s.open(i, bufs[i]));
    }
    auto head = views[0].header;
    for (size_t i = 0; i < s.wire.size(); ++i) {
        const auto& v = views[i];
        EXPECT_EQ(v.header.payload_type, 96);
        EXPECT_EQ(v.header.ssrc, s.sender->ssrc());
        EXPECT_EQ(v.header.sequence, static_cast<uint16_t>(head.sequence + i)) << i;
        // Marker only on the last packet of each frame: index 3 (first - 1) ends the fragmented
        // frame, index 4 the aggregate.
        EXPECT_EQ(v.header.marker, i == first - 1 || i == s.wire.size() - 1) << i;
        // The second frame is 33 ms later on the 90 kHz clock.
        EXPECT_EQ(v.header.timestamp, head.timestamp + (i < first ? 0 : 2970)) << i;
        // Id 4 carries the hint's playout-delay value as given, id 7 the transport-wide number.
        ASSERT_EQ(v.header.extensions.size(), 2u) << i;
        EXPECT_EQ(v.header.extensions[0].id, 4);
        EXPECT_EQ(
            Bytes(v.header.extensions[0].bytes().begin(), v.header.extensions[0].bytes().end()),
            (Bytes{0, 0, 10}));
        EXPECT_EQ(v.header.extensions[1].id, 7);
        auto twcc = v.header.extensions[1].bytes();
        // Transport-wide numbers are 0 for the first packet and rise by one per packet across both
        // frames, while RTP sequence numbers start wherever the first header says.
        EXPECT_EQ(twcc[0] << 8 | twcc[1], static_cast<int>(i)) << "transport-wide number";
    }
}

TEST(RtpSender, AnswersNacksFromItsHistoryOnly) {
    Stream s;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(s.sender->send_sample(Sample{frame(10), {}, 33ms}, {}));
    }
    Bytes buf;
    // Each frame(10) sample goes out as a single packet, so wire holds three packets numbered
    // seq0, seq0 + 1 and seq0 + 2.
    uint16_t seq0 = s.open(0, buf).header.sequence;
    auto sent = s.wire;

    // Retransmissions follow the NACK's order, not sequence order: seq0 + 2 goes out before seq0.
    // seq0 + 50 was never sent, and the second NACK names another SSRC.
    s.sender->handle_rtcp(
        {rtcp::Nack{1,
                    s.sender->ssrc(),
                    {static_cast<uint16_t>(seq0 + 2), seq0, static_cast<uint16_t>(seq0 + 50)}},
         rtcp::Nack{1, s.sender->ssrc() + 1, {seq0}}});
    // Exactly the packets asked for, as they first went out; the unknown one and the other
    // stream's are not answered.
    ASSERT_EQ(s.wire.size(), sent.size() + 2);
    // Byte for byte the same as the first send, sequence number and protection included.
    EXPECT_EQ(s.wire[3], sent[2]);
    EXPECT_EQ(s.wire[4], sent[0]);
    EXPECT_EQ(s.sender->counters().retransmitted, 2u);

    // Once the history has wrapped past it, a packet is gone.
    for (int i = 0; i < 1100; ++i) {
        // 1100 more single-packet samples push seq0 out of the history, so the same NACK
        // afterwards gets no answer.
        ASSERT_TRUE(s.sender->send_sample(Sample{frame(10), {}, 33ms}, {}));
    }
    size_t before = s.wire.size();
    s.sender->handle_rtcp({rtcp::Nack{1, s.sender->ssrc(), {seq0}}});
    EXPECT_EQ(s.wire.size(), before);
}

TEST(RtpSender, ReportsWhatItSentAndHandsOnThePeersRtcp) {
    // Transport-cc left out; with no hint either, packets here carry no header extension.
    Stream s(false);
    s.sender->tick(std::chrono::system_clock::now());
    EXPECT_TRUE(s.wire.empty()) << "a report before anything was sent";

    ASSERT_TRUE(s.sender->send_sample(Sample{frame(500), {}, 33ms}, {}));
    Bytes buf;
    auto first = s.open(0, buf);
    EXPECT_EQ(first.header.extensions.size(), 0u) << "transport-wide numbers not negotiated";
    // The report's octet count covers payload only, so headers and SRTP trailers stay out of this
    // sum.
    size_t payload_bytes = first.payload.size();
    for (size_t i = 1; i < s.wire.size(); ++i) {
        Bytes other;
        payload_bytes += s.open(i, other).payload.size();
    }
    size_t packets = s.wire.size();

    // A tick one second on yields exactly one protected RTCP packet holding a single sender
    // report.
    s.sender->tick(std::chrono::system_clock::now() + 1s);
    ASSERT_EQ(s.wire.size(), packets + 1);
    Bytes report = s.wire.back();
    auto len = s.peer->unprotect_rtcp(report.data(), report.size());
    ASSERT_TRUE(len) << len.error();
    auto parsed = rtcp::parse(std::span(report.data(), *len));
    ASSERT_EQ(parsed.size(), 1u);
    auto sr = std::get<rtcp::SenderReport>(parsed[0]);
    EXPECT_EQ(sr.ssrc, s.sender->ssrc());
    EXPECT_EQ(sr.packet_count, packets);
    // Worked through: 1 s at 90000 Hz is 90000 ticks past the frame's timestamp, and the 900-tick
    // tolerance is 10 ms of clock reading.
    EXPECT_EQ(sr.octet_count, payload_bytes);
    // One second after the last packet: 90000 ticks on (within the clock's reading).
    EXPECT_NEAR(static_cast<double>(sr.rtp_time - first.header.timestamp), 90000, 900);

    // The peer's RTCP reaches the reader in its batches; stopping ends the reader.
    s.sender->handle_rtcp({rtcp::PictureLossIndication{1, s.sender->ssrc()}});
    // The PLI is queued before stop and survives it, so the first read still yields it; the second
    // read fails because the reader has ended.
    s.sender->stop();
    std::optional<tl::expected<std::vector<rtcp::Packet>, std::string>> a, b;
    // The reads are coroutines on the stream's io_context; run() drives both to completion.
    asio::co_spawn(
        s.io,
        [&]() -> async::Task<void> {
            a = co_await s.sender->read_rtcp();
            b = co_await s.sender->read_rtcp();
        },
        asio::detached);
    s.io.run();
    ASSERT_TRUE(a && *a);
    EXPECT_EQ(a->value(),
              (std::vector<rtcp::Packet>{rtcp::PictureLossIndication{1, s.sender->ssrc()}}));
    ASSERT_TRUE(b);
    EXPECT_FALSE(*b);
    // Stopped: samples are discarded, not sent.
    size_t after = s.wire.size();
    // After stop, send_sample still reports success while writing nothing.
    EXPECT_TRUE(s.sender->send_sample(Sample{frame(10), {}, 33ms}, {}));
    EXPECT_EQ(s.wire.size(), after);
}

TEST(MediaEngine, RegistrationsRefuseWhatCannotBeNegotiated) {
    MediaEngine e;
    struct Case {
        const char* name;
        CodecParameters codec;
        MediaKind kind;
        const char* error;  // empty: accepted
    };
    // Order matters: the first case takes payload type 96, which is why the second one fails.
    const Case cases[] = {
        {"h264", {h264(), 96, ""}, MediaKind::Video, ""},
        {"the same payload type", {h264(), 96, ""}, MediaKind::Video, "already taken"},
        {"a video codec as audio", {h264(), 97, ""}, MediaKind::Audio, "not a audio codec"},
        {"no codec name",
         {{"video/", 90000, 0, "", {}}, 98, ""},
         MediaKind::Video,
         "not a video codec"},
        {"a static payload type", {h264(), 34, ""}, MediaKind::Video, "outside the dynamic"},
        {"beyond 127", {h264(), 128, ""}, MediaKind::Video, "outside the dynamic"},
    };
    for (const auto& c : cases) {
        auto r = e.register_codec(c.codec, c.kind);
        // An empty error string marks a case that must be accepted; otherwise the error must
        // contain the given text.
        if (*c.error == 0) {
            EXPECT_TRUE(r) << c.name << ": " << r.error();
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_NE(r.error().find(c.error), std::string::npos) << c.name << ": " << r.error();
        }
    }
    // Of the six registrations only the first one stuck.
    ASSERT_EQ(e.codecs(MediaKind::Video).size(), 1u);

    // The NACK setup adds its feedback once, after what the codec lists, in its own order.
    configure_nack(e, *std::make_unique<InterceptorRegistry>());
    // The registry made above lives only for that statement; only the engine's codec list is
    // checked here.
    e.register_feedback({"goog-remb", ""}, MediaKind::Video);
    EXPECT_EQ(e.codecs(MediaKind::Video)[0].capability.rtcp_feedback,
              (std::vector<RtcpFeedback>{{"nack", ""}, {"nack", "pli"}, {"goog-remb", ""}}));

    // Extension ids: one per URI across kinds, fourteen at most.
    InterceptorRegistry registry;
    ASSERT_TRUE(e.register_header_extension(kPlayoutDelayUri, MediaKind::Video,
                                            ExtensionDirection::SendOnly));
    ASSERT_TRUE(configure_twcc_sender(e, registry));
    // Ids are handed out in registration order from 1: playout delay first, then transport-wide.
    EXPECT_EQ(e.extension_id(kPlayoutDelayUri), 1);
    EXPECT_EQ(e.extension_id(kTransportCcUri), 2);
    // The transport-wide extension is registered for both kinds under one id; playout delay only
    // for video.
    EXPECT_TRUE(e.header_extensions()[1].audio && e.header_extensions()[1].video);
    EXPECT_FALSE(e.header_extensions()[0].audio);
    // Ids 3 to 14 take the rest; with 1 and 2 already used, that is all fourteen.
    for (int i = 3; i <= 14; ++i) {
        ASSERT_TRUE(e.register_header_extension("urn:x:" + std::to_string(i), MediaKind::Video));
    }
    auto full = e.register_header_extension("urn:x:15", MediaKind::Video);
    ASSERT_FALSE(full);
    EXPECT_NE(full.error().find("no header extension id left"), std::string::npos);
    // The transport-wide setup fails only when its extension finds no id; one already
    // registered keeps its id.
    EXPECT_TRUE(configure_twcc_sender(e, registry));
    EXPECT_EQ(e.extension_id(kTransportCcUri), 2);
    // A fresh engine whose fourteen ids all go to other URIs leaves transport-cc with none, and
    // the error names its URI.
    MediaEngine crowded;
    for (int i = 1; i <= 14; ++i) {
        ASSERT_TRUE(
            crowded.register_header_extension("urn:y:" + std::to_string(i), MediaKind::Video));
    }
    auto twcc = configure_twcc_sender(crowded, registry);
    ASSERT_FALSE(twcc);
    EXPECT_NE(twcc.error().find(kTransportCcUri), std::string::npos) << twcc.error();
    EXPECT_FALSE(e.register_header_extension("", MediaKind::Video));
}

}  // namespace
}  // namespace platform::rtc::media
