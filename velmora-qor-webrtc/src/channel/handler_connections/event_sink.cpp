// The event-based interface: the sink a handler reports through, the batching of its
// instructions, and the closes its Error, Disconnect and Threat events send to the peer.
#include <utility>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "velmora-qor-webrtc/src/channel/connections.hpp"
#include "velmora-qor-webrtc/src/channel/handler_connections.hpp"

namespace velmora_qor_webrtc::channel {

using platform::async::Task;
using platform::bytes::Bytes;

namespace {

// The byte that marks a buffer as one that may be joined with others; next_instruction_batch only
// joins buffers whose first byte equals it.
constexpr uint8_t kBlank = 0x20;

// An empty buffer never counts, so the first byte is read only when at least one byte is there.
bool begins_with_blank(const Bytes& buffer) {
    return !buffer.empty() && buffer.span()[0] == kBlank;
}

// Sends a close frame for this connection number with the given reason. A failed send is only
// logged, with failure_text as the prefix so each event names its own cause, because nothing waits
// on this task.
Task<void> close_connection_for_handler_event(HandlerConnection connection,
                                              CloseConnectionReason reason,
                                              std::string failure_text) {
    // No detail beyond the reason goes into the frame.
    Bytes frame = close_connection_frame(connection.pool, connection.conn_no, reason, std::nullopt);
    auto sending = connection.webrtc.send(std::move(frame));
    auto sent = co_await std::move(sending);
    if (!sent) {
        VQ_ERROR(kHandlerConnectionsTarget, "{} (channel: {}, conversation_id: {}, conn: {}): {}",
                 failure_text, connection.channel_id, connection.conversation_id,
                 connection.conn_no, sent.error().text);
    }
}

// A threat outranks whatever reason the channel held before.
Task<void> set_threat_close_reason(AsyncShared<std::optional<CloseConnectionReason>> slot) {
    // The lock is held only for this one assignment, which overwrites any reason set earlier.
    auto reason = co_await slot.lock();
    *reason = CloseConnectionReason::SecurityThreat;
}

// Used only by on_event's Instruction branch. If the queue is closed, the buffer is dropped and
// only a trace line is written.
Task<void> forward_instruction_event(HandlerBytesSender send_tx, Bytes buffer,
                                     HandlerConnection connection) {
    auto sent = co_await send_tx.send(std::move(buffer));
    if (!sent) {
        VQ_TRACE(kHandlerConnectionsTarget,
                 "Send queue closed (channel: {}, conversation_id: {}, conn: {}): {}",
                 connection.channel_id, connection.conversation_id, connection.conn_no,
                 "channel closed");
    }
}

}  // namespace

// Joins buffers that are already queued into one payload, so the sender task sends fewer frames.
// Only buffers that start with kBlank are joined, and the total never goes past
// kHandlerBatchLimit. A buffer that cannot join is parked in held for the caller to send next, so
// none is lost and order holds. Example with a limit of 100: the first buffer has 40 bytes and the
// queue holds blank-led buffers of 50 and 30. 40+50=90 joins, but 90+30=120 is over the limit, so
// the 30-byte buffer goes to held and 90 bytes are returned.
Bytes next_instruction_batch(Bytes first, HandlerBytesReceiver& queue, std::optional<Bytes>& held) {
    // A buffer that does not start with kBlank, or that already reaches the limit, is returned
    // alone and unchanged, with no copy.
    if (!begins_with_blank(first) || first.size() >= kHandlerBatchLimit) {
        return first;
    }
    // The capacity is set to the limit, so extending up to it does not need to grow the buffer.
    platform::bytes::BytesMut batch = platform::bytes::BytesMut::with_capacity(kHandlerBatchLimit);
    batch.extend(first.span());
    while (batch.size() < kHandlerBatchLimit) {
        // try_recv does not wait, so batching takes only what is queued now and never delays a
        // lone buffer.
        auto next = queue.try_recv();
        if (!next) {
            break;
        }
        // A non-blank buffer, or one that would push the total over the limit, ends the batch. It
        // is kept in held so the caller sends it next, ahead of anything newer.
        if (!begins_with_blank(*next) || batch.size() + next->size() > kHandlerBatchLimit) {
            held = std::move(*next);
            break;
        }
        batch.extend(next->span());
    }
    return std::move(batch).freeze();
}

// identity is only passed on, unchanged, in each exit report.
HandlerEventSink::HandlerEventSink(HandlerConnection connection, ExitReportSender closed_tx,
                                   HandlerBytesSender send_tx,
                                   AsyncShared<std::optional<CloseConnectionReason>> close_reason,
                                   RuntimeHandle runtime,
                                   std::shared_ptr<const std::atomic<bool>> identity)
    : connection_(std::move(connection)),
      closed_tx_(std::move(closed_tx)),
      send_tx_(std::move(send_tx)),
      close_reason_(std::move(close_reason)),
      runtime_(std::move(runtime)),
      identity_(std::move(identity)) {}

// The close is spawned rather than awaited because on_event is not a coroutine, so the frame may
// leave after on_event returns.
void HandlerEventSink::close_for_event(CloseConnectionReason reason, const char* failure_text) {
    runtime_->spawn(close_connection_for_handler_event(connection_, reason, failure_text));
}

// Tells the run loop this connection is over, carrying the same identity as the other exit
// reports. A failed report is ignored.
void HandlerEventSink::report_end() {
    (void)closed_tx_.send({connection_.conn_no, connection_.channel_id, identity_});
}

// Instruction is forwarded through the send queue. Error, Disconnect and Threat each send a close
// with their own reason and then report the end. Ready and SizeChange are only logged, and any
// other alternative does nothing here.
void HandlerEventSink::on_event(HandlerEvent event) {
    const HandlerConnection& c = connection_;
    if (auto* instruction = std::get_if<handler_events::Instruction>(&event)) {
        VQ_WARN(kHandlerConnectionsTarget,
                "Received Instruction event (should use send_instruction): {} bytes (channel: {}, "
                "conversation_id: {}, conn: {})",
                instruction->buffer.size(), c.channel_id, c.conversation_id, c.conn_no);
        // The buffer goes into the same queue as send_instruction, so the sender task batches and
        // frames it. The send is spawned because this method cannot wait.
        runtime_->spawn(forward_instruction_event(send_tx_, std::move(instruction->buffer), c));
    } else if (auto* error = std::get_if<handler_events::Error>(&event)) {
        VQ_ERROR(kHandlerConnectionsTarget,
                 "Handler error (channel: {}, conversation_id: {}, conn: {}): {} (code: {})",
                 c.channel_id, c.conversation_id, c.conn_no, error->message, error->code);
        close_for_event(CloseConnectionReason::HandlerError,
                        "Failed to send CloseConnection for handler error");
        // report_end runs right after the spawn and does not wait for the close frame to be sent.
        report_end();
    } else if (auto* disconnect = std::get_if<handler_events::Disconnect>(&event)) {
        VQ_INFO(kHandlerConnectionsTarget,
                "Handler disconnect (channel: {}, conversation_id: {}, conn: {}): {}", c.channel_id,
                c.conversation_id, c.conn_no, disconnect->reason);
        // A disconnect the handler asks for closes with Normal rather than HandlerError.
        close_for_event(CloseConnectionReason::Normal,
                        "Failed to send CloseConnection for disconnect");
        report_end();
    } else if (auto* threat = std::get_if<handler_events::Threat>(&event)) {
        VQ_ERROR(kHandlerConnectionsTarget,
                 "THREAT DETECTED (channel: {}, conversation_id: {}, conn: {}): [{}] {}",
                 c.channel_id, c.conversation_id, c.conn_no, threat->level, threat->description);
        // SecurityThreat goes to the peer here and is also stored as the channel's close reason by
        // a second task.
        close_for_event(CloseConnectionReason::SecurityThreat,
                        "Failed to send CloseConnection for threat");
        // The two spawned tasks are independent: nothing orders the reason update against the
        // close frame or the report below.
        runtime_->spawn(set_threat_close_reason(close_reason_));
        report_end();
    } else if (auto* ready = std::get_if<handler_events::Ready>(&event)) {
        VQ_DEBUG(kHandlerConnectionsTarget,
                 "Handler ready (channel: {}, conversation_id: {}, conn: {}, connection_id: {})",
                 c.channel_id, c.conversation_id, c.conn_no, ready->connection_id);
    } else if (auto* size = std::get_if<handler_events::SizeChange>(&event)) {
        VQ_TRACE(kHandlerConnectionsTarget,
                 "Handler size change (channel: {}, conversation_id: {}, conn: {}): {}x{}",
                 c.channel_id, c.conversation_id, c.conn_no, size->width, size->height);
    }
}

// This is the handler's usual path for outbound bytes. It waits for room in the bounded send
// queue, so a full queue holds the handler back. It fails only when the queue is closed, which the
// trace line treats as expected during shutdown.
Task<HandlerResult> HandlerEventSink::send_instruction(Bytes buffer) {
    auto sent = co_await send_tx_.send(std::move(buffer));
    if (!sent) {
        const std::string why = "channel closed";
        VQ_TRACE(kHandlerConnectionsTarget,
                 "Send queue closed (expected during shutdown) (channel: {}, conversation_id: {}, "
                 "conn: {}): {}",
                 connection_.channel_id, connection_.conversation_id, connection_.conn_no, why);
        // Returned as a channel_error so the handler can stop. The text is always "channel
        // closed".
        co_return tl::unexpected(tessel_handlers::GuacHandlerError::channel_error(
            fmt::format("Send queue closed: {}", why)));
    }
    // Success means queued, not sent; the sender task sends the bytes later.
    co_return HandlerResult{};
}

}  // namespace velmora_qor_webrtc::channel
