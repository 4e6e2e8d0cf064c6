#pragma once
// The peer connection reports some failures (TURN among them) only in its log: this keeps the
// records of one target for tests to read. The facade takes one logger per process.
#include <mutex>
#include <string>
#include <vector>

#include "platform/log/log.hpp"

namespace rtc_test {

class LogRecords : public platform::log::Logger {
  public:
    // The process's logger, installed at the first call; null when another one was installed.
    static LogRecords* install();

    bool enabled(platform::log::Level level, std::string_view) const override {
        return level <= platform::log::Level::Warn;
    }
    void log(platform::log::Record&& record) override;
    void flush() override {}

    // Messages of `target` logged so far that contain `part`.
    std::vector<std::string> containing(std::string_view target, std::string_view part) const;

  private:
    mutable std::mutex mu_;
    std::vector<std::pair<std::string, std::string>> records_;  // target, message
};

}  // namespace rtc_test
