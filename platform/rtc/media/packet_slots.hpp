#pragma once
// Packets of one frame, laid out in one reusable buffer. Each payload sits behind room for the
// largest RTP header this end writes and in front of room for the SRTP authentication tag, so
// the header goes in front and the tag behind without moving the payload.
#include <cstdint>
#include <span>
#include <vector>

#include "platform/rtc/media/rtp_packet.hpp"

namespace platform::rtc::media {

class PacketSlots {
  public:
    static constexpr size_t kHeadroom = kMaxRtpHeaderSize;
    // The SRTP tag (10 bytes for the profile in use) with room to spare.
    static constexpr size_t kTailroom = 16;

    struct Slot {
        size_t payload_offset = 0;
        size_t payload_size = 0;
    };

    void clear() {
        buffer_.clear();
        slots_.clear();
    }
    // Room for one payload of `size` bytes; the pointer holds until the next add().
    uint8_t* add(size_t size) {
        size_t offset = buffer_.size() + kHeadroom;
        buffer_.resize(offset + size + kTailroom);
        slots_.push_back(Slot{offset, size});
        return buffer_.data() + offset;
    }

    size_t size() const { return slots_.size(); }
    std::span<const uint8_t> payload(size_t i) const {
        return {buffer_.data() + slots_[i].payload_offset, slots_[i].payload_size};
    }
    // The header's room ends where the payload begins; the tag's room follows the payload.
    uint8_t* payload_start(size_t i) { return buffer_.data() + slots_[i].payload_offset; }

  private:
    std::vector<uint8_t> buffer_;
    std::vector<Slot> slots_;
};

}  // namespace platform::rtc::media
