#pragma once
// Calls into Python run on a small pool of their own, never on the runtime's I/O threads, so a
// slow Python callback or logging handler cannot stall the network.
#include <functional>

#include "platform/async/task.hpp"

namespace velmora_qor_webrtc::python {

// Runs `call` on a Python-call thread and resumes the awaiting task when it returns. The call
// takes the interpreter lock itself. Exceptions of `call` propagate to the awaiting task.
platform::async::Task<void> run_python(std::function<void()> call);

}  // namespace velmora_qor_webrtc::python
