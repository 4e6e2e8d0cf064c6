/*
 * Stands in for the process-wide tube registry so that the core's code can look tubes up and close
 * them. FakeRegistry keeps FakeTube objects by id, and each tube holds a peer connection that can
 * be taken out of its slot only once. close_tube records the request, removes the tube, takes its
 * connection and closes it through close_taken_peer_connection. Close requests and close failures
 * land in two public mailboxes that the tests read.
 */
#pragma once
// A registry of tubes as small as the peer connection's restart, state and close code needs it:
// each tube holds a real peer connection in its slot and a status cell, and a close request is
// recorded and then does what the tube's close does with the connection (takes it out of the
// slot and closes it within the peer-connection close timeout).
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "test-support/wait.hpp"
#include "velmora-qor-webrtc/src/webrtc_core.hpp"

namespace webrtc_core_test {

using namespace velmora_qor_webrtc;

// Only the id, the connection slot, the status cell and a lost-marking counter hold state; every
// channel query answers false or nothing.
class FakeTube : public TubeAccess {
  public:
    FakeTube(std::string id, std::shared_ptr<WebRtcPeerConnection> pc)
        : id_(std::move(id)), pc_(std::move(pc)) {}

    std::string id() const override { return id_; }
    std::optional<std::string> conversation_id() const override {
        // Read from the connection in the slot, so it becomes nullopt once the connection has been
        // taken.
        return pc_ ? pc_->conversation_id : std::nullopt;
    }
    bool server_mode() const override { return false; }
    std::shared_ptr<WebRtcPeerConnection> peer_connection() const override {
        std::lock_guard lock(mu_);
        return pc_;
    }
    // The slot is left empty, so a second take, and any later peer_connection call, returns null.
    std::shared_ptr<WebRtcPeerConnection> take_peer_connection() {
        std::lock_guard lock(mu_);
        return std::exchange(pc_, nullptr);
    }
    std::optional<std::string> metrics_conversation_id() const override { return std::nullopt; }
    platform::async::Task<bool> has_data_channel(std::string) const override { co_return false; }
    std::optional<SignalSender> signal_sender() const override { return std::nullopt; }
    SharedTubeStatus status() const override { return status_; }
    platform::async::Task<bool> has_active_channels() const override { co_return false; }
    platform::async::Task<bool> is_empty_and_inactive() const override { co_return false; }
    bool is_stale(platform::async::Duration) const override { return false; }
    platform::async::Task<void> mark_channels_connection_lost() const override {
        // Each call adds one to a shared counter that a test can keep hold of beyond the tube's
        // life.
        ++*marked_lost;
        co_return;
    }

    std::shared_ptr<std::atomic<int>> marked_lost = std::make_shared<std::atomic<int>>(0);

  private:
    std::string id_;
    mutable std::mutex mu_;
    std::shared_ptr<WebRtcPeerConnection> pc_;
    // One cell per tube; status returns that same shared cell on every call.
    SharedTubeStatus status_ = std::make_shared<TubeStatusCell>();
};

struct CloseRequest {
    std::string tube_id;
    CloseConnectionReason reason;
};

class FakeRegistry : public TubeRegistryAccess {
  public:
    // Installed as the process-wide registry for the life of the test's process.
    static std::shared_ptr<FakeRegistry> install() {
        auto r = std::make_shared<FakeRegistry>();
        install_tube_registry(r);
        return r;
    }

    // A second add with the same id replaces the earlier tube.
    std::shared_ptr<FakeTube> add(const std::string& id, std::shared_ptr<WebRtcPeerConnection> pc) {
        auto tube = std::make_shared<FakeTube>(id, std::move(pc));
        std::lock_guard lock(mu_);
        tubes_[id] = tube;
        return tube;
    }

    // The map is ordered, so ids come back sorted.
    std::vector<std::string> tube_ids() const override {
        std::lock_guard lock(mu_);
        std::vector<std::string> out;
        for (auto& [id, t] : tubes_) {
            out.push_back(id);
        }
        return out;
    }
    std::vector<std::pair<std::string, TubeRef>> entries() const override {
        std::lock_guard lock(mu_);
        std::vector<std::pair<std::string, TubeRef>> out;
        for (auto& [id, t] : tubes_) {
            out.emplace_back(id, t);
        }
        return out;
    }
    TubeRef get(std::string_view tube_id) const override {
        std::lock_guard lock(mu_);
        auto it = tubes_.find(std::string(tube_id));
        return it == tubes_.end() ? nullptr : it->second;
    }
    platform::async::Task<tl::expected<void, std::string>> close_tube(
        std::string tube_id, CloseConnectionReason reason) override {
        // Recorded before the lookup, so a request for an unknown tube still appears in closes.
        closes->push(CloseRequest{tube_id, reason});
        std::shared_ptr<FakeTube> tube;
        {
            std::lock_guard lock(mu_);
            auto it = tubes_.find(tube_id);
            if (it != tubes_.end()) {
                tube = it->second;
                // The tube leaves the map under the lock, but the close runs after the lock is
                // released, so the mutex is not held across the await.
                tubes_.erase(it);
            }
        }
        if (!tube) {
            co_return tl::unexpected(fmt::format("Tube not found: {}", tube_id));
        }
        // A failed close, such as a timeout, is pushed to close_failures, yet close_tube still
        // reports success.
        auto closing = close_taken_peer_connection(tube->take_peer_connection());
        auto closed = co_await std::move(closing);
        if (!closed) {
            close_failures->push(closed.error());
        }
        co_return tl::expected<void, std::string>{};
    }

    std::shared_ptr<test_support::Mailbox<CloseRequest>> closes =
        std::make_shared<test_support::Mailbox<CloseRequest>>();
    std::shared_ptr<test_support::Mailbox<std::string>> close_failures =
        std::make_shared<test_support::Mailbox<std::string>>();

  private:
    mutable std::mutex mu_;
    std::map<std::string, std::shared_ptr<FakeTube>> tubes_;
};

}  // namespace webrtc_core_test
