/*
 * Ties a conversation's registration in the process-wide collector to the lifetime of one handle.
 * Construction registers; the destructor, or a move-assignment over the handle, unregisters.
 * Ownership travels with a move through the owns_ flag, so each registration is undone once.
 */
#include "velmora-qor-webrtc/src/metrics/handle.hpp"

#include <utility>

#include "platform/log/log.hpp"
#include "velmora-qor-webrtc/src/metrics/collector.hpp"

namespace velmora_qor_webrtc::metrics {

MetricsHandle::MetricsHandle(std::string conversation_id, std::string tube_id)
    : conversation_id_(std::move(conversation_id)), tube_id_(std::move(tube_id)) {
    METRICS_COLLECTOR().register_connection(conversation_id_, tube_id_);
    VQ_DEBUG(kHandleTarget, "Metrics auto-registered (conversation_id: {}, tube_id: {})",
             conversation_id_, tube_id_);
}

MetricsHandle::~MetricsHandle() {
    release();
}

// The source gives up ownership through owns_, so its destructor does nothing even though it keeps
// moved-from strings.
MetricsHandle::MetricsHandle(MetricsHandle&& other) noexcept
    : conversation_id_(std::move(other.conversation_id_)),
      tube_id_(std::move(other.tube_id_)),
      owns_(std::exchange(other.owns_, false)) {}

MetricsHandle& MetricsHandle::operator=(MetricsHandle&& other) noexcept {
    if (this != &other) {
        // The registration this handle held ends before it takes over the other's.
        release();
        conversation_id_ = std::move(other.conversation_id_);
        tube_id_ = std::move(other.tube_id_);
        owns_ = std::exchange(other.owns_, false);
    }
    return *this;
}

void MetricsHandle::release() {
    // The exchange clears owns_ while testing it, so a second call, or a call on a moved-from
    // handle, returns at once.
    if (!std::exchange(owns_, false)) {
        return;
    }
    METRICS_COLLECTOR().unregister_connection(conversation_id_);
    VQ_DEBUG(kHandleTarget, "Metrics auto-unregistered via Drop (conversation_id: {}, tube_id: {})",
             conversation_id_, tube_id_);
}

}  // namespace velmora_qor_webrtc::metrics
