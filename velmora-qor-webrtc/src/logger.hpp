#pragma once
// The process-wide logger: every enabled record of the process becomes a LogMessage on an
// unbounded queue, whose one consumer hands it to Python's logging. Logging never blocks, never
// fails and takes no lock on the caller's side.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "platform/async/channel.hpp"
#include "platform/log/log.hpp"
#include "velmora-qor-webrtc/src/runtime.hpp"
#include "velmora-qor-webrtc/src/verbose.hpp"

namespace velmora_qor_webrtc {

inline constexpr const char* kLoggerTarget = "velmora_qor_webrtc::logger";

struct LogMessage {
    platform::log::Level level;
    std::string target;
    std::string message;
    std::optional<std::string> module_path;
    std::optional<std::string> file;
    std::optional<uint32_t> line;
};

struct LoggerInitError {
    std::string reason;
    std::string display() const { return "Failed to set global logger: " + reason; }
};

// Starts the consumer of the log queue on a runtime (the Python logger task, or a test sink).
using LogConsumerSpawner =
    std::function<void(const RuntimeHandle&, platform::async::Receiver<LogMessage>)>;

// Stores the flag and, when debug records pass, logs "Verbose logging {}".
void set_verbose_logging(bool enabled);

// Python logging level to the logger's maximum level: 10 Debug, 20 Info, 30 Warn, 40 and 50
// Error, anything else Trace.
platform::log::LevelFilter level_filter_from_python(int32_t level);

// The first call installs the logger and starts its consumer on the shared runtime; later calls
// change only the verbose flag.
tl::expected<void, LoggerInitError> init_channel_logger(std::string_view logger_name,
                                                        std::optional<bool> verbose, int32_t level,
                                                        LogConsumerSpawner spawn_consumer);

// The verbose configuration dump (nothing when debug records do not pass).
void log_configuration_dump();

}  // namespace velmora_qor_webrtc
