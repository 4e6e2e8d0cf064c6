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

GLogWriterOutput write_record(GLogLevelFlags flags, const GLogField* fields, gsize n, gpointer) {
    const char* domain = nullptr;
    std::string message;
    for (gsize i = 0; i < n; ++i) {
        if (std::strcmp(fields[i].key, "GLIB_DOMAIN") == 0) {
            domain = static_cast<const char*>(fields[i].value);
        } else if (std::strcmp(fields[i].key, "MESSAGE") == 0) {
            message = fields[i].length < 0 ? std::string(static_cast<const char*>(fields[i].value))
                                           : std::string(static_cast<const char*>(fields[i].value),
                                                         static_cast<size_t>(fields[i].length));
        }
    }
    Level level = level_of(flags);
    if (level_enabled(level)) {
        std::string target = target_of(domain);
        dispatch(level, target, nullptr, 0, std::move(message));
    }
    return G_LOG_WRITER_HANDLED;
}

}  // namespace

void install_glib_log_bridge() {
    static std::once_flag once;
    std::call_once(once, [] { g_log_set_writer_func(write_record, nullptr, nullptr); });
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
