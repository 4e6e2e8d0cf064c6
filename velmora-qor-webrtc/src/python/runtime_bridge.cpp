#include "velmora-qor-webrtc/src/python/runtime_bridge.hpp"

namespace velmora_qor_webrtc {

void shutdown_runtime_without_gil(GilToken) {
    python::GilReleased released;
    shutdown_runtime_sync();
}

}  // namespace velmora_qor_webrtc
