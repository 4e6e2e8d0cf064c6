#pragma once

namespace platform::rtc::dtls {

// The log target of the DTLS layer's records.
inline constexpr const char* kTarget = "rtc::dtls";

}  // namespace platform::rtc::dtls
