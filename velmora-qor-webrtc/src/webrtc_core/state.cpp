// The reaction to the stack's connection states. Until the first Connected only lines are
// written; that first Connected starts everything that watches a live connection, and every
// later state goes to the state machine: a restart or a close, as trickle ICE decides.
#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "velmora-qor-webrtc/src/metrics/collector.hpp"
#include "velmora-qor-webrtc/src/settings.hpp"
#include "velmora-qor-webrtc/src/webrtc_core/common.hpp"
#include "velmora-qor-webrtc/src/webrtc_core/lifecycle.hpp"
#include "velmora-qor-webrtc/src/webrtc_core/monitoring.hpp"

namespace velmora_qor_webrtc {

namespace {

using platform::async::Task;
using PcState = platform::rtc::PeerConnectionState;

// The log target for the first-phase lines, kept apart from kWebrtcCoreTarget.
inline constexpr const char* kTubeTarget = "velmora_qor_webrtc::tube";

// The status is always "OK". Progress is 2 with trickle ICE and 0 without, and make_signal puts
// the tube id in place of a missing conversation.
SignalMessage state_signal(const WebRtcPeerConnection& pc, std::string_view state) {
    return make_signal(pc.tube_id, pc.conversation_id, "connection_state_changed",
                       std::string(state), "OK", pc.trickle_ice ? 2u : 0u);
}

// The state machine's own signal: without a sender, or with the queue closed, nothing happens.
void send_state_quietly(const WebRtcPeerConnection& pc, std::string_view state) {
    // A failed send is dropped without a line.
    if (pc.signal_sender) {
        (void)pc.signal_sender->send(state_signal(pc, state));
    }
}

// Where a line names the tube's conversation the state machine writes its label, and the
// first-phase handler its conversation or "-".
struct Voice {
    // The log target the line goes to.
    const char* target;
    // Text written as the conversation_id in each line.
    std::string conversation;
    // Whether the "already Ready" line is written; the first phase sets it and the state machine
    // does not.
    bool announce_ready;
};

// Active, unless the tube is Ready already, or closing, or past any use for Active.
Task<void> mark_active(const SharedTubeStatus& status, const WebRtcPeerConnection& pc,
                       const Voice& voice) {
    // The write lock is held from the read to the write, so the status cannot change between the
    // Ready and terminal checks and setting Active.
    auto guard = co_await status->lock.write();
    TubeStatus now = status->value;
    if (now == TubeStatus::Ready) {
        if (voice.announce_ready) {
            VQ_DEBUG(voice.target,
                     "Tube already Ready, not downgrading to Active (tube_id: {}, "
                     "conversation_id: {})",
                     pc.tube_id, voice.conversation);
        }
        co_return;
    }
    // Terminal means any status ordered after Ready, as is_terminal defines it.
    if (is_terminal(now) || pc.is_closing->load()) {
        VQ_DEBUG(voice.target,
                 "Tube is {} and closing or closed, not setting it back to Active (tube_id: {}, "
                 "conversation_id: {})",
                 now, pc.tube_id, voice.conversation);
        co_return;
    }
    status->value = TubeStatus::Active;
    VQ_DEBUG(voice.target,
             "Tube connection state changed to Active (tube_id: {}, conversation_id: {})",
             pc.tube_id, voice.conversation);
}

// Each of these two helpers holds the lock only for its one access.
Task<TubeStatus> read_status(const SharedTubeStatus& status) {
    auto guard = co_await status->lock.read();
    co_return status->value;
}

Task<void> write_status(const SharedTubeStatus& status, TubeStatus value) {
    auto guard = co_await status->lock.write();
    status->value = value;
}

// Takes the tube id and the network handler by value, so the spawned task does not rely on the
// peer connection record.
Task<void> initial_scan_task(std::string tube_id, std::shared_ptr<NetworkChangeHandler> network) {
    auto scanning = network->monitor()->trigger_initial_scan();
    co_await std::move(scanning);
    VQ_DEBUG(kWebrtcCoreTarget,
             "Initial network scan triggered successfully for tube {} (event-driven, "
             "conversation_id: -)",
             tube_id);
}

// Once per peer connection, whichever Connected comes first.
void start_initial_scan_once(const WebRtcPeerConnection& pc) {
    // The plain load is a cheap early exit. The compare-exchange lets only one of two racing
    // Connected reports start the scan, and the flag is never set back to false here.
    bool expected = false;
    if (!pc.network_restart_flag->load() &&
        pc.network_restart_flag->compare_exchange_strong(expected, true)) {
        pc.runtime->spawn(initial_scan_task(pc.tube_id, pc.network_integration));
    }
}

// Metrics registration needs a conversation id, and ICE-restart registration needs trickle ICE.
// The network monitor is started in every case.
void start_monitoring(const WebRtcPeerConnection& pc, std::string_view conversation) {
    VQ_DEBUG(kWebrtcCoreTarget, "Registering tube {} with monitoring systems (conversation_id: {})",
             pc.tube_id, conversation);
    if (pc.conversation_id) {
        metrics::METRICS_COLLECTOR().register_connection(*pc.conversation_id, pc.tube_id);
    }
    start_stats_collection(pc);
    VQ_DEBUG(kWebrtcCoreTarget, "Started stats collection task (tube_id: {}, conversation_id: {})",
             pc.tube_id, conversation);
    if (pc.trickle_ice) {
        pc.network_integration->register_tube(pc.tube_id, network_change_ice_restart_callback(pc));
    } else {
        VQ_DEBUG(kWebrtcCoreTarget,
                 "Skipping network change ICE restart registration for tube {} (trickle_ice "
                 "disabled, conversation_id: {})",
                 pc.tube_id, conversation);
    }
    pc.network_integration->monitor()->start_monitoring();
    VQ_DEBUG(kWebrtcCoreTarget,
             "Connection state monitoring setup completed for tube {} (conversation_id: {})",
             pc.tube_id, conversation);
    VQ_DEBUG(kWebrtcCoreTarget, "Monitoring systems started for tube {} (conversation_id: {})",
             pc.tube_id, conversation);
}

// The first phase. True once the state machine takes over.
Task<bool> handle_connection_state_change(const SharedTubeStatus& status,
                                          const WebRtcPeerConnection& pc, PcState state) {
    // Returns false for every state before Connected, so the worker keeps calling this phase.
    // Connected returns true even while closing, so from then on each state goes to the state
    // machine.
    std::string conversation(conversation_or_dash(pc.conversation_id));
    VQ_DEBUG(kTubeTarget, "Connection state changed (tube_id: {}, conversation_id: {}, state: {})",
             pc.tube_id, conversation, connection_state_name(state));
    if (state != PcState::Connected) {
        VQ_DEBUG(kTubeTarget, "Pre-connected state change: {} (tube_id: {}, conversation_id: {})",
                 connection_state_name(state), pc.tube_id, conversation);
        co_return false;
    }
    VQ_DEBUG(kTubeTarget, "Connection established (tube_id: {}, conversation_id: {})", pc.tube_id,
             conversation);
    if (pc.is_closing->load()) {
        // Whatever it started now would outlive the close that is already under way.
        VQ_DEBUG(kWebrtcCoreTarget,
                 "Connection established for tube {} while closing - not starting monitoring "
                 "(conversation_id: {})",
                 pc.tube_id, conversation);
        // Later states still go to the state machine, which checks closing itself.
        co_return true;
    }
    // Here the "already Ready" line is wanted and the conversation shows as "-" when absent.
    Voice voice{kTubeTarget, conversation, true};
    auto marking = mark_active(status, pc, voice);
    co_await std::move(marking);
    start_monitoring(pc, conversation);
    start_initial_scan_once(pc);
    start_nat_timeout_prevention(pc);
    VQ_DEBUG(kWebrtcCoreTarget,
             "NAT timeout prevention started - integrated with existing channel ping system "
             "(tube_id: {}, conversation_id: {})",
             pc.tube_id, conversation);
    VQ_DEBUG(kWebrtcCoreTarget, "Success reported for tube {} operation: {} (conversation_id: {})",
             pc.tube_id, "ConnectionEstablished", conversation);
    // Unlike the state machine's quiet send, this logs a missing sender or a closed queue.
    send_connection_state_changed(pc, "connected");
    co_return true;
}

// Without trickle ICE, it only reports "disconnected" (unless closing) and leaves recovery or
// Failed to the stack. With trickle ICE, it marks the tube's channels lost, waits
// ice_disconnected_wait(), checks closing again, then asks for an ICE restart.
Task<void> on_disconnected(const WebRtcPeerConnection& pc, const std::string& label) {
    if (!pc.trickle_ice) {
        if (pc.is_closing->load()) {
            VQ_DEBUG(kWebrtcCoreTarget,
                     "Connection disconnected for tube {} but already closing - skipping "
                     "(conversation_id: {})",
                     pc.tube_id, label);
            co_return;
        }
        VQ_WARN(kWebrtcCoreTarget,
                "Connection disconnected for tube {} - waiting for recovery or Failed transition "
                "(trickle_ice disabled, conversation_id: {})",
                pc.tube_id, label);
        send_state_quietly(pc, "disconnected");
        co_return;
    }
    if (pc.is_closing->load()) {
        VQ_DEBUG(kWebrtcCoreTarget,
                 "Connection disconnected for tube {} but already closing - skipping ICE restart "
                 "(conversation_id: {})",
                 pc.tube_id, label);
        co_return;
    }
    // A tube missing from the registry skips only the marking; the wait and restart still follow,
    // unlike in on_failed.
    if (auto tube = find_tube(pc.tube_id)) {
        auto marking = tube->mark_channels_connection_lost();
        co_await std::move(marking);
    }
    VQ_INFO(kWebrtcCoreTarget,
            "Connection disconnected for tube {}, considering ICE restart (trickle_ice enabled, "
            "conversation_id: {})",
            pc.tube_id, label);
    auto waiting = platform::async::sleep(ice_disconnected_wait());
    co_await std::move(waiting);
    // A close can begin during the sleep, so the flag is read again before restarting.
    if (pc.is_closing->load()) {
        VQ_DEBUG(kWebrtcCoreTarget,
                 "Connection disconnected for tube {} - tube closed during wait - skipping ICE "
                 "restart (conversation_id: {})",
                 pc.tube_id, label);
        co_return;
    }
    pc.network_integration->trigger_ice_restart(pc.tube_id, "connection disconnected");
}

// Failed without trickle ICE, and Closed: the tube goes, unless it is gone already.
Task<void> end_tube(const SharedTubeStatus& status, const WebRtcPeerConnection& pc, TubeStatus now,
                    CloseConnectionReason reason) {
    // Set first, so handlers still running, such as a disconnect asleep in its wait, see the close
    // and skip their work.
    pc.is_closing->store(true);
    auto reading = read_status(status);
    TubeStatus old = co_await std::move(reading);
    const bool failed = now == TubeStatus::Failed;
    // Already terminal: the status is overwritten with the new one, but no second registry close
    // starts. For example, Closed after Failed leaves the status Closed and the close already
    // started.
    if (is_terminal(old)) {
        if (failed) {
            VQ_DEBUG(kWebrtcCoreTarget,
                     "Peer failed, but tube already terminal (tube_id: {}, status: {}, "
                     "conversation_id: -)",
                     pc.tube_id, old);
        } else {
            VQ_DEBUG(kWebrtcCoreTarget,
                     "Peer closed, but tube already terminal (tube_id: {}, status: {}, "
                     "conversation_id: -)",
                     pc.tube_id, old);
        }
        auto writing = write_status(status, now);
        co_await std::move(writing);
        co_return;
    }
    if (failed) {
        VQ_WARN(kWebrtcCoreTarget,
                "WebRTC failed. Initiating tube close. (tube_id: {}, old_status: {}, "
                "conversation_id: -)",
                pc.tube_id, old);
    } else {
        VQ_WARN(kWebrtcCoreTarget,
                "WebRTC closed. Initiating tube close. (tube_id: {}, old_status: {}, "
                "conversation_id: -)",
                pc.tube_id, old);
    }
    auto writing = write_status(status, now);
    co_await std::move(writing);
    // Reached only on the first move into a terminal status.
    start_registry_close_tube(pc.runtime, pc.tube_id, reason);
}

// Without trickle ICE, it reports "failed" and ends the tube with ConnectionFailed. With trickle
// ICE, it skips when closing or when the tube is not in the registry; otherwise it marks the
// channels lost and restarts ICE at once, with no wait as on Disconnected.
Task<void> on_failed(const SharedTubeStatus& status, const WebRtcPeerConnection& pc,
                     const std::string& label) {
    if (!pc.trickle_ice) {
        VQ_WARN(kWebrtcCoreTarget,
                "Connection failed for tube {} - closing tube (trickle_ice disabled, "
                "conversation_id: -)",
                pc.tube_id);
        // The signal goes out before the status or registry change.
        send_state_quietly(pc, "failed");
        auto ending =
            end_tube(status, pc, TubeStatus::Failed, CloseConnectionReason::ConnectionFailed);
        co_await std::move(ending);
        co_return;
    }
    if (pc.is_closing->load()) {
        VQ_DEBUG(kWebrtcCoreTarget,
                 "Connection failed for tube {} but already closing - skipping ICE restart "
                 "(conversation_id: {})",
                 pc.tube_id, label);
        co_return;
    }
    auto tube = find_tube(pc.tube_id);
    if (!tube) {
        VQ_DEBUG(kWebrtcCoreTarget,
                 "Connection failed for tube {} but tube not in registry - skipping ICE restart "
                 "(conversation_id: -)",
                 pc.tube_id);
        co_return;
    }
    auto marking = tube->mark_channels_connection_lost();
    co_await std::move(marking);
    VQ_WARN(kWebrtcCoreTarget,
            "Connection failed for tube {}, triggering immediate ICE restart (trickle_ice enabled, "
            "conversation_id: -)",
            pc.tube_id);
    pc.network_integration->trigger_ice_restart(pc.tube_id, "connection failed");
}

// Here the label is the conversation id, or else the tube id, not "-" as in the first phase.
Task<void> connection_state_machine(const SharedTubeStatus& status, const WebRtcPeerConnection& pc,
                                    PcState state) {
    const std::string label = pc.conversation_id.value_or(pc.tube_id);
    VQ_DEBUG(kWebrtcCoreTarget,
             "Peer connection state changed for tube {}: {} (conversation_id: {})", pc.tube_id,
             connection_state_name(state), label);
    switch (state) {
        // A Connected after the first one, such as after an ICE restart: the status goes back to
        // Active, but monitoring is not started again.
        case PcState::Connected: {
            VQ_DEBUG(kWebrtcCoreTarget,
                     "Connection established/restored for tube {} (conversation_id: -)",
                     pc.tube_id);
            start_initial_scan_once(pc);
            Voice voice{kWebrtcCoreTarget, "-", false};
            auto marking = mark_active(status, pc, voice);
            co_await std::move(marking);
            send_state_quietly(pc, "connected");
            co_return;
        }
        case PcState::Disconnected: {
            auto handling = on_disconnected(pc, label);
            co_await std::move(handling);
            co_return;
        }
        case PcState::Failed: {
            auto handling = on_failed(status, pc, label);
            co_await std::move(handling);
            co_return;
        }
        case PcState::Closed: {
            VQ_INFO(kWebrtcCoreTarget, "Connection closed for tube {} (conversation_id: -)",
                    pc.tube_id);
            auto ending = end_tube(status, pc, TubeStatus::Closed, CloseConnectionReason::Normal);
            co_await std::move(ending);
            co_return;
        }
        // Any other state is only logged.
        default:
            VQ_DEBUG(kWebrtcCoreTarget,
                     "Peer connection state: {} for tube {} (conversation_id: -)",
                     connection_state_name(state), pc.tube_id);
            co_return;
    }
}

// One state at a time, in the stack's order; ends when the handler is replaced (the close) and
// the states already reported are handled.
Task<void> state_worker(SharedTubeStatus status, WebRtcPeerConnection pc,
                        platform::async::Receiver<PcState> states) {
    // Each state is handled to the end before the next is received. If Disconnected with trickle
    // ICE is followed by Connected during the wait, Connected is handled only after the sleep and
    // the restart request.
    bool machine = false;
    while (true) {
        auto next = co_await states.recv();
        // No value: every sender is gone, which happens once the stack's handler holding it is
        // replaced.
        if (!next) {
            co_return;
        }
        auto handling = handle_reported_state(status, pc, machine, *next);
        machine = co_await std::move(handling);
    }
}

}  // namespace

// Routes a state to the first phase while machine is false, and the result becomes the new flag.
// Once machine is true, every state goes to the state machine and the flag stays true. For
// example, Connecting gives false, Connected gives true, and a later Disconnected reaches the
// state machine.
Task<bool> handle_reported_state(SharedTubeStatus status, WebRtcPeerConnection pc, bool machine,
                                 PcState state) {
    if (!machine) {
        auto handling = handle_connection_state_change(status, pc, state);
        co_return co_await std::move(handling);
    }
    auto handling = connection_state_machine(status, pc, state);
    co_await std::move(handling);
    co_return true;
}

bool is_terminal(TubeStatus status) {
    // Relies on the enum's order: every status whose underlying value is above Ready counts as
    // terminal, including any added after it.
    return static_cast<uint8_t>(status) > static_cast<uint8_t>(TubeStatus::Ready);
}

// The queue and worker exist before the stack's handler is installed, so the first reported state
// already has a place to go. The worker gets its own copy of pc; the flags it reads through
// pointers, such as is_closing, are the same ones the original sees.
void install_connection_state_handler(SharedTubeStatus status, const WebRtcPeerConnection& pc) {
    auto [tx, rx] = platform::async::unbounded_channel<PcState>();
    pc.runtime->spawn(state_worker(std::move(status), pc, std::move(rx)));
    pc.peer_connection->on_connection_state_change([tx = std::move(tx)](PcState state) {
        // The worker ends only after this handler is gone, so the queue is open.
        (void)tx.send(state);
    });
}

// Reports a state to Python's signal callback, logging a missing sender, a closed queue or a
// success.
void send_connection_state_changed(const WebRtcPeerConnection& pc, std::string_view state) {
    auto conversation = conversation_or_dash(pc.conversation_id);
    if (!pc.signal_sender) {
        VQ_WARN(kWebrtcCoreTarget,
                "Signal sender not available for connection state change (tube_id: {}, "
                "conversation_id: {})",
                pc.tube_id, conversation);
        return;
    }
    if (!pc.signal_sender->send(state_signal(pc, state))) {
        VQ_WARN(kWebrtcCoreTarget,
                "Failed to send connection state changed signal (tube_id: {}, error: {}, "
                "conversation_id: {})",
                pc.tube_id, "channel closed", conversation);
        return;
    }
    VQ_DEBUG(kWebrtcCoreTarget,
             "Successfully sent connection state changed signal (tube_id: {}, state: {}, "
             "conversation_id: {})",
             pc.tube_id, state, conversation);
}

}  // namespace velmora_qor_webrtc
