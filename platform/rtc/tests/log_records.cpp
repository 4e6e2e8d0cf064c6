/*
 * Installs a LogRecords as the process's logger once and keeps each record's target and message
 * under a mutex, so tests can read back the messages of one target that contain some text.
 */
#include "log_records.hpp"

namespace rtc_test {

LogRecords* LogRecords::install() {
    // The static lambda runs once per process; when set_logger refuses, null is cached and every
    // later call returns it.
    static LogRecords* installed = [] {
        auto* records = new LogRecords();
        if (!platform::log::set_logger(records)) {
            delete records;
            return static_cast<LogRecords*>(nullptr);
        }
        // Lifts a stricter global filter to Warn so the records enabled() accepts reach log().
        if (platform::log::max_level() < platform::log::LevelFilter::Warn) {
            platform::log::set_max_level(platform::log::LevelFilter::Warn);
        }
        return records;
    }();
    return installed;
}

void LogRecords::log(platform::log::Record&& record) {
    std::lock_guard lock(mu_);
    records_.emplace_back(std::string(record.target), std::move(record.message));
}

std::vector<std::string> LogRecords::containing(std::string_view target,
                                                std::string_view part) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [t, message] : records_) {
        if (t == target && message.find(part) != std::string::npos) {
            out.push_back(message);
        }
    }
    return out;
}

}  // namespace rtc_test
