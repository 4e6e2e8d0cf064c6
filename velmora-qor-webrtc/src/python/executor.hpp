#pragma once
// Calls into Python run on a small pool of their own, never on the runtime's I/O threads, so a
// slow Python callback or logging handler cannot stall the network.
#include <functional>

#include "platform/async/task.hpp"

namespace velmora_qor_webrtc::python {

// Runs `call` on a Python-call thread and resumes the awaiting task when it returns. The call
// takes the interpreter lock itself. Exceptions of `call` propagate to the awaiting task.
platform::async::Task<void> run_python(std::function<void()> call);

// True on the threads that run those calls: a signal or handler callback runs there while a
// runtime task waits for it, so it must not block on the runtime without a bound.
bool on_python_call_thread();

}  // namespace velmora_qor_webrtc::python
