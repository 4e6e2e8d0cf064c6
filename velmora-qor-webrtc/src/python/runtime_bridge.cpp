#include "velmora-qor-webrtc/src/python/runtime_bridge.hpp"

#include "velmora-qor-webrtc/src/python/executor.hpp"

namespace velmora_qor_webrtc {

bool in_runtime_context() {
    return platform::async::Runtime::on_worker_thread() || python::on_python_call_thread();
}

const char* BlockingInCallback::what() const noexcept {
    return "Cannot block on the runtime from inside a signal or handler callback (a runtime "
           "thread): call only close_tube, close_connection, open_handler_connection, "
           "close_handler_connection or send_handler_data there, or hand the call to another "
           "Python thread";
}

void shutdown_runtime_without_gil(GilToken) {
    python::GilReleased released;
    shutdown_runtime_sync();
}

}  // namespace velmora_qor_webrtc
