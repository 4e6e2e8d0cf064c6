#pragma once
// Collects the records of the handshake's log target. Installed once per test executable, since
// the logging facade accepts one logger for the life of the process.
#include <string>
#include <vector>

#include "platform/log/log.hpp"

namespace tessel_guacd::testing {

struct CapturedRecord {
    platform::log::Level level;
    std::string message;
};

// Clears what earlier tests left and starts collecting.
void start_log_capture();
std::vector<CapturedRecord> captured_records();
// Messages of records that contain `fragment`.
std::vector<std::string> captured_containing(std::string_view fragment);

}  // namespace tessel_guacd::testing
