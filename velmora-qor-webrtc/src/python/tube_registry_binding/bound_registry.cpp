// What a dropped PyTubeRegistry object that was never cleaned up does to the registry. The tubes
// are not closed here: the drop may run where nothing may wait (inside a callback, during
// interpreter finalisation), so it only makes the registry and the metrics let go of them.
#include "velmora-qor-webrtc/src/python/tube_registry_binding/bound_registry.hpp"

#include <mutex>

#include "velmora-qor-webrtc/src/metrics/collector.hpp"
#include "velmora-qor-webrtc/src/python/tube_registry_binding.hpp"
#include "velmora-qor-webrtc/src/tube_registry/maps.hpp"

namespace velmora_qor_webrtc::python {

TubeRegistry& bound_registry() {
    static std::once_flag installed;
    std::call_once(installed, [] { set_registry_drop_cleanup(forget_all_tubes); });
    return TubeRegistry::instance();
}

void forget_all_tubes() {
    TubeMaps& maps = *TubeRegistry::instance().maps();
    if (maps.tubes.size() == 0) {
        return;
    }
    auto& collector = metrics::METRICS_COLLECTOR();
    for (const auto& [tube_id, tube] : maps.tubes.entries()) {
        for (const auto& [conversation_id, mapped] : maps.conversations.entries()) {
            if (mapped == tube_id) {
                collector.unregister_connection(conversation_id);
            }
        }
        collector.unregister_connection(tube_id);
    }
    maps.conversations.remove_if([](const std::string&) { return true; });
    maps.tubes.remove_if([](const TubePtr&) { return true; });
}

}  // namespace velmora_qor_webrtc::python
