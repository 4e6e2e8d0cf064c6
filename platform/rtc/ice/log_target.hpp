#pragma once
#include <string_view>

namespace platform::rtc::ice {

// The log target of the ICE layer's own records (libnice's go to "libnice").
inline constexpr std::string_view kLog = "platform::rtc::ice";

}  // namespace platform::rtc::ice
