// Consent: what proves the selected path alive. Only what comes from the peer does: its packets,
// or its answers to our consent checks. Packets we send prove nothing (many, like SCTP
// acknowledgements, are never answered), so sending does not start the silence clock; a consent
// check that goes unanswered does.
//
// libnice keeps the answers to itself; the agent sees them arrive by watching the path's sockets
// (SocketWatch). That covers host and reflexive pairs and relays reached over UDP, but not relays
// reached over TCP or TLS, whose connections libnice does not expose. So unanswered checks count
// only on a path where an answer has been seen; elsewhere the peer's packets and libnice's own
// consent freshness (which gives up 5 to 10 s after the last answer) decide.
#include "platform/rtc/ice/agent_core.hpp"
#include "platform/rtc/ice/consent_request.hpp"

namespace platform::rtc::ice {
namespace {

// A quiet peer is asked this early, so that a few checks can go unanswered (lost) before the
// disconnected timeout would pass on a healthy link.
std::chrono::milliseconds ask_after(const IceSettings& s) {
    return std::min(s.keepalive_interval, s.disconnected_timeout / 3);
}

// What a peer-reflexive candidate of ours would have (type preference 110, component 1): the
// peer knows the selected pair's addresses already, so it only needs a plausible value.
constexpr uint32_t kPeerReflexivePriority = (110u << 24) | (65535u << 8) | 255u;

}  // namespace

void AgentCore::heard_from_peer() {
    if (closed_) {
        return;
    }
    last_heard_ = Clock::now();
    check_unanswered_ = false;
    if (state_ == ConnectionState::Disconnected) {
        recompute();
    }
}

void AgentCore::on_socket_data(guint stream) {
    Generation* active = closed_ ? nullptr : find_id(active_id_);
    if (active != nullptr && active->stream == stream) {
        answer_watch_.disarm();  // it has fired
        answers_visible_ = true;
        heard_from_peer();
    }
}

void AgentCore::watch_sockets(const Generation& gen) {
    if (answer_watch_.armed()) {
        return;
    }
    answer_watch_.arm(
        agent_, gen.stream, kComponent, loop_->context(),
        [weak = std::weak_ptr<Bridge>(bridge_), stream = gen.stream] {
            if (auto bridge = weak.lock()) {
                bridge->post([stream](AgentCore& core) { core.on_socket_data(stream); });
            }
        });
}

// On every liveness tick: a check when the peer has been quiet for a while, or when we have sent
// nothing for a keep-alive interval (the check then keeps the bindings on the way open).
void AgentCore::check_consent() {
    auto now = Clock::now();
    if (packets_sent_ != packets_sent_seen_) {
        packets_sent_seen_ = packets_sent_;
        last_sent_ = now;
    }
    Generation* gen = find_id(active_id_);
    if (gen == nullptr || gen->failed || !usable(gen->nice_state) || !gen->remote_creds) {
        return;
    }
    if (!answers_visible_) {
        watch_sockets(*gen);  // whatever arrives there shows that answers will be seen
    }
    bool quiet_peer = now - last_heard_ >= ask_after(settings_);
    if (!quiet_peer && now - last_sent_ < settings_.keepalive_interval) {
        return;
    }
    // libnice may have switched roles after a conflict: ask with the role it has now.
    gboolean controlling = FALSE;
    g_object_get(agent_, "controlling-mode", &controlling, nullptr);
    auto request = consent_request(gen->local_creds, *gen->remote_creds, controlling != FALSE,
                                   kPeerReflexivePriority, tie_breaker_);
    if (request.empty() ||
        nice_agent_send(agent_, gen->stream, kComponent, static_cast<guint>(request.size()),
                        reinterpret_cast<const gchar*>(request.data())) < 0) {
        return;
    }
    last_sent_ = now;
    if (!quiet_peer) {
        return;
    }
    check_unanswered_ = answers_visible_;
    watch_sockets(*gen);
}

}  // namespace platform::rtc::ice
