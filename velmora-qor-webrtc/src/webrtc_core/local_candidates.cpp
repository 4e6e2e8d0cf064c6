// This side's candidates in trickle mode: each one goes to Python as an "icecandidate" signal the
// moment it is gathered, the end of gathering as one with empty data.
#include <chrono>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "velmora-qor-webrtc/src/metrics/collector.hpp"
#include "velmora-qor-webrtc/src/webrtc_core.hpp"

namespace velmora_qor_webrtc {

namespace {

// What the handlers share with the peer connection. The stack's connection is held weakly: it
// owns the handlers.
struct CandidateHandlerContext {
    // Copied from the peer connection, as is every field here, so the handlers need no reference
    // to it.
    std::string tube_id;
    std::optional<std::string> conversation_id;
    // Remote candidates that arrived before a remote description was applied, shared with the add
    // path.
    std::shared_ptr<Lockable<RemoteCandidateBuffer>> pending;
    std::weak_ptr<platform::rtc::PeerConnection> pc;
    // Zero means no local candidate has been seen yet; the first one stores the base-instant time
    // here.
    SharedCounter first_local_candidate_ms;
    SharedCounter local_candidate_count;
    std::optional<SignalSender> signal_sender;
    RuntimeHandle runtime;
};

// The collector keeps gathering times as milliseconds since the Unix epoch, as the tube's own
// gathering handler records them; the base-instant counter is a different clock.
double epoch_millis_now() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0.0 : static_cast<double>(ms);
}

// Each local candidate and the end-of-gathering marker leave through here; without a sender,
// nothing is sent.
void send_candidate_signal(const CandidateHandlerContext& c, std::string data) {
    if (!c.signal_sender) {
        return;
    }
    // A signal task that has ended drops the record; nothing to report.
    (void)c.signal_sender->send(
        make_signal(c.tube_id, c.conversation_id, "icecandidate", std::move(data), "OK", 2));
}

// The stack calls this with an empty optional once gathering has finished, and with a value for
// each candidate.
void on_local_candidate(const CandidateHandlerContext& c,
                        const std::optional<platform::rtc::IceCandidate>& candidate) {
    auto conversation = conversation_or_dash(c.conversation_id);
    VQ_DEBUG(kWebrtcCoreTarget, "on_ice_candidate triggered (tube_id: {}, conversation_id: {})",
             c.tube_id, conversation);
    // Gathering is complete. The peer is told with an "icecandidate" signal whose data is the
    // empty string.
    if (!candidate) {
        uint64_t total = c.local_candidate_count->load();
        double secs = seconds_since_reading(c.first_local_candidate_ms->load());
        VQ_DEBUG(kWebrtcCoreTarget,
                 "ICE gathering complete (tube_id: {}, total_candidates: {}, duration: {:.1f}s, "
                 "conversation_id: {})",
                 c.tube_id, total, secs, conversation);
        // Metrics are keyed by conversation, so a tube without a conversation id records nothing.
        if (c.conversation_id) {
            metrics::METRICS_COLLECTOR().record_ice_gathering_completed(*c.conversation_id,
                                                                        epoch_millis_now());
        }
        send_candidate_signal(c, "");
        return;
    }
    uint64_t zero = 0;
    uint64_t now = millis_since_base_instant();
    // The plain load spares a compare-exchange on every later candidate. The compare-exchange lets
    // only one caller win when candidates arrive concurrently, so "started" is logged and recorded
    // once.
    if (c.first_local_candidate_ms->load() == 0 &&
        c.first_local_candidate_ms->compare_exchange_strong(zero, now)) {
        VQ_DEBUG(kWebrtcCoreTarget, "ICE gathering started (tube_id: {}, conversation_id: {})",
                 c.tube_id, conversation);
        if (c.conversation_id) {
            metrics::METRICS_COLLECTOR().record_ice_gathering_started(*c.conversation_id,
                                                                      epoch_millis_now());
        }
    }
    // fetch_add returns the previous value, so the first candidate is numbered 1.
    uint64_t n = c.local_candidate_count->fetch_add(1) + 1;
    std::string line = candidate_line(*candidate);
    VQ_DEBUG(kWebrtcCoreTarget,
             "ICE candidate gathered (tube_id: {}, candidate: {}, count: {}, conversation_id: {})",
             c.tube_id, line, n, conversation);
    // The conversation is passed as "-" rather than the real id.
    log_candidate_lines(c.tube_id, "-", line, "OUTGOING");
    VQ_DEBUG(kWebrtcCoreTarget,
             "Sending ICE candidate immediately (trickle ICE) (tube_id: {}, conversation_id: {})",
             c.tube_id, conversation);
    send_candidate_signal(c, std::move(line));
}

// Runs as its own task on every signalling state change. It flushes the peer's buffered candidates
// only once a remote description is in place.
platform::async::Task<void> signaling_state_flush(std::shared_ptr<CandidateHandlerContext> c,
                                                  platform::rtc::SignalingState state) {
    auto conversation = std::string(conversation_or_dash(c->conversation_id));
    VQ_DEBUG(kWebrtcCoreTarget, "Signaling state changed to: {} (tube_id: {}, conversation_id: {})",
             signaling_state_name(state), c->tube_id, conversation);
    // The context holds the stack's connection weakly, so once the connection is gone the flush
    // does nothing.
    auto pc = c->pc.lock();
    if (!pc) {
        co_return;
    }
    auto remote = co_await pc->remote_description();
    if (!remote) {
        co_return;
    }
    VQ_DEBUG(kWebrtcCoreTarget,
             "Remote description set after signaling state change, flushing buffered INCOMING ICE "
             "candidates (tube_id: {}, conversation_id: {})",
             c->tube_id, conversation);
    // Setting remote_applied and emptying the buffer happen inside one with call, so nothing can
    // be buffered between the take and the flag.
    auto taken = c->pending->with([](RemoteCandidateBuffer& buffer) {
        buffer.remote_applied = true;
        return std::exchange(buffer.candidates, {});
    });
    if (taken.empty()) {
        co_return;
    }
    // Passing false means skipped candidates are not logged on this path.
    auto adding = add_buffered_candidates(pc, c->tube_id, conversation, std::move(taken), false);
    co_await std::move(adding);
}

}  // namespace

