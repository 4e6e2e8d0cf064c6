#pragma once
// CRC32c of an SCTP packet, in the form usrsctp stores in the common header. Every outgoing
// packet pays for it, so it uses the processor's CRC32 instruction where there is one.
#include <cstdint>
#include <span>

namespace platform::rtc::sctp::detail {

uint32_t crc32c(std::span<const uint8_t> data);

// Writes the CRC32c of a whole SCTP packet into its common header; a runt is left as it is.
void fill_checksum(std::span<uint8_t> packet);

}  // namespace platform::rtc::sctp::detail
