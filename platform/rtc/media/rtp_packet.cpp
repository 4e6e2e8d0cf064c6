/*
 * Serialises an RtpHeader into wire bytes, reads a received packet back into a header plus a span
 * over its payload, and tells RTCP from RTP on a shared port. size() and write() must agree: write
 * fills exactly size() bytes, including the zero padding that rounds the one-byte extension block
 * up to whole 32-bit words. parse_rtp copies extension data into the header but takes the payload
 * as a subspan of the input, so the view is only valid while that buffer lives.
 */
#include "platform/rtc/media/rtp_packet.hpp"

#include <cstring>

#include "platform/rtc/media/wire.hpp"

namespace platform::rtc::media {

namespace {
// Marks the one-byte extension form. parse_rtp reads no elements from a block with any other
// profile, but still steps over that block.
constexpr uint16_t kOneByteProfile = 0xBEDE;
}

size_t RtpHeader::size() const {
    if (extensions.empty()) {
        return kRtpHeaderSize;
    }
    size_t body = 0;
    for (const auto& e : extensions) {
        body += 1 + e.size;
    }
    // Each element is one id/length byte plus its data, and the block gets a 4-byte profile/length
    // word. Example: elements of 3 and 2 bytes give a body of 7, padded to 8, so 12 + 4 + 8 = 24.
    return kRtpHeaderSize + 4 + (body + 3) / 4 * 4;
}

void RtpHeader::write(uint8_t* out) const {
    // Version 2 sits in the top two bits; 0x10 is the extension bit.
    out[0] = extensions.empty() ? 0x80 : 0x90;
    out[1] = static_cast<uint8_t>((marker ? 0x80 : 0) | (payload_type & 0x7F));
    put_u16(out + 2, sequence);
    put_u32(out + 4, timestamp);
    put_u32(out + 8, ssrc);
    if (extensions.empty()) {
        return;
    }
    // The block length in words, not counting the 4-byte profile/length word itself.
    size_t words = (size() - kRtpHeaderSize - 4) / 4;
    put_u16(out + 12, kOneByteProfile);
    put_u16(out + 14, static_cast<uint16_t>(words));
    uint8_t* p = out + 16;
    for (const auto& e : extensions) {
        *p++ = static_cast<uint8_t>(e.id << 4 | (e.size - 1));
        std::memcpy(p, e.data.data(), e.size);
        p += e.size;
    }
    // Zeroes from the end of the last element up to the word boundary that size() reports.
    std::memset(p, 0, out + size() - p);
}

std::optional<RtpView> parse_rtp(std::span<const uint8_t> packet) {
    if (packet.size() < kRtpHeaderSize || (packet[0] >> 6) != 2) {
        return std::nullopt;
    }
    RtpView v;
    v.header.marker = (packet[1] & 0x80) != 0;
    v.header.payload_type = packet[1] & 0x7F;
    v.header.sequence = get_u16(&packet[2]);
    v.header.timestamp = get_u32(&packet[4]);
    v.header.ssrc = get_u32(&packet[8]);
    // The low four bits are the CSRC count; the CSRC list is skipped, not read.
    size_t offset = kRtpHeaderSize + 4 * (packet[0] & 0x0F);
    if (offset > packet.size()) {
        return std::nullopt;
    }
    if (packet[0] & 0x10) {
        if (offset + 4 > packet.size()) {
            return std::nullopt;
        }
        uint16_t profile = get_u16(&packet[offset]);
        size_t length = 4 * size_t{get_u16(&packet[offset + 2])};
        size_t start = offset + 4;
        if (start + length > packet.size()) {
            return std::nullopt;
        }
        // Zero bytes are padding between elements. Id 15, or an element that would run past the
        // block, ends the walk.
        for (size_t i = start; profile == kOneByteProfile && i < start + length;) {
            if (packet[i] == 0) {
                ++i;
                continue;
            }
            uint8_t id = packet[i] >> 4;
            uint8_t size = (packet[i] & 0x0F) + 1;
            if (id == 15 || i + 1 + size > start + length) {
                break;
            }
            HeaderExtension e{id, size, {}};
            std::memcpy(e.data.data(), &packet[i + 1], size);
            v.header.extensions.push_back(e);
            i += 1 + size;
        }
        // The payload starts past the block even when its profile was not understood.
        offset = start + length;
    }
    size_t end = packet.size();
    if (packet[0] & 0x20) {
        // With the padding bit set, the last byte counts the padding bytes, itself included. Zero,
        // or a count that reaches back into the header, rejects the packet.
        uint8_t padding = packet.back();
        if (padding == 0 || offset + padding > end) {
            return std::nullopt;
        }
        end -= padding;
    }
    v.payload = packet.subspan(offset, end - offset);
    return v;
}

bool is_rtcp(std::span<const uint8_t> packet) {
    // Only the second byte is checked. An RTP packet with the marker set and payload type 96 has
    // 0xE0 = 224 there, so it counts as RTP.
    return packet.size() >= 2 && packet[1] >= 192 && packet[1] <= 223;
}

}  // namespace platform::rtc::media
