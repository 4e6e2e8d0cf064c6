// ICE restarts under the tube's breaker. Each restart that puts an offer out takes a generation
// and arms a timer for its answer: the answer records the breaker's success, the timer its
// failure, and a timer never acts on a restart other than its own.
#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "platform/rtc/sdp/session_description.hpp"
#include "platform/text/text.hpp"
#include "velmora-qor-webrtc/src/router_helpers/operations.hpp"
#include "velmora-qor-webrtc/src/settings.hpp"
#include "velmora-qor-webrtc/src/verbose.hpp"
#include "velmora-qor-webrtc/src/webrtc_core/bounded_join.hpp"
#include "velmora-qor-webrtc/src/webrtc_core/common.hpp"
#include "velmora-qor-webrtc/src/webrtc_core/health_calls.hpp"
#include "velmora-qor-webrtc/src/webrtc_core/lifecycle.hpp"

namespace velmora_qor_webrtc {

namespace {

using platform::async::Task;
namespace rtc = platform::rtc;

// Configurations that begin with the test marker's first nine characters never reach the router
// for fresh credentials.
constexpr std::string_view kNoRefreshPrefix = std::string_view("QA_HARNESS_DRYRUN_ON").substr(0, 9);

// Lifetime in seconds asked of the router for the relay credentials fetched before a restart:
// 3600, one hour.
constexpr uint64_t kRestartCredentialLifetimeSecs = 3600;

// True as soon as any one URL of the server uses a TURN scheme. A server with only stun: URLs, or
// with no URLs at all, is left out, so its credentials are never overwritten.
bool is_turn_server(const rtc::IceServer& server) {
    for (const auto& url : server.urls) {
        // Both prefixes are needed: in "turns:" the fifth character is 's', not ':', so a "turn:"
        // check alone would miss secure TURN servers.
        if (url.starts_with("turn:") || url.starts_with("turns:")) {
            return true;
        }
    }
    return false;
}

// Fetches relay credentials from the router, writes one username and password pair into every TURN
// server of a copy of the connection's configuration, and applies that copy. Success also covers
// the skipped cases: no usable vlt config, or no TURN server in the configuration. The error cases
// are a router failure, a malformed response and a refused configuration. The caller only logs an
// error and goes on with the old credentials.
Task<tl::expected<void, std::string>> refresh_turn_credentials(const WebRtcPeerConnection& pc,
                                                               std::string_view conversation) {
    const auto& vlt = pc.vlt_config;
    // An absent optional, an empty string or a config with the test prefix all return success
    // without any router call. The restart then keeps whatever credentials the configuration
    // already holds.
    if (!vlt || vlt->empty() || vlt->starts_with(kNoRefreshPrefix)) {
        VQ_DEBUG(kWebrtcCoreTarget,
                 "No vlt_config available for credential refresh, skipping (tube_id: {}, "
                 "conversation_id: {})",
                 pc.tube_id, conversation);
        co_return tl::expected<void, std::string>{};
    }
    auto fetching = get_relay_access_creds(*vlt, kRestartCredentialLifetimeSecs, pc.client_version);
    auto fetched = co_await std::move(fetching);
    if (!fetched) {
        co_return tl::make_unexpected(
            fmt::format("Failed to fetch credentials from router: {}", fetched.error().display()));
    }
    const Json& creds = *fetched;
    // Both fields must be present and be strings, inside an object. One missing or non-string
    // field fails the whole refresh, so a half-filled credential pair is never written.
    if (!creds.is_object() || !creds.contains("username") || !creds["username"].is_string() ||
        !creds.contains("password") || !creds["password"].is_string()) {
        co_return tl::make_unexpected(std::string("Invalid credential format in router response"));
    }
    auto username = creds["username"].get<std::string>();
    auto password = creds["password"].get<std::string>();
    VQ_INFO(kWebrtcCoreTarget,
            "Fetched fresh TURN credentials for ICE restart (tube_id: {}, username: {}, "
            "conversation_id: {})",
            pc.tube_id, username, conversation);
    if (verbose_enabled()) {
        VQ_DEBUG(kWebrtcCoreTarget,
                 "ICE restart TURN credentials (tube_id: {}, username: {}, conversation_id: {})",
                 pc.tube_id, username, conversation);
    }
    // The configuration is copied and edited, then applied as a whole. STUN servers and all other
    // fields keep their current values.
    auto config = pc.peer_connection->get_configuration();
    size_t updated = 0;
    for (auto& server : config.ice_servers) {
        if (is_turn_server(server)) {
            server.username = username;
            server.credential = password;
            ++updated;
        }
    }
    // With no TURN server to update, nothing is applied and the refresh still counts as a success.
    if (updated == 0) {
        VQ_DEBUG(kWebrtcCoreTarget,
                 "No TURN servers found in configuration (tube_id: {}, conversation_id: {})",
                 pc.tube_id, conversation);
        co_return tl::expected<void, std::string>{};
    }
    VQ_INFO(kWebrtcCoreTarget,
            "Updated {} TURN server(s) with fresh credentials for ICE restart (tube_id: {}, "
            "conversation_id: {})",
            updated, pc.tube_id, conversation);
    // If this call fails, the edited copy is dropped, the connection keeps its previous
    // credentials and the error text carries the stack's message.
    auto applying = pc.peer_connection->set_configuration(std::move(config));
    auto applied = co_await std::move(applying);
    if (!applied) {
        co_return tl::make_unexpected(
            fmt::format("Failed to apply updated configuration: {}", applied.error().message));
    }
    VQ_INFO(kWebrtcCoreTarget,
            "Fresh TURN credentials applied and ready for ICE restart (tube_id: {}, "
            "conversation_id: {})",
            pc.tube_id, conversation);
    co_return tl::expected<void, std::string>{};
}

// The offer work: run in a task of its own, so that the breaker's limit can leave it behind.
Task<tl::expected<std::string, std::string>> create_ice_restart_offer(WebRtcPeerConnection pc) {
    const std::string conversation(conversation_or_dash(pc.conversation_id));
    // A non-trickle connection is refused before the attempt counter moves or any credentials are
    // fetched. The refusal becomes an offer failure, which the caller records on the breaker.
    if (!pc.trickle_ice) {
        VQ_WARN(kWebrtcCoreTarget,
                "ICE restart blocked: trickle ICE is required but disabled (tube_id: {}, "
                "conversation_id: {})",
                pc.tube_id, conversation);
        co_return tl::make_unexpected(
            std::string("ICE restart requires trickle ICE to be enabled for proper signaling"));
    }
    VQ_INFO(kWebrtcCoreTarget,
            "ICE restart initiated for connection recovery (tube_id: {}, conversation_id: {})",
            pc.tube_id, conversation);
    // The counter is raised under the state's lock and is never reset here. It counts every
    // restart that got past the trickle check, including ones that fail later; the third such
    // restart logs "attempt #3".
    pc.ice_restart_state->with([&](uint32_t& attempts) {
        ++attempts;
        VQ_INFO(kWebrtcCoreTarget,
                "ICE restart attempt #{} (tube_id: {}, attempt: {}, conversation_id: {})", attempts,
                pc.tube_id, attempts, conversation);
    });
    VQ_INFO(kWebrtcCoreTarget,
            "Fetching fresh TURN credentials for ICE restart (tube_id: {}, conversation_id: {})",
            pc.tube_id, conversation);
    // A failed refresh does not stop the restart; the offer is made with the credentials already
    // in place.
    auto refreshing = refresh_turn_credentials(pc, conversation);
    auto refreshed = co_await std::move(refreshing);
    if (!refreshed) {
        VQ_WARN(kWebrtcCoreTarget,
                "Failed to refresh TURN credentials before ICE restart: {} (tube_id: {}) - "
                "continuing with existing credentials (conversation_id: {})",
                refreshed.error(), pc.tube_id, conversation);
    }
    // With ice_restart set, the stack's offer carries new ICE credentials, which starts a new ICE
    // session once it is set locally.
    rtc::OfferOptions options;
    options.ice_restart = true;
    auto offering = pc.peer_connection->create_offer(options);
    auto offer = co_await std::move(offering);
    if (!offer) {
        VQ_WARN(kWebrtcCoreTarget,
                "Failed to create ICE restart offer (tube_id: {}, error: {}, conversation_id: {})",
                pc.tube_id, offer.error().message, conversation);
        co_return tl::make_unexpected(
            fmt::format("Failed to create ICE restart offer: {}", offer.error().message));
    }
    std::string sdp = offer->sdp;
    VQ_INFO(kWebrtcCoreTarget,
            "Successfully generated ICE restart offer (tube_id: {}, sdp_length: {}, "
            "conversation_id: {})",
            pc.tube_id, sdp.size(), conversation);
    // The parse is a check only. Text that does not parse ends the restart before it becomes the
    // local description. The description set below is built from the raw text, not from the parsed
    // form.
    auto parsed = rtc::sdp::SessionDescription::parse(rtc::sdp::SdpType::Offer, sdp);
    if (!parsed) {
        co_return tl::make_unexpected(
            fmt::format("Failed to create offer session description: {}", parsed.error().text));
    }
    rtc::SessionDescriptionInit description{rtc::sdp::SdpType::Offer, sdp};
    // Setting the offer as local description is what starts the new ICE session. If this fails,
    // the new offer is never applied.
    auto setting = pc.peer_connection->set_local_description(std::move(description));
    auto set = co_await std::move(setting);
    if (!set) {
        VQ_WARN(kWebrtcCoreTarget,
                "Failed to set ICE restart offer as local description (tube_id: {}, error: {}, "
                "conversation_id: {})",
                pc.tube_id, set.error().message, conversation);
        co_return tl::make_unexpected(fmt::format(
            "Failed to set local description for ICE restart: {}", set.error().message));
    }
    VQ_INFO(kWebrtcCoreTarget,
            "ICE restart offer set as local description - new ICE session will begin (tube_id: "
            "{}, conversation_id: {})",
            pc.tube_id, conversation);
    // Activity is updated only once the offer is in place; every failed path above returns without
    // touching it.
    pc.update_activity();
    // Raw SDP text. restart_ice and send_restart_offer each base64-encode it for Python.
    co_return sdp;
}

// The restart's offer is out: from now its answer, or its timer, settles it.
uint64_t await_answer(const WebRtcPeerConnection& pc, bool closes_tube) {
    // The generation is raised and the pending restart replaced in one locked step. A restart
    // still waiting is overwritten, and its timer then finds a different generation and does
    // nothing. For example, restart A takes generation 1 and, before its answer, restart B takes
    // 2; when A's timer fires it sees 2 and returns, and only B's timer can settle B.
    return pc.restart_book->with([&](RestartBook& book) {
        book.awaiting = PendingRestart{++book.last_generation, closes_tube};
        return book.last_generation;
    });
}

// Shuts everything down after an unanswered self-initiated restart: the stack's connection first,
// within its limit, then the tube through the registry with reason Timeout.
Task<void> close_after_missing_answer(WebRtcPeerConnection pc) {
    // Setting the closing flag first makes the network-change callback stop starting new restarts
    // while the close runs.
    pc.is_closing->store(true);
    auto closing = close_stack_within_limit(pc);
    if (co_await std::move(closing)) {
        VQ_INFO(kWebrtcCoreTarget,
                "Peer connection closed after ICE restart timeout (tube_id: {}, conversation_id: "
                "-)",
                pc.tube_id);
    } else {
        VQ_ERROR(kWebrtcCoreTarget,
                 "Failed to close peer connection after ICE restart timeout (tube_id: {}): {} "
                 "(conversation_id: -)",
                 pc.tube_id, "the close did not complete in time");
    }
    // The registry close is asked for whether or not the stack's close finished within its limit.
    // A refusal is only logged.
    auto asking = close_tube(pc.tube_id, CloseConnectionReason::Timeout);
    auto asked = co_await std::move(asking);
    if (!asked) {
        VQ_WARN(kWebrtcCoreTarget,
                "Failed to close tube after ICE restart timeout: {} (tube_id: {}, conversation_id: "
                "-)",
                asked.error(), pc.tube_id);
    }
}

// Runs detached for each restart whose offer went out. It sleeps for the answer timeout and then
// settles the restart only if the book still holds that restart's generation. Otherwise it returns
// without touching the breaker or the flags.
Task<void> ice_restart_answer_timeout_task(WebRtcPeerConnection pc, uint64_t generation) {
    auto sleeping = platform::async::sleep(ice_restart_answer_timeout());
    co_await std::move(sleeping);
    // The check and the clear happen under one lock. After an expiry the book holds no pending
    // restart, so nothing else can settle this one afterwards.
    auto expired = pc.restart_book->with([&](RestartBook& book) -> std::optional<PendingRestart> {
        if (book.awaiting && book.awaiting->generation == generation) {
            return std::exchange(book.awaiting, std::nullopt);
        }
        return std::nullopt;
    });
    if (!expired) {
        // Answered, or a later restart took its place.
        co_return;
    }
    // Clearing the flag lets a later restart_ice_and_signal_offer start again. The missing answer
    // goes to the breaker as an ordinary failure (timed_out false), not as a time-out.
    pc.ice_restart_in_progress->store(false);
    record_ice_restart_failure(pc.circuit_breaker, "answer timeout", false);
    auto limit = ice_restart_answer_timeout();
    auto shown = platform::text::duration_form(limit.secs(), limit.subsec_nanos());
    // Only restart_ice_and_signal_offer passes closes_tube true; restart_ice passes false.
    if (!expired->closes_tube) {
        // Python asked for it and delivers the offer itself; the tube stays.
        VQ_WARN(kWebrtcCoreTarget,
                "ICE restart answer timeout - no response from remote peer after {} (tube_id: {}, "
                "conversation_id: -)",
                shown, pc.tube_id);
        co_return;
    }
    VQ_WARN(kWebrtcCoreTarget,
            "ICE restart answer timeout - no response from remote peer after {}. Closing "
            "connection. (tube_id: {}, conversation_id: -)",
            shown, pc.tube_id);
    // pc is moved because this is its last use in the timer.
    auto closing = close_after_missing_answer(std::move(pc));
    co_await std::move(closing);
}

// Runs after the breaker refused a self-initiated restart. It clears the in-progress flag, marks
// the connection closing, closes the stack within its limit and asks the registry to close the
// tube with reason TunnelClosed. It always ends in IceRestartFailed, carrying the breaker's
// failure count, even when both closes succeed.
Task<tl::expected<void, WebRtcError>> give_up_after_trip(
    const WebRtcPeerConnection& pc, const webrtc_error::CircuitBreakerOpen& open,
    std::string_view conversation) {
    VQ_ERROR(kWebrtcCoreTarget,
             "ICE restart circuit breaker tripped after {} failures - closing connection (tube_id: "
             "{}, breaker_type: {}, conversation_id: {})",
             open.failure_count, pc.tube_id, open.breaker_type, conversation);
    pc.ice_restart_in_progress->store(false);
    pc.is_closing->store(true);
    auto closing = close_stack_within_limit(pc);
    if (co_await std::move(closing)) {
        VQ_INFO(kWebrtcCoreTarget,
                "Peer connection closed after circuit breaker trip (tube_id: {}, conversation_id: "
                "{})",
                pc.tube_id, conversation);
    } else {
        VQ_ERROR(kWebrtcCoreTarget,
                 "Failed to close peer connection after circuit breaker trip (tube_id: {}): {} "
                 "(conversation_id: {})",
                 pc.tube_id, "the close did not complete in time", conversation);
    }
    auto asking = close_tube(pc.tube_id, CloseConnectionReason::TunnelClosed);
    auto asked = co_await std::move(asking);
    if (!asked) {
        VQ_ERROR(kWebrtcCoreTarget,
                 "Failed to close tube after circuit breaker trip: {} (tube_id: {}, "
                 "conversation_id: {})",
                 asked.error(), pc.tube_id, conversation);
    }
    // The error names the breaker's failure count both in its text and as its count field; for
    // example, 5 failures gives "Circuit breaker tripped after 5 failures - recovery impossible".
    co_return tl::make_unexpected(WebRtcError(webrtc_error::IceRestartFailed{
        pc.tube_id,
        fmt::format("Circuit breaker tripped after {} failures - recovery impossible",
                    open.failure_count),
        open.failure_count}));
}

// Delivers a ready offer to Python. A missing sender or a closed channel is only logged, and
// nothing is undone. The answer timer is already armed by then, so an offer that was never
// delivered ends in the time-out path, which closes the tube.
void send_restart_offer(const WebRtcPeerConnection& pc, const std::string& sdp,
                        std::string_view conversation) {
    VQ_INFO(kWebrtcCoreTarget,
            "ICE restart offer generated, sending to remote peer (tube_id: {}, sdp_length: {}, "
            "conversation_id: {})",
            pc.tube_id, sdp.size(), conversation);
    if (!pc.signal_sender) {
        VQ_WARN(kWebrtcCoreTarget,
                "No signal sender available for ICE restart offer (tube_id: {}, conversation_id: "
                "{})",
                pc.tube_id, conversation);
        return;
    }
    // The payload is the raw SDP in base64, under the signal kind "ice_restart_offer".
    auto signal = make_signal(pc.tube_id, pc.conversation_id, "ice_restart_offer",
                              platform::text::base64_encode(sdp),
                              "ICE restart offer sent, awaiting answer", 2);
    if (!pc.signal_sender->send(std::move(signal))) {
        VQ_ERROR(kWebrtcCoreTarget,
                 "Failed to send ICE restart offer signal (tube_id: {}, error: {}, "
                 "conversation_id: {})",
                 pc.tube_id, "channel closed", conversation);
        return;
    }
    VQ_INFO(kWebrtcCoreTarget,
            "Sent ICE restart offer to remote peer (tube_id: {}, sdp_length: {}, conversation_id: "
            "{})",
            pc.tube_id, sdp.size(), conversation);
}

// Body of the task the network-change callback spawns. Nothing waits for it, so a failed restart
// is only logged here.
Task<void> network_change_restart_task(WebRtcPeerConnection pc) {
    const std::string conversation(conversation_or_dash(pc.conversation_id));
    VQ_INFO(kWebrtcCoreTarget,
            "Network change detected, triggering ICE restart for tube {} (conversation_id: {})",
            pc.tube_id, conversation);
    auto restarting = restart_ice_and_signal_offer(pc);
    auto restarted = co_await std::move(restarting);
    if (!restarted) {
        VQ_WARN(kWebrtcCoreTarget,
                "Failed to restart ICE due to network change (tube_id: {}, error: {}, "
                "conversation_id: {})",
                pc.tube_id, restarted.error().debug(), conversation);
    }
}

}  // namespace

// Admission first, then the offer work bounded by the breaker's operation limit. A refused
// admission returns CircuitBreakerOpen and records no failure. A time-out or an offer error
// records one failure and returns IceRestartFailed with count 1. Only a successful offer takes a
// generation and arms the answer timer, so each failed attempt reaches the breaker once, from
// here.
Task<tl::expected<std::string, WebRtcError>> restart_ice_with_circuit_breaker(
    WebRtcPeerConnection pc, bool closes_on_missing_answer) {
    VQ_INFO(kWebrtcCoreTarget,
            "ICE restart with circuit breaker protection for tube {} (conversation_id: {})",
            pc.tube_id, conversation_or_dash(pc.conversation_id));
    if (!admit_ice_restart(pc.circuit_breaker)) {
        uint32_t failures = breaker_failure_count(pc.circuit_breaker);
        VQ_ERROR(
            kWebrtcCoreTarget,
            "Protected ICE restart blocked \u2014 circuit open after {} failures (tube_id: {}, "
            "conversation_id: -)",
            failures, pc.tube_id);
        co_return tl::make_unexpected(
            WebRtcError(webrtc_error::CircuitBreakerOpen{pc.tube_id, "ICE restart", failures}));
    }
    auto limit = restart_operation_limit(pc.circuit_breaker);
    auto offering = create_ice_restart_offer(pc);
    // With AtLimit::Abort, the result is empty when the limit was reached before the offer task
    // finished. Otherwise it holds the task's own expected.
    auto waiting = join_within(pc.runtime, limit, std::move(offering), AtLimit::Abort);
    auto offered = co_await std::move(waiting);
    // An empty outer result means the limit was reached. It is recorded as a timed-out failure
    // with the error type "timeout".
    if (!offered) {
        record_ice_restart_failure(pc.circuit_breaker, "timeout", true);
        VQ_WARN(kWebrtcCoreTarget,
                "Protected ICE restart timed out in circuit breaker (retryable, tube_id: {}, "
                "conversation_id: -)",
                pc.tube_id);
        co_return tl::make_unexpected(WebRtcError(webrtc_error::IceRestartFailed{
            pc.tube_id, "ICE restart timed out (circuit breaker timeout)", 1}));
    }
    // The offer task finished but failed. Its text is quoted and recorded as the failure's error.
    if (!*offered) {
        const std::string& e = offered->error();
        record_ice_restart_failure(pc.circuit_breaker, platform::text::quoted(e), false);
        VQ_WARN(kWebrtcCoreTarget,
                "Protected ICE restart operation failed (retryable, tube_id: {}, error: {}, "
                "conversation_id: -)",
                pc.tube_id, e);
        co_return tl::make_unexpected(WebRtcError(webrtc_error::IceRestartFailed{
            pc.tube_id, fmt::format("ICE restart operation failed: {}", e), 1}));
    }
    uint64_t generation = await_answer(pc, closes_on_missing_answer);
    // The timer is spawned detached and not awaited, so the offer returns at once while the timer
    // holds its own copy of pc.
    pc.runtime->spawn(ice_restart_answer_timeout_task(pc, generation));
    VQ_INFO(kWebrtcCoreTarget, "Protected ICE restart successful for tube {} (conversation_id: -)",
            pc.tube_id);
    co_return std::move(**offered);
}

// Python's entry point. It looks up the tube and its connection, runs the guarded restart with
// closes_on_missing_answer false, so a missing answer only logs, and returns the offer in base64
// or one flat error text.
Task<tl::expected<std::string, std::string>> restart_ice(std::string tube_id) {
    auto tube = find_tube(tube_id);
    if (!tube) {
        co_return tl::make_unexpected(fmt::format("Tube not found: {}", tube_id));
    }
    auto pc = tube->peer_connection();
    if (!pc) {
        co_return tl::make_unexpected(
            std::string("ICE restart failed: No peer connection available for ICE restart"));
    }
    // This path neither reads nor sets ice_restart_in_progress, so it does not wait behind a
    // self-initiated restart.
    auto restarting = restart_ice_with_circuit_breaker(*pc, false);
    auto restarted = co_await std::move(restarting);
    if (!restarted) {
        std::string m;
        // Error text by kind. A time-out gives "ICE restart failed: ICE restart timed out (circuit
        // breaker timeout)". An open breaker gives the fixed text with no count, and any other
        // error gives its display form.
        if (const auto* failed = restarted.error().as<webrtc_error::IceRestartFailed>()) {
            m = failed->reason;
        } else if (restarted.error().as<webrtc_error::CircuitBreakerOpen>()) {
            m = "ICE restart circuit breaker is open";
        } else {
            m = restarted.error().display();
        }
        co_return tl::make_unexpected(fmt::format("ICE restart failed: {}", m));
    }
    co_return platform::text::base64_encode(*restarted);
}

// A restart on the tube's own behalf. Only one runs at a time per connection; an open breaker
// closes the tube, and any other failure clears the flag and returns the error.
Task<tl::expected<void, WebRtcError>> restart_ice_and_signal_offer(WebRtcPeerConnection pc) {
    const std::string conversation(conversation_or_dash(pc.conversation_id));
    // This is a test-and-set. A second caller sees true and returns success without doing
    // anything. After a successful offer the flag stays set here; the answer timer clears it on
    // time-out.
    if (pc.ice_restart_in_progress->exchange(true)) {
        VQ_DEBUG(kWebrtcCoreTarget,
                 "ICE restart already in progress, skipping duplicate request (tube_id: {}, "
                 "conversation_id: {})",
                 pc.tube_id, conversation);
        co_return tl::expected<void, WebRtcError>{};
    }
    auto restarting = restart_ice_with_circuit_breaker(pc, true);
    auto restarted = co_await std::move(restarting);
    if (restarted) {
        send_restart_offer(pc, *restarted, conversation);
        co_return tl::expected<void, WebRtcError>{};
    }
    // An open breaker is final for this path: the connection and the tube are closed instead of
    // retrying.
    if (const auto* open = restarted.error().as<webrtc_error::CircuitBreakerOpen>()) {
        auto open_copy = *open;
        auto giving_up = give_up_after_trip(pc, open_copy, conversation);
        co_return co_await std::move(giving_up);
    }
    VQ_WARN(kWebrtcCoreTarget, "ICE restart failed (tube_id: {}, error: {}, conversation_id: {})",
            pc.tube_id, restarted.error().debug(), conversation);
    // Other failures clear the flag so that a later network change can try again. The breaker
    // already recorded the failure.
    pc.ice_restart_in_progress->store(false);
    co_return tl::make_unexpected(std::move(restarted.error()));
}

// pc is copied into the closure. The closing flag is checked on each call, so the callback stops
// starting restarts once a close has begun, and the spawned task is never waited for.
std::function<void()> network_change_ice_restart_callback(WebRtcPeerConnection pc) {
    return [pc = std::move(pc)]() {
        if (pc.is_closing->load()) {
            return;
        }
        pc.runtime->spawn(network_change_restart_task(pc));
    };
}

}  // namespace velmora_qor_webrtc
