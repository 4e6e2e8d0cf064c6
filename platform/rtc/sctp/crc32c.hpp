#pragma once
// CRC32c of an SCTP packet, in the form usrsctp stores in the common header. Every outgoing
// packet pays for it, so it uses the processor's CRC32 instruction where there is one.
#include <cstdint>
#include <span>

namespace platform::rtc::sctp::detail {

uint32_t crc32c(std::span<const uint8_t> data);

}  // namespace platform::rtc::sctp::detail
