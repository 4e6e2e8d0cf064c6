#pragma once

namespace platform::rtc::sctp {

// The log target of the SCTP layer's records.
inline constexpr const char* kLog = "platform::rtc::sctp";

}  // namespace platform::rtc::sctp
