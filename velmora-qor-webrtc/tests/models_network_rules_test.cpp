/*
 * Tests how NetworkChecker turns allow-list rules into wildcard suffixes, exact names and
 * networks, then decides hosts and ports, with its DNS cache's lifetime and purge behaviour. A
 * Harness builds each checker around a FakeResolver and a ManualClock, so every lookup can be
 * counted and cache expiry can be driven without waiting. Requests go through ask, which blocks on
 * the shared test runtime until resolve_if_allowed finishes. An empty optional from it means the
 * host was refused or could not be resolved. Each case builds a fresh Harness so call counts and
 * cache contents never leak between cases.
 */
#include "velmora-qor-webrtc/src/models/network_rules.hpp"

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "velmora-qor-webrtc/tests/runtime_fixture.hpp"

namespace velmora_qor_webrtc {
namespace {

using platform::async::Duration;
using platform::async::ManualClock;
using platform::async::Runtime;
using platform::async::Task;
using Addresses = std::optional<std::vector<std::string>>;

using test_support::rt;
class NetworkRules : public test_support::WithRuntime {};
class DnsCache : public test_support::WithRuntime {};

// Builds an IpList from address texts in the given order; make_address throws on bad text, so only
// literal addresses belong here.
IpList ips(const std::vector<std::string>& texts) {
    IpList out;
    for (const auto& t : texts) {
        out.push_back(asio::ip::make_address(t));
    }
    return out;
}

// Answers from a fixed table (names it does not know fail) and counts every call.
struct FakeResolver {
    // Guards both maps, because resolution may run on runtime threads while the test body reads
    // the counters.
    std::mutex mu;
    std::map<std::string, IpList> table;
    std::map<std::string, int> calls;

    int calls_for(const std::string& host) {
        std::lock_guard lock(mu);
        // Uses operator[], so a host that was never asked reads as zero calls.
        return calls[host];
    }
    int total_calls() {
        std::lock_guard lock(mu);
        int n = 0;
        for (const auto& [_, c] : calls) {
            n += c;
        }
        return n;
    }
};

// Counts the call before the table lookup, so failed lookups show up in the counters too. Any name
// missing from the table fails with host_unreachable.
Task<tl::expected<IpList, std::error_code>> fake_resolve(std::shared_ptr<FakeResolver> fake,
                                                         std::string host) {
    std::lock_guard lock(fake->mu);
    fake->calls[host] += 1;
    auto it = fake->table.find(host);
    if (it == fake->table.end()) {
        co_return tl::make_unexpected(std::make_error_code(std::errc::host_unreachable));
    }
    co_return it->second;
}

struct Harness {
    // Shared so the resolver lambda handed to each checker keeps the fake alive and the test sees
    // the same counters.
    std::shared_ptr<FakeResolver> fake = std::make_shared<FakeResolver>();
    // The checker reads time from this clock, so cache expiry moves only when a test calls
    // advance.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();

