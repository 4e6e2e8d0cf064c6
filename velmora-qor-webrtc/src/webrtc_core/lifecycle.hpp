#pragma once
// The life of a peer connection once it exists: the reaction to the stack's connection states,
// ICE restarts (asked for by Python, or started on the tube's behalf after a network change or a
// lost transport) and the close in bounded stages.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "platform/async/task.hpp"
#include "platform/rtc/states.hpp"
#include "velmora-qor-webrtc/src/models.hpp"
#include "velmora-qor-webrtc/src/tube_registry_access.hpp"
#include "velmora-qor-webrtc/src/webrtc_core/error.hpp"
#include "velmora-qor-webrtc/src/webrtc_core/peer_connection.hpp"

namespace velmora_qor_webrtc {

// ---- Close ----

// Stops the keep-alive, the statistics task and the network monitor, forgets the metrics entry,
// silences the stack's handlers, gives the ICE-agent permit back and closes the stack's
// connection within the peer-connection close timeout. Only the first call does anything.
// Errors: "Peer connection close operation timed out for tube {}".
platform::async::Task<tl::expected<void, std::string>> close_peer_connection(
    WebRtcPeerConnection pc);

// What the tube's close runs with the connection it took out of its slot: the close in a task of
// its own, waited for at most the peer-connection close timeout; an empty slot is a success.
platform::async::Task<tl::expected<void, std::string>> close_taken_peer_connection(
    std::shared_ptr<WebRtcPeerConnection> pc);

// Asks the registry to close a tube, detached; a refusal is only logged.
void start_registry_close_tube(const RuntimeHandle& runtime, std::string tube_id,
                               CloseConnectionReason reason);

// Closes the stack's connection alone, waiting at most the peer-connection close timeout for it;
// the stack's close keeps running past the limit. False when the limit was reached.
platform::async::Task<bool> close_stack_within_limit(const WebRtcPeerConnection& pc);

// ---- State handling ----

// What tube creation installs: until the first Connected it only logs; the first Connected marks
// the tube Active, starts the monitoring, tells Python and hands every later state to the state
// machine. States are handled one at a time, in the order the stack reports them.
void install_connection_state_handler(SharedTubeStatus status, const WebRtcPeerConnection& pc);

// One reported state as the installed handler takes it: the first phase until `machine` is set,
// the state machine after. Returns whether the state machine takes the next state.
platform::async::Task<bool> handle_reported_state(SharedTubeStatus status, WebRtcPeerConnection pc,
                                                  bool machine,
                                                  platform::rtc::PeerConnectionState state);

// Sends "connection_state_changed" with `state` ("connected", "disconnected", "failed").
void send_connection_state_changed(const WebRtcPeerConnection& pc, std::string_view state);

// Failed, Closing, Closed and Disconnected: nothing brings such a tube back.
bool is_terminal(TubeStatus status);

// ---- ICE restart ----

// Under the tube's breaker: a new offer with fresh ICE credentials (and fresh TURN credentials
// first), set as local description; its SDP text. The breaker's success is recorded when the
// peer's answer is applied, its failure when the offer cannot be made or the answer never comes.
platform::async::Task<tl::expected<std::string, WebRtcError>> restart_ice_with_circuit_breaker(
    WebRtcPeerConnection pc, bool closes_on_missing_answer = false);

// The body of Python's restart_ice: the offer of the tube's connection in base64, or the error
// text Python raises.
platform::async::Task<tl::expected<std::string, std::string>> restart_ice(std::string tube_id);

// The restart on the tube's own behalf: the offer goes to Python as an "ice_restart_offer"
// signal and a missing answer closes the tube; a refusing breaker closes it at once.
platform::async::Task<tl::expected<void, WebRtcError>> restart_ice_and_signal_offer(
    WebRtcPeerConnection pc);

// The callback the network monitor keeps for a trickle-ICE tube: it starts the restart above in
// a task of its own unless the connection is closing, and never waits.
std::function<void()> network_change_ice_restart_callback(WebRtcPeerConnection pc);

}  // namespace velmora_qor_webrtc
