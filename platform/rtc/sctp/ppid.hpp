#pragma once
// Payload protocol identifiers of data-channel traffic (RFC 8831, RFC 8832).
#include <cstdint>

namespace platform::rtc::sctp::ppid {

inline constexpr uint32_t kDcep = 50;
inline constexpr uint32_t kString = 51;
inline constexpr uint32_t kBinary = 53;
// SCTP cannot carry an empty message: these two carry one ignored byte instead.
inline constexpr uint32_t kStringEmpty = 56;
inline constexpr uint32_t kBinaryEmpty = 57;

inline constexpr uint32_t for_message(bool binary, bool empty) {
    if (binary) {
        return empty ? kBinaryEmpty : kBinary;
    }
    return empty ? kStringEmpty : kString;
}

inline constexpr bool is_user_message(uint32_t p) {
    return p == kString || p == kBinary || p == kStringEmpty || p == kBinaryEmpty;
}
inline constexpr bool is_binary(uint32_t p) {
    return p == kBinary || p == kBinaryEmpty;
}
inline constexpr bool is_empty(uint32_t p) {
    return p == kStringEmpty || p == kBinaryEmpty;
}

}  // namespace platform::rtc::sctp::ppid
