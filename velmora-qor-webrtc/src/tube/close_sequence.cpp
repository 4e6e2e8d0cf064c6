// The staged close of a tube. Each stage has its own bound, so a channel, data channel or peer
// connection that never answers holds the registry's close path only for that bound; a stage
// that fails or runs out of time is logged and the next one runs.
#include "velmora-qor-webrtc/src/tube/close_sequence.hpp"

#include <chrono>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/log/log.hpp"
#include "velmora-qor-webrtc/src/buffer_pool.hpp"
#include "velmora-qor-webrtc/src/channel/protocol/close_codec.hpp"
#include "velmora-qor-webrtc/src/settings.hpp"
#include "velmora-qor-webrtc/src/tube_protocol.hpp"
#include "velmora-qor-webrtc/src/webrtc_core/bounded_join.hpp"
#include "velmora-qor-webrtc/src/webrtc_core/lifecycle.hpp"

namespace velmora_qor_webrtc {

namespace {

using platform::async::Duration;
using platform::async::Task;
using platform::async::TaskHandle;
using CloseSeqClock = std::chrono::steady_clock;

// Pauses that let the channels act on their shutdown before the next stage, and the pace of the
// two waits.
constexpr Duration kCloseSeqNotifySettle = Duration::from_millis(100);
// Slept once after every CloseConnection send has been joined or given up, and before the wait on
// channel tasks begins.
constexpr Duration kCloseSeqSendSettle = Duration::from_millis(50);
// Poll interval of the channel-task wait. The iteration cap of ten rounds per second of limit,
// plus one, is set to match this step.
constexpr Duration kCloseSeqPollStep = Duration::from_millis(100);
// Longest wait for a single task report in one round. It is also the pause taken each round once
// the report queue has closed, so rounds keep about the same length.
constexpr Duration kCloseSeqReceiveWindow = Duration::from_millis(100);
// Once at least one report has arrived, this much silence since the latest one ends the
// tracked-task wait.
constexpr Duration kCloseSeqQuietPeriod = Duration::from_millis(200);
// When no report has arrived at all, this much time since the tracked-task wait began ends it.
constexpr Duration kCloseSeqNoMessageLimit = Duration::from_millis(500);

// Measured on the steady clock, so a change to the wall clock cannot make an elapsed time jump or
// go negative.
Duration close_seq_since(CloseSeqClock::time_point start) {
    return Duration(CloseSeqClock::now() - start);
}

// What every stage logs with; copies, so that the stages never read the record for them.
struct CloseSeqContext {
    std::string tube_id;
    std::string conversation;
    // AdminClosed when Tube::close was given no reason. Every channel gets this reason, and so
    // does every CloseConnection frame.
    CloseConnectionReason reason = CloseConnectionReason::AdminClosed;
    // Taken once as the close starts. Every "elapsed" and "total time" value in the stage logs
    // counts from here, except the two waits, which keep their own start times.
    CloseSeqClock::time_point start;
    // Spawns the per-channel send and close tasks. The peer-connection stage uses the connection's
    // own runtime instead when it has one.
    RuntimeHandle runtime;
};

// Never suspends. It marks the peer connection as closing before it touches the keep-alive slot.
void close_seq_stop_keepalive(Tube& tube, const CloseSeqContext& ctx) {
    if (auto pc = tube.peer_connection.load()) {
        pc->is_closing->store(true);
    }
    // Whoever holds the slot is about to change it; the peer connection's own close stops the
    // keep-alive in any case.
    auto guard = tube.keepalive_task.lock.try_lock();
    // A failed try_lock means someone else holds the slot, and an empty slot means no keep-alive
    // is running. In either case nothing is aborted here.
    if (!guard || !tube.keepalive_task.value) {
        return;
    }
    // The handle leaves the slot before abort is called, so the slot is already empty by the time
    // the guard is released.
    auto handle = std::move(*tube.keepalive_task.value);
    tube.keepalive_task.value.reset();
    handle.abort();
    VQ_DEBUG(kTubeTarget, "Keepalive task stopped for tube {} (conversation_id: {}, {} elapsed)",
             ctx.tube_id, ctx.conversation, close_seq_since(ctx.start));
}

// True when there were channels to tell.
Task<bool> close_seq_signal_channels(Tube& tube, const CloseSeqContext& ctx) {
    size_t count = 0;
    {
        // Only the count is read here. The notifier map is read again after the grace sleep, so
        // the channels actually notified are the ones registered then, while the logs keep this
        // first count.
        auto held = co_await tube.channel_shutdown_notifiers.lock.read();
        count = tube.channel_shutdown_notifiers.value.size();
    }
    // With no notifiers this returns false, and Tube::close then skips the CloseConnection stage
    // as well.
    if (count == 0) {
        co_return false;
    }
    const Duration grace = channel_shutdown_grace();
    VQ_INFO(kTubeTarget,
            "Tube {}: Signaling {} channels to shut down (conversation_id: {}, after {} grace "
            "period)",
            ctx.tube_id, count, ctx.conversation, grace);
    // The whole grace is slept before any channel is told, so it adds straight onto the time the
    // close takes.
    co_await platform::async::sleep(grace);

    // The reason goes in before the notification, so a channel that wakes reads it.
    std::vector<CloseReasonCell> cells;
    {
        // The cells are copied out first, so the map's lock is released before each cell's own
        // lock is awaited.
        auto held = co_await tube.channel_close_reasons.lock.read();
        for (const auto& entry : tube.channel_close_reasons.value) {
            cells.push_back(entry.second);
        }
    }
    // Every registered channel gets the tube's reason. This overwrites any reason stored earlier,
    // for example by close_channel.
    for (const auto& cell : cells) {
        auto reason = co_await cell.lock();
        *reason = ctx.reason;
    }
    // The notifiers are copied under the read lock, so notify_one is called with no map lock held.
    std::vector<platform::async::Notify> notifiers;
    {
        auto held = co_await tube.channel_shutdown_notifiers.lock.read();
        for (const auto& entry : tube.channel_shutdown_notifiers.value) {
            notifiers.push_back(entry.second);
        }
    }
    for (auto& notifier : notifiers) {
        notifier.notify_one();
    }
    VQ_DEBUG(kTubeTarget,
             "Tube {}: All {} channels notified to shut down (conversation_id: {}, {} elapsed, {} "
             "for grace+notify)",
             ctx.tube_id, count, ctx.conversation, close_seq_since(ctx.start), grace);
    // Gives the woken channels time to act before the CloseConnection frames go out in the next
    // stage.
    co_await platform::async::sleep(kCloseSeqNotifySettle);
    co_return true;
}

// Encodes one CloseConnection control frame for the control connection number, carrying the reason
// and no message text. It is built again for every data channel, so each send owns its bytes.
platform::bytes::Bytes close_seq_close_connection_frame(CloseConnectionReason reason,
                                                        const BufferPool& pool) {
    platform::bytes::BytesMut payload = pool.acquire();
    channel::write_close_connection_payload(payload, kControlConnNo, reason, std::nullopt);
    const Frame frame = new_control_frame_pooled(
        static_cast<uint16_t>(ControlMessage::CloseConnection), payload.span(), pool);
    pool.return_buffer(std::move(payload));
    return encode_frame(frame, pool);
}

// A spawned task starts on the spawning thread and runs there up to its first suspension point;
// the stack's send and close never suspend, so a task that makes one must leave that thread first,
// or a stack that never returns would hold its spawner too.
Task<void> close_seq_leave_spawner() {
    // Posting to the coroutine's own executor suspends it and queues its resumption, so the
    // spawner's spawn call returns before the stack is called.
    auto executor = co_await asio::this_coro::executor;
    co_await asio::post(executor, asio::use_awaitable);
}

// The close begins only after the hop off the spawning thread. The error string is the stack's
// close error as given.
Task<tl::expected<void, std::string>> close_seq_close_wrapper(WebRtcDataChannel data_channel) {
    co_await close_seq_leave_spawner();
    auto closing = data_channel.close();
    co_return co_await std::move(closing);
}

// A send failure is logged here and the task still ends normally. The joiner therefore sees an
// error only when the task itself failed.
Task<void> close_seq_send_one(WebRtcDataChannel data_channel, platform::bytes::Bytes message,
                              std::string label, std::string tube_id, std::string conversation,
                              CloseConnectionReason reason) {
    co_await close_seq_leave_spawner();
    auto sending = data_channel.send(std::move(message));
    auto sent = co_await std::move(sending);
    if (!sent) {
        VQ_WARN(kTubeTarget,
                "Failed to send CloseConnection to channel {} (tube_id: {}, conversation_id: {}): "
                "{}",
                label, tube_id, conversation, sent.error().text);
        co_return;
    }
    VQ_DEBUG(kTubeTarget,
             "Sent CloseConnection(conn 0, {}) to channel {} (tube_id: {}, conversation_id: {})",
             to_string(reason), label, tube_id, conversation);
}

// Every send runs in a task of its own and all of them share one deadline, the data-channel close
// limit: a stack that never returns from a send must not hold the close, and one stuck channel
// must not keep the others from being told.
Task<void> close_seq_send_close_connection(Tube& tube, const CloseSeqContext& ctx) {
    // Labels are gathered first for the log. The map is locked again for the sends, and any label
    // gone by then is skipped.
    std::vector<std::string> labels;
    {
        auto held = co_await tube.data_channels.lock.read();
        for (const auto& entry : tube.data_channels.value) {
            labels.push_back(entry.first);
        }
    }
    if (labels.empty()) {
        co_return;
    }
    VQ_DEBUG(kTubeTarget,
             "Tube {}: Sending CloseConnection(conn 0) to {} channels (conversation_id: {}, "
             "reason: {}) after conn 1",
             ctx.tube_id, labels.size(), ctx.conversation, to_string(ctx.reason));
    // One pool serves the frames of all channels in this stage.
    const BufferPool pool = BufferPool::create();
    const Duration limit = data_channel_close_timeout();
    {
        // The read lock is held until every send has been joined or timed out, so no writer can
        // take the data channels while the sends are in flight.
        auto held = co_await tube.data_channels.lock.read();
        std::vector<std::pair<std::string, TaskHandle<void>>> sends;
        for (const auto& label : labels) {
            auto found = tube.data_channels.value.find(label);
            if (found == tube.data_channels.value.end()) {
                continue;
            }
            auto message = close_seq_close_connection_frame(ctx.reason, pool);
            // Each send starts as soon as it is spawned. All of them run at once while the loop
            // below joins them in label order.
            auto handle =
                ctx.runtime->spawn(close_seq_send_one(found->second, std::move(message), label,
                                                      ctx.tube_id, ctx.conversation, ctx.reason));
            sends.emplace_back(label, std::move(handle));
        }
        // The shared deadline is traced as follows. With a 5 s limit, if the first join takes 3 s,
        // the second join gets 2 s. Once the limit is used up, every later join gets zero time.
        const auto sends_start = CloseSeqClock::now();
        for (auto& send : sends) {
            // Measured from the start, so that a limit of any size never overflows a clock.
            const Duration left = limit.saturating_sub(close_seq_since(sends_start));
            auto joining = send.second.join();
            // An empty result means time ran out and the send is left running. A result holding an
            // error means the task itself failed, because close_seq_send_one logs its own send
            // errors.
            auto joined = co_await platform::async::timeout(left, std::move(joining));
            if (!joined) {
                VQ_WARN(kTubeTarget,
                        "CloseConnection to channel {} still in flight after {} (tube_id: {}, "
                        "conversation_id: {}) - continuing close",
                        send.first, limit, ctx.tube_id, ctx.conversation);
            } else if (!*joined) {
                VQ_WARN(kTubeTarget,
                        "Failed to send CloseConnection to channel {} (tube_id: {}, "
                        "conversation_id: {}): {}",
                        send.first, ctx.tube_id, ctx.conversation,
                        platform::async::describe(joined->error()));
            }
        }
    }
    co_await platform::async::sleep(kCloseSeqSendSettle);
}

// Returns false when the map is empty, so the channel-task wait cannot end early merely because no
// data channels are registered.
Task<bool> close_seq_all_data_channels_closed(Tube& tube) {
    auto held = co_await tube.data_channels.lock.read();
    if (tube.data_channels.value.empty()) {
        co_return false;
    }
    for (const auto& entry : tube.data_channels.value) {
        if (entry.second.ready_state() != DataChannelReadyState::Closed) {
            co_return false;
        }
    }
    co_return true;
}

// Active channels are counted as the size of the metadata map.
Task<size_t> close_seq_active_channels(Tube& tube) {
    auto held = co_await tube.channel_metadata.lock.read();
    co_return tube.channel_metadata.value.size();
}

// Polls until one of four things happens: the metadata map empties, every data channel reports
// Closed, the iteration cap is reached, or the limit passes. Each exit only logs, and the close
// goes on.
Task<void> close_seq_wait_channel_tasks(Tube& tube, const CloseSeqContext& ctx) {
    const size_t initial = co_await close_seq_active_channels(tube);
    if (initial == 0) {
        co_return;
    }
    // The limit is cut to whole seconds, so 2.5 s becomes 2 s.
    const uint64_t limit_secs = channel_task_completion_timeout().secs();
    const Duration limit = Duration::from_secs(limit_secs);
    // A 30 s limit allows 301 rounds. The guard keeps 10 * limit_secs + 1 from overflowing: any
    // limit above (UINT64_MAX - 1) / 10 seconds gives a cap of UINT64_MAX.
    const uint64_t max_iterations =
        limit_secs > (UINT64_MAX - 1) / 10 ? UINT64_MAX : 10 * limit_secs + 1;
    const auto wait_start = CloseSeqClock::now();
    uint64_t iterations = 0;
    for (;;) {
        const size_t active = co_await close_seq_active_channels(tube);
        if (active == 0) {
            VQ_DEBUG(kTubeTarget,
                     "Tube {}: All {} channel tasks completed and buffers released "
                     "(conversation_id: {}, {} elapsed for task completion)",
                     ctx.tube_id, initial, ctx.conversation, close_seq_since(wait_start));
            co_return;
        }
        if (co_await close_seq_all_data_channels_closed(tube)) {
            VQ_DEBUG(kTubeTarget,
                     "Tube {}: All data channels closed, proceeding without waiting for {} "
                     "channel tasks (conversation_id: {}, {} elapsed)",
                     ctx.tube_id, active, ctx.conversation, close_seq_since(wait_start));
            co_return;
        }
        // The iteration check runs before the time check, so whichever trips first ends the wait
        // with its own warning.
        if (++iterations >= max_iterations) {
            VQ_WARN(kTubeTarget,
                    "Tube {}: Channel task completion max iterations reached ({}) - {} channels "
                    "still active (conversation_id: {}, buffers may leak)",
                    ctx.tube_id, max_iterations, active, ctx.conversation);
            co_return;
        }
        if (close_seq_since(wait_start) >= limit) {
            VQ_WARN(kTubeTarget,
                    "Tube {}: Channel task completion timeout after {} - {} channels still active "
                    "(conversation_id: {}, buffers may leak)",
                    ctx.tube_id, limit, active, ctx.conversation);
            co_return;
        }
        co_await platform::async::sleep(kCloseSeqPollStep);
    }
}

// Swapping under the write lock empties the tube's map in one step. Later readers, including
// close_seq_all_data_channels_closed, then find no data channels, and each channel is closed only
// here.
Task<void> close_seq_close_data_channels(Tube& tube, const CloseSeqContext& ctx) {
    std::map<std::string, WebRtcDataChannel> taken;
    {
        auto held = co_await tube.data_channels.lock.write();
        taken.swap(tube.data_channels.value);
    }
    if (taken.empty()) {
        VQ_DEBUG(kTubeTarget,
                 "Tube {}: No data channels to close (conversation_id: {}, {} elapsed)",
                 ctx.tube_id, ctx.conversation, close_seq_since(ctx.start));
        co_return;
    }
    VQ_INFO(kTubeTarget, "Tube {}: Closing {} data channels in parallel (conversation_id: {})",
            ctx.tube_id, taken.size(), ctx.conversation);
    // All closes are spawned before any is joined, so they run in parallel. Each close is bounded
    // by its own data-channel close timeout.
    std::vector<TaskHandle<DataChannelCloseResult>> closes;
    for (const auto& entry : taken) {
        closes.push_back(ctx.runtime->spawn(close_data_channel_with_timeout(
            entry.first, ctx.tube_id, ctx.conversation, entry.second)));
    }
    size_t succeeded = 0;
    size_t failed = 0;
    for (const auto& handle : closes) {
        auto joining = handle.join();
        auto outcome = co_await std::move(joining);
        // Two cases count as failed: a task that itself failed, and a task that returned a timeout
        // or close error.
        if (outcome && *outcome) {
            ++succeeded;
        } else {
            ++failed;
        }
    }
    VQ_INFO(kTubeTarget,
            "Tube {}: Data channel close results: {} succeeded, {} failed/timeout "
            "(conversation_id: {}, {} elapsed for parallel close)",
            ctx.tube_id, succeeded, failed, ctx.conversation, close_seq_since(ctx.start));
}

Task<void> close_seq_close_peer_connection(Tube& tube, const CloseSeqContext& ctx) {
    // take() empties the slot, so a later close or detach_and_close_peer_connection finds nothing
    // left to close.
    auto pc = tube.peer_connection.take();
    if (!pc) {
        VQ_DEBUG(kTubeTarget,
                 "Peer connection already closed for tube {} (conversation_id: {}, {} elapsed)",
                 ctx.tube_id, ctx.conversation, close_seq_since(ctx.start));
        co_return;
    }
    const Duration limit = peer_connection_close_timeout();
    const RuntimeHandle runtime = pc->runtime ? pc->runtime : ctx.runtime;
    // The close runs in a task of its own: past the limit it is left to finish by itself.
    auto closing = close_peer_connection(*pc);
    // With AtLimit::Abandon, an empty result means the limit passed while the close keeps running
    // unwatched.
    auto waiting = join_within(runtime, limit, std::move(closing), AtLimit::Abandon);
    std::optional<tl::expected<void, std::string>> closed;
    std::optional<std::string> failure;
    // An exception from the wait is caught and logged, so the tracked-task stage still runs
    // afterwards.
    try {
        closed = co_await std::move(waiting);
    } catch (...) {
        failure = platform::async::describe(std::current_exception());
    }
    if (failure) {
        VQ_WARN(kTubeTarget,
                "Peer connection close task failed for tube {} (conversation_id: {}): {} - "
                "continuing teardown",
                ctx.tube_id, ctx.conversation, *failure);
    } else if (!closed) {
        VQ_WARN(kTubeTarget,
                "Peer connection close for tube {} still in flight after {} (conversation_id: {}) "
                "- left running to completion, continuing teardown",
                ctx.tube_id, limit, ctx.conversation);
    } else if (!*closed) {
        VQ_WARN(kTubeTarget,
                "Peer connection close reported an error for tube {} after {} (conversation_id: "
                "{}): {} - continuing teardown",
                ctx.tube_id, close_seq_since(ctx.start), ctx.conversation, closed->error());
    } else {
        VQ_INFO(kTubeTarget,
                "Tube {} closed successfully (conversation_id: {}, peer connection closed, TURN "
                "allocation released, total time: {})",
                ctx.tube_id, ctx.conversation, close_seq_since(ctx.start));
    }
}

// Drains task reports under the receiver's lock until one of three exits: silence after some
// reports, no reports at all, or the overall limit. Only the count of reports is kept.
Task<void> close_seq_wait_tracked_tasks(Tube& tube, const CloseSeqContext& ctx) {
    const Duration limit = spawned_task_completion_timeout();
    const auto wait_start = CloseSeqClock::now();
    auto last = wait_start;
    uint64_t count = 0;
    {
        // The lock is held for the whole drain. An empty receiver skips the loop, and otherwise
        // the loop ends only through one of its breaks.
        auto held = co_await tube.task_report_rx.lock.lock();
        while (tube.task_report_rx.value) {
            auto receiving = tube.task_report_rx.value->recv();
            // An empty result means the window passed with nothing received. A present result that
            // is false means the queue has closed.
            auto got =
                co_await platform::async::timeout(kCloseSeqReceiveWindow, std::move(receiving));
            const bool arrived = got && *got;
            if (arrived) {
                ++count;
                last = CloseSeqClock::now();
            } else if (got) {
                // The queue has closed: nothing more can come, but the waits keep their pace.
                co_await platform::async::sleep(kCloseSeqReceiveWindow);
            }
            // The limit holds even while reports keep coming: a task that reports again and
            // again must not keep the tube from closing.
            if (!arrived && count > 0 && close_seq_since(last) >= kCloseSeqQuietPeriod) {
                VQ_DEBUG(kTubeTarget,
                         "Tube {}: No spawned task messages for {}, assuming all completed "
                         "(conversation_id: {}, {} tasks completed)",
                         ctx.tube_id, close_seq_since(last), ctx.conversation, count);
                break;
            }
            // If no report ever arrives, rounds of about 100 ms each end the wait after roughly
            // 500 ms.
            if (!arrived && count == 0 && close_seq_since(wait_start) >= kCloseSeqNoMessageLimit) {
                VQ_DEBUG(kTubeTarget,
                         "Tube {}: No spawned task messages after {}, assuming no tasks or early "
                         "completion (conversation_id: {})",
                         ctx.tube_id, kCloseSeqNoMessageLimit, ctx.conversation);
                break;
            }
            // This check runs every round whether or not a report arrived.
            if (close_seq_since(wait_start) >= limit) {
                VQ_WARN(kTubeTarget,
                        "Tube {}: Spawned task completion timeout after {} - {} tasks completed "
                        "(conversation_id: {})",
                        ctx.tube_id, limit, count, ctx.conversation);
                break;
            }
        }
    }
    if (count > 0) {
        VQ_DEBUG(kTubeTarget,
                 "Tube {}: {} spawned tasks completed (conversation_id: {}, {} elapsed)",
                 ctx.tube_id, count, ctx.conversation, close_seq_since(wait_start));
    }
}

// Nobody waits for this task. Its result reaches only the log.
Task<void> close_seq_detached_peer_connection_close(std::shared_ptr<WebRtcPeerConnection> pc,
                                                    std::string tube_id, std::string conversation) {
    auto closing = close_taken_peer_connection(std::move(pc));
    auto closed = co_await std::move(closing);
    if (!closed) {
        VQ_WARN(kTubeTarget,
                "Detached peer connection close for tube {} reported an error (conversation_id: "
                "{}): {}",
                tube_id, conversation, closed.error());
        co_return;
    }
    VQ_DEBUG(kTubeTarget,
             "Detached peer connection close for tube {} completed (conversation_id: {})", tube_id,
             conversation);
}

}  // namespace

Task<DataChannelCloseResult> close_data_channel_with_timeout(std::string label, std::string tube_id,
                                                             std::string conversation_id,
                                                             WebRtcDataChannel data_channel) {
    // The stack's close does not suspend: it runs in a task of its own so that the limit holds
    // even when it never returns.
    auto closing = close_seq_close_wrapper(std::move(data_channel));
    // Uses the global runtime because no tube is passed in. Abandon leaves a close that is still
    // running to finish by itself.
    auto waiting = join_within(get_runtime(), data_channel_close_timeout(), std::move(closing),
                               AtLimit::Abandon);
    std::optional<tl::expected<void, std::string>> closed;
    // An exception from the wait is turned into an error, so the caller gets a "close error: ..."
    // failure instead of an exception.
    try {
        closed = co_await std::move(waiting);
    } catch (...) {
        closed = tl::make_unexpected(platform::async::describe(std::current_exception()));
    }
    if (!closed) {
        VQ_WARN(kTubeTarget,
                "Timeout closing data channel {} for tube {} (conversation_id: {}) after {}", label,
                tube_id, conversation_id, data_channel_close_timeout());
        co_return tl::make_unexpected(DataChannelCloseFailure{std::move(label), "timeout"});
    }
    if (!*closed) {
        VQ_WARN(kTubeTarget, "Error closing data channel {} for tube {} (conversation_id: {}): {}",
                label, tube_id, conversation_id, closed->error());
        co_return tl::make_unexpected(DataChannelCloseFailure{
            std::move(label), fmt::format("close error: {}", closed->error())});
    }
    VQ_DEBUG(kTubeTarget, "Data channel {} closed for tube {} (conversation_id: {})", label,
             tube_id, conversation_id);
    co_return std::move(label);
}

// Marks the connection as closing, spawns its close, and returns at once without waiting. True
// means a close was started.
bool detach_and_close_peer_connection(Tube& tube) {
    auto pc = tube.peer_connection.take();
    if (!pc) {
        return false;
    }
    pc->is_closing->store(true);
    const RuntimeHandle runtime = pc->runtime ? pc->runtime : tube.runtime;
    // The tube's id and conversation text are copied into the task, so the task does not read the
    // tube afterwards.
    runtime->spawn(close_seq_detached_peer_connection_close(std::move(pc), tube.id,
                                                            std::string(tube.conversation_text())));
    return true;
}

Task<void> Tube::close(std::optional<CloseConnectionReason> reason) {
    // The caller may give the close up and let go of the tube while a stage still runs.
    auto self = shared_from_this();
    CloseSeqContext ctx;
    ctx.tube_id = id;
    ctx.conversation = std::string(conversation_text());
    // When no reason is given, AdminClosed is used. The stages take this value from ctx and never
    // read the argument again.
    ctx.reason = reason.value_or(CloseConnectionReason::AdminClosed);
    ctx.start = CloseSeqClock::now();
    ctx.runtime = runtime;
    VQ_INFO(kTubeTarget, "Tube {} explicit close starting (conversation_id: {}, reason: {})",
            ctx.tube_id, ctx.conversation, to_string(ctx.reason));

    // The order is fixed: keep-alive, channel notification, CloseConnection sends, channel-task
    // wait, data-channel close, peer-connection close, tracked-task wait.
    close_seq_stop_keepalive(*self, ctx);
    auto signalling = close_seq_signal_channels(*self, ctx);
    // CloseConnection is sent only when there were shutdown notifiers. A tube with data channels
    // but no notifiers sends none.
    if (co_await std::move(signalling)) {
        auto sending = close_seq_send_close_connection(*self, ctx);
        co_await std::move(sending);
    }
    auto waiting_channels = close_seq_wait_channel_tasks(*self, ctx);
    co_await std::move(waiting_channels);
    // The channel tasks have had their chance to finish, or have been given up on, before the data
    // channels are taken and closed.
    auto closing_channels = close_seq_close_data_channels(*self, ctx);
    co_await std::move(closing_channels);
    auto closing_pc = close_seq_close_peer_connection(*self, ctx);
    co_await std::move(closing_pc);
    auto waiting_tasks = close_seq_wait_tracked_tasks(*self, ctx);
    co_await std::move(waiting_tasks);

    // Logged as completed in every case: stage failures and timeouts have already been logged as
    // warnings.
    VQ_INFO(kTubeTarget,
            "Tube {} close() completed successfully (conversation_id: {}, total time: {})",
            ctx.tube_id, ctx.conversation, close_seq_since(ctx.start));
}

}  // namespace velmora_qor_webrtc
