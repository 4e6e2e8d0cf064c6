#pragma once
#include "platform/async/channel.hpp"
#include "platform/async/task.hpp"
#include "velmora-qor-webrtc/src/logger.hpp"

namespace velmora_qor_webrtc::python {

// Python logger name of a record target: "::" becomes ".".
std::string logger_name_for(std::string_view target);

// The text handed to Python: the message, with " (file:line)" when both are known.
std::string python_log_text(const LogMessage& m);

// Forwards every record of the queue to Python's logging until the queue ends.
platform::async::Task<void> logger_task(platform::async::Receiver<LogMessage> rx);

// Starts `logger_task` on a runtime (the consumer that the logger set-up asks for).
void spawn_logger_task(const RuntimeHandle& rt, platform::async::Receiver<LogMessage> rx);

}  // namespace velmora_qor_webrtc::python
