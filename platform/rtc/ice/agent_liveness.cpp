// Liveness: which generation carries the traffic, and the connection state from libnice's view
// and from how long the peer has been silent (see agent_consent.cpp for what counts).
#include <algorithm>

#include "platform/log/log.hpp"
#include "platform/rtc/ice/agent_core.hpp"
#include "platform/rtc/ice/link_state.hpp"
#include "platform/rtc/ice/log_target.hpp"
#include "platform/rtc/ice/turn_tls_shim.hpp"

namespace platform::rtc::ice {
namespace {

LinkPhase phase_of(const Generation& g) {
    if (g.failed) {
        return LinkPhase::ChecksFailed;
    }
    switch (g.nice_state) {
        case NICE_COMPONENT_STATE_CONNECTING:
            return LinkPhase::Checking;
        case NICE_COMPONENT_STATE_CONNECTED:
            return LinkPhase::Connected;
        case NICE_COMPONENT_STATE_READY:
            return LinkPhase::Completed;
        case NICE_COMPONENT_STATE_FAILED:
            return g.ever_connected ? LinkPhase::ConsentLost : LinkPhase::ChecksFailed;
        default:
            return LinkPhase::Idle;
    }
}

// Fine enough for the timeouts, coarse enough to cost nothing.
std::chrono::milliseconds tick_period(const IceSettings& s) {
    auto tick = std::min(s.keepalive_interval, s.disconnected_timeout / 4);
    return std::clamp(tick, std::chrono::milliseconds(20), std::chrono::milliseconds(1000));
}

}  // namespace

// The newer generation now carries the traffic; the one before keeps receiving for a moment,
// for packets the peer still sends on the old path.
void AgentCore::promote(Generation& gen) {
    constexpr auto kOldPathGrace = std::chrono::seconds(2);
    if (Generation* old = find_id(active_id_)) {
        old->remove_at = Clock::now() + kOldPathGrace;
    }
    active_id_ = gen.id;
    last_heard_ = Clock::now();
    check_unanswered_ = false;
    answers_visible_ = false;
    answer_watch_.disarm();
    watch_sockets(gen);  // the first packets on the new path show whether its answers are seen
}

// A newer generation takes over once its checks are complete, so that a restart does not show
// as a step back to "connected"; a working pair is enough when the path in use carries nothing.
void AgentCore::promote_newer() {
    Generation* active = find_id(active_id_);
    bool active_works = active != nullptr && !active->failed && usable(active->nice_state);
    for (auto it = gens_.rbegin(); it != gens_.rend() && it->id > active_id_; ++it) {
        if (!usable(it->nice_state)) {
            continue;
        }
        if (it->nice_state == NICE_COMPONENT_STATE_READY || !active_works) {
            promote(*it);
        }
        return;
    }
}

void AgentCore::recompute() {
    if (closed_ || gens_.empty()) {
        return;
    }
    Generation* active = find_id(active_id_);
    Generation& source = (active != nullptr && !active->failed) ? *active : gens_.back();
    auto now = Clock::now();
    LinkView view;
    view.phase = phase_of(source);
    if (source.id == active_id_ && check_unanswered_) {
        view.silent_for = now - last_heard_;
    }
    if (source.consent_lost_at) {
        view.consent_lost_for = now - *source.consent_lost_at;
    }
    ConnectionState next = derive_connection_state(view, settings_);
    if (next == ConnectionState::Failed) {
        source.failed = true;
    }
    if (next == state_) {
        return;
    }
    // libnice's state is read when its change is handled, so a quick connection can already be
    // past its checks then; the checks still happened, and are reported first.
    if (state_ == ConnectionState::New &&
        (next == ConnectionState::Connected || next == ConnectionState::Completed)) {
        report_state(ConnectionState::Checking);
        if (closed_) {
            return;
        }
    }
    report_state(next);
}

void AgentCore::report_state(ConnectionState next) {
    VQ_DEBUG(kLog, "ICE connection state {} -> {}", name(state_), name(next));
    state_ = next;
    if (auto handler = handlers_.on_connection_state) {
        handler(next);
    }
}

void AgentCore::start_watchdog() {
    if (watchdog_running_ || closed_) {
        return;
    }
    watchdog_running_ = true;
    watchdog_.expires_after(tick_period(settings_));
    watchdog_.async_wait([weak = weak_from_this()](std::error_code ec) {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        self->watchdog_running_ = false;
        if (!ec) {
            self->on_tick();
        }
    });
}

void AgentCore::on_tick() {
    if (closed_) {
        return;
    }
    auto now = Clock::now();
    check_consent();
    promote_newer();
    std::vector<unsigned> expired;
    for (const auto& gen : gens_) {
        if (gen.remove_at && *gen.remove_at <= now) {
            expired.push_back(gen.id);
        }
    }
    for (unsigned id : expired) {
        drop_generation(id);
    }
    std::erase_if(retiring_, [now](auto& entry) {
        if (entry.first > now) {
            return false;
        }
        entry.second->close();
        return true;
    });
    recompute();
    start_watchdog();
}

}  // namespace platform::rtc::ice
