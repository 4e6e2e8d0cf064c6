#pragma once
// Tubes and a registry for tests of the code that reaches tubes only through the registry
// interface: each tube's channels, status, peer-connection state, last activity and statistics
// are what the test sets, and the registry records the closes it is asked for.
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
#include "velmora-qor-webrtc/src/tube_registry_access.hpp"

namespace test_support {

class FakeTube : public velmora_qor_webrtc::TubeAccess {
  public:
    using TubeStatus = velmora_qor_webrtc::TubeStatus;
    using PeerConnectionState = platform::rtc::PeerConnectionState;

    struct State {
        std::optional<std::string> conversation_id;
        // The conversation of the tube's metrics handle; none without a handle.
        std::optional<std::string> metrics_conversation_id;
        bool has_channels = true;
        TubeStatus status = TubeStatus::Ready;
        // None: the tube has no peer connection.
        std::optional<PeerConnectionState> pc_state = PeerConnectionState::Connected;
        platform::async::Instant last_activity{};
        platform::rtc::StatsReport report{};
        // Called whenever the tube is asked whether it is empty and inactive.
        std::function<void()> on_check;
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

    std::string id() const override { return id_; }
    std::optional<std::string> conversation_id() const override {
        return read([](const State& s) { return s.conversation_id; });
    }
    bool server_mode() const override { return false; }
    std::shared_ptr<velmora_qor_webrtc::WebRtcPeerConnection> peer_connection() const override {
        return nullptr;
    }
    std::optional<PeerConnectionState> peer_connection_state() const override {
        return read([](const State& s) { return s.pc_state; });
    }
    platform::async::Task<std::optional<platform::rtc::StatsReport>> peer_connection_stats()
        const override {
        std::optional<platform::rtc::StatsReport> report;
        {
            std::lock_guard lock(mu_);
            ++stats_requests_;
            if (state_.pc_state) {
                report = state_.report;
            }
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
        return std::nullopt;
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
    platform::async::Task<void> mark_channels_connection_lost() const override { co_return; }

  private:
    std::string id_;
    std::shared_ptr<platform::async::Clock> clock_;
    mutable std::mutex mu_;
    State state_;
    mutable size_t stats_requests_ = 0;
    velmora_qor_webrtc::SharedTubeStatus status_cell_ =
        std::make_shared<velmora_qor_webrtc::TubeStatusCell>();
};

class FakeTubeRegistry : public velmora_qor_webrtc::TubeRegistryAccess {
  public:
    using Reason = velmora_qor_webrtc::CloseConnectionReason;

    explicit FakeTubeRegistry(
        std::shared_ptr<platform::async::Clock> clock = platform::async::Clock::system())
        : clock_(std::move(clock)) {}

    // A tube whose last activity was `inactive` ago on the registry's clock.
    std::shared_ptr<FakeTube> add(std::string id, FakeTube::State state,
                                  platform::async::Duration inactive = {}) {
        state.last_activity = clock_->now() - inactive.to_chrono();
        auto tube = std::make_shared<FakeTube>(id, clock_, std::move(state));
        std::lock_guard lock(mu_);
        tubes_[std::move(id)] = tube;
        return tube;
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
        std::optional<std::string> error;
        {
            std::lock_guard lock(mu_);
            closes_.emplace_back(tube_id, reason);
            auto failing = close_errors_.find(tube_id);
            if (failing != close_errors_.end()) {
                error = failing->second;
            } else {
                tubes_.erase(tube_id);
            }
        }
        if (error) {
            co_return tl::unexpected(*error);
        }
        co_return tl::expected<void, std::string>{};
    }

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
