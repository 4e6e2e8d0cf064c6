/*
 * Tests ResourceManager built with a ManualClock, so every timestamp and pool age is stepped by
 * hand. ICE agent permits are move-only handles that hold a slot until destroyed, against a
 * capacity fixed when the manager is created. TURN entries are pooled per server URL in insertion
 * order: the oldest is evicted past the per-server limit, and entries expire at 300 seconds or
 * when their shared use count is zero. Stats counters are read back after each step, and a
 * process-wide instance is reached through resource_manager().
 */
#include "velmora-qor-webrtc/src/resource_manager.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace velmora_qor_webrtc {
namespace {

using platform::async::Duration;
using platform::async::ManualClock;

struct Fixture {
    // clock is declared before manager, so it is already constructed when manager's initializer
    // passes it to create().
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    ResourceManager manager;

    explicit Fixture(ResourceLimits limits = {})
        : manager(ResourceManager::create(limits, clock)) {}

    // Only the ICE agent limit changes; every other limit keeps its default.
    static Fixture with_ice_agents(size_t n) {
        ResourceLimits limits;
        limits.max_concurrent_ice_agents = n;
        return Fixture(limits);
    }

    // EXPECT rather than ASSERT lets a refusal be recorded while the loop goes on, so the vector
    // may come back shorter. The held permits give their slots back when the vector is destroyed.
    std::vector<IceAgentPermit> take_permits(size_t n) const {
        std::vector<IceAgentPermit> held;
        for (size_t i = 0; i < n; ++i) {
            auto permit = manager.acquire_ice_agent_permit();
            EXPECT_TRUE(permit.has_value()) << "permit " << i;
            if (permit) {
                held.push_back(std::move(*permit));
            }
        }
        return held;
    }

    // The current limits are read first, so only the per-server TURN limit changes.
    void set_max_per_server(size_t n) const {
        ResourceLimits limits = manager.get_limits();
        limits.max_turn_connections_per_server = n;
        manager.update_limits(limits);
    }

    // Reads a snapshot copy of the pool and returns the usernames oldest first, or an empty list
    // for an unknown server.
    std::vector<std::string> usernames(const std::string& url) const {
        std::vector<std::string> names;
        TurnPool pool = manager.turn_pool_snapshot();
        if (auto it = pool.find(url); it != pool.end()) {
            for (const auto& e : it->second) {
                names.push_back(e.username);
            }
        }
        return names;
    }
};

constexpr const char* kServer = "relay.example.test:3478";

TEST(ResourceLimits, DefaultsMatchTheDocumentedTable) {
    ResourceLimits d;
    EXPECT_EQ(d.max_concurrent_sockets, 100000u);
    EXPECT_EQ(d.max_interfaces_per_agent, 8u);
    EXPECT_EQ(d.max_concurrent_ice_agents, 100000u);
    EXPECT_EQ(d.max_turn_connections_per_server, 4u);
    EXPECT_TRUE(d.socket_reuse_enabled);
    EXPECT_EQ(d.ice_gather_timeout_seconds, Duration::from_secs(30));
    EXPECT_FALSE(d.enable_mdns_candidates);
    EXPECT_EQ(d.ice_candidate_pool_size, std::optional<uint8_t>(4));
    EXPECT_EQ(d.ice_transport_policy, std::nullopt);
    EXPECT_EQ(d.bundle_policy, std::optional<std::string>("max-bundle"));
    EXPECT_EQ(d.rtcp_mux_policy, std::optional<std::string>("require"));
    EXPECT_EQ(d.ice_connection_receiving_timeout_seconds, Duration::from_secs(30));
    EXPECT_EQ(d.ice_backup_candidate_pair_ping_interval_seconds, Duration::from_secs(25));
    EXPECT_EQ(d.peer_connection_duration, Duration::from_secs(60));
}

TEST(ResourceManager, StartsWithZeroedStatsAndEmptyPool) {
    Fixture f;
    EXPECT_EQ(f.manager.get_stats(), ResourceStats{});
    EXPECT_EQ(f.manager.get_limits(), ResourceLimits{});
    EXPECT_EQ(f.manager.active_ice_agents(), 0u);
    EXPECT_TRUE(f.manager.turn_pool_snapshot().empty());
}

// The display text is "Resource exhausted: <name> limit (<limit>) exceeded", and fmt formatting
// prints the same text.
TEST(ResourceError, DisplaysTheExhaustedResourceAndLimit) {
    ResourceError e{ResourceExhausted{"ice_agents", 100000}};
    EXPECT_EQ(e.display(), "Resource exhausted: ice_agents limit (100000) exceeded");
    EXPECT_EQ(fmt::format("{}", e), e.display());
}

// A refusal is not counted as a creation. It increments resource_exhaustion_errors and stamps the
// current clock time, so after 7 more seconds the second refusal moves the timestamp. pop_back
// destroys one permit, which frees a slot, so the next grant makes created 4.
TEST(ResourceManagerIcePermits, RefusalIsCountedTimestampedAndClearsWhenOneIsDropped) {
    Fixture f = Fixture::with_ice_agents(3);
    auto held = f.take_permits(3);
    EXPECT_EQ(f.manager.active_ice_agents(), 3u);
    EXPECT_EQ(f.manager.get_stats().ice_agents_created, 3u);

    auto refused = f.manager.acquire_ice_agent_permit();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), (ResourceError{ResourceExhausted{"ice_agents", 3}}));
    EXPECT_EQ(refused.error().display(), "Resource exhausted: ice_agents limit (3) exceeded");
    ResourceStats stats = f.manager.get_stats();
    EXPECT_EQ(stats.resource_exhaustion_errors, 1u);
    EXPECT_EQ(stats.last_exhaustion_timestamp, f.clock->now());
    EXPECT_EQ(stats.ice_agents_created, 3u);

    f.clock->advance(Duration::from_secs(7));
    EXPECT_FALSE(f.manager.acquire_ice_agent_permit().has_value());
    stats = f.manager.get_stats();
    EXPECT_EQ(stats.resource_exhaustion_errors, 2u);
    EXPECT_EQ(stats.last_exhaustion_timestamp, f.clock->now());

    held.pop_back();
    EXPECT_EQ(f.manager.active_ice_agents(), 2u);
    EXPECT_EQ(f.manager.get_stats().ice_agents_destroyed, 1u);
    auto again = f.manager.acquire_ice_agent_permit();
    EXPECT_TRUE(again.has_value());
    EXPECT_EQ(f.manager.active_ice_agents(), 3u);
    EXPECT_EQ(f.manager.get_stats().ice_agents_created, 4u);
}

