#pragma once
// The RTP header extensions the video track sends, under the URIs of their published
// definitions, and their one-byte-form values.
#include <cstdint>
#include <string_view>

#include "platform/rtc/media/rtp_packet.hpp"

namespace platform::rtc::media {

inline constexpr std::string_view kPlayoutDelayUri =
    "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";
inline constexpr std::string_view kTransportCcUri =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";

// Minimum and maximum playout delay in 10 ms units, 12 bits each (larger values are cut to
// 4095).
struct PlayoutDelay {
    uint16_t min_units = 0;
    uint16_t max_units = 0;

    friend bool operator==(const PlayoutDelay&, const PlayoutDelay&) = default;
};

// The id is filled in when the packet is written: the description negotiates it.
HeaderExtension playout_delay_extension(PlayoutDelay delay, uint8_t id);
HeaderExtension transport_cc_extension(uint16_t sequence, uint8_t id);

}  // namespace platform::rtc::media
