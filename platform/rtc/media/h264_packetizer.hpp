#pragma once
// H.264 in RTP, packetization mode 1 (RFC 6184): a NAL unit that fits in one payload travels
// alone, consecutive small ones share a STAP-A payload, and a larger one is cut into FU-A
// fragments. The marker bit goes on the last packet of an access unit.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/rtc/media/packet_slots.hpp"

namespace platform::rtc::media {

// A 1200-byte datagram less the RTP header with two extensions and the SRTP tag.
inline constexpr size_t kDefaultMaxPayload = 1200 - 24 - 10;

inline constexpr uint8_t kNalStapA = 24;
inline constexpr uint8_t kNalFuA = 28;

// The NAL units of an access unit in Annex-B form (start codes of three or four bytes). Input
// without any start code is taken as one NAL unit. Empty units are skipped and trailing zero
// bytes dropped.
void split_annexb(std::span<const uint8_t> access_unit,
                  std::vector<std::span<const uint8_t>>& units);

class H264Packetizer {
  public:
    // `max_payload` below 3 cannot carry a fragment; it is raised to 3.
    explicit H264Packetizer(size_t max_payload = kDefaultMaxPayload);

    // Clears `out` and fills it with the payloads of one access unit, in sending order.
    void packetize(std::span<const uint8_t> access_unit, PacketSlots& out);

    size_t max_payload() const { return max_payload_; }

  private:
    void single(std::span<const uint8_t> nal, PacketSlots& out) const;
    void aggregate(std::span<const std::span<const uint8_t>> nals, PacketSlots& out) const;
    void fragment(std::span<const uint8_t> nal, PacketSlots& out) const;

    size_t max_payload_;
    std::vector<std::span<const uint8_t>> units_;
};

}  // namespace platform::rtc::media
