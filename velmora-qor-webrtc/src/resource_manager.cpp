/*
 * Process-wide resource accounting lives in one ResourceState, shared through shared_ptr by every
 * ResourceManager copy and every IceAgentPermit, so the state outlives the handles while any
 * permit is held. ICE-agent permits come from a semaphore that never waits. An atomic count and
 * the stats counters move in step with each grant and release. TURN credentials are pooled per
 * server URL under pool_mu with a per-server cap, handed out only while fresh, and pruned by the
 * clean-up. Limits are read and replaced under a reader/writer lock.
 */
#include "velmora-qor-webrtc/src/resource_manager.hpp"

#include <iterator>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "platform/log/log.hpp"

namespace velmora_qor_webrtc {

namespace {
constexpr const char* kResourceManagerTarget = "velmora_qor_webrtc::resource_manager";
}

// Lock order, outermost first: pool, stats, limits. The limits lock is never held while another
// is taken, so update_limits cannot deadlock against anything.
struct detail::ResourceState {
    // The members are built in declaration order, so limits is ready before ice_agents reads it.
    // Moving ice_agents above limits would size the semaphore from an unset value.
    ResourceState(ResourceLimits l, std::shared_ptr<platform::async::Clock> c)
        : limits(std::move(l)), ice_agents(limits.max_concurrent_ice_agents), clock(std::move(c)) {}

    size_t max_turn_connections_per_server() const {
        std::shared_lock lock(limits_mu);
        return limits.max_turn_connections_per_server;
    }
    size_t max_concurrent_ice_agents() const {
        std::shared_lock lock(limits_mu);
        return limits.max_concurrent_ice_agents;
    }

