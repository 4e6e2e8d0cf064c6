#pragma once
// Tubes and a registry for tests of the code that reaches tubes only through the registry
// interface. A tube either holds a real peer connection in its slot (the peer connection's
// restart, state and close code) or reports what the test sets: channels, status,
// peer-connection state, last activity and statistics (the health tasks). The registry records
// the closes it is asked for; a close of a tube that holds a real peer connection does what the
// tube's close does with it (takes it out of the slot and closes it within the peer-connection
// close timeout).
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/async/clock.hpp"
#include "test-support/wait.hpp"
#include "velmora-qor-webrtc/src/tube_registry_access.hpp"
#include "velmora-qor-webrtc/src/webrtc_core.hpp"

namespace test_support {

class FakeTube : public velmora_qor_webrtc::TubeAccess {
  public:
    using TubeStatus = velmora_qor_webrtc::TubeStatus;
    using PeerConnectionState = platform::rtc::PeerConnectionState;
    using PeerConnectionPtr = std::shared_ptr<velmora_qor_webrtc::WebRtcPeerConnection>;

    struct State {
        std::optional<std::string> conversation_id;
        // The conversation of the tube's metrics handle; none without a handle.
        std::optional<std::string> metrics_conversation_id;
        bool has_channels = true;
        TubeStatus status = TubeStatus::Ready;
        // None: the tube has no peer connection. Ignored while `pc` holds a real one, whose own
        // state and statistics are reported then.
        std::optional<PeerConnectionState> pc_state = PeerConnectionState::Connected;
        platform::async::Instant last_activity{};
        platform::rtc::StatsReport report{};
        // Called whenever the tube is asked whether it is empty and inactive.
        std::function<void()> on_check;
        // A real peer connection in the tube's slot.
        PeerConnectionPtr pc;
        std::optional<velmora_qor_webrtc::SignalSender> signal_sender;
    };

    FakeTube(std::string id, std::shared_ptr<platform::async::Clock> clock, State state)
        : id_(std::move(id)), clock_(std::move(clock)), state_(std::move(state)) {}

    // Runs fn(const State&) under the tube's lock.
    template <class F>
    auto read(F fn) const {
        std::lock_guard lock(mu_);
        return fn(state_);
    }

    size_t stats_requests() const {
        std::lock_guard lock(mu_);
        return stats_requests_;
    }

    PeerConnectionPtr take_peer_connection() {
        std::lock_guard lock(mu_);
        return std::exchange(state_.pc, nullptr);
    }

    std::string id() const override { return id_; }
    std::optional<std::string> conversation_id() const override {
        return read([](const State& s) { return s.conversation_id; });
    }
    bool server_mode() const override { return false; }
    PeerConnectionPtr peer_connection() const override {
        return read([](const State& s) { return s.pc; });
    }
    std::optional<PeerConnectionState> peer_connection_state() const override {
        if (peer_connection()) {
            return TubeAccess::peer_connection_state();
        }
        return read([](const State& s) { return s.pc_state; });
    }
    platform::async::Task<std::optional<platform::rtc::StatsReport>> peer_connection_stats()
        const override {
        std::optional<platform::rtc::StatsReport> report;
        bool real = false;
        {
            std::lock_guard lock(mu_);
            ++stats_requests_;
            real = state_.pc != nullptr;
            if (!real && state_.pc_state) {
                report = state_.report;
            }
        }
        if (real) {
            auto asking = TubeAccess::peer_connection_stats();
            report = co_await std::move(asking);
        }
        co_return report;
    }
    std::optional<std::string> metrics_conversation_id() const override {
        return read([](const State& s) { return s.metrics_conversation_id; });
    }
    platform::async::Task<bool> has_data_channel(std::string /*channel_id*/) const override {
        const bool has = read([](const State& s) { return s.has_channels; });
        co_return has;
    }
    std::optional<velmora_qor_webrtc::SignalSender> signal_sender() const override {
        return read([](const State& s) { return s.signal_sender; });
    }
    velmora_qor_webrtc::SharedTubeStatus status() const override { return status_cell_; }
    platform::async::Task<bool> has_active_channels() const override {
        const bool has = read([](const State& s) { return s.has_channels; });
        co_return has;
    }
    platform::async::Task<bool> is_empty_and_inactive() const override {
        auto hook = read([](const State& s) { return s.on_check; });
        if (hook) {
            hook();
        }
        const bool result = read([](const State& s) {
            return !s.has_channels &&
                   (s.status == TubeStatus::Failed || s.status == TubeStatus::Closed ||
                    s.status == TubeStatus::Disconnected);
        });
        co_return result;
    }
    bool is_stale(platform::async::Duration limit) const override {
        auto [has_pc, last] =
            read([](const State& s) { return std::pair(s.pc_state.has_value(), s.last_activity); });
        return has_pc && clock_->elapsed_since(last) > limit;
    }
    platform::async::Task<void> mark_channels_connection_lost() const override {
        ++*marked_lost;
        co_return;
    }

    // How often the tube was asked to mark its channels lost.
    std::shared_ptr<std::atomic<int>> marked_lost = std::make_shared<std::atomic<int>>(0);

  private:
    std::string id_;
    std::shared_ptr<platform::async::Clock> clock_;
    mutable std::mutex mu_;
    State state_;
    mutable size_t stats_requests_ = 0;
    velmora_qor_webrtc::SharedTubeStatus status_cell_ =
        std::make_shared<velmora_qor_webrtc::TubeStatusCell>();
};

struct CloseRequest {
    std::string tube_id;
    velmora_qor_webrtc::CloseConnectionReason reason;
};

class FakeTubeRegistry : public velmora_qor_webrtc::TubeRegistryAccess {
  public:
    using Reason = velmora_qor_webrtc::CloseConnectionReason;