std::string candidate_line(const platform::rtc::IceCandidate& candidate) {
    const auto& f = candidate.fields;
    std::string line = fmt::format("candidate:{} {} {} {} {} {} typ {}", f.foundation, f.component,
                                   platform::rtc::sdp::to_string(f.transport), f.priority,
                                   f.address, f.port, platform::rtc::sdp::to_string(f.type));
    if (f.related_address && !f.related_address->empty()) {
        line += fmt::format(" raddr {} rport {}", *f.related_address, f.related_port.value_or(0));
    }
    return line;
}

// Builds one context shared by both handlers. Each handler keeps it alive through its own
// shared_ptr copy.
void setup_ice_candidate_handler(const WebRtcPeerConnection& pc) {
    auto conversation = conversation_or_dash(pc.conversation_id);
    if (!pc.trickle_ice) {
        VQ_DEBUG(kWebrtcCoreTarget,
                 "Not setting up ICE candidate handler - trickle ICE is disabled (tube_id: {}, "
                 "conversation_id: {})",
                 pc.tube_id, conversation);
        return;
    }
    VQ_DEBUG(kWebrtcCoreTarget,
             "Setting up ICE candidate handler (tube_id: {}, conversation_id: {})", pc.tube_id,
             conversation);
    auto c = std::make_shared<CandidateHandlerContext>(CandidateHandlerContext{
        pc.tube_id, pc.conversation_id, pc.pending_remote_candidates, pc.peer_connection,
        pc.first_local_candidate_ms, pc.local_candidate_count, pc.signal_sender, pc.runtime});
    // Installs a handler that ignores its argument before the handler that captures the context is
    // set.
    pc.peer_connection->on_ice_candidate([](std::optional<platform::rtc::IceCandidate>) {});
    pc.peer_connection->on_signaling_state_change([c](platform::rtc::SignalingState state) {
        // The handler itself does not wait. The remote-description lookup and the flush run as a
        // spawned task, one per state change.
        c->runtime->spawn(signaling_state_flush(c, state));
    });
    pc.peer_connection->on_ice_candidate([c](std::optional<platform::rtc::IceCandidate> candidate) {
        on_local_candidate(*c, candidate);
    });
}

platform::async::Task<platform::rtc::Result<std::shared_ptr<platform::rtc::DataChannel>>>
create_reliable_data_channel(std::shared_ptr<platform::rtc::PeerConnection> pc, std::string label) {
    // Only ordering is set; the other options keep their defaults.
    platform::rtc::DataChannelInit init;
    init.ordered = true;
    VQ_DEBUG(kWebrtcCoreTarget,
             "Creating data channel '{}' with config: ordered={}, fully reliable with unlimited "
             "retransmits (conversation_id: -)",
             label, "Some(true)");
    auto creating = pc->create_data_channel(std::move(label), std::move(init));
    co_return co_await std::move(creating);
}

}  // namespace velmora_qor_webrtc
