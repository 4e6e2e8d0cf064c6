/*
 * Supplies the non-template helpers of the bounded callback wait: the runtime that runs the
 * detached task, the length of the wait, and the logged errors for a time-out or a vanished task.
 * The wait length can be overridden through a process-wide atomic that only the testing hook
 * writes.
 */
#include "velmora-qor-webrtc/src/python/safe_execute.hpp"

#include <atomic>

#include "platform/log/log.hpp"

namespace velmora_qor_webrtc::python {

namespace {

constexpr const char* kBoundedExecTarget = "velmora_qor_webrtc::python::utils";

// Zero: the fixed wait.
std::atomic<int64_t> g_callback_wait_override_ms{0};

}  // namespace

namespace detail {

RuntimeHandle callback_runtime() {
    // Uses the runtime the calling thread belongs to, and otherwise the process-wide one.
    if (auto current = platform::async::Runtime::current()) {
        return current;
    }
    return get_runtime();
}

std::chrono::steady_clock::duration callback_result_wait() {
    const int64_t ms = g_callback_wait_override_ms.load();
    // Example: an override of 250 gives a 250 ms wait; 0 or a negative value falls back to the
    // fixed 10 s.
    if (ms > 0) {
        return std::chrono::milliseconds(ms);
    }
    return kCallbackResultWait.to_chrono();
}

BoundedCallError bounded_wait_timed_out() {
    VQ_WARN(kBoundedExecTarget,
            "safe_python_async_execute: TIMEOUT after 10s waiting for async task. This may "
            "indicate a deadlock when sending from within a Python callback. Check if "
            "send_handler_data is being called from within handle_events callback.");
    // This text reaches Python as the RuntimeError message.
    return BoundedCallError{
        "Async task timed out after 10s - possible deadlock in callback context"};
}

BoundedCallError bounded_task_vanished() {
    VQ_ERROR(kBoundedExecTarget,
             "safe_python_async_execute: Task channel disconnected unexpectedly");
    return BoundedCallError{"Async task failed: task panicked or was cancelled"};
}

}  // namespace detail

namespace testing {

void set_callback_result_wait(std::optional<std::chrono::milliseconds> wait) {
    // None stores 0, which callback_result_wait reads as "use the fixed wait".
    g_callback_wait_override_ms.store(wait ? wait->count() : 0);
}

}  // namespace testing

}  // namespace velmora_qor_webrtc::python
