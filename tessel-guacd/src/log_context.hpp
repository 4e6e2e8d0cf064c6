#pragma once
// Every handshake log line names the channel and the conversation, and many the connection too.
#include <cstdint>
#include <string_view>

namespace tessel_guacd {

inline constexpr std::string_view kLogTarget = "tessel_guacd::client";

struct LogContext {
    std::string_view channel_id;
    std::string_view conversation_id;
    uint32_t conn_no = 0;
};

}  // namespace tessel_guacd
