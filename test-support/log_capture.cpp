/*
 * Collects every log record the process emits into one vector guarded by a mutex, so tests can
 * read it, filter it, drain it or wait for a record. install() registers a single heap instance as
 * the process logger on the first call, and on later calls it only changes the maximum level.
 * log() appends a line and wakes any wait_for() callers. Queries copy the matching messages while
 * holding the same lock, while take() and take_messages() empty the vector so later reads see only
 * new records.
 */
#include "test-support/log_capture.hpp"

#include <gtest/gtest.h>

namespace test_support {

LogCapture& LogCapture::install(platform::log::LevelFilter level) {
    static LogCapture* capture = new LogCapture();  // outlives the threads that still log
    // A function-local static, so set_logger runs only on the first call; each later install()
    // checks that same stored result, so a failed registration fails the check again every time.
    static const bool installed = platform::log::set_logger(capture);
    EXPECT_TRUE(installed) << "another logger owns this process";
    platform::log::set_max_level(level);
    return *capture;
}

void LogCapture::log(platform::log::Record&& r) {
    std::lock_guard lock(mu_);
    lines_.push_back(Line{r.level, std::string(r.target), std::move(r.message)});
    // Wakes every waiting caller; each one rescans the whole vector for its own target and
    // message.
    cv_.notify_all();
}

void LogCapture::clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
}

std::vector<LogCapture::Line> LogCapture::lines() const {
    std::lock_guard lock(mu_);
    return lines_;
}

std::vector<LogCapture::Line> LogCapture::take() {
    std::lock_guard lock(mu_);
    // Swaps in an empty vector under the lock, so a record logged at the same moment lands either
    // in the returned lines or in the fresh vector.
    return std::exchange(lines_, {});
}

std::vector<std::string> LogCapture::take_messages(std::string_view target) {
    std::vector<std::string> out;
    // Drains every line, not only this target's, so lines of other targets are discarded as well.
    for (auto& line : take()) {
        if (line.target == target) {
            out.push_back(std::move(line.message));
        }
    }
    return out;
}

std::vector<std::string> LogCapture::messages(std::string_view target) const {
    // An empty part is found at position 0 of any string, so this returns every message of the
    // target.
    return containing(target, "");
}

std::vector<std::string> LogCapture::containing(std::string_view target,
                                                std::string_view part) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& line : lines_) {
        if (line.target == target && line.message.find(part) != std::string::npos) {
            out.push_back(line.message);
        }
    }
    return out;
}

std::vector<std::string> LogCapture::at_level(std::string_view target,
                                              platform::log::Level level) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& line : lines_) {
        if (line.target == target && line.level == level) {
            out.push_back(line.message);
        }
    }
    return out;
}

size_t LogCapture::count(std::string_view target, std::string_view message) const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& line : lines_) {
        n += line.target == target && line.message == message ? 1 : 0;
    }
    return n;
}

std::optional<platform::log::Level> LogCapture::level_of(std::string_view message) const {
    std::lock_guard lock(mu_);
    for (const auto& line : lines_) {
        // Matches on the message alone, across all targets, and the first match wins: the same
        // text logged at Info and then at Warn gives Info.
        if (line.message == message) {
            return line.level;
        }
    }
    return std::nullopt;
}

bool LogCapture::wait_for(std::string_view target, std::string_view message,
                          std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    // The predicate is checked under the lock before any waiting, so a record logged earlier
    // returns true at once; on timeout the predicate is evaluated once more and that result is
    // returned.
    return cv_.wait_for(lock, limit, [&] {
        for (const auto& line : lines_) {
            if (line.target == target && line.message == message) {
                return true;
            }
        }
        return false;
    });
}

}  // namespace test_support
