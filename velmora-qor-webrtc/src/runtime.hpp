#pragma once
// The one process-wide task runtime. It is built on first use, shared through handles, and can be
// shut down on request; the next use after a shutdown builds a new, empty runtime.
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "platform/async/runtime.hpp"

namespace velmora_qor_webrtc {

using RuntimeHandle = std::shared_ptr<platform::async::Runtime>;

// Names the worker-thread count of the runtime: a positive decimal, else the default.
inline constexpr const char* kWorkerThreadsVariable = "VELMORA_OSTREL_WORKER_THREADS";

// The worker count a build uses now (0 means the runtime's default).
size_t configured_worker_threads();

// Thrown when the runtime cannot be built; the failure text names the resources to check.
class RuntimeBuildError : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

RuntimeHandle get_runtime();

// Writes its progress to standard error. Meant for threads outside the runtime; on one of the
// runtime's own threads it throws instead of waiting for itself.
void shutdown_runtime_sync();

// Called with every runtime built after the first one, while the slot is still locked, so that
// process-wide services that lived on the old runtime can start again on the new one.
void on_runtime_rebuilt(std::function<void(const RuntimeHandle&)> hook);

namespace testing {
// Replaces how a runtime is built, to exercise the failure path; none restores the default.
void set_runtime_factory(std::function<RuntimeHandle(size_t)> factory);
bool runtime_slot_poisoned();
}  // namespace testing

}  // namespace velmora_qor_webrtc
