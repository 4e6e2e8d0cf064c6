#include "platform/rtc/sctp/sack_coalescer.hpp"

#include <algorithm>

#include "platform/bytes/big_endian.hpp"

namespace platform::rtc::sctp::detail {

namespace {

constexpr size_t kCommonHeader = 12;
constexpr uint8_t kSackChunk = 3;

bool starts_with_sack(std::span<const uint8_t> packet) {
    return packet.size() > kCommonHeader && packet[kCommonHeader] == kSackChunk;
}

}  // namespace

SackCoalescer::Verdict SackCoalescer::offer(std::span<const uint8_t> packet) {
    if (!starts_with_sack(packet)) {
        return Verdict::SendAfter;
    }
    // A SACK chunk's length counts its gap blocks and duplicate reports: exactly the fixed part
    // in a packet of nothing else means a plain cumulative acknowledgement.
    bool plain = packet.size() == kPlainSackSize &&
                 bytes::read_u16_be(packet, kCommonHeader + 2) == kPlainSackSize - kCommonHeader;
    if (!plain || folded_ + 1 >= kSackCoalesceLimit) {
        clear();
        return Verdict::Supersedes;
    }
    std::copy(packet.begin(), packet.end(), held_.begin());
    held_size_ = packet.size();
    ++folded_;
    return Verdict::Held;
}

std::span<const uint8_t> SackCoalescer::take() {
    std::span<const uint8_t> held(held_.data(), held_size_);
    clear();
    return held;
}

void SackCoalescer::clear() {
    held_size_ = 0;
    folded_ = 0;
}

}  // namespace platform::rtc::sctp::detail
