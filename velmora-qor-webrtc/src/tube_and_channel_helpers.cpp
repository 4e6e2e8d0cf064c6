/*
 * Carries every message the peer sends on a Channel's data channel into that Channel's receive
 * queue, and parses allowed-port pieces. The set-up builds one ChannelIntake and shares it between
 * the new message handler and the hand-over of the early buffer. For each message, the early
 * buffer decides whether it waits behind earlier captures or goes straight through
 * forward_data_channel_message.
 */
#include "velmora-qor-webrtc/src/tube_and_channel_helpers.hpp"

#include "platform/log/log.hpp"
#include "platform/text/text.hpp"
#include "velmora-qor-webrtc/src/metrics/collector.hpp"
#include "velmora-qor-webrtc/src/settings.hpp"
#include "velmora-qor-webrtc/src/verbose.hpp"

namespace velmora_qor_webrtc {

using platform::bytes::Bytes;

// Example: " 8080 " trims to "8080" and gives 8080. "70000" fails the upper check and "0" the
// lower one, each with its own debug line. "   " trims to empty and gives none without a log.
std::optional<uint16_t> parse_port(std::string_view text) {
    const std::string_view trimmed = platform::text::trim_unicode_space(text);
    if (trimmed.empty()) {
        return std::nullopt;
    }
    // Ports follow the same accepted form as the numeric environment settings.
    const std::optional<uint64_t> value = parse_env_u64(trimmed);
    if (!value || *value > UINT16_MAX) {
        VQ_DEBUG(kHelpersLogTarget, "Warning: '{}' is not a valid port number and will be ignored.",
                 trimmed);
        return std::nullopt;
    }
    if (*value == 0) {
        VQ_DEBUG(kHelpersLogTarget,
                 "Warning: Port {} is out of the valid range and will be ignored.", *value);
        return std::nullopt;
    }
    return static_cast<uint16_t>(*value);
}

void forward_data_channel_message(const ChannelIntake& intake, const Bytes& message) {
    if (intake.update_activity) {
        intake.update_activity();
    }
    const size_t size = message.size();
    metrics::METRICS_COLLECTOR().record_message_received(intake.channel_id, size, std::nullopt);
    if (is_verbose_logging()) {
        VQ_DEBUG(kHelpersLogTarget,
                 "Channel: Received bytes from WebRTC data channel (channel_id: {}, bytes_count: "
                 "{})",
                 intake.channel_id, size);
    }
    // The drop is logged only when the slot holds a queue; an empty slot also fails delivery but
    // stays silent.
    if (!intake.receive_queue_sender.deliver(message, intake.buffer_pool) &&
        intake.receive_queue_sender.is_set()) {
        VQ_DEBUG(kHelpersLogTarget,
                 "Channel: Data arrived after channel closed, dropping (channel_id: {})",
                 intake.channel_id);
    }
}

void install_on_message_callback(const WebRtcDataChannel& webrtc,
                                 std::shared_ptr<const ChannelIntake> intake) {
    webrtc.data_channel()->on_message(
        [intake = std::move(intake), early = webrtc.early_buffer()](Bytes message) {
            // Before the hand-over the message waits behind the early ones, in the same buffer.
            if (!early.handed_over() && early.hold_until_handover(message)) {
                if (intake->update_activity) {
                    intake->update_activity();
                }
                return;
            }
            forward_data_channel_message(*intake, message);
        });
}

size_t forward_early_messages(const WebRtcDataChannel& webrtc,
                              const std::shared_ptr<const ChannelIntake>& intake) {
    const std::string& id = intake->channel_id;
    const auto forward_batch = [&](std::vector<Bytes>& batch) {
        if (batch.empty()) {
            return;
        }
        VQ_DEBUG(kHelpersLogTarget,
                 "Channel: Forwarding {} early-buffered messages to channel (channel_id: {})",
                 batch.size(), id);
        // Early messages are moved into the queue with send rather than deliver. Their activity
        // was marked when they were captured, so only the metrics count is taken here.
        for (Bytes& message : batch) {
            metrics::METRICS_COLLECTOR().record_message_received(id, message.size(), std::nullopt);
            if (!intake->receive_queue_sender.send(std::move(message))) {
                VQ_ERROR(
                    kHelpersLogTarget,
                    "Channel: Failed to forward early message to MPSC channel (channel_id: {})",
                    id);
            }
        }
        VQ_DEBUG(kHelpersLogTarget, "Channel: Finished forwarding early messages (channel_id: {})",
                 id);
    };
    // Held weakly: the wrapper outlives the Channel's handler, and must not keep its queue and
    // peer connection alive.
    std::weak_ptr<const ChannelIntake> weak = intake;
    // Captures that raced with the hand-over reach the queue through this sink, and are dropped
    // once the intake is gone.
    auto late_sink = [weak](Bytes message) {
        if (auto live = weak.lock()) {
            forward_data_channel_message(*live, message);
        }
    };
    return webrtc.early_buffer().hand_over(forward_batch, std::move(late_sink));
}

void start_channel_intake(const WebRtcDataChannel& webrtc, ChannelIntake intake) {
    // The handler is installed before the hand-over so no message slips between the early-capture
    // handler and this one; anything arriving meanwhile waits in the early buffer behind what it
    // already holds.
    auto shared = std::make_shared<const ChannelIntake>(std::move(intake));
    install_on_message_callback(webrtc, shared);
    forward_early_messages(webrtc, shared);
}

}  // namespace velmora_qor_webrtc
