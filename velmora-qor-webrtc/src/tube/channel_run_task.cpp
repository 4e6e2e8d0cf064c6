// The task that owns a running Channel: when the channel's loop ends it works out how, tells the
// router and Python, takes the channel out of the tube, and closes the tube when the channel's
// control connection closed.
#include "velmora-qor-webrtc/src/tube/channel_run_task.hpp"

#include <exception>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/log/log.hpp"
#include "platform/text/text.hpp"
#include "velmora-qor-webrtc/src/tube/channel_creation.hpp"
#include "velmora-qor-webrtc/src/tube_registry_access.hpp"
#include "velmora-qor-webrtc/src/verbose.hpp"

namespace velmora_qor_webrtc {

using platform::async::Task;

namespace {

// The two copies of the task say the same things in slightly different words.
struct RunTaskTexts {
    // Runtime format strings; the fields' placeholder order differs between them, and each call
    // site passes arguments in the order its field expects.
    const char* started;
    const char* about_to_run;  // none for the first copy
    const char* completed;     // none for the first copy
    const char* retrieved;     // none for the first copy
    const char* normal;
    const char* critical;
    const char* failed;
    const char* callback_failed;
    const char* skip_closing;
    const char* no_peer_connection;
    const char* no_signal_sender;
    const char* no_conversation;
    const char* signal_sent;
    const char* signal_failed;
    const char* close_failed;
    const char* finished;
    const char* exited;  // none for the first copy
};

// Texts for channels the tube opened itself; the four empty fields make their log steps be
// skipped.
constexpr RunTaskTexts kCreateChannelTexts{
    .started =
        "create_channel: channel.run() task started. (tube_id: {}, conversation_id: {}, "
        "channel_name: {})",
    .about_to_run = nullptr,
    .completed = nullptr,
    .retrieved = nullptr,
    .normal =
        "Channel '{}' ran and exited normally. Signaling Python. (tube_id: {}, "
        "conversation_id: {}, channel_name: {})",
    .critical =
        "Channel '{}' exited due to critical upstream closure. Signaling Python. (tube_id: "
        "{}, conversation_id: {}, channel_name: {}, channel_id_in_err: {})",
    .failed =
        "Channel '{}' encountered an error in run(): {}. Signaling Python. (tube_id: {}, "
        "conversation_id: {}, channel_name: {})",
    .callback_failed =
        "Failed to send connection_close callback: {} (tube_id: {}, "
        "conversation_id: {}, channel_name: {})",
    .skip_closing =
        "Skipping channel_closed signal \u2014 tube is closing, step 2b already sent "
        "it (tube_id: {}, channel_name: {})",
    .no_peer_connection =
        "Peer_connection was None, cannot send channel_closed signal (tube_id: "
        "{}, channel_name: {}) - this is normal during shutdown",
    .no_signal_sender =
        "No signal_sender found on peer_connection to send channel_closed "
        "signal. (tube_id: {}, channel_name: {})",
    .no_conversation =
        "No conversation_id mapping found, using channel name (tube_id: {}, channel_name: {})",
    .signal_sent =
        "Successfully sent channel_closed signal to Python. (tube_id: {}, channel_name: {})",
    .signal_failed =
        "Failed to send channel_closed signal to Python: {} (tube_id: {}, channel_name: {})",
    .close_failed =
        "Error closing tube after control channel closed (tube_id: {}, "
        "conversation_id: {}, error: {})",
    .finished =
        "create_channel: channel.run() task finished and cleaned up. (tube_id: {}, "
        "conversation_id: {}, channel_name: {})",
    .exited = nullptr,
};

// Texts for channels the peer opened; every field is set, so all optional log steps run.
constexpr RunTaskTexts kOnDataChannelTexts{
    .started =
        "on_data_channel: channel.run() task started. (tube_id: {}, conversation_id: {}, "
        "channel_label: {})",
    .about_to_run =
        "on_data_channel: About to call channel.run() (tube_id: {}, conversation_id: "
        "{}, channel_label: {})",
    .completed =
        "on_data_channel: channel.run() completed with result: {} (tube_id: {}, "
        "conversation_id: {}, channel_label: {})",
    .retrieved =
        "on_data_channel: Retrieved close_reason: {} (tube_id: {}, conversation_id: {}, "
        "channel_label: {})",
    .normal =
        "Channel '{}' (from on_data_channel) ran and exited normally. Signaling Python. "
        "(tube_id: {}, conversation_id: {}, channel_label: {})",
    .critical =
        "Channel '{}' (from on_data_channel) exited due to critical upstream closure. "
        "Signaling Python. (tube_id: {}, conversation_id: {}, channel_label: {}, "
        "channel_id_in_err: {})",
    .failed =
        "Channel '{}' (from on_data_channel) encountered an error in run(): {}. Signaling "
        "Python. (tube_id: {}, conversation_id: {}, channel_label: {})",
    .callback_failed =
        "Failed to send connection_close callback: {} (tube_id: {}, "
        "conversation_id: {}, channel_label: {})",
    .skip_closing =
        "Skipping channel_closed signal \u2014 tube is closing, step 2b already sent "
        "it (tube_id: {}, channel_label: {})",
    .no_peer_connection =
        "Peer_connection was None, cannot send channel_closed signal (from "
        "on_data_channel - tube_id: {}, channel_label: {}) - this is normal "
        "during shutdown",
    .no_signal_sender =
        "No signal_sender on peer_connection for channel_closed signal (from "
        "on_data_channel). (tube_id: {}, channel_label: {})",
    .no_conversation =
        "No conversation_id mapping found, using channel label (tube_id: {}, channel_label: {})",
    .signal_sent =
        "Successfully sent channel_closed signal (from on_data_channel) to Python. "
        "(tube_id: {}, channel_label: {})",
    .signal_failed =
        "Failed to send channel_closed signal (from on_data_channel) to Python: {} "
        "(tube_id: {}, channel_label: {})",
    .close_failed =
        "Error closing tube after control connection closed (tube_id: {}, "
        "conversation_id: {}, error: {})",
    .finished =
        "on_data_channel: channel.run() task finished and cleaned up. (tube_id: {}, "
        "conversation_id: {}, channel_label: {})",
    .exited =
        "on_data_channel: Channel exited with close_reason: {} (tube_id: {}, "
        "conversation_id: {}, channel: {})",
};

// Every origin other than OnDataChannel gets the create_channel texts.
const RunTaskTexts& run_task_texts(RunTaskOrigin origin) {
    return origin == RunTaskOrigin::OnDataChannel ? kOnDataChannelTexts : kCreateChannelTexts;
}

using RunOutcome = tl::expected<void, channel::ChannelError>;

std::string run_task_reason_form(std::optional<CloseConnectionReason> reason) {
    return platform::text::optional_form(
        reason, [](CloseConnectionReason r) { return std::string(to_string(r)); });
}

// Gives "Ok(())" on success or "Err(" plus the error's debug form and ")" on failure.
std::string run_task_result_form(const RunOutcome& result) {
    return result ? std::string("Ok(())") : "Err(" + result.error().debug() + ")";
}

// A panic inside the channel's loop ends the channel like an internal error, so that its entries
// still leave the tube and Python still hears of its end.
Task<RunOutcome> run_task_run_channel(std::unique_ptr<channel::Channel> owned) {
    // The exception is taken out of the handler and dealt with after it, so no coroutine step runs
    // inside the catch block.
    std::exception_ptr panic;
    try {
        auto running = channel::Channel::run(std::move(owned));
        co_return co_await std::move(running);
    } catch (...) {
        panic = std::current_exception();
    }
    // Cancellation is passed on unchanged, so cancelling the task is not reported as a panic of
    // the channel.
    if (platform::async::is_cancellation(panic)) {
        std::rethrow_exception(panic);
    }
    co_return tl::make_unexpected(channel::ChannelError::internal(
        "channel run panicked: " + platform::async::describe(panic)));
}

// The cell's lock is only ever held for a moment, so waiting for it is short; reading a held
// lock as "no reason" would report a closed channel as an ordinary one.
template <class T>
Task<T> run_task_read_cell(platform::async::AsyncShared<T> cell) {
    // Waits for the lock and returns a copy of the value, so the cell is not held afterwards.
    auto value = co_await cell.lock();
    co_return *value;
}

// Runs spawned; a failure to close is only logged, with tube id, conversation and error in that
// order.
Task<void> run_task_close_after_control(std::string tube_id, std::string conversation,
                                        CloseConnectionReason reason, const char* close_failed) {
    auto closing = close_tube(tube_id, reason);
    auto closed = co_await std::move(closing);
    if (!closed) {
        VQ_ERROR(kTubeTarget, fmt::runtime(close_failed), tube_id, conversation, closed.error());
    }
}

// Holds references only; all four point at locals or parameters of channel_run_task, which
// outlives each use.
struct RunTaskContext {
    const RunTaskTexts& texts;
    const std::string& tube_id;
    const std::string& name;
    const std::string& conversation;
};

// Success logs at info, a critical upstream closure at warn with the error's text as
// channel_id_in_err, and any other error at error level with its display form.
void run_task_log_outcome(const RunTaskContext& c, const RunOutcome& result) {
    if (result) {
        VQ_INFO(kTubeTarget, fmt::runtime(c.texts.normal), c.name, c.tube_id, c.conversation,
                c.name);
    } else if (result.error().kind() == channel::ChannelError::Kind::CriticalUpstreamClosed) {
        VQ_WARN(kTubeTarget, fmt::runtime(c.texts.critical), c.name, c.tube_id, c.conversation,
                c.name, result.error().text());
    } else {
        VQ_ERROR(kTubeTarget, fmt::runtime(c.texts.failed), c.name, result.error().display(),
                 c.tube_id, c.conversation, c.name);
    }
}

void run_task_signal_closed(const RunTaskContext& c, const Tube& tube,
                            const ChannelEnding& ending) {
    const bool verbose = verbose_enabled();
    // A tube already closing has sent the channel_closed signals itself; a second one is not sent.
    if (tube.closing->load()) {
        if (verbose) {
            VQ_DEBUG(kTubeTarget, fmt::runtime(c.texts.skip_closing), c.tube_id, c.name);
        }
        return;
    }
    std::shared_ptr<WebRtcPeerConnection> pc = tube.peer_connection.load();
    if (!pc) {
        if (verbose) {
            VQ_DEBUG(kTubeTarget, fmt::runtime(c.texts.no_peer_connection), c.tube_id, c.name);
        }
        return;
    }
    if (!pc->signal_sender) {
        if (verbose) {
            VQ_DEBUG(kTubeTarget, fmt::runtime(c.texts.no_signal_sender), c.tube_id, c.name);
        }
        return;
    }
    // Never empty for a non-control channel; only the control channel can lack a conversation id,
    // and then its own name is used.
    std::optional<std::string> conversation = conversation_id_for_channel(tube, c.name);
    if (!conversation) {
        VQ_DEBUG(kTubeTarget, fmt::runtime(c.texts.no_conversation), c.tube_id, c.name);
        conversation = c.name;
    }
    SignalMessage signal;
    signal.tube_id = c.tube_id;
    signal.kind = "channel_closed";
    signal.data = channel_closed_document(ending);
    signal.conversation_id = std::move(*conversation);
    // Each signal gets a fresh id.
    signal.signal_id = new_signal_id();
    // A failed send is logged with the fixed text "channel closed" in the error slot; the task
    // goes on.
    if (pc->signal_sender->send(std::move(signal))) {
        VQ_DEBUG(kTubeTarget, fmt::runtime(c.texts.signal_sent), c.tube_id, c.name);
    } else {
        VQ_ERROR(kTubeTarget, fmt::runtime(c.texts.signal_failed), "channel closed", c.tube_id,
                 c.name);
    }
}

}  // namespace

// The control channel maps to the tube's conversation id (possibly none); any other channel's name
// is its own conversation id.
std::optional<std::string> conversation_id_for_channel(const Tube& tube,
                                                       const std::string& channel_name) {
    if (channel_name == "control") {
        return tube.conversation_id;
    }
    return channel_name;
}

// For example "normal_exit", "critical_upstream_closed: " plus the error's text, or "error: " plus
// its display form.
std::string channel_outcome_text(const RunOutcome& result) {
    if (result) {
        return "normal_exit";
    }
    if (result.error().kind() == channel::ChannelError::Kind::CriticalUpstreamClosed) {
        return "critical_upstream_closed: " + result.error().text();
    }
    return "error: " + result.error().display();
}

// The close_reason object and error_message appear only when known; channel_id, outcome and
// terminates_tube are always present.
std::string channel_closed_document(const ChannelEnding& ending) {
    // An object's members come out in ascending key order.
    nlohmann::json doc = nlohmann::json::object();
    doc["channel_id"] = ending.channel_id;
    if (ending.close_reason) {
        const CloseConnectionReason reason = *ending.close_reason;
        doc["close_reason"] = {
            {"code", to_code(reason)},
            {"is_critical", is_critical(reason)},
            {"is_retryable", is_retryable(reason)},
            {"name", std::string(to_string(reason))},
        };
    }
    if (ending.error_message) {
        doc["error_message"] = *ending.error_message;
    }
    doc["outcome"] = ending.outcome;
    doc["terminates_tube"] = ending.terminates_tube;
    // Error texts may carry bytes from a backend; they must not stop the signal.
    return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Runs the channel to its end, then in this order: reads the close state, reports to the router,
// deregisters, removes the notifier and close-reason entries, signals Python, and spawns the
// tube's close if the control connection closed.
Task<void> channel_run_task(std::unique_ptr<channel::Channel> channel, std::string tube_id,
                            std::string channel_name, std::optional<std::string> conversation_id,
                            std::shared_ptr<Tube> tube, RunTaskOrigin origin) {
    const RunTaskTexts& texts = run_task_texts(origin);
    const std::string conversation = conversation_id.value_or("-");
    const RunTaskContext c{texts, tube_id, channel_name, conversation};
    if (verbose_enabled()) {
        VQ_DEBUG(kTubeTarget, fmt::runtime(texts.started), tube_id, conversation, channel_name);
    }

    // All handles are copied before run takes ownership of the channel; afterwards it can no
    // longer be reached.
    const ChannelRegistration registration = channel_registration_of(*channel);
    const CloseReasonCell reason_cell = channel->close_state.reason;
    const platform::async::AsyncShared<std::optional<std::string>> error_cell =
        channel->close_state.error_message;
    // The flag is set once the channel's control connection has closed; its value after run
    // decides whether the tube closes.
    const std::shared_ptr<std::atomic<bool>> control_closed = channel->close_state.closing_all;
    const ActiveProtocol protocol = channel->active_protocol;
    if (texts.about_to_run != nullptr) {
        VQ_DEBUG(kTubeTarget, fmt::runtime(texts.about_to_run), tube_id, conversation,
                 channel_name);
    }
    auto running = run_task_run_channel(std::move(channel));
    const RunOutcome result = co_await std::move(running);
    if (texts.completed != nullptr) {
        VQ_DEBUG(kTubeTarget, fmt::runtime(texts.completed), run_task_result_form(result), tube_id,
                 conversation, channel_name);
    }

    // Both cells are read only after run returns, so they hold the values the channel's last steps
    // wrote.
    auto reading_reason = run_task_read_cell(reason_cell);
    const std::optional<CloseConnectionReason> close_reason = co_await std::move(reading_reason);
    auto reading_error = run_task_read_cell(error_cell);
    const std::optional<std::string> error_message = co_await std::move(reading_error);
    if (texts.retrieved != nullptr) {
        VQ_DEBUG(kTubeTarget, fmt::runtime(texts.retrieved), run_task_reason_form(close_reason),
                 tube_id, conversation, channel_name);
    }
    run_task_log_outcome(c, result);
    const bool terminates_tube = control_closed->load();

    // A retryable loss of a tunnelled connection is Python's to retry; the router hears of it
    // only when the session itself ends.
    const bool skip_callback = protocol != ActiveProtocol::Guacd && !terminates_tube &&
                               close_reason && is_retryable(*close_reason);
    // Stays false when the callback is skipped or fails, so deregistration may still auto-close an
    // emptied tube.
    bool handled = false;
    if (!skip_callback) {
        auto calling = tube->send_connection_close_callback(channel_name);
        auto called = co_await std::move(calling);
        if (called) {
            handled = *called;
        } else {
            VQ_WARN(kTubeTarget, fmt::runtime(texts.callback_failed), called.error(), tube_id,
                    conversation, channel_name);
        }
    }
    // The close-reason cell is the owner check: if another channel took the name since, its entry
    // survives.
    auto deregistering = tube->deregister_channel(channel_name, handled, reason_cell);
    co_await std::move(deregistering);
    // Runs after deregistration, and, like it, takes out only this channel's own entries.
    auto removing = tube->remove_shutdown_notifier(channel_name, registration);
    co_await std::move(removing);

    // Sent after the tube's maps are updated, so by the time Python hears of the end the channel
    // is out of the tube.
    run_task_signal_closed(c, *tube,
                           ChannelEnding{
                               .channel_id = channel_name,
                               .outcome = channel_outcome_text(result),
                               .close_reason = close_reason,
                               .error_message = error_message,
                               .terminates_tube = terminates_tube,
                           });

    if (terminates_tube) {
        // Normal is used when the channel recorded no close reason.
        const CloseConnectionReason reason = close_reason.value_or(CloseConnectionReason::Normal);
        VQ_INFO(kTubeTarget,
                "Control connection (conn_no 0) closed, closing tube (tube_id: {}, "
                "conversation_id: {}, channel: {}, reason: {})",
                tube_id, conversation, channel_name, reason);
        // Not awaited: the tube's close waits for its channel tasks, this one among them.
        (void)tube->runtime->spawn(
            run_task_close_after_control(tube_id, conversation, reason, texts.close_failed));
    }

    if (verbose_enabled()) {
        VQ_DEBUG(kTubeTarget, fmt::runtime(texts.finished), tube_id, conversation, channel_name);
        if (texts.exited != nullptr) {
            VQ_DEBUG(kTubeTarget, fmt::runtime(texts.exited), run_task_reason_form(close_reason),
                     tube_id, conversation, channel_name);
        }
    }
}

// Takes out the notifier, then the close-reason cell, each only while it is still this channel's;
// an entry replaced by a newer channel under the name stays.
Task<void> Tube::remove_shutdown_notifier(std::string channel_name, ChannelRegistration owner) {
    auto self = shared_from_this();
    auto removing = remove_own_shutdown_notifier(self, channel_name, owner.shutdown_notifier);
    if (co_await std::move(removing)) {
        VQ_DEBUG(kTubeTarget,
                 "Removed shutdown notifier for channel (tube_id: {}, conversation_id: {}, "
                 "channel_name: {})",
                 id, conversation_text(), channel_name);
    } else {
        VQ_DEBUG(kTubeTarget,
                 "No shutdown signal found to remove for channel (tube_id: {}, conversation_id: "
                 "{}, channel_name: {})",
                 id, conversation_text(), channel_name);
    }
    // Done whether or not a notifier was found, since the two maps are kept apart.
    auto freeing = remove_own_close_reason(self, channel_name, owner.close_reason);
    co_await std::move(freeing);
}

}  // namespace velmora_qor_webrtc
