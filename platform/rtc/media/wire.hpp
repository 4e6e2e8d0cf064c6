/*
 * Writes and reads 16-, 24- and 32-bit unsigned values, most significant byte first, at a raw
 * pointer; the caller supplies enough bytes. For example, put_u16(p, 0x1234) stores 0x12 then
 * 0x34, and get_u24 returns its three bytes in the low 24 bits.
 */
#pragma once
// Big-endian integers in RTP and RTCP packets.
#include <cstdint>

namespace platform::rtc::media {

inline void put_u16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
inline void put_u24(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 16);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v);
}
inline void put_u32(uint8_t* p, uint32_t v) {
    put_u16(p, static_cast<uint16_t>(v >> 16));
    put_u16(p + 2, static_cast<uint16_t>(v));
}
inline uint16_t get_u16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
inline uint32_t get_u24(const uint8_t* p) {
    return uint32_t{p[0]} << 16 | p[1] << 8 | p[2];
}
inline uint32_t get_u32(const uint8_t* p) {
    return uint32_t{get_u16(p)} << 16 | get_u16(p + 2);
}

}  // namespace platform::rtc::media
