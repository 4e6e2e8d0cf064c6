#include "log_capture.hpp"

#include <mutex>

#include "tessel-guacd/src/log_context.hpp"

namespace tessel_guacd::testing {

namespace {

class CapturingLogger : public platform::log::Logger {
  public:
    bool enabled(platform::log::Level, std::string_view) const override { return true; }
    void log(platform::log::Record&& record) override {
        if (record.target != kLogTarget) {
            return;
        }
        std::lock_guard lock(mu_);
        records_.push_back({record.level, std::move(record.message)});
    }
    void flush() override {}

    void clear() {
        std::lock_guard lock(mu_);
        records_.clear();
    }
    std::vector<CapturedRecord> records() const {
        std::lock_guard lock(mu_);
        return records_;
    }

  private:
    mutable std::mutex mu_;
    std::vector<CapturedRecord> records_;
};

CapturingLogger& logger() {
    static CapturingLogger* installed = [] {
        auto* l = new CapturingLogger();
        platform::log::set_logger(l);
        platform::log::set_max_level(platform::log::LevelFilter::Trace);
        return l;
    }();
    return *installed;
}

}  // namespace

void start_log_capture() {
    logger().clear();
}

std::vector<CapturedRecord> captured_records() {
    return logger().records();
}

std::vector<std::string> captured_containing(std::string_view fragment) {
    std::vector<std::string> found;
    for (const auto& record : captured_records()) {
        if (record.message.find(fragment) != std::string::npos) {
            found.push_back(record.message);
        }
    }
    return found;
}

}  // namespace tessel_guacd::testing
