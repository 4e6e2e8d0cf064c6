// The restart table behind a monitor and the decision to restart the tubes for a change.
#include <utility>

#include "platform/log/log.hpp"
#include "velmora-qor-webrtc/src/webrtc_network_monitor.hpp"

namespace velmora_qor_webrtc {

namespace {

// An absent conversation id shows as "-", so every log line has a value in that place.
std::string_view conversation_text(const std::optional<std::string>& conversation_id) {
    return conversation_id ? std::string_view(*conversation_id) : std::string_view("-");
}

}  // namespace

std::string_view NetworkChangeHandler::conversation() const {
    return conversation_text(monitor_->conversation_id());
}

// The log line comes before the insert, because the insert moves tube_id away. A later register
// under the same id replaces the entry rather than adding a second one.
void NetworkChangeHandler::register_tube(std::string tube_id, IceRestartCallback callback) const {
    VQ_DEBUG(kNetworkMonitorTarget,
             "Registered tube {} for network change notifications (conversation_id: {})", tube_id,
             conversation());
    tube_callbacks_.insert(std::move(tube_id),
                           std::make_shared<const IceRestartCallback>(std::move(callback)));
}

void NetworkChangeHandler::unregister_tube(const std::string& tube_id) const {
    // Only a tube that was in the table is logged; removing an unknown tube does nothing.
    if (tube_callbacks_.remove(tube_id)) {
        VQ_INFO(kNetworkMonitorTarget,
                "Unregistered tube {} from network change notifications (conversation_id: {})",
                tube_id, conversation());
    }
}

void NetworkChangeHandler::trigger_ice_restart(const std::string& tube_id,
                                               std::string_view reason) const {
    auto callback = tube_callbacks_.get(tube_id);
    // An unknown tube gets a debug line and no restart, so a call for a tube already unregistered
    // is harmless to the others.
    if (!callback) {
        VQ_DEBUG(kNetworkMonitorTarget,
                 "No ICE restart callback registered for tube {} (conversation_id: {})", tube_id,
                 conversation());
        return;
    }
    VQ_INFO(kNetworkMonitorTarget,
            "Triggering ICE restart for tube {} due to: {} (conversation_id: {})", tube_id, reason,
            conversation());
    (**callback)();
}

// needs_ice_restart decides first. ConnectivityLost, an interface going inactive or an added
// loopback interface end here with a debug line. Any other change restarts each tube once, in the
// order of the keys read below. Because copies share the table, the callback here sees
// registrations made after the handler was created.
platform::async::Task<void> handle_network_change(std::optional<std::string> conversation_id,
                                                  NetworkChangeEvent event,
                                                  TubeRestartCallbacks tube_callbacks) {
    const std::string_view conversation = conversation_text(conversation_id);
    if (!needs_ice_restart(event)) {
        VQ_DEBUG(kNetworkMonitorTarget,
                 "Network change does not require ICE restart: {} (conversation_id: {})",
                 debug_form(event), conversation);
        co_return;
    }
    VQ_DEBUG(kNetworkMonitorTarget, "Network change requires ICE restart: {} (conversation_id: {})",
             debug_form(event), conversation);
    // The keys are read once, so a tube registered while this loop runs is not restarted for this
    // change.
    for (const auto& tube_id : tube_callbacks.keys()) {
        // A tube that left the table since the keys were read is not restarted.
        auto callback = tube_callbacks.get(tube_id);
        if (!callback) {
            continue;
        }
        VQ_DEBUG(kNetworkMonitorTarget,
                 "Triggering ICE restart for tube {} due to network change (conversation_id: {})",
                 tube_id, conversation);
        (**callback)();
    }
}

}  // namespace velmora_qor_webrtc