    mutable std::shared_mutex limits_mu;
    ResourceLimits limits;
    platform::async::Semaphore ice_agents;
    // This count is kept apart from the semaphore so that active_ice_agents() can read it without
    // a lock.
    std::atomic<size_t> active_ice_agents{0};
    std::mutex pool_mu;
    TurnPool pool;
    std::mutex stats_mu;
    ResourceStats stats;
    std::shared_ptr<platform::async::Clock> clock;
};

std::string ResourceError::display() const {
    const auto& e = std::get<ResourceExhausted>(kind);
    return fmt::format("Resource exhausted: {} limit ({}) exceeded", e.resource, e.limit);
}

// The held permit is given back before the other's is taken. Moving from o leaves o.state_ null,
// so o's later destruction releases nothing.
IceAgentPermit& IceAgentPermit::operator=(IceAgentPermit&& o) noexcept {
    if (this != &o) {
        release();
        permit_ = std::move(o.permit_);
        state_ = std::move(o.state_);
    }
    return *this;
}

IceAgentPermit::~IceAgentPermit() {
    release();
}

// A null state_ means the permit was moved from or already released, so a second call does
// nothing.
void IceAgentPermit::release() {
    if (!state_) {
        return;
    }
    // fetch_sub returns the value before the decrement. Example: 3 active gives remaining 2.
    size_t remaining = state_->active_ice_agents.fetch_sub(1) - 1;
    {
        std::lock_guard lock(state_->stats_mu);
        ++state_->stats.ice_agents_destroyed;
    }
    VQ_INFO(kResourceManagerTarget, "Released ICE agent permit, remaining: {}", remaining);
    permit_ = platform::async::SemaphorePermit();
    state_.reset();
}

ResourceManager ResourceManager::create(ResourceLimits limits,
                                        std::shared_ptr<platform::async::Clock> clock) {
    return ResourceManager(
        std::make_shared<detail::ResourceState>(std::move(limits), std::move(clock)));
}

ResourceLimits ResourceManager::get_limits() const {
    std::shared_lock lock(state_->limits_mu);
    return state_->limits;
}

void ResourceManager::update_limits(ResourceLimits limits) const {
    // Both values are copied out because limits is moved from under the lock.
    size_t sockets = limits.max_concurrent_sockets;
    size_t ice_agents = limits.max_concurrent_ice_agents;
    {
        std::unique_lock lock(state_->limits_mu);
        state_->limits = std::move(limits);
    }
    VQ_INFO(kResourceManagerTarget, "Updated resource limits: max_sockets={}, max_ice_agents={}",
            sockets, ice_agents);
    VQ_WARN(kResourceManagerTarget,
            "WARNING: Resource limit changes only affect reported limits, not actual semaphore "
            "capacity. Semaphores are fixed at initialization time. For testing, increase default "
            "limits instead.");
}

ResourceStats ResourceManager::get_stats() const {
    std::lock_guard lock(state_->stats_mu);
    return state_->stats;
}

// The stats lock is held while the limits lock is taken, which keeps the stats-before-limits
// order. The limit reported is the current one, which after update_limits may differ from the
// semaphore's real capacity.
tl::expected<IceAgentPermit, ResourceError> ResourceManager::acquire_ice_agent_permit() const {
    auto permit = state_->ice_agents.try_acquire(1);
    if (!permit) {
        std::lock_guard lock(state_->stats_mu);
        ++state_->stats.resource_exhaustion_errors;
        state_->stats.last_exhaustion_timestamp = state_->clock->now();
        return tl::unexpected(
            ResourceError{ResourceExhausted{"ice_agents", state_->max_concurrent_ice_agents()}});
    }
    size_t total = state_->active_ice_agents.fetch_add(1) + 1;
    {
        std::lock_guard lock(state_->stats_mu);
        ++state_->stats.ice_agents_created;
    }
    VQ_DEBUG(kResourceManagerTarget, "Acquired ICE agent permit, total: {}", total);
    return IceAgentPermit(std::move(*permit), state_);
}

TurnUseCount ResourceManager::pool_turn_connection(std::string url, std::string username,
                                                   std::string password) const {
    // The count starts at 1 for the caller, and the same counter is stored in the pooled entry.
    auto use_count = std::make_shared<std::atomic<uint64_t>>(1);
    std::lock_guard lock(state_->pool_mu);
    size_t max_per_server = state_->max_turn_connections_per_server();
    // A limit of 0 turns pooling off; the caller still gets a counter it can drop.
    if (max_per_server == 0) {
        return use_count;
    }
    // The lookup creates an empty list for a new URL, and does so only once pooling is on.
    auto& entries = state_->pool[url];
    // One eviction per call: a list over a lowered limit shrinks by one per new entry at most.
    if (entries.size() >= max_per_server) {
        // The front of the list holds the oldest entry, so the oldest entry is the one evicted.
        entries.erase(entries.begin());
    }
    auto now = state_->clock->now();
    entries.push_back({std::move(url), std::move(username), std::move(password), now, use_count});
    {
        std::lock_guard stats_lock(state_->stats_mu);
        ++state_->stats.turn_connections_pooled;
    }
    return use_count;
}

std::optional<TurnPoolEntry> ResourceManager::get_pooled_turn_connection(
    std::string_view url) const {
    std::lock_guard lock(state_->pool_mu);
    // Lookup by string_view works without building a string because TurnPool's comparator is
    // std::less<>.
    auto it = state_->pool.find(url);
    if (it == state_->pool.end() || it->second.empty()) {
        return std::nullopt;
    }
    // Entries are appended as they are created, so when the newest is stale all of them are:
    // stale relay credentials must not be reused.
    const TurnPoolEntry& newest = it->second.back();
    // Example: an entry created 300 s ago is already refused, since the age test is >=.
    if (state_->clock->elapsed_since(newest.created_at) >= kTurnEntryMaxAge) {
        return std::nullopt;
    }
    // The increment is visible through both the pooled entry and the returned copy, because they
    // share one counter.
    newest.use_count->fetch_add(1);
    {
        std::lock_guard stats_lock(state_->stats_mu);
        ++state_->stats.turn_connections_reused;
    }
    return newest;
}

void ResourceManager::cleanup_stale_turn_connections() const {
    std::lock_guard lock(state_->pool_mu);
    auto now = state_->clock->now();
    // An entry is dropped once it reaches kTurnEntryMaxAge, or once its shared count is 0.
    auto is_stale = [now](const TurnPoolEntry& e) {
        return platform::async::elapsed_between(e.created_at, now) >= kTurnEntryMaxAge ||
               e.use_count->load() == 0;
    };
    for (auto it = state_->pool.begin(); it != state_->pool.end();) {
        std::erase_if(it->second, is_stale);
        // Servers left with no entries are removed, so lookups for them miss.
        it = it->second.empty() ? state_->pool.erase(it) : std::next(it);
    }
}

TurnPool ResourceManager::turn_pool_snapshot() const {
    std::lock_guard lock(state_->pool_mu);
    return state_->pool;
}

size_t ResourceManager::active_ice_agents() const {
    return state_->active_ice_agents.load();
}

const std::shared_ptr<platform::async::Clock>& ResourceManager::clock() const {
    return state_->clock;
}

const ResourceManager& resource_manager() {
    // Never destroyed: permits and pooled entries may outlive every other static object.
    static const auto* manager = new ResourceManager(ResourceManager::create(ResourceLimits{}));
    return *manager;
}

}  // namespace velmora_qor_webrtc
