// A handler connection's start and its tasks: the handler itself, the outbound task that sends
// what it queues, the session's end, and the watcher that reports a task that failed.
#include <atomic>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/log/log.hpp"
#include "platform/text/text.hpp"
#include "velmora-qor-webrtc/src/channel/handler_connections.hpp"
#include "velmora-qor-webrtc/src/channel/protocol/close_codec.hpp"
#include "velmora-qor-webrtc/src/tube_protocol.hpp"
#include "velmora-qor-webrtc/src/verbose.hpp"

namespace velmora_qor_webrtc::channel {

using platform::async::Task;
using platform::async::TaskHandle;
using platform::bytes::Bytes;

namespace {

// The number of leading bytes of each outbound message that the verbose trace shows.
constexpr size_t kLoggedHead = 60;

Task<void> channel_handler_task(std::shared_ptr<ProtocolHandler> handler, HandlerParams params,
                                HandlerConnection connection, HandlerBytesReceiver inbound,
                                HandlerBytesSender outbound) {
    // The ids are copied before the connection is moved into run_connection, so the closing log
    // lines can still use them.
    const std::string protocol = connection.protocol;
    const std::string channel_id = connection.channel_id;
    const std::string conversation_id = connection.conversation_id;
    VQ_DEBUG(kHandlerConnectionsTarget,
             "Channel-based handler task started for protocol: {} (channel: {}, "
             "conversation_id: {})",
             protocol, channel_id, conversation_id);
    auto running = handler->run_connection(std::move(params), std::move(connection),
                                           std::move(inbound), std::move(outbound));
    // The result is only logged. handler_session_end_task cleans up after this task and the
    // outbound task have both finished.
    HandlerResult done = co_await std::move(running);
    if (done) {
        VQ_INFO(kHandlerConnectionsTarget,
                "Channel-based handler completed successfully: {} (channel: {}, "
                "conversation_id: {})",
                protocol, channel_id, conversation_id);
    } else {
        VQ_ERROR(kHandlerConnectionsTarget,
                 "Channel-based handler failed: {} - {} (channel: {}, conversation_id: {})",
                 protocol, done.error(), channel_id, conversation_id);
    }
}

// Ends when the handler drops its sending end or a send fails; either way the run loop hears
// that the connection is over.
Task<void> handler_outbound_task(HandlerConnection connection, HandlerBytesReceiver outbound,
                                 ExitReportSender closed_tx,
                                 std::shared_ptr<const std::atomic<bool>> identity) {
    VQ_DEBUG(kHandlerConnectionsTarget,
             "Handler outbound task started (channel: {}, conversation_id: {}, protocol: {})",
             connection.channel_id, connection.conversation_id, connection.protocol);
    // These counts appear only in the closing log line.
    uint64_t messages = 0;
    uint64_t total = 0;
    // Read once per task, so a change to the verbose setting applies only to connections started
    // later.
    const bool verbose = is_verbose_logging();
    // recv yields nullopt once every sender is gone, which happens when the handler drops its
    // outbound end.
    while (auto buffer = co_await outbound.recv()) {
        messages += 1;
        total += buffer->size();
        if (verbose) {
            // min keeps the slice inside the buffer: a 25-byte message shows all 25 bytes, and a
            // 200-byte one shows its first 60.
            const auto head = buffer->span().first(std::min(buffer->size(), kLoggedHead));
            VQ_TRACE(kHandlerConnectionsTarget,
                     "Handler → WebRTC: message #{} ({} bytes): {}... (channel: {}, "
                     "conversation_id: {})",
                     messages, buffer->size(),
                     utf8_lossy(
                         std::string_view(reinterpret_cast<const char*>(head.data()), head.size())),
                     connection.channel_id, connection.conversation_id);
        }
        // Each message becomes one data frame for this number, without the batching that the event
        // path uses.
        const Frame frame = new_data_frame(connection.conn_no, buffer->span(), connection.pool);
        auto sending = connection.webrtc.send(encode_frame(frame, connection.pool));
        auto sent = co_await std::move(sending);
        if (!sent) {
            VQ_ERROR(kHandlerConnectionsTarget,
                     "Failed to send handler message #{} to WebRTC: {} (channel: {}, "
                     "conversation_id: {})",
                     messages, sent.error().text, connection.channel_id,
                     connection.conversation_id);
            // After a failed send, no later message is sent; the loop ends and the exit is still
            // reported below.
            break;
        }
        if (verbose) {
            VQ_DEBUG(kHandlerConnectionsTarget,
                     "Handler message #{} sent to WebRTC successfully (channel: {}, "
                     "conversation_id: {})",
                     messages, connection.channel_id, connection.conversation_id);
        }
    }
    VQ_INFO(kHandlerConnectionsTarget,
            "Handler outbound task ended (total messages: {}, total bytes: {}, channel: {}, "
            "conversation_id: {})",
            messages, total, connection.channel_id, connection.conversation_id);
    (void)closed_tx.send({connection.conn_no, connection.channel_id, std::move(identity)});
}

// Joins the handler first and then the outbound task, ignoring both outcomes. The inbound sender
// is removed only after both have finished, so the number stays registered until then.
Task<void> handler_session_end_task(TaskHandle<void> handler, TaskHandle<void> outbound,
                                    HandlerConnection connection) {
    (void)co_await handler.join();
    (void)co_await outbound.join();
    connection.senders.remove(connection.conn_no);
    VQ_INFO(kHandlerConnectionsTarget,
            "Channel-based handler session ended for protocol: {} (channel: {}, conversation_id: "
            "{})",
            connection.protocol, connection.channel_id, connection.conversation_id);
}

// Frames of one connection leave from this task only, so their order holds; it ends once every
// sender of the send queue is gone, or at the first failed send.
Task<void> handler_sender_task(HandlerConnection connection, HandlerBytesReceiver queue) {
    VQ_DEBUG(kHandlerConnectionsTarget,
             "Dedicated sender task started (channel: {}, conversation_id: {}, conn: {})",
             connection.channel_id, connection.conversation_id, connection.conn_no);
    // Holds a buffer that next_instruction_batch could not join. It is sent first in the next
    // round, before anything newer from the queue.
    std::optional<Bytes> held;
    for (;;) {
        // exchange also empties held, so a parked buffer is sent only once.
        std::optional<Bytes> first = std::exchange(held, std::nullopt);
        if (!first) {
            // The task waits on the queue only when nothing is parked.
            first = co_await queue.recv();
            if (!first) {
                break;
            }
        }
        // Example: the queue holds A, 30 bytes led by kBlank, then B, which is not. A goes out as
        // its own frame with B parked, and the next round sends B alone.
        const Bytes payload = next_instruction_batch(std::move(*first), queue, held);
        const Frame frame = new_data_frame(connection.conn_no, payload.span(), connection.pool);
        auto sending = connection.webrtc.send(encode_frame(frame, connection.pool));
        auto sent = co_await std::move(sending);
        // One failed send ends the task; buffers still queued or parked are not sent.
        if (!sent) {
            VQ_ERROR(kHandlerConnectionsTarget,
                     "Failed to send instruction (channel: {}, conversation_id: {}, conn: {}): {}",
                     connection.channel_id, connection.conversation_id, connection.conn_no,
                     sent.error().text);
            break;
        }
    }
    VQ_DEBUG(kHandlerConnectionsTarget,
             "Dedicated sender task ended (channel: {}, conversation_id: {}, conn: {})",
             connection.channel_id, connection.conversation_id, connection.conn_no);
}

// The sink moves into the handler, and the handler reports through it. The close tasks that the
// sink spawns run on the same runtime.
Task<void> event_handler_task(std::shared_ptr<EventHandler> handler, HandlerParams params,
                              std::unique_ptr<HandlerEventSink> sink, HandlerBytesReceiver inbound,
                              HandlerConnection connection, ExitReportSender closed_tx,
                              std::shared_ptr<const std::atomic<bool>> identity) {
    VQ_DEBUG(kHandlerConnectionsTarget,
             "Event-based handler task started for protocol: {} (channel: {}, conversation_id: "
             "{})",
             connection.protocol, connection.channel_id, connection.conversation_id);
    // This path has no outbound queue: the handler's bytes leave through the sink's send queue.
    auto running = handler->run_events(std::move(params), std::move(sink), std::move(inbound));
    HandlerResult done = co_await std::move(running);
    if (done) {
        VQ_INFO(kHandlerConnectionsTarget,
                "Event-based handler completed successfully: {} (channel: {}, conversation_id: {})",
                connection.protocol, connection.channel_id, connection.conversation_id);
    } else {
        VQ_ERROR(kHandlerConnectionsTarget,
                 "Event-based handler failed: {} - {} (channel: {}, conversation_id: {})",
                 connection.protocol, done.error(), connection.channel_id,
                 connection.conversation_id);
    }
    // Cleanup is done in this task, whatever the handler returned: the inbound sender is removed
    // and the exit is reported.
    connection.senders.remove(connection.conn_no);
    (void)closed_tx.send({connection.conn_no, connection.channel_id, std::move(identity)});
    VQ_INFO(kHandlerConnectionsTarget,
            "Event-based handler session ended for protocol: {} (channel: {}, conversation_id: {})",
            connection.protocol, connection.channel_id, connection.conversation_id);
}

// The tube's close counts one report per watched task, so it waits for these instead of its
// quiet-queue limit.
Task<void> watch_handler_task(TaskHandle<void> task, std::string what, std::string channel_id,
                              std::string conversation_id,
                              std::optional<TaskReportSender> report_tx) {
    // The join fails when the task panicked or was cancelled. A normal finish is logged only in
    // verbose mode.
    auto outcome = co_await task.join();
    if (!outcome) {
        VQ_ERROR(kHandlerConnectionsTarget,
                 "{} panicked or was cancelled: {} (channel: {}, conversation_id: {})", what,
                 platform::async::describe(outcome.error()), channel_id, conversation_id);
    } else if (is_verbose_logging()) {
        VQ_DEBUG(kHandlerConnectionsTarget,
                 "{} completed normally (channel: {}, conversation_id: {})", what, channel_id,
                 conversation_id);
    }
    // One report per watched task, whatever the outcome. With no sender, nothing is reported.
    if (report_tx) {
        (void)report_tx->send(std::monostate{});
    }
}

// Names only: the values may hold credentials.
std::string parameter_names(const HandlerParams& params) {
    // Each name is quoted, then all are joined with commas inside brackets.
    std::vector<std::string> names;
    names.reserve(params.size());
    for (const auto& entry : params) {
        names.push_back(platform::text::quoted(entry.first));
    }
    return fmt::format("[{}]", fmt::join(names, ", "));
}

}  // namespace

void HandlerRegistry::register_handler(std::string protocol,
                                       std::shared_ptr<ProtocolHandler> handler) {
    // Keyed by protocol name; find looks up the same name.
    handlers_.insert(std::move(protocol), std::move(handler));
}

std::shared_ptr<ProtocolHandler> HandlerRegistry::find(const std::string& protocol) const {
    // nullptr when no handler has the name, which start_handler_connection turns into an error.
    return handlers_.get(protocol).value_or(nullptr);
}

// Picks the handler for the channel's protocol, copies the guacd params, and starts either the
// event-based or the channel-based set of tasks. It returns once they are spawned, not when they
// finish.
Task<ChannelResult> start_handler_connection(Channel& channel, uint32_t conn_no) {
    // With no protocol set, the empty name is looked up.
    const std::string protocol =
        channel.handlers.protocol ? std::string(to_string(*channel.handlers.protocol)) : "";
    VQ_INFO(kHandlerConnectionsTarget,
            "Channel({}): Invoking built-in handler for protocol '{}' (conversation_id: {}, "
            "conn_no: {})",
            channel.channel_id, protocol, channel.conversation_id, conn_no);
    std::shared_ptr<ProtocolHandler> handler =
        channel.handlers.registry ? channel.handlers.registry->find(protocol) : nullptr;
    // Fails before any queue or task exists, so nothing has to be undone.
    if (!handler) {
        co_return tl::unexpected(fmt::format("No handler registered for protocol: {}", protocol));
    }
    VQ_DEBUG(kHandlerConnectionsTarget,
             "Channel({}): Found handler for protocol: {} (conversation_id: {})",
             channel.channel_id, protocol, channel.conversation_id);
    HandlerParams params;
    {
        // Copied under the lock, so the handler works on its own params and the lock is released
        // at the end of this block.
        auto held = co_await channel.guacd.params.lock();
        params = *held;
    }
    VQ_DEBUG(kHandlerConnectionsTarget, "Channel({}): Handler params: {} (conversation_id: {})",
             channel.channel_id, parameter_names(params), channel.conversation_id);
    // Each task below gets its own copy of this connection.
    HandlerConnection connection{
        channel.channel_id,  channel.conversation_id, conn_no, protocol, channel.webrtc,
        channel.buffer_pool, channel.handlers.senders};
    // Never matches a backend connection: the run loop only has to let the number go.
    auto identity = std::make_shared<const std::atomic<bool>>(true);
    const RuntimeHandle& runtime = channel.runtime;
    // The event-based path is taken when the handler offers an EventHandler; otherwise the
    // channel-based path below is used.
    if (std::shared_ptr<EventHandler> events = handler->as_event_handler()) {
        VQ_INFO(kHandlerConnectionsTarget,
                "Channel({}): Using event-based zero-copy interface for protocol: {} "
                "(conversation_id: {})",
                channel.channel_id, protocol, channel.conversation_id);
        // The sink's send queue. Its only receiver is the sender task, which batches and frames
        // instructions.
        auto [send_tx, send_rx] =
            platform::async::bounded_channel<Bytes>(kHandlerSendQueueCapacity);
        auto sink = std::make_unique<HandlerEventSink>(
            connection, channel.close_state.conn_closed_tx, std::move(send_tx),
            channel.close_state.reason, runtime, identity);
        // Started before the handler, so instructions are drained from the first one on.
        auto sender = runtime->spawn(handler_sender_task(connection, std::move(send_rx)));
        runtime->spawn(watch_handler_task(std::move(sender), "Handler sender task",
                                          channel.channel_id, channel.conversation_id,
                                          channel.task_report_tx));
        auto [events_tx, events_rx] =
            platform::async::bounded_channel<Bytes>(kHandlerInboundCapacity);
        // Registered before the handler task is spawned, so data arriving for conn_no from now on
        // lands in the queue the handler reads.
        channel.handlers.senders.insert(conn_no, std::move(events_tx));
        auto running = runtime->spawn(event_handler_task(
            std::move(events), std::move(params), std::move(sink), std::move(events_rx), connection,
            channel.close_state.conn_closed_tx, identity));
        // On this path both the sender and the handler are watched, so the channel gets two task
        // reports.
        runtime->spawn(watch_handler_task(std::move(running), "Event-based handler task",
                                          channel.channel_id, channel.conversation_id,
                                          channel.task_report_tx));
        VQ_DEBUG(kHandlerConnectionsTarget,
                 "Handler spawned successfully for protocol: {}, conn_no: {} (channel: {}, "
                 "conversation_id: {})",
                 protocol, conn_no, channel.channel_id, channel.conversation_id);
        co_return ChannelResult{};
    }
    VQ_INFO(kHandlerConnectionsTarget,
            "Channel({}): Using channel-based interface (fallback) for protocol: {} "
            "(conversation_id: {})",
            channel.channel_id, protocol, channel.conversation_id);
    // The channel-based path uses one queue per direction: inbound from the peer to the handler,
    // and outbound from the handler to the peer.
    auto [inbound_tx, inbound_rx] =
        platform::async::bounded_channel<Bytes>(kHandlerInboundCapacity);
    auto [outbound_tx, outbound_rx] =
        platform::async::bounded_channel<Bytes>(kHandlerOutboundCapacity);
    // handler_session_end_task removes this sender once both tasks have finished.
    channel.handlers.senders.insert(conn_no, std::move(inbound_tx));
    auto handler_task =
        runtime->spawn(channel_handler_task(std::move(handler), std::move(params), connection,
                                            std::move(inbound_rx), std::move(outbound_tx)));
    auto outbound_task = runtime->spawn(handler_outbound_task(
        connection, std::move(outbound_rx), channel.close_state.conn_closed_tx, identity));
    VQ_DEBUG(kHandlerConnectionsTarget,
             "Handler inbound path ready (conn_no: {}, channel: {}, conversation_id: {})", conn_no,
             channel.channel_id, channel.conversation_id);
    // Only the session-end task is watched, so this path sends one task report; it finishes after
    // the handler and outbound tasks.
    auto session_end = runtime->spawn(
        handler_session_end_task(std::move(handler_task), std::move(outbound_task), connection));
    runtime->spawn(watch_handler_task(std::move(session_end), "Channel-based handler cleanup task",
                                      channel.channel_id, channel.conversation_id,
                                      channel.task_report_tx));
    VQ_DEBUG(kHandlerConnectionsTarget,
             "Handler spawned successfully for protocol: {}, conn_no: {} (channel: {}, "
             "conversation_id: {})",
             protocol, conn_no, channel.channel_id, channel.conversation_id);
    co_return ChannelResult{};
}

}  // namespace velmora_qor_webrtc::channel
