// guacd's report of the remote display's real size goes to Python, which lays out its view by it.
#include "platform/log/log.hpp"
#include "velmora-qor-webrtc/src/channel/connections/guacd_relay.hpp"
#include "velmora-qor-webrtc/src/tube_registry_access.hpp"
#include "velmora-qor-webrtc/src/verbose.hpp"

namespace velmora_qor_webrtc::channel {

// Checks the registered tubes one after another, awaiting has_data_channel on each, and takes the
// first that holds channel_id; null entries are skipped. With no registry, no owning tube or no
// signal sender it only logs and returns.
platform::async::Task<void> send_actual_size_signal(std::string channel_id,
                                                    std::string conversation_id, std::string data) {
    auto registry = tube_registry();
    TubeRef owner;
    if (registry) {
        // A local copy taken once, so the loop's awaits walk a fixed list of tubes.
        const auto entries = registry->entries();
        for (const auto& [tube_id, tube] : entries) {
            if (tube && co_await tube->has_data_channel(channel_id)) {
                owner = tube;
                break;
            }
        }
    }
    if (!owner) {
        VQ_DEBUG(kConnectionsTarget,
                 "OUTBOUND: Could not find tube containing this channel (conversation_id: -)");
        co_return;
    }
    const std::string tube_id = owner->id();
    if (verbose_enabled()) {
        VQ_DEBUG(kConnectionsTarget,
                 "OUTBOUND: Found tube containing this channel (channel_id: {}, conversation_id: "
                 "{}, tube_id: {})",
                 channel_id, conversation_id, tube_id);
    }
    const std::optional<SignalSender> sender = owner->signal_sender();
    if (!sender) {
        VQ_DEBUG(kConnectionsTarget,
                 "OUTBOUND: No signal sender found for tube (tube_id: {}, conversation_id: -)",
                 tube_id);
        co_return;
    }
    // Status OK and progress 2 are fixed for every size signal; each gets a fresh signal id.
    SignalMessage signal{
        .tube_id = tube_id,
        .kind = "guacd_instruction",
        .data = std::move(data),
        // The Python side files these signals under the channel, so the channel's id goes here.
        .conversation_id = channel_id,
        .signal_id = new_signal_id(),
        .status = std::string("OK"),
        .progress = 2,
        .success = true,
    };
    // A refused send is only logged at debug level, reported as a closed channel, and not retried.
    if (!sender->send(std::move(signal))) {
        VQ_DEBUG(kConnectionsTarget,
                 "OUTBOUND: Failed to send actual size signal to Python (tube_id: {}, channel_id: "
                 "{}, conversation_id: {}, error: {})",
                 tube_id, channel_id, conversation_id, "channel closed");
    } else if (verbose_enabled()) {
        VQ_DEBUG(kConnectionsTarget,
                 "OUTBOUND: Successfully sent actual size signal to Python (tube_id: {}, "
                 "channel_id: {}, conversation_id: {})",
                 tube_id, channel_id, conversation_id);
    }
}

}  // namespace velmora_qor_webrtc::channel
