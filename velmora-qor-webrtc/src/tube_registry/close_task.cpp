// One close request. However many requests arrive for a tube, exactly one of them claims it and
// takes it apart; the others answer at once, except that a later one clears away a tube whose
// close has been stuck on a dead peer connection for minutes.
#include "velmora-qor-webrtc/src/tube_registry/close_task.hpp"

#include <exception>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/log/log.hpp"
#include "platform/text/text.hpp"
#include "velmora-qor-webrtc/src/metrics/collector.hpp"
#include "velmora-qor-webrtc/src/tube/close_sequence.hpp"
#include "velmora-qor-webrtc/src/tube_registry/maps.hpp"
#include "velmora-qor-webrtc/src/webrtc_core/bounded_join.hpp"
#include "velmora-qor-webrtc/src/webrtc_core/common.hpp"

namespace velmora_qor_webrtc {

namespace {

using platform::async::Duration;
using platform::async::Task;
using CloseTaskResult = tl::expected<void, std::string>;
namespace rtc = platform::rtc;

// Renders the state for logs through optional_form, naming a present state with
// connection_state_name.
std::string close_task_state_text(const std::optional<rtc::PeerConnectionState>& state) {
    return platform::text::optional_form(
        state, [](rtc::PeerConnectionState s) { return std::string(connection_state_name(s)); });
}

// Removal from the maps and deregistration from the metrics collector go together; a tube with no
// conversation id gets only the map removal.
void close_task_forget(TubeMaps& maps, const Tube& tube) {
    maps.remove_tube(tube.id);
    if (tube.conversation_id) {
        metrics::METRICS_COLLECTOR().unregister_connection(*tube.conversation_id);
    }
}

// Another task owns the close: success, after clearing the tube away if that close is stuck.
CloseTaskResult close_task_already_claimed(TubeMaps& maps, const Tube& tube,
                                           const CloseTaskCounters& counters,
                                           Duration stuck_after) {
    // The peer connection is loaded once, so the null check and the state read both see the same
    // object.
    auto pc = tube.peer_connection.load();
    std::optional<rtc::PeerConnectionState> state;
    if (pc) {
        state = pc->peer_connection->connection_state();
    }
    // An empty state, when there is no peer connection, compares unequal to both terminal states,
    // so it never counts as dead.
    const bool dead =
        state == rtc::PeerConnectionState::Failed || state == rtc::PeerConnectionState::Closed;
    // All three conditions must hold. With the default limits, a tube whose connection is Failed
    // and which has been stale for 300 s is removed here. The same tube at 299 s is left to the
    // task that claimed it, and this request still succeeds.
    if (pc && dead && tube.is_stale(stuck_after)) {
        const std::string state_text = close_task_state_text(state);
        VQ_WARN(kTubeRegistryTarget,
                "Tube {} is already closing but stuck in terminal state ({}) for 5+ min - forcing "
                "removal (conversation_id: {})",
                tube.id, state_text, tube.conversation_text());
        close_task_forget(maps, tube);
        // The counters are shared pointers, so every copy of CloseTaskCounters sees this
        // increment.
        counters.stale_tubes_removed->fetch_add(1);
        VQ_INFO(kTubeRegistryTarget,
                "Forced removal of stale tube {} (state: {}, conversation_id: {})", tube.id,
                state_text, tube.conversation_text());
        // A duplicate close reports success whether or not it cleared the tube, so the requester
        // never sees an error for it.
        return {};
    }
    VQ_DEBUG(kTubeRegistryTarget,
             "Tube {} is already being closed by another task - returning success (idempotent, "
             "conversation_id: {})",
             tube.id, tube.conversation_text());
    return {};
}

// The labels are copied under the read lock, and the lock is released before any callback is
// awaited, so it is never held across those awaits.
Task<void> close_task_router_callbacks(std::shared_ptr<Tube> tube) {
    std::vector<std::string> labels;
    {
        auto held = co_await tube->channel_metadata.lock.read();
        for (const auto& entry : tube->channel_metadata.value) {
            labels.push_back(entry.first);
        }
    }
    for (const auto& label : labels) {
        auto calling = tube->send_connection_close_callback(label);
        auto called = co_await std::move(calling);
        // A failed callback is only logged and the loop goes on, so one channel's failure does not
        // stop the others from being told.
        if (!called) {
            VQ_WARN(kTubeRegistryTarget,
                    "Failed to send close callback: {} (tube_id: {}, conversation_id: {}, "
                    "channel: {})",
                    called.error(), tube->id, tube->conversation_text(), label);
        }
    }
}

// Because keys are kept sorted, the dump reads channel_id, close_reason, outcome, and inside
// close_reason it reads code, is_critical, is_retryable, name, whatever order they were set in.
std::string close_task_channel_closed_data(const std::string& channel_id,
                                           CloseConnectionReason reason) {
    // Objects keep their keys sorted, which is the order the document is read in.
    nlohmann::json close_reason = nlohmann::json::object();
    close_reason["code"] = to_code(reason);
    close_reason["name"] = std::string(to_string(reason));
    close_reason["is_critical"] = is_critical(reason);
    close_reason["is_retryable"] = is_retryable(reason);
    nlohmann::json document = nlohmann::json::object();
    document["channel_id"] = channel_id;
    document["outcome"] = "tube_closed";
    document["close_reason"] = std::move(close_reason);
    return document.dump();
}

// "channel_closed" for every data channel whose channel is still registered; the channel run
// tasks leave this signal to the close once the tube is claimed.
Task<void> close_task_notify_python(std::shared_ptr<Tube> tube, CloseConnectionReason reason) {
    // Without a signal sender no channel can be reported, and the close carries on without the
    // signals.
    if (!tube->signal_sender) {
        VQ_WARN(kTubeRegistryTarget,
                "No signal sender on tube - cannot notify Python of channel closures (tube_id: {}, "
                "conversation_id: {})",
                tube->id, tube->conversation_text());
        co_return;
    }
    // Only labels that appear both in the channel metadata and in the data-channel map get a
    // signal; a data channel whose metadata is gone is skipped as deregistered.
    std::set<std::string> registered;
    {
        auto held = co_await tube->channel_metadata.lock.read();
        for (const auto& entry : tube->channel_metadata.value) {
            registered.insert(entry.first);
        }
    }
    std::vector<std::string> labels;
    {
        auto held = co_await tube->data_channels.lock.read();
        for (const auto& entry : tube->data_channels.value) {
            labels.push_back(entry.first);
        }
    }
    for (const auto& label : labels) {
        if (!registered.contains(label)) {
            VQ_DEBUG(kTubeRegistryTarget,
                     "Skipping channel_closed for already-deregistered channel (tube_id: {}, "
                     "label: {})",
                     tube->id, label);
            continue;
        }
        // The control channel is reported under the conversation id, or under the tube id when the
        // tube has none; every other channel is reported under its own label.
        const std::string channel_id =
            label == "control" ? tube->conversation_id.value_or(tube->id) : label;
        auto signal = make_signal(tube->id, channel_id, "channel_closed",
                                  close_task_channel_closed_data(channel_id, reason), "OK", 0);
        // A failed send is logged, and the remaining channels are still tried.
        if (!tube->signal_sender->send(std::move(signal))) {
            VQ_ERROR(kTubeRegistryTarget,
                     "Failed to send channel_closed signal: {} (tube_id: {}, label: {}, "
                     "conversation_id: {})",
                     "channel closed", tube->id, label, tube->conversation_text());
            continue;
        }
        VQ_DEBUG(kTubeRegistryTarget,
                 "Sent channel_closed signal to Python (tube_id: {}, label: {}, conv_id: {})",
                 tube->id, label, channel_id);
    }
}

// Returns true once the close has run, so a finished sequence can be told apart from the empty
// result that the code below reads as a time-out.
Task<bool> close_task_run_sequence(std::shared_ptr<Tube> tube,
                                   std::optional<CloseConnectionReason> reason) {
    auto closing = tube->close(reason);
    co_await std::move(closing);
    co_return true;
}

// The staged close in a task of its own, given up at the limit: a stage stuck where it cannot be
// cancelled must not keep the tube in the registry.
Task<void> close_task_bounded_sequence(std::shared_ptr<Tube> tube,
                                       std::optional<CloseConnectionReason> reason,
                                       const CloseTaskCounters& counters, Duration limit) {
    auto sequence = close_task_run_sequence(tube, reason);
    // With AtLimit::Abort and the default 30 s limit, a staged close still running at 30 s is
    // given up, and the tube is removed all the same.
    auto waiting = join_within(tube->runtime, limit, std::move(sequence), AtLimit::Abort);
    std::optional<bool> finished;
    std::optional<std::string> failure;
    // Any exception from the sequence is caught and turned into text, so a failed close is logged
    // and still leads on to the removal in close_task_body.
    try {
        finished = co_await std::move(waiting);
    } catch (...) {
        failure = platform::async::describe(std::current_exception());
    }
    if (finished) {
        VQ_INFO(kTubeRegistryTarget,
                "Tube {} explicit close completed successfully (conversation_id: {})", tube->id,
                tube->conversation_text());
        co_return;
    }
    if (failure) {
        VQ_ERROR(kTubeRegistryTarget, "Tube close failed (tube_id: {}, conversation_id: {}): {}",
                 tube->id, tube->conversation_text(), *failure);
    } else {
        VQ_ERROR(kTubeRegistryTarget,
                 "Tube close timed out after {} (tube_id: {}, conversation_id: {}) - forcing "
                 "removal to prevent stale tube",
                 limit, tube->id, tube->conversation_text());
        // Only time-outs are counted; failures are just logged.
        counters.close_timeouts->fetch_add(1);
    }
    // Given up before its peer-connection stage, the close would leave the connection open with
    // nobody holding it to account.
    if (detach_and_close_peer_connection(*tube)) {
        VQ_WARN(kTubeRegistryTarget,
                "Closing the peer connection of tube {} in the background after the abandoned "
                "close (conversation_id: {})",
                tube->id, tube->conversation_text());
    }
}

Task<CloseTaskResult> close_task_body(std::string tube_id, SharedTubeMaps maps,
                                      CloseTaskCounters counters,
                                      std::optional<CloseConnectionReason> reason,
                                      CloseTaskLimits limits) {
    TubePtr tube = maps->get_by_tube_id(tube_id);
    VQ_DEBUG(kTubeRegistryTarget, "Spawned task closing tube: {} (conversation_id: {})", tube_id,
             tube ? tube->conversation_text() : std::string_view("-"));
    // An id that is no longer in the maps yields the "Tube not found" error and no close work at
    // all.
    if (!tube) {
        VQ_DEBUG(kTubeRegistryTarget,
                 "Tube {} already removed from registry (idempotent close) (conversation_id: -)",
                 tube_id);
        co_return tl::make_unexpected(fmt::format("Tube not found: {}", tube_id));
    }
    // compare_exchange_strong moves the closing flag from false to true for exactly one caller.
    // Every later caller reads true and takes the already-claimed path, which never runs the close
    // stages.
    bool unclaimed = false;
    if (!tube->closing->compare_exchange_strong(unclaimed, true)) {
        co_return close_task_already_claimed(*maps, *tube, counters, limits.stuck_after);
    }
    {
        // The status becomes Closed under the write lock before the router or Python hear of the
        // close, so any later status read sees the tube as closed.
        auto held = co_await tube->status->lock.write();
        tube->status->value = TubeStatus::Closed;
    }
    VQ_DEBUG(kTubeRegistryTarget, "Status set to Closed (tube_id: {}, conversation_id: {})",
             tube->id, tube->conversation_text());

    // The steps run strictly in turn: router callbacks, then Python's channel_closed signals, then
    // the staged close. Both notices therefore go out before the staged close runs.
    auto reporting = close_task_router_callbacks(tube);
    co_await std::move(reporting);
    auto notifying =
        close_task_notify_python(tube, reason.value_or(CloseConnectionReason::AdminClosed));
    co_await std::move(notifying);
    auto closing = close_task_bounded_sequence(tube, reason, counters, limits.close_sequence);
    co_await std::move(closing);

    // Reached after a finished, failed or timed-out staged close alike, so a claimed tube leaves
    // the registry in each of those cases.
    close_task_forget(*maps, *tube);
    VQ_INFO(kTubeRegistryTarget,
            "Tube {} removed from registry - Drop will verify cleanup (conversation_id: {})",
            tube->id, tube->conversation_text());
    co_return CloseTaskResult{};
}

}  // namespace

Task<CloseTaskResult> run_close_tube_task(std::string tube_id, SharedTubeMaps maps,
                                          CloseTaskCounters counters,
                                          std::optional<CloseConnectionReason> reason,
                                          std::optional<CloseTubeReply> reply,
                                          CloseTaskLimits limits) {
    // tube_id is copied rather than moved, because the final log line uses it again.
    auto body = close_task_body(tube_id, std::move(maps), std::move(counters), reason, limits);
    CloseTaskResult result = co_await std::move(body);
    if (reply) {
        // A requester that has gone no longer wants the answer.
        (void)reply->send(result);
    }
    VQ_DEBUG(kTubeRegistryTarget,
             "Close task completed for tube {} (spawned task, conversation_id: -)", tube_id);
    // The caller gets the same result that was sent on the reply.
    co_return result;
}

}  // namespace velmora_qor_webrtc
