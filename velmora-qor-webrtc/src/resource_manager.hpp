#pragma once
// One process-wide budget for the WebRTC resources of the whole process: ICE-agent permits (one
// per peer connection), the limits Python reads and changes, the counters of status reports, and a
// pool of relay credentials per TURN server.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <tl/expected.hpp>

#include "platform/async/async.hpp"

namespace velmora_qor_webrtc {

// The field names are the keys under which Python reads and writes the limits.
struct ResourceLimits {
    size_t max_concurrent_sockets = 100000;
    size_t max_interfaces_per_agent = 8;
    // Sizes the ICE-agent semaphore once, when the manager is created.
    size_t max_concurrent_ice_agents = 100000;
    size_t max_turn_connections_per_server = 4;
    bool socket_reuse_enabled = true;
    platform::async::Duration ice_gather_timeout_seconds = platform::async::Duration::from_secs(30);
    bool enable_mdns_candidates = false;
    std::optional<uint8_t> ice_candidate_pool_size = 4;
    std::optional<std::string> ice_transport_policy;
    std::optional<std::string> bundle_policy = "max-bundle";
    std::optional<std::string> rtcp_mux_policy = "require";
    std::optional<platform::async::Duration> ice_connection_receiving_timeout_seconds =
        platform::async::Duration::from_secs(30);
    std::optional<platform::async::Duration> ice_backup_candidate_pair_ping_interval_seconds =
        platform::async::Duration::from_secs(25);
    // Not visible to Python.
    platform::async::Duration peer_connection_duration = platform::async::Duration::from_secs(60);

    friend bool operator==(const ResourceLimits&, const ResourceLimits&) = default;
};

struct ResourceStats {
    // Reported only: nothing allocates sockets through the manager, so both stay 0.
    uint64_t sockets_allocated = 0;
    uint64_t sockets_released = 0;
    uint64_t ice_agents_created = 0;
    uint64_t ice_agents_destroyed = 0;
    uint64_t turn_connections_pooled = 0;
    uint64_t turn_connections_reused = 0;
    uint64_t resource_exhaustion_errors = 0;
    std::optional<platform::async::Instant> last_exhaustion_timestamp;

    friend bool operator==(const ResourceStats&, const ResourceStats&) = default;
};

struct ResourceExhausted {
    std::string resource;
    size_t limit = 0;

    friend bool operator==(const ResourceExhausted&, const ResourceExhausted&) = default;
};

struct ResourceError {
    std::variant<ResourceExhausted> kind;

    // "Resource exhausted: ice_agents limit (100000) exceeded".
    std::string display() const;

    friend bool operator==(const ResourceError&, const ResourceError&) = default;
};

namespace detail {
struct ResourceState;
}

// One unit of the ICE-agent budget, held by a peer connection; destroying it gives the unit back.
class IceAgentPermit {
  public:
    IceAgentPermit(IceAgentPermit&& o) noexcept = default;
    IceAgentPermit& operator=(IceAgentPermit&& o) noexcept;
    IceAgentPermit(const IceAgentPermit&) = delete;
    IceAgentPermit& operator=(const IceAgentPermit&) = delete;
    ~IceAgentPermit();

  private:
    friend class ResourceManager;
    IceAgentPermit(platform::async::SemaphorePermit permit,
                   std::shared_ptr<detail::ResourceState> state)
        : permit_(std::move(permit)), state_(std::move(state)) {}
    void release();

    platform::async::SemaphorePermit permit_;
    std::shared_ptr<detail::ResourceState> state_;
};

// Shared, so that a copy handed out shares its usage count with the pooled entry.
using TurnUseCount = std::shared_ptr<std::atomic<uint64_t>>;

struct TurnPoolEntry {
    std::string url;
    std::string username;
    std::string password;
    platform::async::Instant created_at;
    TurnUseCount use_count;
};

// Per relay server, oldest entry first.
using TurnPool = std::map<std::string, std::vector<TurnPoolEntry>, std::less<>>;

// Relay credentials this old are stale: the clean-up drops them and they are never handed out.
inline constexpr platform::async::Duration kTurnEntryMaxAge =
    platform::async::Duration::from_secs(300);

// A cheap handle; copies share one manager.
class ResourceManager {
  public:
    static ResourceManager create(
        ResourceLimits limits,
        std::shared_ptr<platform::async::Clock> clock = platform::async::Clock::system());

    ResourceLimits get_limits() const;
    // Only readers of the limits see the change: the ICE-agent semaphore keeps the capacity it
    // was created with.
    void update_limits(ResourceLimits limits) const;
    ResourceStats get_stats() const;
    // Never waits: a refusal is counted and timestamped before it is returned.
    tl::expected<IceAgentPermit, ResourceError> acquire_ice_agent_permit() const;

    TurnUseCount pool_turn_connection(std::string url, std::string username,
                                      std::string password) const;
    // The newest entry of the server while it is younger than kTurnEntryMaxAge, else none.
    std::optional<TurnPoolEntry> get_pooled_turn_connection(std::string_view url) const;
    void cleanup_stale_turn_connections() const;

    size_t active_ice_agents() const;
    // A copy of the pool as it stands; usage counts stay shared.
    TurnPool turn_pool_snapshot() const;
    // The clock the manager's instants come from.
    const std::shared_ptr<platform::async::Clock>& clock() const;

  private:
    explicit ResourceManager(std::shared_ptr<detail::ResourceState> state)
        : state_(std::move(state)) {}

    std::shared_ptr<detail::ResourceState> state_;
};

// The process-wide manager, created with the default limits on first use by any thread.
const ResourceManager& resource_manager();

}  // namespace velmora_qor_webrtc

template <>
struct fmt::formatter<velmora_qor_webrtc::ResourceError> : fmt::formatter<std::string_view> {
    auto format(const velmora_qor_webrtc::ResourceError& e, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.display(), ctx);
    }
};
