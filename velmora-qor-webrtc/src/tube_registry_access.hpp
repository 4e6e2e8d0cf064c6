#pragma once
// What the health tasks and the peer connection need of the tubes and their registry. The tube
// code implements it and installs the process-wide instance; until one is installed, lookups find
// nothing and close requests fail with "Registry actor unavailable", the text of a registry that
// cannot be reached.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <tl/expected.hpp>

#include "platform/async/duration.hpp"
#include "platform/async/sync.hpp"
#include "platform/async/task.hpp"
#include "platform/rtc/states.hpp"
#include "platform/rtc/stats.hpp"
#include "velmora-qor-webrtc/src/models.hpp"
#include "velmora-qor-webrtc/src/webrtc_core/signal.hpp"

namespace velmora_qor_webrtc {

class WebRtcPeerConnection;

enum class TubeStatus : uint8_t {
    New = 0,
    Initializing = 1,
    Connecting = 2,
    Active = 3,
    Ready = 4,
    Failed = 5,
    Closing = 6,
    Closed = 7,
    Disconnected = 8,
};

inline std::string_view tube_status_name(TubeStatus s) {
    switch (s) {
        case TubeStatus::New:
            return "New";
        case TubeStatus::Initializing:
            return "Initializing";
        case TubeStatus::Connecting:
            return "Connecting";
        case TubeStatus::Active:
            return "Active";
        case TubeStatus::Ready:
            return "Ready";
        case TubeStatus::Failed:
            return "Failed";
        case TubeStatus::Closing:
            return "Closing";
        case TubeStatus::Closed:
            return "Closed";
        case TubeStatus::Disconnected:
            return "Disconnected";
    }
    return "Unknown";
}

// The tube's status behind an asynchronous read-write lock; the peer connection's state handlers
// hold a handle on the same cell as the tube.
struct TubeStatusCell {
    platform::async::RwLock lock;
    TubeStatus value = TubeStatus::New;
};
using SharedTubeStatus = std::shared_ptr<TubeStatusCell>;

// One tube, as the health tasks and the peer connection read it.
class TubeAccess {
  public:
    virtual ~TubeAccess() = default;

    virtual std::string id() const = 0;
    virtual std::optional<std::string> conversation_id() const = 0;
    virtual bool server_mode() const = 0;
    // A snapshot of the peer-connection slot, empty while the tube has none.
    virtual std::shared_ptr<WebRtcPeerConnection> peer_connection() const = 0;
    // What the health tasks read of that peer connection; none while the tube has none. The
    // defaults ask the snapshot above.
    virtual std::optional<platform::rtc::PeerConnectionState> peer_connection_state() const;
    virtual platform::async::Task<std::optional<platform::rtc::StatsReport>> peer_connection_stats()
        const;
    // The conversation under which the tube's statistics are folded in, when it holds a metrics
    // handle.
    virtual std::optional<std::string> metrics_conversation_id() const = 0;
    virtual platform::async::Task<bool> has_data_channel(std::string channel_id) const = 0;
    virtual std::optional<SignalSender> signal_sender() const = 0;
    virtual SharedTubeStatus status() const = 0;

    virtual platform::async::Task<bool> has_active_channels() const = 0;
    // No channels, and Failed, Closed or Disconnected (Closing is still on its way).
    virtual platform::async::Task<bool> is_empty_and_inactive() const = 0;
    // The peer connection's last activity is older than the limit; false without one.
    virtual bool is_stale(platform::async::Duration limit) const = 0;
    // Sets ConnectionLost on every channel that holds no error-class reason yet.
    virtual platform::async::Task<void> mark_channels_connection_lost() const = 0;
};

using TubeRef = std::shared_ptr<TubeAccess>;

class TubeRegistryAccess {
  public:
    virtual ~TubeRegistryAccess() = default;

    virtual std::vector<std::string> tube_ids() const = 0;
    virtual std::vector<std::pair<std::string, TubeRef>> entries() const = 0;
    virtual TubeRef get(std::string_view tube_id) const = 0;
    // Closing a tube that is already closing or closed succeeds.
    virtual platform::async::Task<tl::expected<void, std::string>> close_tube(
        std::string tube_id, CloseConnectionReason reason) = 0;
};

namespace detail {
struct RegistrySlot {
    std::mutex mu;
    std::shared_ptr<TubeRegistryAccess> registry;
};
// Never destroyed: the collector's background tasks may still look tubes up while the process
// exits.
inline RegistrySlot& registry_slot() {
    static RegistrySlot* slot = new RegistrySlot();
    return *slot;
}
}  // namespace detail

// Tests install a small fake; the tube code installs the real registry once.
inline void install_tube_registry(std::shared_ptr<TubeRegistryAccess> registry) {
    auto& slot = detail::registry_slot();
    std::lock_guard lock(slot.mu);
    slot.registry = std::move(registry);
}

inline std::shared_ptr<TubeRegistryAccess> tube_registry() {
    auto& slot = detail::registry_slot();
    std::lock_guard lock(slot.mu);
    return slot.registry;
}

inline TubeRef find_tube(std::string_view tube_id) {
    auto registry = tube_registry();
    return registry ? registry->get(tube_id) : nullptr;
}

inline platform::async::Task<tl::expected<void, std::string>> close_tube(
    std::string tube_id, CloseConnectionReason reason) {
    auto registry = tube_registry();
    if (!registry) {
        co_return tl::unexpected(std::string("Registry actor unavailable"));
    }
    co_return co_await registry->close_tube(std::move(tube_id), reason);
}

}  // namespace velmora_qor_webrtc

template <>
struct fmt::formatter<velmora_qor_webrtc::TubeStatus> : fmt::formatter<std::string_view> {
    auto format(velmora_qor_webrtc::TubeStatus s, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(velmora_qor_webrtc::tube_status_name(s),
                                                        ctx);
    }
};
