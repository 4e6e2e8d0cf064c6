// The outbound task: bytes from Python, as data frames on the channel of their conversation.
#include <optional>
#include <utility>

#include "platform/log/log.hpp"
#include "velmora-qor-webrtc/src/buffer_pool.hpp"
#include "velmora-qor-webrtc/src/python/handler_task.hpp"
#include "velmora-qor-webrtc/src/tube_protocol.hpp"

namespace velmora_qor_webrtc::python {

namespace {

using platform::async::Task;

// The exact name only; the map is not held across the send.
Task<std::optional<WebRtcDataChannel>> outbound_data_channel(TubePtr tube,
                                                             std::string conversation_id) {
    // The read guard held in map lasts only until the coroutine returns, and the channel comes
    // back as a copied value.
    auto map = co_await tube->data_channels.lock.read();
    auto it = tube->data_channels.value.find(conversation_id);
    if (it == tube->data_channels.value.end()) {
        co_return std::nullopt;
    }
    co_return it->second;
}

// The peer must not receive this connection's later bytes without the lost ones: it is closed
// there with HandlerError (on the same ordered channel, so before any later frame), and Python
// hears of the close through the tube's handler queue.
Task<void> cut_outbound_stream(TubePtr tube, std::string conversation_id, uint32_t conn_no) {
    VQ_WARN(kHandlerTaskTarget,
            "Closing connection {} with HandlerError: data from the Python handler was lost "
            "(conversation_id: {})",
            conn_no, conversation_id);
    // The close is awaited first. Python is notified below even when the close fails, because the
    // data is lost either way.
    auto closing = tube->close_handler_connection(conversation_id, conn_no,
                                                  CloseConnectionReason::HandlerError);
    auto closed = co_await std::move(closing);
    if (!closed) {
        VQ_ERROR(kHandlerTaskTarget,
                 "Failed to close connection {} after lost handler data (conversation_id: {}): {}",
                 conn_no, conversation_id, closed.error());
    }
    // The read guard covers the null check and try_send, so the sender cannot be swapped out
    // between them.
    auto handler = co_await tube->python_handler_tx.lock.read();
    // A null sender means no Python handler queue is set; there is nobody to notify.
    if (tube->python_handler_tx.value) {
        // Never waits: a full queue must not stall every conversation's outbound data.
        (void)tube->python_handler_tx.value->try_send(handler_error_notice(conn_no));
    }
}

}  // namespace

Task<void> outbound_sender_task(std::string conversation_id,
                                platform::async::Receiver<OutboundHandlerMessage> rx) {
    VQ_DEBUG(kHandlerTaskTarget, "Outbound sender task started (conversation_id: {})",
             conversation_id);
    // One pool per task, used for both building and encoding the frames of every message.
    const BufferPool pool = BufferPool::create();
    uint64_t total_messages = 0;
    uint64_t total_bytes = 0;
    // Runs until recv reports that the queue has ended. Every received message is counted,
    // including ones dropped below.
    while (auto message = co_await rx.recv()) {
        total_messages += 1;
        total_bytes += message->data.size();
        // Each message is routed by its own conversation_id; the task's conversation_id appears
        // only in the start and end logs.
        TubePtr tube = find_handler_tube(message->conversation_id);
        if (!tube) {
            VQ_WARN(kHandlerTaskTarget,
                    "Outbound sender: No tube found for conversation ID: {} (message dropped)",
                    message->conversation_id);
            continue;
        }
        auto looking = outbound_data_channel(tube, message->conversation_id);
        std::optional<WebRtcDataChannel> data_channel = co_await std::move(looking);
        if (!data_channel) {
            VQ_WARN(kHandlerTaskTarget, "Outbound sender: Channel not found: {} (message dropped)",
                    message->conversation_id);
            continue;
        }
        // The frame carries the message's conn_no so the peer can route the payload to that
        // connection.
        const Frame frame = new_data_frame(message->conn_no, message->data.span(), pool);
        platform::bytes::Bytes wire = encode_frame(frame, pool);
        auto sending = data_channel->send(std::move(wire));
        auto sent = co_await std::move(sending);
        // On failure, the close is awaited before the next message is taken, so no later frame
        // from this task can go out ahead of the HandlerError close.
        if (!sent) {
            VQ_ERROR(kHandlerTaskTarget,
                     "Outbound sender: Failed to send frame (conversation_id: {}, conn_no: {}, "
                     "error: {})",
                     message->conversation_id, message->conn_no, sent.error().text);
            auto cutting = cut_outbound_stream(tube, message->conversation_id, message->conn_no);
            co_await std::move(cutting);
            continue;
        }
        VQ_DEBUG(kHandlerTaskTarget,
                 "Outbound sender: Sent {} bytes (conversation_id: {}, conn_no: {})",
                 message->data.size(), message->conversation_id, message->conn_no);
    }
    VQ_DEBUG(kHandlerTaskTarget,
             "Outbound sender task completed (conversation_id: {}, total_messages: {}, "
             "total_bytes: {})",
             conversation_id, total_messages, total_bytes);
}

void start_python_handler_tasks(const RuntimeHandle& runtime, std::string conversation_id,
                                platform::async::Receiver<OutboundHandlerMessage> rx) {
    // Spawned detached; the task ends when rx's queue ends.
    runtime->spawn(outbound_sender_task(std::move(conversation_id), std::move(rx)));
}

}  // namespace velmora_qor_webrtc::python