TEST(ResourceManagerIcePermits, MovedPermitIsReleasedExactlyOnce) {
    Fixture f = Fixture::with_ice_agents(2);
    {
        auto held = f.take_permits(2);
        // Moving transfers the slot, so held[0] no longer owns one.
        IceAgentPermit moved = std::move(held[0]);
        // Assigning over a held permit gives that one back first.
        moved = std::move(held[1]);
        EXPECT_EQ(f.manager.active_ice_agents(), 1u);
        EXPECT_EQ(f.manager.get_stats().ice_agents_destroyed, 1u);
        // The temporary permit is released at the end of this statement, leaving created 3 and
        // destroyed 2 here. The last release, when `moved` leaves scope, brings both counts to 3.
        EXPECT_TRUE(f.manager.acquire_ice_agent_permit().has_value());
    }
    ResourceStats stats = f.manager.get_stats();
    EXPECT_EQ(f.manager.active_ice_agents(), 0u);
    EXPECT_EQ(stats.ice_agents_created, 3u);
    EXPECT_EQ(stats.ice_agents_destroyed, 3u);
    EXPECT_EQ(f.take_permits(2).size(), 2u);
}

// update_limits changes what get_limits and the error text report, but capacity stays at the 8
// given at creation. Eight permits are still granted, and the refusal names limit 5.
TEST(ResourceManagerIcePermits, UpdatedLimitIsReportedButCapacityStaysFixed) {
    Fixture f = Fixture::with_ice_agents(8);
    ResourceLimits changed = f.manager.get_limits();
    changed.max_concurrent_ice_agents = 5;
    changed.bundle_policy = "balanced";
    f.manager.update_limits(changed);
    EXPECT_EQ(f.manager.get_limits(), changed);

    auto held = f.take_permits(8);
    EXPECT_EQ(held.size(), 8u);
    auto refused = f.manager.acquire_ice_agent_permit();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(), "Resource exhausted: ice_agents limit (5) exceeded");
}

