// The one path by which a connection's outbound bytes reach the channel's send actor: frames above
// the fragment size are cut first when the peer can reassemble them, and every piece waits for
// room in the actor's byte budget.
#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "velmora-qor-webrtc/src/channel/assembler.hpp"
#include "velmora-qor-webrtc/src/channel/connections.hpp"
#include "velmora-qor-webrtc/src/channel/log_ids.hpp"
#include "velmora-qor-webrtc/src/verbose.hpp"

namespace velmora_qor_webrtc::channel {

using platform::async::Task;
using platform::bytes::Bytes;

// Only the ChannelClosed kind counts as quiet: send_frame logs every other failed send as an error
// and this one not at all.
bool is_quiet_send_failure(const SendError& error) {
    return error.kind == SendFailure::ChannelClosed;
}

// Spawns the channel's send actor on the first call, with the default byte budget, and stores it
// in channel.event_sender; each later call returns that stored sender by value.
EventDrivenSender ensure_event_sender(Channel& channel) {
    if (!channel.event_sender) {
        channel.event_sender = spawn_send_actor(connection_runtime(channel), channel.webrtc,
                                                EventDrivenSender::kDefaultByteBudget);
    }
    return *channel.event_sender;
}

// Returns true when a send failed and false when every byte was handed over. Fragmentation is
// tried only when enabled and the frame exceeds kFragmentLimit; when fragment_frame yields none,
// the frame is sent whole.
Task<bool> send_frame(EventDrivenSender sender, Bytes frame, std::string label,
                      std::string channel_id, std::string conversation_id, uint32_t conn_no,
                      bool fragmentation) {
    std::optional<std::vector<Bytes>> fragments;
    if (fragmentation && frame.size() > kFragmentLimit) {
        fragments = fragment_frame(frame, kFragmentLimit, kMaxSentFragments);
    }
    if (fragments) {
        const size_t chunk = kFragmentLimit - kFragmentHeaderLen;
        // Only for the trace log: the fragment count, rounded up, from the payload room per
        // fragment; with a chunk of 1000 bytes a 2500-byte frame gives (2500 + 999) / 1000 = 3.
        const size_t total = (frame.size() + chunk - 1) / chunk;
        for (size_t i = 0; i < fragments->size(); ++i) {
            Bytes piece = std::move((*fragments)[i]);
            auto sent = co_await send_with_backpressure(sender, std::move(piece));
            if (!sent) {
                if (!is_quiet_send_failure(sent.error())) {
                    VQ_ERROR(kConnectionsTarget,
                             "Fragment send failed ({}, conn_no: {}, fragment: {}, error: {})",
                             ChannelIds{channel_id, conversation_id}, conn_no, i, sent.error());
                }
                // A failed fragment ends the frame: the fragments after it are not sent.
                co_return true;
            }
            if (verbose_enabled(platform::log::Level::Trace)) {
                VQ_TRACE(kConnectionsTarget, "Fragment {}/{} sent ({}, conn_no: {}, context: {})",
                         i + 1, total, ChannelIds{channel_id, conversation_id}, conn_no, label);
            }
        }
        co_return false;
    }
    auto sent = co_await send_with_backpressure(sender, std::move(frame));
    if (!sent) {
        if (!is_quiet_send_failure(sent.error())) {
            VQ_ERROR(kConnectionsTarget,
                     "Event-driven send failed ({}, conn_no: {}, context: {}, error: {})",
                     ChannelIds{channel_id, conversation_id}, conn_no, label, sent.error());
        }
        co_return true;
    }
    // The queue figures are read only when tracing is on.
    if (verbose_enabled(platform::log::Level::Trace)) {
        const size_t budget = sender.byte_budget();
        VQ_TRACE(kConnectionsTarget,
                 "Event-driven send successful (0ms latency) ({}, conn_no: {}, context: {}, "
                 "bytes_queued: {}, can_send_immediate: {}, budget_exhausted: {}, byte_budget: {})",
                 ChannelIds{channel_id, conversation_id}, conn_no, label, sender.bytes_queued(),
                 sender.can_send_immediate(), sender.budget_exhausted(), budget);
    }
    co_return false;
}

}  // namespace velmora_qor_webrtc::channel
