/*
 * Holds the process-wide logger pointer and level filter and forwards dispatched records to the
 * logger. The logger is installed once by compare-exchange and read with acquire ordering, so what
 * a logger set up before installation is visible to threads that load it; the filter only gates
 * work, so relaxed loads suffice.
 */
#include "platform/log/log.hpp"

namespace platform::log {

namespace detail {
// Starts at 0 (Off), so level_enabled is false for every level until set_max_level is called.
std::atomic<uint8_t> g_max_level{0};
}

namespace {
std::atomic<Logger*> g_logger{nullptr};
}

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Error:
            return "ERROR";
        case Level::Warn:
            return "WARN";
        case Level::Info:
            return "INFO";
        case Level::Debug:
            return "DEBUG";
        case Level::Trace:
            return "TRACE";
    }
    // Reached only for a value outside the enumerators.
    return "TRACE";
}

std::string_view filter_name(LevelFilter filter) {
    switch (filter) {
        case LevelFilter::Off:
            return "Off";
        case LevelFilter::Error:
            return "Error";
        case LevelFilter::Warn:
            return "Warn";
        case LevelFilter::Info:
            return "Info";
        case LevelFilter::Debug:
            return "Debug";
        case LevelFilter::Trace:
            return "Trace";
    }
    return "Off";
}

bool set_logger(Logger* logger) {
    Logger* expected = nullptr;
    // Fails and leaves the slot unchanged when a logger is already set.
    return g_logger.compare_exchange_strong(expected, logger, std::memory_order_acq_rel);
}

Logger* logger() {
    return g_logger.load(std::memory_order_acquire);
}

void set_max_level(LevelFilter filter) {
    detail::g_max_level.store(static_cast<uint8_t>(filter), std::memory_order_relaxed);
}

void dispatch(Level level, std::string_view target, const char* file, uint32_t line,
              std::string message) {
    Logger* l = logger();
    // Even past level_enabled, the logger can still refuse by level or target.
    if (l == nullptr || !l->enabled(level, target)) {
        return;
    }
    // target fills both target and module_path; these views point at the caller's string, so the
    // logger may rely on them only during log.
    l->log(Record{level, target, std::move(message), target, file, line});
}

}  // namespace platform::log