// Each of 8 threads makes 500 attempts and drops any permit at the end of its iteration. Every one
// of the 4000 attempts must count either as a creation or as an exhaustion error.
TEST(ResourceManagerIcePermits, ConcurrentUseNeverExceedsCapacityAndBalances) {
    constexpr size_t kCapacity = 4;
    constexpr int kThreads = 8;
    constexpr int kRounds = 500;
    Fixture f = Fixture::with_ice_agents(kCapacity);
    std::atomic<size_t> most_seen{0};
    std::atomic<uint64_t> granted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                auto permit = f.manager.acquire_ice_agent_permit();
                if (permit) {
                    ++granted;
                    size_t now = f.manager.active_ice_agents();
                    size_t seen = most_seen.load();
                    // compare_exchange_weak reloads `seen` on failure, so the loop stops once the
                    // stored peak is at least `now`.
                    while (now > seen && !most_seen.compare_exchange_weak(seen, now)) {
                    }
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    ResourceStats stats = f.manager.get_stats();
    EXPECT_LE(most_seen.load(), kCapacity);
    EXPECT_EQ(f.manager.active_ice_agents(), 0u);
    EXPECT_EQ(stats.ice_agents_created, granted.load());
    EXPECT_EQ(stats.ice_agents_destroyed, granted.load());
    EXPECT_EQ(stats.ice_agents_created + stats.resource_exhaustion_errors,
              uint64_t{kThreads} * kRounds);
}

// With the default limit of 4, each entry starts with use count 1 and is appended at the back, and
// the fifth evicts u1 from the front. turn_connections_pooled still counts all 5.
TEST(ResourceManagerTurnPool, FifthEntryEvictsTheOldest) {
    Fixture f;
    for (int i = 1; i <= 5; ++i) {
        TurnUseCount count = f.manager.pool_turn_connection(kServer, "u" + std::to_string(i), "p");
        EXPECT_EQ(count->load(), 1u);
        EXPECT_EQ(f.manager.turn_pool_snapshot().at(kServer).back().use_count, count);
    }
    EXPECT_EQ(f.usernames(kServer), (std::vector<std::string>{"u2", "u3", "u4", "u5"}));
    EXPECT_EQ(f.manager.get_stats().turn_connections_pooled, 5u);
}

TEST(ResourceManagerTurnPool, EntryKeepsItsCredentialsAndCreationTime) {
    Fixture f;
    auto pooled_at = f.clock->now();
    f.manager.pool_turn_connection(kServer, "alice", "secret");
    TurnPoolEntry e = f.manager.turn_pool_snapshot().at(kServer).front();
    EXPECT_EQ(e.url, kServer);
    EXPECT_EQ(e.username, "alice");
    EXPECT_EQ(e.password, "secret");
    EXPECT_EQ(e.created_at, pooled_at);
}

// Lowering the limit to 2 does not trim the pool. The next entry evicts only one, "a", which
// leaves 4 entries.
TEST(ResourceManagerTurnPool, LoweredLimitShrinksByOneEvictionPerNewEntry) {
    Fixture f;
    for (const char* name : {"a", "b", "c", "d"}) {
        f.manager.pool_turn_connection(kServer, name, "p");
    }
    f.set_max_per_server(2);
    f.manager.pool_turn_connection(kServer, "e", "p");
    EXPECT_EQ(f.usernames(kServer), (std::vector<std::string>{"b", "c", "d", "e"}));
}

// With limit 0, the call still returns a use count of 1 and counts toward turn_connections_pooled,
// but nothing is stored for that server. The other server's entry is untouched.
TEST(ResourceManagerTurnPool, LimitZeroPoolsNothingAndDoesNotFail) {
    Fixture f;
    f.manager.pool_turn_connection("kept.test", "old", "p");
    f.set_max_per_server(0);
    TurnUseCount count = f.manager.pool_turn_connection(kServer, "u", "p");
    ASSERT_NE(count, nullptr);
    EXPECT_EQ(count->load(), 1u);
    TurnPool pool = f.manager.turn_pool_snapshot();
    EXPECT_EQ(pool.count(kServer), 0u);
    EXPECT_EQ(f.usernames("kept.test"), std::vector<std::string>{"old"});
    EXPECT_EQ(f.manager.get_stats().turn_connections_pooled, 1u);
    EXPECT_FALSE(f.manager.get_pooled_turn_connection(kServer).has_value());
}

// Stale relay credentials are neither handed out nor kept by the clean-up.
TEST(ResourceManagerTurnPool, EntriesAtTheMaximumAgeAreNeitherHandedOutNorKept) {
    struct Case {
        uint64_t age_secs;
        bool fresh;
    };
    // Ages 0 and 299 are fresh while 300 and 5000 are stale, so an entry expires once its age
    // reaches 300 seconds.
    for (const Case& c : {Case{0, true}, Case{299, true}, Case{300, false}, Case{5000, false}}) {
        SCOPED_TRACE(c.age_secs);
        Fixture f;
        f.manager.pool_turn_connection(kServer, "older", "p1");
        TurnUseCount newest = f.manager.pool_turn_connection(kServer, "newest", "p2");
        f.clock->advance(Duration::from_secs(c.age_secs));
        // This entry is pooled after the clock moves, so it is always fresh and shows that cleanup
        // keeps the entries it should.
        f.manager.pool_turn_connection("fresh.test", "new", "p");

        auto got = f.manager.get_pooled_turn_connection(kServer);
        ASSERT_EQ(got.has_value(), c.fresh);
        // Handing out picks the newest entry and raises its use count from 1 to 2.
        EXPECT_EQ(newest->load(), c.fresh ? 2u : 1u);
        EXPECT_EQ(f.manager.get_stats().turn_connections_reused, c.fresh ? 1u : 0u);
        if (got) {
            EXPECT_EQ(got->username, "newest");
            EXPECT_EQ(got->password, "p2");
            EXPECT_EQ(got->use_count, newest);
        }

        f.manager.cleanup_stale_turn_connections();
        // A server left without entries disappears from the pool.
        EXPECT_EQ(f.manager.turn_pool_snapshot().count(kServer), c.fresh ? 1u : 0u);
        EXPECT_EQ(f.usernames("fresh.test"), std::vector<std::string>{"new"});
    }
}

// "a" reaches 300 seconds and is dropped for age, while "b" is dropped because its use count is 0.
// The remaining "c" and "d" keep their order.
TEST(ResourceManagerTurnPool, CleanupKeepsOrderAndDropsUnusedEntries) {
    Fixture f;
    f.manager.pool_turn_connection(kServer, "a", "p");
    f.clock->advance(Duration::from_secs(100));
    TurnUseCount unused = f.manager.pool_turn_connection(kServer, "b", "p");
    f.manager.pool_turn_connection(kServer, "c", "p");
    f.manager.pool_turn_connection(kServer, "d", "p");
    // The returned count is shared with the pool entry, so storing 0 marks that entry unused.
    unused->store(0);
    f.clock->advance(Duration::from_secs(200));  // "a" is now 300 s old
    f.manager.cleanup_stale_turn_connections();
    EXPECT_EQ(f.usernames(kServer), (std::vector<std::string>{"c", "d"}));
}

TEST(ResourceManagerTurnPool, UnknownServerGivesNone) {
    Fixture f;
    f.manager.pool_turn_connection(kServer, "u", "p");
    EXPECT_FALSE(f.manager.get_pooled_turn_connection("other.test").has_value());
    EXPECT_EQ(f.manager.get_stats().turn_connections_reused, 0u);
}

// None of the operations shown here change the socket counters.
TEST(ResourceManager, SocketCountersStayZeroWhateverHappens) {
    Fixture f = Fixture::with_ice_agents(1);
    {
        auto held = f.take_permits(1);
        EXPECT_FALSE(f.manager.acquire_ice_agent_permit().has_value());
    }
    f.manager.pool_turn_connection(kServer, "u", "p");
    f.manager.get_pooled_turn_connection(kServer);
    f.clock->advance(Duration::from_secs(300));
    f.manager.cleanup_stale_turn_connections();
    f.manager.update_limits({});
    ResourceStats stats = f.manager.get_stats();
    EXPECT_EQ(stats.sockets_allocated, 0u);
    EXPECT_EQ(stats.sockets_released, 0u);
}

TEST(ResourceManager, ProcessWideManagerIsCreatedOnce) {
    constexpr int kThreads = 8;
    std::vector<const ResourceManager*> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Eight threads call resource_manager() concurrently and must all get the same address,
        // which also carries the default ICE limit.
        threads.emplace_back([&seen, t] { seen[t] = &resource_manager(); });
    }
    for (auto& t : threads) {
        t.join();
    }
    for (const ResourceManager* m : seen) {
        EXPECT_EQ(m, &resource_manager());
    }
    EXPECT_EQ(resource_manager().get_limits().max_concurrent_ice_agents, 100000u);
}

}  // namespace
}  // namespace velmora_qor_webrtc
