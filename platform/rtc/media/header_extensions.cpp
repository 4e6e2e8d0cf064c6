/*
 * Builds the one-byte-form values of the playout-delay and transport-wide sequence extensions.
 */
#include "platform/rtc/media/header_extensions.hpp"

#include <algorithm>

#include "platform/rtc/media/wire.hpp"

namespace platform::rtc::media {

HeaderExtension playout_delay_extension(PlayoutDelay delay, uint8_t id) {
    uint32_t min = std::min<uint32_t>(delay.min_units, 4095);
    uint32_t max = std::min<uint32_t>(delay.max_units, 4095);
    HeaderExtension e{id, 3, {}};
    // Min fills the upper 12 bits and max the lower 12: min 10, max 20 give 0x00A014.
    put_u24(e.data.data(), min << 12 | max);
    return e;
}

HeaderExtension transport_cc_extension(uint16_t sequence, uint8_t id) {
    HeaderExtension e{id, 2, {}};
    put_u16(e.data.data(), sequence);
    return e;
}

}  // namespace platform::rtc::media
