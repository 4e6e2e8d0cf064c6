/*
 * Decides when blocking on the runtime must be refused, and runs the synchronous runtime shutdown
 * with the interpreter lock released.
 */
#include "velmora-qor-webrtc/src/python/runtime_bridge.hpp"

#include "velmora-qor-webrtc/src/python/executor.hpp"

namespace velmora_qor_webrtc {

bool in_runtime_context() {
    return platform::async::Runtime::on_worker_thread() || python::on_python_call_thread();
}

void shutdown_runtime_without_gil(GilToken) {
    // Released for the whole shutdown and taken again when released goes out of scope.
    python::GilReleased released;
    shutdown_runtime_sync();
}

}  // namespace velmora_qor_webrtc
