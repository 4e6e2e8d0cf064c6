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

#include "platform/log/log.hpp"

namespace test_support {

class LogCapture : public platform::log::Logger {
  public:
    struct Line {
        platform::log::Level level;
        std::string target;
        std::string message;
    };

    // Installed on first use, and the process's most verbose level set to `level` at every
    // call. A failed test check when another logger owns the process.
    static LogCapture& install(platform::log::LevelFilter level);
    static LogCapture& get() { return install(platform::log::LevelFilter::Debug); }

    bool enabled(platform::log::Level, std::string_view) const override { return true; }
    void log(platform::log::Record&& r) override;
    void flush() override {}

    void clear();
    // Every line so far, in order.
    std::vector<Line> lines() const;
    // Every line so far, and none kept.
    std::vector<Line> take();
    // The messages of one target, and no line kept.
    std::vector<std::string> take_messages(std::string_view target);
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
    std::vector<std::string> messages(std::string_view target) const;
    // The messages of one target so far that contain `part`, in order.
    std::vector<std::string> containing(std::string_view target, std::string_view part) const;
    // The messages of one target at one level so far, in order.
    std::vector<std::string> at_level(std::string_view target, platform::log::Level level) const;
    size_t count(std::string_view target, std::string_view message) const;
    bool has(std::string_view target, std::string_view message) const {
        return count(target, message) > 0;
    }
    std::optional<platform::log::Level> level_of(std::string_view message) const;
    // Waits (bounded) until a record with exactly this message under this target is there.
    bool wait_for(std::string_view target, std::string_view message,
                  std::chrono::milliseconds limit = std::chrono::seconds(5));

  private:
    LogCapture() = default;

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Line> lines_;
};

}  // namespace test_support
