/*
 * Forwards native log records to Python's standard logging. logger_task takes each LogMessage from
 * its queue, moves it into a shared record and awaits run_python with a call to forward. forward
 * takes the interpreter lock, gets the logger named by logger_name_for from the record's target,
 * and calls its log method with a numeric level and the text from python_log_text. Any failure
 * inside forward is written straight to stderr by report.
 */
#include "velmora-qor-webrtc/src/python/logger_task.hpp"

#include <cstdio>
#include <functional>

#include <fmt/format.h>

#include "velmora-qor-webrtc/src/python/executor.hpp"
#include "velmora-qor-webrtc/src/python/gil.hpp"
#include "velmora-qor-webrtc/src/python/utils.hpp"

namespace velmora_qor_webrtc::python {

namespace {

constexpr const char* kTarget = "velmora_qor_webrtc::python::logger_task";

// Maps to Python's numeric levels: Error 40, Warn 30, Info 20, and any other level 10 (DEBUG).
int python_level(platform::log::Level level) {
    switch (level) {
        case platform::log::Level::Error:
            return 40;
        case platform::log::Level::Warn:
            return 30;
        case platform::log::Level::Info:
            return 20;
        default:
            return 10;
    }
}

// Never through the logger: a broken Python logging set-up must not feed on its own records.
void report(const std::string& line) {
    std::string out = line + "\n";
    std::fwrite(out.data(), 1, out.size(), stderr);
}

void forward(const LogMessage& m) {
    GilAcquired gil;
    // Without the lock the record is dropped silently.
    if (!gil.ok()) {
        return;
    }
    // Imported for every record; after the first import Python returns the module cached in
    // sys.modules.
    PyRef logging = PyRef::steal(PyImport_ImportModule("logging"));
    if (!logging) {
        report(fmt::format("Logger task: Failed to import Python logging module: {}",
                           take_error_text()));
        return;
    }
    std::string name = logger_name_for(m.target);
    PyRef logger = PyRef::steal(PyObject_CallMethod(logging.get(), "getLogger", "s", name.c_str()));
    if (!logger) {
        report(fmt::format("Logger task: Failed to get Python logger for '{}': {}", name,
                           take_error_text()));
        return;
    }
    std::string text = python_log_text(m);
    // The "is#" format passes the level as an int and the text with its explicit length, so a text
    // holding a NUL byte is not cut short. For example, a Warn record is logged at 30.
    PyRef result =
        PyRef::steal(PyObject_CallMethod(logger.get(), "log", "is#", python_level(m.level),
                                         text.data(), static_cast<Py_ssize_t>(text.size())));
    if (!result) {
        report(fmt::format("Logger task: Failed to log to Python (level={}, target={}): {}",
                           platform::log::level_name(m.level), m.target, take_error_text()));
    }
}

}  // namespace

// Example: "velmora_qor_webrtc::python::logger_task" becomes
// "velmora_qor_webrtc.python.logger_task". A lone or trailing ':' is copied as it is, and ":::"
// becomes ".:".
std::string logger_name_for(std::string_view target) {
    std::string out;
    out.reserve(target.size());
    for (size_t i = 0; i < target.size(); ++i) {
        if (target[i] == ':' && i + 1 < target.size() && target[i + 1] == ':') {
            out.push_back('.');
            ++i;
        } else {
            out.push_back(target[i]);
        }
    }
    return out;
}

std::string python_log_text(const LogMessage& m) {
    if (m.file && m.line) {
        return fmt::format("{} ({}:{})", m.message, *m.file, *m.line);
    }
    return m.message;
}

platform::async::Task<void> logger_task(platform::async::Receiver<LogMessage> rx) {
    VQ_DEBUG(kTarget, "Logger task started: forwarding native log records to Python logging");
    uint64_t count = 0;
    // Runs until the queue ends. Each record is awaited before the next is received, so records
    // reach Python in queue order.
    while (auto m = co_await rx.recv()) {
        ++count;
        // The Python thread owns the record: this task may be cancelled while it runs. The call
        // is built before the co_await: g++ 12 destroys a capturing lambda written inside the
        // co_await expression twice, which released the record under the Python thread.
        auto record = std::make_shared<LogMessage>(std::move(*m));
        std::function<void()> call = [record] { forward(*record); };
        co_await run_python(std::move(call));
    }
    VQ_DEBUG(kTarget, "Logger task terminated after processing {} log records", count);
}

void spawn_logger_task(const RuntimeHandle& rt, platform::async::Receiver<LogMessage> rx) {
    // Spawned detached; nothing keeps a handle to the task.
    rt->spawn(logger_task(std::move(rx)));
}

}  // namespace velmora_qor_webrtc::python
