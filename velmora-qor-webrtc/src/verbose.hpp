#pragma once
// The verbose-logging flag, apart from the logger and its queue, so that units that only ask
// whether to say more need not pull in the runtime and its sockets.
#include "platform/log/log.hpp"

namespace velmora_qor_webrtc {

bool is_verbose_logging();

// Verbose logging is asked for and records of `level` pass.
inline bool verbose_enabled(platform::log::Level level = platform::log::Level::Debug) {
    return is_verbose_logging() && platform::log::level_enabled(level);
}

}  // namespace velmora_qor_webrtc
