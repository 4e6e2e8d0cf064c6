// The orderly end of a peer connection: every stage runs whatever the one before it did, and only
// the stack's own close is waited for, within the peer-connection close timeout.
#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "platform/text/text.hpp"
#include "velmora-qor-webrtc/src/metrics/collector.hpp"
#include "velmora-qor-webrtc/src/settings.hpp"
#include "velmora-qor-webrtc/src/webrtc_core/bounded_join.hpp"
#include "velmora-qor-webrtc/src/webrtc_core/common.hpp"
#include "velmora-qor-webrtc/src/webrtc_core/lifecycle.hpp"

namespace velmora_qor_webrtc {

namespace {

using platform::async::Task;
namespace rtc = platform::rtc;

// Clears the shared running flag, then takes the handle out of its shared slot, so a later call
// finds the slot empty and only logs at debug level; the taken task is aborted, not awaited.
void stop_nat_keepalive(const WebRtcPeerConnection& pc, std::string_view conversation) {
    pc.keepalive_running->store(false);
    auto handle = pc.keepalive_task->take();
    if (handle) {
        handle->abort();
        VQ_INFO(kWebrtcCoreTarget,
                "Keepalive task stopped and cleaned up (tube_id: {}, conversation_id: {})",
                pc.tube_id, conversation);
    } else {
        VQ_DEBUG(kWebrtcCoreTarget,
                 "No active keepalive task to stop (tube_id: {}, conversation_id: {})", pc.tube_id,
                 conversation);
    }
    VQ_INFO(kWebrtcCoreTarget, "NAT timeout prevention stopped (tube_id: {}, conversation_id: {})",
            pc.tube_id, conversation);
}

// The metrics registration is removed only when the tube has a conversation id, and the stats task
// is aborted only if its slot still holds one; the three network steps after it run on every call.
void stop_monitoring_systems(const WebRtcPeerConnection& pc, std::string_view conversation) {
    if (pc.conversation_id) {
        metrics::METRICS_COLLECTOR().unregister_connection(*pc.conversation_id);
        VQ_DEBUG(kWebrtcCoreTarget,
                 "Unregistered monitoring connection from metrics (tube_id: {}, conversation_id: "
                 "{})",
                 pc.tube_id, conversation);
    }
    if (auto handle = pc.stats_task->take()) {
        handle->abort();
        VQ_INFO(kWebrtcCoreTarget,
                "Stats collection task stopped and cleaned up (tube_id: {}, conversation_id: {})",
                pc.tube_id, conversation);
    }
    pc.network_monitor->stop_monitoring();
    pc.network_integration->unregister_tube(pc.tube_id);
    pc.network_integration->monitor()->stop_monitoring();
    VQ_INFO(kWebrtcCoreTarget, "Monitoring systems stopped for tube {} (conversation_id: {})",
            pc.tube_id, conversation);
}

// Later events of these kinds reach nothing; what the earlier handlers held goes with them.
void silence_handlers(rtc::PeerConnection& stack) {
    stack.on_ice_candidate([](std::optional<rtc::IceCandidate>) {});
    stack.on_ice_gathering_state_change([](rtc::IceGatheringState) {});
    stack.on_data_channel([](std::shared_ptr<rtc::DataChannel>) {});
    stack.on_connection_state_change([](rtc::PeerConnectionState) {});
    stack.on_signaling_state_change([](rtc::SignalingState) {});
}

// Runs before the stack close is awaited, so the permit is released even when that close times
// out; an empty slot does nothing.
void release_ice_agent_permit(const WebRtcPeerConnection& pc, std::string_view conversation) {
    auto permit = pc.ice_agent_permit->take();
    if (permit) {
        VQ_INFO(kWebrtcCoreTarget,
                "Explicitly dropping ICE agent guard to ensure resource cleanup (tube_id: {}, "
                "conversation_id: {})",
                pc.tube_id, conversation);
        permit.reset();
    }
}

// The shared pointer it holds keeps the stack alive while the spawned close runs, even after the
// caller's record is gone.
Task<bool> stack_close(std::shared_ptr<rtc::PeerConnection> stack) {
    auto closing = stack->close();
    co_await std::move(closing);
    co_return true;
}

// close_peer_connection takes the record by value, so it works on a copy of *pc whose pointer
// members reach the same flags and slots.
Task<tl::expected<void, std::string>> close_in_task(std::shared_ptr<WebRtcPeerConnection> pc) {
    auto closing = close_peer_connection(*pc);
    co_return co_await std::move(closing);
}

// A failed registry close is only logged as a warning.
Task<void> registry_close_tube_task(std::string tube_id, CloseConnectionReason reason) {
    auto closing = close_tube(tube_id, reason);
    auto closed = co_await std::move(closing);
    if (!closed) {
        VQ_WARN(kWebrtcCoreTarget, "Error closing tube via registry (tube_id: {}, error: {})",
                tube_id, closed.error());
    }
}

}  // namespace

// True only when the stack's close ends within the limit; with Abandon, a timed-out close keeps
// running in its task while this returns false.
Task<bool> close_stack_within_limit(const WebRtcPeerConnection& pc) {
    auto limit = peer_connection_close_timeout();
    auto closing = stack_close(pc.peer_connection);
    auto waiting = join_within(pc.runtime, limit, std::move(closing), AtLimit::Abandon);
    auto closed = co_await std::move(waiting);
    if (closed) {
        co_return true;
    }
    VQ_WARN(kWebrtcCoreTarget,
            "Close operation timed out for peer connection. The WebRTC stack's close did not "
            "complete within {}. (tube_id: {}, conversation_id: {})",
            platform::text::duration_form(limit.secs(), limit.subsec_nanos()), pc.tube_id,
            conversation_or_dash(pc.conversation_id));
    co_return false;
}

Task<tl::expected<void, std::string>> close_peer_connection(WebRtcPeerConnection pc) {
    // The first exchange on the shared flag wins: a later call, on this or any copy, returns
    // success at once without waiting for that first close to end.
    if (pc.close_started->exchange(true)) {
        co_return tl::expected<void, std::string>{};
    }
    pc.is_closing->store(true);
    auto conversation = std::string(conversation_or_dash(pc.conversation_id));
    stop_nat_keepalive(pc, conversation);
    stop_monitoring_systems(pc, conversation);
    // A restart still waiting for its answer has none to wait for now: its timer must neither
    // count a failure nor close the tube a second time.
    pc.restart_book->with([](RestartBook& book) { book.awaiting.reset(); });
    // Silenced before the stack close starts, so events raised while closing reach none of the old
    // handlers.
    silence_handlers(*pc.peer_connection);
    release_ice_agent_permit(pc, conversation);
    auto closing = close_stack_within_limit(pc);
    if (!co_await std::move(closing)) {
        co_return tl::make_unexpected(
            fmt::format("Peer connection close operation timed out for tube {}", pc.tube_id));
    }
    co_return tl::expected<void, std::string>{};
}

Task<tl::expected<void, std::string>> close_taken_peer_connection(
    std::shared_ptr<WebRtcPeerConnection> pc) {
    // A null pointer counts as nothing to close and reports success.
    if (!pc) {
        co_return tl::expected<void, std::string>{};
    }
    // Copied out now because the move into close_in_task below leaves pc empty.
    auto runtime = pc->runtime;
    auto tube_id = pc->tube_id;
    auto closing = close_in_task(std::move(pc));
    // The same limit also bounds the inner stack close, whose wait starts later, so this outer
    // wait can end first and return the timeout error while the close goes on.
    auto waiting =
        join_within(runtime, peer_connection_close_timeout(), std::move(closing), AtLimit::Abandon);
    auto closed = co_await std::move(waiting);
    if (!closed) {
        co_return tl::make_unexpected(
            fmt::format("Peer connection close operation timed out for tube {}", tube_id));
    }
    co_return std::move(*closed);
}

void start_registry_close_tube(const RuntimeHandle& runtime, std::string tube_id,
                               CloseConnectionReason reason) {
    // The task's handle is dropped: the caller neither waits for the close nor sees its result.
    runtime->spawn(registry_close_tube_task(std::move(tube_id), reason));
}

}  // namespace velmora_qor_webrtc
