#pragma once
// RTP packets as this end writes them: a fixed 12-byte header, optionally one-byte header
// extensions, then the payload. Packets are written in place in front of a payload that is
// already where it belongs, so a frame's bytes are copied once on their way to the wire.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace platform::rtc::media {

inline constexpr size_t kRtpHeaderSize = 12;
// The fixed header, the extension block header and room for a few small extensions.
inline constexpr size_t kMaxRtpHeaderSize = kRtpHeaderSize + 4 + 28;

// One element of the one-byte extension form: ids 1..14, 1..16 data bytes.
struct HeaderExtension {
    uint8_t id = 0;
    uint8_t size = 0;
    std::array<uint8_t, 16> data{};

    std::span<const uint8_t> bytes() const { return {data.data(), size}; }
};

struct RtpHeader {
    bool marker = false;
    uint8_t payload_type = 0;
    uint16_t sequence = 0;
    uint32_t timestamp = 0;
    uint32_t ssrc = 0;
    std::vector<HeaderExtension> extensions;

    // 12 bytes, plus the extension block padded to whole words when there is one.
    size_t size() const;
    // Writes exactly size() bytes at `out`.
    void write(uint8_t* out) const;
};

// The parts of a received RTP packet that the stack reads back (tests, retransmissions).
struct RtpView {
    RtpHeader header;
    std::span<const uint8_t> payload;
};
std::optional<RtpView> parse_rtp(std::span<const uint8_t> packet);

// RTP and RTCP share the port: RTCP packet types 192..223 sit where RTP has marker and payload
// type (RFC 5761).
bool is_rtcp(std::span<const uint8_t> packet);

}  // namespace platform::rtc::media