    NetworkChecker checker(const std::vector<std::string>& hosts,
                           std::vector<uint16_t> ports = {}) {
        // Wires the fake resolver and the manual clock into the checker in place of the system
        // resolver and real time.
        return NetworkChecker::create(
            hosts, std::move(ports),
            [fake = fake](std::string host) { return fake_resolve(fake, std::move(host)); }, clock);
    }
};

// Blocks until the checker decides. An empty optional covers both a refused host and a failed
// lookup.
std::optional<IpList> ask(const NetworkChecker& c, std::string host) {
    return rt()->block_on(c.resolve_if_allowed(std::move(host)));
}

// dns_cache_len is asynchronous as well, so it is run to completion on the same runtime.
size_t cache_len(const NetworkChecker& c) {
    return rt()->block_on(c.dns_cache_len());
}

TEST_F(NetworkRules, SortsEntriesIntoNetworksNamesAndSuffixes) {
    Harness h;
    const auto c =
        h.checker({"*.corp.internal", "*.", "*", "10.0.0.0/33", "10.1.2.3/8", "192.168.1.10",
                   "0.0.0.0", "::", "2001:db8::/32", "DB.Example", "1.2.3.4/", "[::1]"});
    EXPECT_EQ(c.wildcard_suffixes(), (std::vector<std::string>{".corp.internal", "."}));
    EXPECT_EQ(c.exact_hosts(),
              (std::vector<std::string>{"*", "10.0.0.0/33", "DB.Example", "1.2.3.4/", "[::1]"}));
    std::vector<std::string> nets;
    for (const auto& n : c.networks()) {
        nets.push_back(n.address.to_string() + "/" + std::to_string(n.prefix_len));
    }
    EXPECT_EQ(nets, (std::vector<std::string>{"10.1.2.3/8", "192.168.1.10/32", "0.0.0.0/0", "::/0",
                                              "2001:db8::/32"}));
    EXPECT_EQ(c.dns_cache_ttl(), Duration::from_secs(300));
}

// Duplicate ports are kept after sorting ({443, 80, 443} becomes {80, 443, 443}). A checker built
// with no ports allows every port, 1 through 65535.
TEST_F(NetworkRules, PortsAreSortedAndEmptyMeansEvery) {
    Harness h;
    const auto listed = h.checker({}, {443, 80, 443});
    EXPECT_EQ(listed.allowed_ports(), (std::vector<uint16_t>{80, 443, 443}));
    const std::vector<std::pair<uint16_t, bool>> cases = {
        {443, true}, {80, true}, {22, false}, {0, false}, {65535, false}};
    for (auto [port, ok] : cases) {
        EXPECT_EQ(listed.is_port_allowed(port), ok) << port;
    }
    const auto hosts_only = h.checker({"db.corp.internal"});
    for (uint16_t port : {1, 22, 443, 65535}) {
        EXPECT_TRUE(hosts_only.is_port_allowed(port)) << port;
    }
}

TEST_F(NetworkRules, DecidesHostsByTheFirstMatchingRule) {
    struct Case {
        std::vector<std::string> rules;
        std::string host;
        Addresses expected;
        int lookups;  // resolver calls this request makes
    };
    const std::vector<Case> cases = {
        // Ports only: any resolvable host, with all its addresses.
        {{}, "mixed.test", std::vector<std::string>{"10.0.0.5", "203.0.113.5", "2001:db8::1"}, 1},
        {{}, "unknown.test", std::nullopt, 1},
        {{}, "empty.test", std::vector<std::string>{}, 1},
        // Exact names: byte for byte, every address, networks play no part.
        {{"db.corp.internal", "10.0.0.0/8"},
         "db.corp.internal",
         std::vector<std::string>{"203.0.113.5", "2001:db8::1"},
         1},
        {{"db.corp.internal"}, "DB.CORP.INTERNAL", std::nullopt, 0},
        {{"db.corp.internal"}, "api.corp.internal", std::nullopt, 0},
        {{"db.corp.internal"}, "10.1.2.3", std::nullopt, 0},
        // Suffixes keep their dot.
        {{"*.corp.internal"}, "x.y.corp.internal", std::vector<std::string>{"203.0.113.7"}, 1},
        {{"*.corp.internal"}, "corp.internal", std::nullopt, 0},
        {{"*.corp.internal"}, "badcorp.internal", std::nullopt, 0},
        {{"*.corp.internal"}, "DB.CORP.INTERNAL", std::nullopt, 0},
        // Literals are checked against the networks without a lookup.
        {{"10.0.0.0/8"}, "10.1.2.3", std::vector<std::string>{"10.1.2.3"}, 0},
        {{"10.0.0.0/8"}, "11.0.0.1", std::nullopt, 0},
        {{"10.1.2.3/8"}, "10.200.0.1", std::vector<std::string>{"10.200.0.1"}, 0},
        {{"192.168.1.10"}, "192.168.1.10", std::vector<std::string>{"192.168.1.10"}, 0},
        {{"192.168.1.10"}, "192.168.1.11", std::nullopt, 0},
        {{"0.0.0.0"}, "198.51.100.9", std::vector<std::string>{"198.51.100.9"}, 0},
        {{"0.0.0.0"}, "::1", std::nullopt, 0},
        {{"::"}, "2001:db8::9", std::vector<std::string>{"2001:db8::9"}, 0},
        {{"::"}, "10.1.2.3", std::nullopt, 0},
        {{"2001:db8::/32"}, "2001:db8:ffff::1", std::vector<std::string>{"2001:db8:ffff::1"}, 0},
        {{"2001:db8::/32"}, "2001:db9::1", std::nullopt, 0},
        {{"10.0.0.0/8"}, "::ffff:10.0.0.1", std::nullopt, 0},
        {{"10.0.0.0/33"}, "10.1.2.3", std::nullopt, 0},
        // Other names reach the networks through their resolved addresses.
        {{"10.0.0.0/8"}, "mixed.test", std::vector<std::string>{"10.0.0.5"}, 1},
        {{"10.0.0.0/8"}, "outside.test", std::nullopt, 1},
        {{"0.0.0.0"}, "mixed.test", std::vector<std::string>{"10.0.0.5", "203.0.113.5"}, 1},
        {{"db.corp.internal", "10.0.0.0/8"}, "mixed.test", std::vector<std::string>{"10.0.0.5"}, 1},
        {{"db.corp.internal"}, "mixed.test", std::nullopt, 0},
    };
    for (const auto& c : cases) {
        // A fresh harness per case resets the call counters and the cache.
        Harness h;
        h.fake->table = {
            {"mixed.test", ips({"10.0.0.5", "203.0.113.5", "2001:db8::1"})},
            {"empty.test", IpList{}},
            {"db.corp.internal", ips({"203.0.113.5", "2001:db8::1"})},
            {"x.y.corp.internal", ips({"203.0.113.7"})},
            {"outside.test", ips({"203.0.113.5"})},
        };
        const auto checker = h.checker(c.rules);
        const auto got = ask(checker, c.host);
        // The label names the host and rule count, so a failing case can be told apart in the
        // output.
        const std::string label = c.host + " with " + std::to_string(c.rules.size()) + " rules";
        // ASSERT, so a mismatch in whether the host was allowed stops this case before *got is
        // read.
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << label;
        if (got) {
            EXPECT_EQ(*got, ips(*c.expected)) << label;
        }
        // Proves literals, exact-name refusals and suffix refusals are decided without consulting
        // the resolver.
        EXPECT_EQ(h.fake->total_calls(), c.lookups) << label;
    }
}

// Built with the two-argument create, so lookups go to the system resolver. The embedded NUL must
// refuse the whole name, even though the text ends in an allowed suffix.
TEST_F(NetworkRules, NameWithNulByteCannotPassAsAnAllowedSuffix) {
    // With the system resolver: cut at the NUL, this host would read as localhost.
    const auto checker = NetworkChecker::create({"*.corp.internal"}, {});
    EXPECT_FALSE(ask(checker, std::string("localhost\0.corp.internal", 24)).has_value());
    // Shows that plain "localhost" does resolve here, so the refusal above comes from the NUL and
    // not from a failed lookup.
    EXPECT_EQ(ask(NetworkChecker::create({}, {}), "localhost"), ips({"127.0.0.1"}));
}

// Entries expire exactly at 300 seconds: at 299 the copy still hits the cache, at 300 the name is
// resolved again. Both the checker and its copy draw on one cache.
TEST_F(DnsCache, EntriesLiveFor300SecondsAndKeepEveryAddress) {
    Harness h;
    h.fake->table = {{"svc.test", ips({"10.0.0.5", "203.0.113.5"})},
                     {"outside.test", ips({"203.0.113.5"})}};
    const auto checker = h.checker({"10.0.0.0/8"});
    const auto copy = checker;  // copies share the cache

    EXPECT_EQ(ask(checker, "svc.test"), ips({"10.0.0.5"}));
    h.clock->advance(Duration::from_secs(299));
    EXPECT_EQ(ask(copy, "svc.test"), ips({"10.0.0.5"}));
    EXPECT_EQ(h.fake->calls_for("svc.test"), 1);
    h.clock->advance(Duration::from_secs(1));
    EXPECT_EQ(ask(checker, "svc.test"), ips({"10.0.0.5"}));
    // The second resolver call comes from the expiry at the full 300 seconds.
    EXPECT_EQ(h.fake->calls_for("svc.test"), 2);

    // Refused by the networks, yet its resolution is cached.
    EXPECT_FALSE(ask(checker, "outside.test").has_value());
    EXPECT_FALSE(ask(checker, "outside.test").has_value());
    EXPECT_EQ(h.fake->calls_for("outside.test"), 1);

    // Failures are not cached, so the next request tries again.
    EXPECT_FALSE(ask(checker, "down.test").has_value());
    EXPECT_FALSE(ask(checker, "down.test").has_value());
    EXPECT_EQ(h.fake->calls_for("down.test"), 2);
    // Only svc.test and outside.test are held. The failed down.test lookups left nothing behind.
    EXPECT_EQ(cache_len(checker), 2u);
}

// Hosts that match an exact name or a suffix are resolved afresh on each request: two rounds of
// two hosts make 4 calls and leave the cache empty.
TEST_F(DnsCache, ExactNamesAndSuffixesBypassTheCache) {
    Harness h;
    h.fake->table = {{"db.corp.internal", ips({"10.0.0.5"})},
                     {"a.example.test", ips({"10.0.0.6"})}};
    const auto checker = h.checker({"db.corp.internal", "*.example.test", "10.0.0.0/8"});
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(ask(checker, "db.corp.internal").has_value());
        EXPECT_TRUE(ask(checker, "a.example.test").has_value());
    }
    EXPECT_EQ(h.fake->total_calls(), 4);
    EXPECT_EQ(cache_len(checker), 0u);
}

// Inserting past 1000 entries purges expired ones only. With 10 expired and 991 fresh, the 1001st
// insert drops the 10, leaving 991. With 1001 fresh, nothing can be dropped, so the cache grows to
// 1001. With 10 expired and 990 fresh, 1000 entries never pass the threshold and the expired ones
// stay.
TEST_F(DnsCache, InsertionPastTheThresholdPurgesOnlyExpiredEntries) {
    struct Case {
        size_t expired;  // names resolved 300 s before the rest
        size_t fresh;
        size_t left;
    };
    const std::vector<Case> cases = {{10, 991, 991}, {0, 1001, 1001}, {10, 990, 1000}};
    for (const auto& c : cases) {
        Harness h;
        for (size_t i = 0; i < c.expired + c.fresh; ++i) {
            h.fake->table["n" + std::to_string(i) + ".test"] = ips({"10.0.0.1"});
        }
        const auto checker = h.checker({"10.0.0.0/8"});
        for (size_t i = 0; i < c.expired + c.fresh; ++i) {
            // Moves the clock forward once, after the last expired name, so every earlier entry is
            // exactly 300 s old when the fresh names arrive.
            if (i == c.expired) {
                h.clock->advance(Duration::from_secs(300));
            }
            ASSERT_TRUE(ask(checker, "n" + std::to_string(i) + ".test").has_value()) << i;
        }
        EXPECT_EQ(cache_len(checker), c.left) << c.expired << "+" << c.fresh;
    }
}

}  // namespace
}  // namespace velmora_qor_webrtc
