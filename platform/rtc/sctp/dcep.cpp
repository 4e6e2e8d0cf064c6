/*
 * Encodes and decodes DCEP messages in network byte order. decode dispatches on the first byte.
 * decode_open checks the fixed header and that the stated label and protocol lengths fit in the
 * message before it copies them. encode_open writes the same layout, and both sides use a
 * reliability parameter of zero for a reliable channel.
 */
#include "platform/rtc/sctp/dcep.hpp"

#include <limits>

#include "platform/bytes/big_endian.hpp"

namespace platform::rtc::sctp::dcep {

namespace {

constexpr uint8_t kMessageAck = 0x02;
constexpr uint8_t kMessageOpen = 0x03;
constexpr uint8_t kUnorderedBit = 0x80;
// Message type, channel type, 16-bit priority, 32-bit reliability parameter and two 16-bit
// lengths: 1+1+2+4+2+2 = 12 bytes.
constexpr size_t kOpenHeaderSize = 12;

uint8_t channel_type(const Open& open) {
    // The enum's values are the wire policy, and the high bit marks unordered: MaxRetransmits
    // unordered becomes 0x81.
    uint8_t type = static_cast<uint8_t>(open.reliability);  // 0x00, 0x01, 0x02
    return open.ordered ? type : static_cast<uint8_t>(type | kUnorderedBit);
}

void put_u16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
    put_u16(out, static_cast<uint16_t>(v >> 16));
    put_u16(out, static_cast<uint16_t>(v));
}

std::optional<MessageKind> decode_open(std::span<const uint8_t> d) {
    if (d.size() < kOpenHeaderSize) {
        return std::nullopt;
    }
    uint8_t type = d[1];
    // The unordered bit is masked off first, so any policy above MaxLifetime is rejected whatever
    // the ordering.
    uint8_t policy = type & static_cast<uint8_t>(~kUnorderedBit);
    if (policy > static_cast<uint8_t>(Reliability::MaxLifetime)) {
        return std::nullopt;
    }
    size_t label_len = bytes::read_u16_be(d, 8);
    size_t protocol_len = bytes::read_u16_be(d, 10);
    // The lengths are size_t, so the sum cannot wrap; a 5-byte label with no protocol needs at
    // least 17 bytes, and trailing bytes beyond that are accepted.
    if (d.size() < kOpenHeaderSize + label_len + protocol_len) {
        return std::nullopt;
    }
    Open open;
    open.ordered = (type & kUnorderedBit) == 0;
    open.reliability = static_cast<Reliability>(policy);
    open.priority = bytes::read_u16_be(d, 2);
    // A reliable channel has no parameter; whatever the peer put there means nothing.
    open.reliability_parameter =
        open.reliability == Reliability::Reliable ? 0 : bytes::read_u32_be(d, 4);
    auto text = [&](size_t at, size_t len) {
        return std::string(reinterpret_cast<const char*>(d.data() + at), len);
    };
    open.label = text(kOpenHeaderSize, label_len);
    open.protocol = text(kOpenHeaderSize + label_len, protocol_len);
    return open;
}

}  // namespace

std::optional<std::vector<uint8_t>> encode_open(const Open& open) {
    constexpr size_t kMax = std::numeric_limits<uint16_t>::max();
    // Checked here because the 16-bit length casts below would otherwise cut the length.
    if (open.label.size() > kMax || open.protocol.size() > kMax) {
        return std::nullopt;
    }
    std::vector<uint8_t> out;
    out.reserve(kOpenHeaderSize + open.label.size() + open.protocol.size());
    out.push_back(kMessageOpen);
    out.push_back(channel_type(open));
    put_u16(out, open.priority);
    put_u32(out, open.reliability == Reliability::Reliable ? 0 : open.reliability_parameter);
    put_u16(out, static_cast<uint16_t>(open.label.size()));
    put_u16(out, static_cast<uint16_t>(open.protocol.size()));
    out.insert(out.end(), open.label.begin(), open.label.end());
    out.insert(out.end(), open.protocol.begin(), open.protocol.end());
    return out;
}

std::vector<uint8_t> encode_ack() {
    return {kMessageAck};
}

std::optional<MessageKind> decode(std::span<const uint8_t> data) {
    if (data.empty()) {
        return std::nullopt;
    }
    switch (data[0]) {
        case kMessageAck:
            return Ack{};
        case kMessageOpen:
            return decode_open(data);
        // Any other message type decodes to nothing, the same as a malformed message.
        default:
            return std::nullopt;
    }
}

}  // namespace platform::rtc::sctp::dcep
