// Compound RTCP packets as a video peer sends them (after SRTCP has opened them). Reading never
// fails loudly: it keeps the packets before the first malformed one. Every packet kind with a
// writer survives being written and read again, and a started RTP sender takes the batch through
// its interceptors (NACKs answered from its history) and hands the same batch to its reader.
#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "fuzz/fuzz_check.hpp"
#include "platform/rtc/media/rtcp.hpp"
#include "platform/rtc/media/rtp_sender.hpp"

namespace {

using namespace platform::rtc::media;

std::vector<uint16_t> sorted_unique(std::vector<uint16_t> v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
}

// The packet again after a write and a read, when it has a writer.
void check_round_trip(const rtcp::Packet& packet) {
    std::vector<uint8_t> wire;
    std::visit(
        [&](const auto& p) {
            if constexpr (requires { rtcp::write(p, wire); }) {
                rtcp::write(p, wire);
            }
        },
        packet);
    if (wire.empty()) {
        return;
    }
    FUZZ_CHECK(wire.size() % 4 == 0);
    auto again = rtcp::parse(wire);
    FUZZ_CHECK(again.size() == 1);
    if (const auto* nack = std::get_if<rtcp::Nack>(&packet)) {
        // The writer folds the list into (first, mask) pairs: the same numbers, in its order.
        const auto* back = std::get_if<rtcp::Nack>(&again[0]);
        FUZZ_CHECK(back != nullptr);
        FUZZ_CHECK(back->sender_ssrc == nack->sender_ssrc);
        FUZZ_CHECK(back->media_ssrc == nack->media_ssrc);
        FUZZ_CHECK(sorted_unique(back->lost) == sorted_unique(nack->lost));
        return;
    }
    FUZZ_CHECK(again[0] == packet);
}

struct Sender {
    asio::io_context io;
    InterceptorRegistry interceptors;
    std::shared_ptr<TrackLocalStaticSample> track;
    std::shared_ptr<RtpSender> rtp;
    std::unique_ptr<SrtpSession> srtp;
    size_t sent = 0;

    Sender() {
        const CodecCapability h264{
            "video/H264", 90000, 0, "packetization-mode=1", {{"nack", ""}, {"nack", "pli"}}};
        MediaEngine engine;
        configure_nack(engine, interceptors);
        configure_rtcp_reports(interceptors);
        track = std::make_shared<TrackLocalStaticSample>(h264, "video-F", "fuzz");
        rtp = RtpSender::create(io.get_executor(), track);
        std::vector<uint8_t> keys(kSrtpKeyingMaterialSize, 9);
        srtp = std::move(*SrtpSession::create(keys, true));
        rtp->start(StreamInfo{0, 96, 90000, h264.rtcp_feedback, {}}, interceptors, srtp.get(),
                   [this](std::span<const uint8_t>) {
                       ++sent;
                       return true;
                   });
        // Packets in the history for NACKs to name.
        const std::vector<uint8_t> frame = {0, 0, 0, 1, 0x65, 1, 2, 3, 4, 5, 6, 7};
        for (int i = 0; i < 4; ++i) {
            FUZZ_CHECK(rtp->send_sample(Sample{frame, {}, std::chrono::milliseconds(33)}, {}));
        }
    }
};

platform::async::Task<void> read_one_batch(std::shared_ptr<RtpSender> rtp,
                                           std::optional<std::vector<rtcp::Packet>>* out) {
    auto batch = co_await rtp->read_rtcp();
    if (batch) {
        *out = std::move(*batch);
    }
}

// One sender for the whole run: its batches are read off as they come, so nothing piles up.
Sender& sender() {
    static Sender s;
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> input(data, size);
    auto packets = rtcp::parse(input);
    // Every packet read takes at least its 4-byte header.
    FUZZ_CHECK(packets.size() <= size / 4);
    for (const auto& p : packets) {
        check_round_trip(p);
    }
    if (packets.empty()) {
        return 0;
    }
    Sender& s = sender();
    const size_t before = s.sent;
    s.rtp->handle_rtcp(packets);
    // Only NACKs make the sender send now, each naming at most its own numbers again.
    size_t named = 0;
    for (const auto& p : packets) {
        if (const auto* nack = std::get_if<rtcp::Nack>(&p)) {
            named += nack->lost.size();
        }
    }
    FUZZ_CHECK(s.sent - before <= named);
    std::optional<std::vector<rtcp::Packet>> read;
    asio::co_spawn(s.io, read_one_batch(s.rtp, &read), asio::detached);
    s.io.run();
    s.io.restart();
    FUZZ_CHECK(read.has_value());
    FUZZ_CHECK(*read == packets);
    return 0;
}
