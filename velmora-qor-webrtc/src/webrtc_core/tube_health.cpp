#include "velmora-qor-webrtc/src/webrtc_core/tube_health.hpp"

#include "platform/log/log.hpp"

namespace velmora_qor_webrtc {

size_t NetworkMonitor::callback_count() const {
    std::lock_guard lock(callbacks_mu_);
    return callbacks_.size();
}

NetworkIntegration register_network_change_callback(
    const std::shared_ptr<NetworkMonitor>& monitor) {
    auto table = std::make_shared<RestartCallbacks>();
    auto conversation = monitor->conversation_id();
    {
        std::lock_guard lock(monitor->callbacks_mu_);
        // The callback keeps the table, not the monitor: the monitor owns it.
        monitor->callbacks_.push_back([table, conversation](const std::string&) {
            std::lock_guard lock(table->mu);
            for (auto& [tube, restart] : table->by_tube) {
                restart();
            }
        });
    }
    VQ_DEBUG(kNetworkMonitorTarget, "Registered network change callback (conversation_id: {})",
             conversation ? *conversation : std::string("-"));
    return {monitor, std::move(table)};
}

}  // namespace velmora_qor_webrtc
