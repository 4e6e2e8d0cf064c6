// The inbound task: events of a conversation's handler connections, in batches, to Python.
#include <algorithm>
#include <functional>
#include <set>
#include <utility>

#include "platform/log/log.hpp"
#include "velmora-qor-webrtc/src/python/executor.hpp"
#include "velmora-qor-webrtc/src/python/handler_task.hpp"

namespace velmora_qor_webrtc::python {

namespace {

using platform::async::Task;

// Connections closed because some of their events never reached Python. Their later events are
// held back until the connection opens anew; the peer's own close of them is not repeated.
class LostStreamGuard {
  public:
    // Drops the events Python must not see and clears a mark that a new open or the close ends.
    void filter(std::vector<HandlerEvent>& batch) {
        std::erase_if(batch, [this](const HandlerEvent& event) {
            if (cut_.count(event.conn_no) == 0) {
                return false;
            }
            if (event.kind == HandlerEvent::Kind::Data) {
                return true;
            }
            cut_.erase(event.conn_no);
            return event.kind == HandlerEvent::Kind::ConnectionClosed;
        });
    }
    // True the first time: the connection is still open at the peer and must be closed there.
    bool mark(uint32_t conn_no) { return cut_.insert(conn_no).second; }

  private:
    std::set<uint32_t> cut_;
};

Task<tl::expected<void, std::string>> deliver_handler_batch(
    std::shared_ptr<const std::string> conversation_id,
    std::shared_ptr<std::vector<HandlerEvent>> batch, std::shared_ptr<PyRef> callback) {
    auto result = std::make_shared<tl::expected<void, std::string>>();
    // The Python thread owns what it reads (this task may be cancelled meanwhile); the call is
    // built before the co_await (g++ 12 destroys a capturing lambda written inside it twice).
    std::function<void()> call = [conversation_id, batch, callback, result] {
        *result = invoke_handler_callback(*conversation_id, *batch, callback->get());
    };
    co_await run_python(std::move(call));
    co_return *result;
}

// Every connection of the refused batch, in the order they first appear, and whether the batch
// already ended it.
std::vector<std::pair<uint32_t, bool>> lost_batch_connections(
    const std::vector<HandlerEvent>& batch) {
    std::vector<std::pair<uint32_t, bool>> out;
    for (const HandlerEvent& event : batch) {
        const bool closes = event.kind == HandlerEvent::Kind::ConnectionClosed;
        auto it = std::find_if(out.begin(), out.end(),
                               [&](const auto& entry) { return entry.first == event.conn_no; });
        if (it == out.end()) {
            out.emplace_back(event.conn_no, closes);
        } else {
            it->second = closes;
        }
    }
    return out;
}

Task<void> close_lost_at_peer(const std::string& conversation_id, uint32_t conn_no) {
    TubePtr tube = find_handler_tube(conversation_id);
    if (!tube) {
        co_return;  // the tube is gone, and its connections with it
    }
    auto closing = tube->close_handler_connection(conversation_id, conn_no,
                                                  CloseConnectionReason::HandlerError);
    auto closed = co_await std::move(closing);
    if (!closed) {
        VQ_ERROR(kHandlerTaskTarget,
                 "Failed to close connection {} after lost handler events (conversation_id: {}): "
                 "{}",
                 conn_no, conversation_id, closed.error());
    }
}

// A refused batch leaves a hole in each of its streams: each connection is closed with
// HandlerError at the peer (unless the batch closed it already) and reported closed to Python.
Task<void> cut_lost_streams(std::shared_ptr<const std::string> conversation_id,
                            const std::vector<HandlerEvent>& lost, std::shared_ptr<PyRef> callback,
                            LostStreamGuard& guard) {
    std::vector<HandlerEvent> notices;
    for (const auto& [conn_no, ended] : lost_batch_connections(lost)) {
        VQ_WARN(kHandlerTaskTarget,
                "Closing connection {} with HandlerError: its events did not reach the Python "
                "handler (conversation_id: {})",
                conn_no, *conversation_id);
        if (!ended && guard.mark(conn_no)) {
            co_await close_lost_at_peer(*conversation_id, conn_no);
        }
        notices.push_back(handler_error_notice(conn_no));
    }
    // A refused batch holds at most ten connections, so the notices fit one call.
    auto batch = std::make_shared<std::vector<HandlerEvent>>(std::move(notices));
    auto delivering = deliver_handler_batch(conversation_id, batch, callback);
    auto told = co_await std::move(delivering);
    if (!told) {
        VQ_ERROR(kHandlerTaskTarget,
                 "Error delivering batch to Python handler (conversation_id: {}): {}",
                 *conversation_id, told.error());
    }
}

}  // namespace

Task<void> python_handler_task(std::string conversation_id,
                               platform::async::Receiver<HandlerEvent> rx,
                               std::shared_ptr<PyRef> callback) {
    VQ_DEBUG(kHandlerTaskTarget, "Python handler task started (conversation_id: {})",
             conversation_id);
    auto conversation = std::make_shared<const std::string>(conversation_id);
    uint64_t total_messages = 0;
    uint64_t total_batches = 0;
    LostStreamGuard guard;
    // Receiving goes on until the queue is closed *and* drained, so no event already queued when
    // the tube lets go of the queue is dropped.
    while (auto first = co_await rx.recv()) {
        auto batch = std::make_shared<std::vector<HandlerEvent>>();
        batch->reserve(kHandlerBatchLimit);
        batch->push_back(std::move(*first));
        while (batch->size() < kHandlerBatchLimit) {
            auto next = rx.try_recv();
            if (!next) {
                break;
            }
            batch->push_back(std::move(*next));
        }
        guard.filter(*batch);
        if (batch->empty()) {
            continue;
        }
        total_messages += batch->size();
        total_batches += 1;
        auto delivering = deliver_handler_batch(conversation, batch, callback);
        auto delivered = co_await std::move(delivering);
        if (!delivered) {
            VQ_ERROR(kHandlerTaskTarget,
                     "Error delivering batch to Python handler (conversation_id: {}): {}",
                     conversation_id, delivered.error());
            co_await cut_lost_streams(conversation, *batch, callback, guard);
        }
    }
    VQ_DEBUG(kHandlerTaskTarget, "Python handler channel closed (conversation_id: {})",
             conversation_id);
    VQ_DEBUG(kHandlerTaskTarget,
             "Python handler task completed (conversation_id: {}, total_messages: {}, "
             "total_batches: {})",
             conversation_id, total_messages, total_batches);
    callback.reset();
}

void spawn_python_handler_task(const RuntimeHandle& runtime, std::string conversation_id,
                               platform::async::Receiver<HandlerEvent> rx, PyRef callback) {
    auto shared = std::make_shared<PyRef>(std::move(callback));
    runtime->spawn(
        python_handler_task(std::move(conversation_id), std::move(rx), std::move(shared)));
}

}  // namespace velmora_qor_webrtc::python