    explicit FakeTubeRegistry(
        std::shared_ptr<platform::async::Clock> clock = platform::async::Clock::system())
        : clock_(std::move(clock)) {}

    // A new registry, installed as the process-wide one for the life of the test's process.
    static std::shared_ptr<FakeTubeRegistry> install() {
        auto registry = std::make_shared<FakeTubeRegistry>();
        velmora_qor_webrtc::install_tube_registry(registry);
        return registry;
    }

    // A tube whose last activity was `inactive` ago on the registry's clock.
    std::shared_ptr<FakeTube> add(std::string id, FakeTube::State state,
                                  platform::async::Duration inactive = {}) {
        state.last_activity = clock_->now() - inactive.to_chrono();
        auto tube = std::make_shared<FakeTube>(id, clock_, std::move(state));
        std::lock_guard lock(mu_);
        tubes_[std::move(id)] = tube;
        return tube;
    }
    // A tube holding `pc` (possibly none) in its slot, with no channels, never stale, that takes
    // its conversation from the peer connection.
    std::shared_ptr<FakeTube> add(const std::string& id, FakeTube::PeerConnectionPtr pc) {
        FakeTube::State state;
        state.conversation_id = pc ? pc->conversation_id : std::nullopt;
        state.has_channels = false;
        state.pc_state.reset();
        state.pc = std::move(pc);
        return add(id, std::move(state));
    }
    void remove(const std::string& id) {
        std::lock_guard lock(mu_);
        tubes_.erase(id);
    }
    // Closes of this tube fail with `error`, and the tube stays.
    void fail_close(const std::string& id, std::string error) {
        std::lock_guard lock(mu_);
        close_errors_[id] = std::move(error);
    }
    // Every id is found: a tube with an open channel and no peer connection.
    void hold_every_tube() {
        std::lock_guard lock(mu_);
        hold_every_tube_ = true;
    }
    std::vector<std::pair<std::string, Reason>> closes() const {
        std::lock_guard lock(mu_);
        return closes_;
    }

    std::vector<std::string> tube_ids() const override {
        std::lock_guard lock(mu_);
        std::vector<std::string> ids;
        for (const auto& entry : tubes_) {
            ids.push_back(entry.first);
        }
        return ids;
    }
    std::vector<std::pair<std::string, velmora_qor_webrtc::TubeRef>> entries() const override {
        std::lock_guard lock(mu_);
        return std::vector<std::pair<std::string, velmora_qor_webrtc::TubeRef>>(tubes_.begin(),
                                                                                tubes_.end());
    }
    velmora_qor_webrtc::TubeRef get(std::string_view tube_id) const override {
        std::lock_guard lock(mu_);
        auto it = tubes_.find(tube_id);
        if (it != tubes_.end()) {
            return it->second;
        }
        if (hold_every_tube_) {
            FakeTube::State held;
            held.pc_state.reset();
            return std::make_shared<FakeTube>(std::string(tube_id), clock_, std::move(held));
        }
        return nullptr;
    }
    // Closing a tube that is gone succeeds, as closing a closed one does.
    platform::async::Task<tl::expected<void, std::string>> close_tube(std::string tube_id,
                                                                      Reason reason) override {
        close_requests->push(CloseRequest{tube_id, reason});
        std::optional<std::string> error;
        std::shared_ptr<FakeTube> tube;
        {
            std::lock_guard lock(mu_);
            closes_.emplace_back(tube_id, reason);
            auto failing = close_errors_.find(tube_id);
            if (failing != close_errors_.end()) {
                error = failing->second;
            } else if (auto it = tubes_.find(tube_id); it != tubes_.end()) {
                tube = it->second;
                tubes_.erase(it);
            }
        }
        if (error) {
            co_return tl::unexpected(*error);
        }
        if (tube) {
            if (auto pc = tube->take_peer_connection()) {
                auto closing = velmora_qor_webrtc::close_taken_peer_connection(std::move(pc));
                auto closed = co_await std::move(closing);
                if (!closed) {
                    close_failures->push(closed.error());
                }
            }
        }
        co_return tl::expected<void, std::string>{};
    }

    // Every close request as it arrives, for tests that wait for one.
    std::shared_ptr<Mailbox<CloseRequest>> close_requests =
        std::make_shared<Mailbox<CloseRequest>>();
    // The errors of the peer-connection closes that close requests ran.
    std::shared_ptr<Mailbox<std::string>> close_failures = std::make_shared<Mailbox<std::string>>();

  private:
    std::shared_ptr<platform::async::Clock> clock_;
    mutable std::mutex mu_;
    std::map<std::string, std::shared_ptr<FakeTube>, std::less<>> tubes_;
    std::map<std::string, std::string> close_errors_;
    std::vector<std::pair<std::string, Reason>> closes_;
    bool hold_every_tube_ = false;
};

// Tests that register conversations on the process-wide collector for tubes that do not exist
// install this first: the collector's statistics task lets go of a conversation whose tube the
// registry does not know.
inline void install_registry_holding_every_tube() {
    auto registry = std::make_shared<FakeTubeRegistry>();
    registry->hold_every_tube();
    velmora_qor_webrtc::install_tube_registry(std::move(registry));
}

}  // namespace test_support
