#pragma once
// The process-wide logging facade. Every package logs through it; one installed logger decides
// where records go. A disabled level costs one relaxed atomic load: the message is not formatted.
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace platform::log {

enum class Level : uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };
enum class LevelFilter : uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level);  // "ERROR", "WARN", "INFO", "DEBUG", "TRACE"
std::string_view filter_name(
    LevelFilter filter);  // "Off", "Error", "Warn", "Info", "Debug", "Trace"

struct Record {
    Level level;
    std::string_view target;
    std::string message;
    std::string_view module_path;  // empty when unknown
    const char* file;              // nullptr when unknown
    uint32_t line;                 // 0 when unknown
};

class Logger {
  public:
    virtual ~Logger() = default;
    virtual bool enabled(Level level, std::string_view target) const = 0;
    virtual void log(Record&& record) = 0;
    virtual void flush() = 0;
};

// Installs the process-wide logger once. Returns false (and installs nothing) when one is
// already installed; the logger must live for the rest of the process.
bool set_logger(Logger* logger);
Logger* logger();

namespace detail {
extern std::atomic<uint8_t> g_max_level;
}

void set_max_level(LevelFilter filter);
inline LevelFilter max_level() {
    return static_cast<LevelFilter>(detail::g_max_level.load(std::memory_order_relaxed));
}
inline bool level_enabled(Level level) {
    return static_cast<uint8_t>(level) <= detail::g_max_level.load(std::memory_order_relaxed);
}

void dispatch(Level level, std::string_view target, const char* file, uint32_t line,
              std::string message);

}  // namespace platform::log

#define VQ_LOG(level, target, ...)                                       \
    do {                                                                 \
        if (::platform::log::level_enabled(level)) {                     \
            ::platform::log::dispatch(level, target, __FILE__, __LINE__, \
                                      ::fmt::format(__VA_ARGS__));       \
        }                                                                \
    } while (0)

#define VQ_ERROR(target, ...) VQ_LOG(::platform::log::Level::Error, target, __VA_ARGS__)
#define VQ_WARN(target, ...) VQ_LOG(::platform::log::Level::Warn, target, __VA_ARGS__)
#define VQ_INFO(target, ...) VQ_LOG(::platform::log::Level::Info, target, __VA_ARGS__)
#define VQ_DEBUG(target, ...) VQ_LOG(::platform::log::Level::Debug, target, __VA_ARGS__)
#define VQ_TRACE(target, ...) VQ_LOG(::platform::log::Level::Trace, target, __VA_ARGS__)
