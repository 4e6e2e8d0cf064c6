#include "platform/rtc/sctp/peer_abort.hpp"

#include <algorithm>

#include "platform/bytes/big_endian.hpp"
#include "platform/rtc/sctp/crc32c.hpp"

namespace platform::rtc::sctp::detail {

namespace {

constexpr size_t kCommonHeaderSize = 12;
constexpr uint8_t kInitChunk = 1;
constexpr uint8_t kAbortChunk = 6;
constexpr uint8_t kShutdownCompleteChunk = 14;

}  // namespace

void PeerAbort::saw_outgoing(std::span<const uint8_t> packet) {
    if (packet.size() < kCommonHeaderSize + 4) {
        return;
    }
    size_t at = kCommonHeaderSize;
    while (at + 4 <= packet.size()) {
        if (packet[at] == kAbortChunk) {
            abort_sent_ = true;
        }
        uint16_t length = bytes::read_u16_be(packet, at + 2);
        if (length < 4) {
            break;
        }
        at += (length + 3u) & ~3u;
    }
    // An INIT goes out under tag 0, and ABORT and SHUTDOWN COMPLETE may carry our own tag (the
    // T bit); every other packet carries the peer's.
    uint8_t first = packet[kCommonHeaderSize];
    if (first != kInitChunk && first != kAbortChunk && first != kShutdownCompleteChunk) {
        std::copy_n(packet.begin(), ports_and_tag_.size(), ports_and_tag_.begin());
        tag_known_ = true;
    }
}

std::vector<uint8_t> PeerAbort::packet() const {
    if (abort_sent_ || !tag_known_) {
        return {};
    }
    std::vector<uint8_t> out(kCommonHeaderSize + 4, 0);
    std::copy(ports_and_tag_.begin(), ports_and_tag_.end(), out.begin());
    out[kCommonHeaderSize] = kAbortChunk;  // flags 0: the tag is the peer's
    out[kCommonHeaderSize + 3] = 4;        // a bare chunk, no error cause
    fill_checksum(out);
    return out;
}

}  // namespace platform::rtc::sctp::detail
