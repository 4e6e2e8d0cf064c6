#include "platform/log/library_bridges.hpp"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include <glib.h>

#include "platform/log/log.hpp"

namespace platform::log {

namespace {

Level level_of(GLogLevelFlags flags) {
    if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) {
        return Level::Error;
    }
    if (flags & G_LOG_LEVEL_WARNING) {
        return Level::Warn;
    }
    if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) {
        return Level::Info;
    }
    return Level::Debug;
}

std::string target_of(const char* domain) {
    if (domain == nullptr || *domain == '\0') {
        return "glib";
    }
    if (std::strncmp(domain, "libnice", 7) == 0) {
        return "libnice";
    }
    return std::string("glib::") + domain;
}

void write_record(const gchar* domain, GLogLevelFlags flags, const gchar* message, gpointer) {
    Level level = level_of(flags);
    if (level_enabled(level)) {
        dispatch(level, target_of(domain), nullptr, 0,
                 std::string(message == nullptr ? "" : message));
    }
}

}  // namespace

// The default handler, not the structured writer: glib allows one writer per process and aborts
// on a second, which a host that set its own, or a second copy of this library in the process,
// would trigger. Replacing the default handler is allowed at any time and leaves their writer be.
void install_glib_log_bridge() {
    static std::once_flag once;
    std::call_once(once, [] { g_log_set_default_handler(write_record, nullptr); });
}

void usrsctp_debug_printf(const char* format, ...) {
    if (!level_enabled(Level::Debug)) {
        return;
    }
    char buf[1024];
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    if (n < 0) {
        return;
    }
    std::string line(buf, std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1));
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.pop_back();
    }
    dispatch(Level::Debug, "usrsctp", nullptr, 0, std::move(line));
}

}  // namespace platform::log
