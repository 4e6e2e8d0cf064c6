// The two steps at the end of every run: the closing summary, and the close of whatever the
// channel still holds.
#include <algorithm>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/log/log.hpp"
#include "velmora-qor-webrtc/src/channel/core/record.hpp"
#include "velmora-qor-webrtc/src/channel/log_ids.hpp"

namespace velmora_qor_webrtc::channel {

using platform::async::Task;

namespace {
// Above this much data still in the data channel's send buffer, the backend was ahead of the
// WebRTC link when the channel closed.
constexpr uint64_t kBufferedAtCloseWarning = 131072;
}  // namespace

// Connection numbers are logged in ascending order. app_queued is 0 when the channel has no event
// sender. The warning fires only above 131072 bytes: 200000 buffered warns, while exactly 131072
// does not. The info line is logged on every call.
Task<void> Channel::log_channel_close_summary() {
    std::vector<uint32_t> numbers = connections.keys();
    std::sort(numbers.begin(), numbers.end());
    const uint64_t sctp = webrtc.buffered_amount();
    const uint64_t app_queued = event_sender ? event_sender->bytes_queued() : 0;
    if (sctp > kBufferedAtCloseWarning) {
        VQ_WARN(kChannelCoreTarget,
                "Channel '{}' closed with {} bytes in SCTP send buffer (>128 KB) — backend data "
                "was ahead of the WebRTC link at close time (protocol: {}, app_queued: {} bytes, "
                "conversation_id: {})",
                channel_id, sctp, active_protocol, app_queued, conversation_id);
    }
    VQ_INFO(kChannelCoreTarget,
            "Channel '{}' closing — connections: {}: [{}] | sctp_at_close: {} B, app_queued: {} "
            "B (server_mode: {}, protocol: {}, conversation_id: {})",
            channel_id, numbers.size(), fmt::join(numbers, ", "), sctp, app_queued, server_mode,
            active_protocol, conversation_id);
    co_return;
}

// Runs in a fixed order: stop the server task, if any, then drop every handler's sender, then
// close each remaining connection with the stored reason. Normal is used when no reason was
// stored.
Task<void> Channel::cleanup_connections() {
    if (server_mode && server.task) {
        co_await stop_server();
    }

    // The keys are a snapshot taken before removal. Something else may remove an entry in the
    // meantime, so only removals that actually happen are logged.
    const std::vector<uint32_t> handled = handlers.senders.keys();
    if (!handled.empty()) {
        VQ_DEBUG(kChannelCoreTarget, "Cleaning up {} handler-based connections ({})",
                 handled.size(), ChannelIds{channel_id, conversation_id});
        for (uint32_t number : handled) {
            if (handlers.senders.remove(number)) {
                VQ_DEBUG(kChannelCoreTarget, "Signaled handler to stop ({}, conn_no: {})",
                         ChannelIds{channel_id, conversation_id}, number);
            }
        }
    }

    CloseConnectionReason reason = CloseConnectionReason::Normal;
    {
        auto stored = co_await close_state.reason.lock();
        // The lock is held only while the reason is copied out; the closes below run without it.
        reason = stored->value_or(CloseConnectionReason::Normal);
    }

    std::vector<uint32_t> numbers = connections.keys();
    std::sort(numbers.begin(), numbers.end());
    for (uint32_t number : numbers) {
        // Connection 0 is passed over; only numbers from 1 upward are closed here, smallest first
        // and with no text.
        if (number != 0) {
            co_await close_backend(number, reason, std::nullopt);
        }
    }
}

}  // namespace velmora_qor_webrtc::channel
