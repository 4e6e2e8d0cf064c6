#pragma once
// The process logger as tests read it: every record in order with its level and target. A
// process has one logger for life, so a test installs this one only where it owns the process:
// under ctest every test runs in its own process, or inside in_child_process().
#include <chrono>
#include <condition_variable>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/log/log.hpp"

namespace velmora_qor_webrtc::testing {

class LogCapture : public platform::log::Logger {
  public:
    struct Line {
        platform::log::Level level;
        std::string target;
        std::string message;
    };

    // Installed on first use, with every level enabled.
    static LogCapture& get() {
        static LogCapture* capture = new LogCapture();  // outlives the threads that still log
        static const bool installed = platform::log::set_logger(capture);
        EXPECT_TRUE(installed) << "another logger owns this process";
        platform::log::set_max_level(platform::log::LevelFilter::Debug);
        return *capture;
    }
    static LogCapture& install() { return get(); }

    bool enabled(platform::log::Level, std::string_view) const override { return true; }
    void log(platform::log::Record&& r) override {
        std::lock_guard lock(mu_);
        lines_.push_back(Line{r.level, std::string(r.target), std::move(r.message)});
        cv_.notify_all();
    }
    void flush() override {}

    void clear() {
        std::lock_guard lock(mu_);
        lines_.clear();
    }
    // Every line so far, and none kept.
    std::vector<Line> take() {
        std::lock_guard lock(mu_);
        return std::exchange(lines_, {});
    }
    // The messages of one target, and no line kept.
    std::vector<std::string> take_messages(std::string_view target) {
        std::vector<std::string> out;
        for (auto& line : take()) {
            if (line.target == target) {
                out.push_back(std::move(line.message));
            }
        }
        return out;
    }
    // The lines whose target starts with one of `prefixes`, each as `form` writes it, in order;
    // no line is kept.
    template <class Form>
    std::vector<std::string> take_formatted(std::initializer_list<std::string_view> prefixes,
                                            Form form) {
        std::vector<std::string> out;
        for (const auto& line : take()) {
            for (std::string_view prefix : prefixes) {
                if (line.target.starts_with(prefix)) {
                    out.push_back(form(line));
                    break;
                }
            }
        }
        return out;
    }
    // The messages of one target so far, in order.
    std::vector<std::string> messages(std::string_view target) const {
        std::lock_guard lock(mu_);
        std::vector<std::string> out;
        for (const auto& line : lines_) {
            if (line.target == target) {
                out.push_back(line.message);
            }
        }
        return out;
    }
    size_t count(std::string_view target, std::string_view message) const {
        std::lock_guard lock(mu_);
        size_t n = 0;
        for (const auto& line : lines_) {
            n += line.target == target && line.message == message ? 1 : 0;
        }
        return n;
    }
    bool has(std::string_view target, std::string_view message) const {
        return count(target, message) > 0;
    }
    std::optional<platform::log::Level> level_of(std::string_view message) const {
        std::lock_guard lock(mu_);
        for (const auto& line : lines_) {
            if (line.message == message) {
                return line.level;
            }
        }
        return std::nullopt;
    }
    // Waits (bounded) until a record with exactly this message under this target is there.
    bool wait_for(std::string_view target, std::string_view message,
                  std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, limit, [&] {
            for (const auto& line : lines_) {
                if (line.target == target && line.message == message) {
                    return true;
                }
            }
            return false;
        });
    }

  private:
    LogCapture() = default;

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Line> lines_;
};

}  // namespace velmora_qor_webrtc::testing
