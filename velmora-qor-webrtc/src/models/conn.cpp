/*
 * Runs the backend side of a connection. Conn::create opens an unbounded queue, spawns
 * run_backend_task on its receiving end, and keeps the sender, a cancellation token and both task
 * handles in the Conn. The backend task takes messages in order, shows Data to the traffic
 * observer and writes it fully, and shuts the write direction on Eof. It ends when the queue is
 * closed and drained or a write fails. graceful_shutdown stops the two tasks in turn through
 * await_or_abort, which bounds each wait and aborts a task that overruns.
 */
#include "velmora-qor-webrtc/src/models/conn.hpp"

#include <mutex>
#include <utility>

#include "platform/log/log.hpp"
#include "velmora-qor-webrtc/src/verbose.hpp"

namespace velmora_qor_webrtc {

using platform::async::Task;
using platform::async::TaskHandle;

void TrafficObserverSlot::set(std::shared_ptr<TrafficObserver> observer) const {
    // The exclusive lock is taken only for the swap; get() takes the shared lock, so lookups on
    // each message don't block one another.
    std::unique_lock lock(st_->mu);
    st_->observer = std::move(observer);
}

std::shared_ptr<TrafficObserver> TrafficObserverSlot::get() const {
    std::shared_lock lock(st_->mu);
    // Returns a copy of the pointer, so the observer stays alive and runs after the lock is
    // released.
    return st_->observer;
}

Conn Conn::create(const RuntimeHandle& rt, std::string channel_id, uint32_t conn_no,
                  std::unique_ptr<BackendStream> stream, TaskHandle<void> to_webrtc) {
    auto [data_tx, data_rx] = platform::async::unbounded_channel<BackendMessage>();
    platform::async::CancellationToken cancel_token;
    TrafficObserverSlot observer;
    // Shared between the Conn and the backend task, which attaches it to the stream.
    auto direct = std::make_shared<DirectWrite>(channel_id, conn_no);
    // The slot is moved into the task; the Conn keeps no copy of it.
    auto backend = rt->spawn(run_backend_task(channel_id, std::move(stream), std::move(data_rx),
                                              std::move(observer), conn_no, direct));
    if (is_verbose_logging()) {
        VQ_DEBUG(kModelsLogTarget,
                 "Connection created with real outbound task (channel_id: {}, conn_no: {})",
                 channel_id, conn_no);
    }
    // closing starts false and sits behind a shared pointer, so everyone holding it sees one flag.
    return Conn{
        std::move(data_tx), std::move(cancel_token), std::make_shared<std::atomic<bool>>(false),
        std::move(backend), std::move(to_webrtc),    std::move(direct)};
}

namespace {

// Every byte or an error; a write that takes nothing would otherwise loop for ever.
Task<IoResult<void>> write_all(BackendStream& stream, const platform::bytes::Bytes& bytes) {
    std::span<const uint8_t> rest = bytes.span();
    while (!rest.empty()) {
        IoResult<size_t> n = co_await stream.write_some(rest);
        if (!n) {
            co_return tl::make_unexpected(n.error());
        }
        // For example, 10 bytes taken as 4 and then 6 end the loop after two writes; a write of 0
        // ends it with WriteZero.
        if (*n == 0) {
            co_return tl::make_unexpected(make_error_code(BackendStreamErrc::WriteZero));
        }
        rest = rest.subspan(*n);
    }
    co_return IoResult<void>{};
}

Task<void> shutdown_on_eof(BackendStream& stream, const std::string& channel_id, uint32_t conn_no) {
    VQ_DEBUG(kModelsLogTarget,
             "Backend received EOF, shutting down TCP write to guacd (channel_id: {}, conn_no: {})",
             channel_id, conn_no);
    auto done = co_await stream.shutdown_write_half();
    if (!done) {
        // A failed half-close is only logged; the caller keeps the task running.
        VQ_WARN(kModelsLogTarget,
                "Failed to shutdown backend on EOF (channel_id: {}, conn_no: {}, error: {})",
                channel_id, conn_no, done.error().message());
    } else {
        VQ_DEBUG(kModelsLogTarget, "Backend shutdown on EOF (channel_id: {}, conn_no: {})",
                 channel_id, conn_no);
    }
}

// False when the write failed and the task has to end.
Task<bool> forward_data(BackendStream& stream, const TrafficObserverSlot& observer,
                        const std::string& channel_id, uint32_t conn_no,
                        platform::bytes::Bytes bytes) {
    // The observer sees the bytes before the write, so it sees them even when the write then
    // fails.
    if (auto o = observer.get()) {
        o->on_traffic(channel_id, conn_no, bytes);
    }
    auto written = co_await write_all(stream, bytes);
    if (!written) {
        VQ_WARN(kModelsLogTarget,
                "Backend write error, client disconnected (channel_id: {}, conn_no: {}, error: {})",
                channel_id, conn_no, written.error().message());
        co_return false;
    }
    if (is_verbose_logging()) {
        VQ_DEBUG(kModelsLogTarget,
                 "Backend write successful (channel_id: {}, conn_no: {}, bytes: {})", channel_id,
                 conn_no, bytes.size());
    }
    co_return true;
}

// The next message; with a direct writer it stays marked as held until release_held() runs.
Task<std::optional<BackendMessage>> next_backend_message(
    platform::async::Receiver<BackendMessage>& rx, DirectWrite* direct) {
    if (direct != nullptr) {
        co_return co_await direct->take(rx);
    }
    co_return co_await rx.recv();
}

void release_held(DirectWrite* direct) {
    if (direct != nullptr) {
        direct->done();
    }
}

}  // namespace

Task<void> run_backend_task(std::string channel_id, std::unique_ptr<BackendStream> stream,
                            platform::async::Receiver<BackendMessage> rx,
                            TrafficObserverSlot observer, uint32_t conn_no,
                            std::shared_ptr<DirectWrite> direct) {
    if (is_verbose_logging()) {
        VQ_DEBUG(kModelsLogTarget, "Backend task started (channel_id: {}, conn_no: {})", channel_id,
                 conn_no);
    }
    // Declared after the parameters, so it runs before the stream they hold is destroyed.
    const DetachOnExit detach{direct};
    // Attached before the loop, so the stream is open to direct writes for the whole time the task
    // reads the queue.
    if (direct) {
        direct->attach(*stream, observer);
    }
    for (;;) {
        std::optional<BackendMessage> msg = co_await next_backend_message(rx, direct.get());
        // An empty result means the queue is closed and drained, which is the normal end.
        if (!msg) {
            break;
        }
        if (msg->kind == BackendMessage::Kind::Eof) {
            co_await shutdown_on_eof(*stream, channel_id, conn_no);
            // The hold is released only after the half-close call has returned.
            release_held(direct.get());
            continue;
        }
        const bool ok =
            co_await forward_data(*stream, observer, channel_id, conn_no, std::move(msg->bytes));
        if (!ok) {
            // A failed write ends the task; the loop does not reach release_held for that message.
            break;
        }
        release_held(direct.get());
    }
    // No direct write may reach the stream once the task stops writing it.
    if (direct) {
        direct->detach();
    }
    // Runs on every exit, even when an earlier Eof already shut the direction, so an error here is
    // logged only at debug level.
    auto down = co_await stream->shutdown_write_half();
    if (!down) {
        VQ_DEBUG(kModelsLogTarget,
                 "Error shutting down backend in task cleanup (channel_id: {}, conn_no: {}, "
                 "error: {})",
                 channel_id, conn_no, down.error().message());
    }
    VQ_DEBUG(kModelsLogTarget, "Backend task exited (channel_id: {}, conn_no: {})", channel_id,
             conn_no);
}

namespace {

enum class Ended { Normally, Failed, TimedOut };

// Waits for the task's end within `limit`; aborts it when the limit passes.
Task<std::pair<Ended, std::string>> await_or_abort(TaskHandle<void> task,
                                                   platform::async::Duration limit) {
    // timeout yields an empty result when the limit passes first; otherwise it carries the task's
    // join result, whose error is described for the log.
    auto outcome = co_await platform::async::timeout(limit, task.join());
    if (!outcome) {
        // An overrunning task is aborted rather than left running.
        task.abort();
        co_return std::pair{Ended::TimedOut, std::string()};
    }
    if (!*outcome) {
        co_return std::pair{Ended::Failed, platform::async::describe(outcome->error())};
    }
    co_return std::pair{Ended::Normally, std::string()};
}

Task<void> stop_backend(Conn& conn, const std::string& channel_id, uint32_t conn_no) {
    // Taking the handle out leaves nullopt behind, so a second shutdown of the same Conn only logs
    // that the task is gone.
    std::optional<TaskHandle<void>> task = std::exchange(conn.backend_task, std::nullopt);
    if (!task) {
        VQ_DEBUG(kModelsLogTarget,
                 "Backend task already consumed or aborted (channel_id: {}, conn_no: {})",
                 channel_id, conn_no);
        co_return;
    }
    auto [ended, why] = co_await await_or_abort(std::move(*task), kBackendShutdownBound);
    switch (ended) {
        case Ended::Normally:
            VQ_DEBUG(kModelsLogTarget,
                     "Backend task completed gracefully with TCP shutdown (channel_id: {}, "
                     "conn_no: {})",
                     channel_id, conn_no);
            break;
        case Ended::Failed:
            VQ_WARN(kModelsLogTarget,
                    "Backend task panicked during shutdown: {} (channel_id: {}, conn_no: {})", why,
                    channel_id, conn_no);
            break;
        case Ended::TimedOut:
            VQ_WARN(kModelsLogTarget,
                    "Backend shutdown timeout (2s), aborting (channel_id: {}, conn_no: {})",
                    channel_id, conn_no);
            break;
    }
}

Task<void> stop_outbound(Conn& conn, const std::string& channel_id, uint32_t conn_no) {
    VQ_DEBUG(kModelsLogTarget,
             "graceful_shutdown: Waiting for to_webrtc task (channel_id: {}, conn_no: {})",
             channel_id, conn_no);
    std::optional<TaskHandle<void>> task = std::exchange(conn.to_webrtc, std::nullopt);
    if (!task) {
        co_return;
    }
    // The token is cancelled only when an outbound task exists, and only after stop_backend has
    // returned.
    conn.cancel_token.cancel();
    auto [ended, why] = co_await await_or_abort(std::move(*task), kOutboundShutdownBound);
    switch (ended) {
        case Ended::Normally:
            VQ_DEBUG(kModelsLogTarget, "to_webrtc task completed (channel_id: {}, conn_no: {})",
                     channel_id, conn_no);
            break;
        case Ended::Failed:
            VQ_WARN(kModelsLogTarget,
                    "to_webrtc task panicked during shutdown: {} (channel_id: {}, conn_no: {})",
                    why, channel_id, conn_no);
            break;
        case Ended::TimedOut:
            VQ_WARN(kModelsLogTarget,
                    "to_webrtc shutdown timeout (3s), aborting (channel_id: {}, conn_no: {})",
                    channel_id, conn_no);
            break;
    }
}

}  // namespace

Task<void> graceful_shutdown(Conn& conn, std::string channel_id, uint32_t conn_no) {
    VQ_DEBUG(kModelsLogTarget,
             "graceful_shutdown: Dropping data_tx to signal backend (channel_id: {}, conn_no: {})",
             channel_id, conn_no);
    // Replacing data_tx destroys the old sender; once no sender of that queue remains, the backend
    // task drains it, finds it closed and leaves its loop.
    auto [fresh_tx, fresh_rx] = platform::async::unbounded_channel<BackendMessage>();
    conn.data_tx = std::move(fresh_tx);
    // The backend is stopped first, so it can finish writing queued data before the outbound task
    // is cancelled.
    co_await stop_backend(conn, channel_id, conn_no);
    co_await stop_outbound(conn, channel_id, conn_no);
    // Dropping the fresh queue's receiver makes every later send on data_tx fail.
}

}  // namespace velmora_qor_webrtc
