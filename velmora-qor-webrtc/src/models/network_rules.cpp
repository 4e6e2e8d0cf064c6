/*
 * Builds a destination allow-list from host entries and ports, then answers which addresses a host
 * may be reached through. create sorts each entry into a "*." suffix, a network (CIDR or single
 * address) or an exact name, and sorts the ports for binary search. resolve_if_allowed picks the
 * path: with no host rules or a name match, every resolved address is returned; a literal address
 * is filtered by the networks; any other name is looked up through a shared cache with a 300 s
 * expiry and then filtered. The rules never change after create, and copies share one cache behind
 * a read-write lock.
 */
#include "velmora-qor-webrtc/src/models/network_rules.hpp"

#include <algorithm>
#include <charconv>

namespace velmora_qor_webrtc {

using platform::async::Task;

std::optional<IpNetwork> IpNetwork::parse_cidr(std::string_view text) {
    const size_t slash = text.find('/');
    if (slash == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view digits = text.substr(slash + 1);
    unsigned prefix = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
        return std::nullopt;
    }
    auto address = parse_ip_literal(text.substr(0, slash));
    if (!address || prefix > (address->is_v4() ? 32u : 128u)) {
        return std::nullopt;
    }
    return IpNetwork{*address, static_cast<uint8_t>(prefix)};
}

namespace {

// True when the first `bits` bits of both byte strings agree.
template <size_t N>
bool same_prefix(const std::array<unsigned char, N>& a, const std::array<unsigned char, N>& b,
                 unsigned bits) {
    // Example with bits = 20: whole = 2 full bytes are compared, rest = 4, and the mask 0xF0
    // compares the top four bits of byte index 2.
    const unsigned whole = bits / 8;
    if (!std::equal(a.begin(), a.begin() + whole, b.begin())) {
        return false;
    }
    const unsigned rest = bits % 8;
    // When bits is a multiple of 8 this returns before a[whole] is read, so a /32 IPv4 or /128
    // IPv6 prefix never indexes past the array; bits = 0 compares nothing and matches everything.
    if (rest == 0) {
        return true;
    }
    const auto mask = static_cast<unsigned char>(0xFF << (8 - rest));
    return (a[whole] & mask) == (b[whole] & mask);
}

// A plain address stands for itself; the unspecified address for its whole family.
IpNetwork network_of_address(const asio::ip::address& a) {
    const uint8_t full = a.is_v4() ? 32 : 128;
    return IpNetwork{a, a.is_unspecified() ? uint8_t{0} : full};
}

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

bool IpNetwork::contains(const asio::ip::address& a) const {
    if (a.is_v4() && address.is_v4()) {
        return same_prefix(a.to_v4().to_bytes(), address.to_v4().to_bytes(), prefix_len);
    }
    if (a.is_v6() && address.is_v6()) {
        return same_prefix(a.to_v6().to_bytes(), address.to_v6().to_bytes(), prefix_len);
    }
    // Mixed families never match, so an IPv4 network never admits an IPv6 address.
    return false;
}

void purge_expired_dns_entries(DnsCacheMap& map, platform::async::Instant now) {
    // An entry expiring exactly at `now` is removed, matching the read check, which also treats it
    // as expired.
    std::erase_if(map, [now](const auto& kv) { return kv.second.expires_at <= now; });
}

NetworkChecker NetworkChecker::create(const std::vector<std::string>& hosts,
                                      std::vector<uint16_t> ports) {
    // Uses the system resolver and the system clock.
    return create(hosts, std::move(ports), &resolve_host, platform::async::Clock::system());
}

NetworkChecker NetworkChecker::create(const std::vector<std::string>& hosts,
                                      std::vector<uint16_t> ports, HostResolver resolver,
                                      std::shared_ptr<platform::async::Clock> clock) {
    auto rules = std::make_shared<Rules>();
    for (const std::string& entry : hosts) {
        if (entry.size() >= 2 && entry.starts_with("*.")) {
            // Keeps the leading dot: "*.example.com" stores ".example.com", which matches
            // "a.example.com" but not "example.com" itself.
            rules->wildcard_suffixes.push_back(entry.substr(1));
        } else if (auto net = IpNetwork::parse_cidr(entry)) {
            rules->networks.push_back(*net);
        } else if (auto address = parse_ip_literal(entry)) {
            rules->networks.push_back(network_of_address(*address));
        } else {
            rules->exact_hosts.push_back(entry);
        }
    }
    // Sorted so is_port_allowed can use binary_search; duplicates do no harm.
    std::sort(ports.begin(), ports.end());
    rules->allowed_ports = std::move(ports);
    rules->resolver = std::move(resolver);
    rules->clock = std::move(clock);
    // Each create starts a fresh empty cache; only copies of this checker share it.
    return NetworkChecker(std::move(rules), std::make_shared<Cache>());
}

bool NetworkChecker::has_host_rules() const {
    return !rules_->networks.empty() || !rules_->exact_hosts.empty() ||
           !rules_->wildcard_suffixes.empty();
}

bool NetworkChecker::matches_name_rule(std::string_view host) const {
    const auto& exact = rules_->exact_hosts;
    // Exact, case-sensitive comparison against the host as given.
    if (std::find(exact.begin(), exact.end(), host) != exact.end()) {
        return true;
    }
    const auto& suffixes = rules_->wildcard_suffixes;
    return std::any_of(suffixes.begin(), suffixes.end(),
                       [host](const std::string& s) { return ends_with(host, s); });
}

std::optional<IpList> NetworkChecker::within_networks(const IpList& addresses) const {
    IpList kept;
    for (const auto& a : addresses) {
        const auto& nets = rules_->networks;
        if (std::any_of(nets.begin(), nets.end(),
                        [&a](const IpNetwork& n) { return n.contains(a); })) {
            kept.push_back(a);
        }
    }
    if (kept.empty()) {
        return std::nullopt;
    }
    return kept;
}

Task<std::optional<IpList>> NetworkChecker::resolve_all(std::string host) const {
    auto resolved = co_await rules_->resolver(std::move(host));
    // The resolver's error code is dropped; a failure reads as not allowed.
    if (!resolved) {
        co_return std::nullopt;
    }
    co_return std::move(*resolved);
}

Task<std::optional<IpList>> NetworkChecker::resolve_through_cache(std::string host) const {
    std::optional<IpList> cached;
    {
        // The read lock lasts only for this block, so it is never held across the resolver's
        // await.
        auto guard = co_await cache_->lock.read();
        auto it = cache_->map.find(host);
        if (it != cache_->map.end() && it->second.expires_at > rules_->clock->now()) {
            cached = it->second.addresses;
        }
    }
    if (!cached) {
        // No lock is held while the resolver runs; overlapping misses both resolve and the later
        // insertion wins.
        auto resolved = co_await rules_->resolver(host);
        if (!resolved) {
            co_return std::nullopt;
        }
        // Another task may have inserted the same host since the read; insert_or_assign overwrites
        // it.
        auto guard = co_await cache_->lock.write();
        const auto now = rules_->clock->now();
        // Expiry counts from the time of insertion, not from the start of the lookup.
        cache_->map.insert_or_assign(
            std::move(host), DnsCacheEntry{*resolved, platform::async::add(now, kDnsCacheTtl)});
        // Purging runs only after an insert pushes the map past 1000 entries; entries that have
        // not yet expired stay, so the map can still grow beyond that.
        if (cache_->map.size() > kPurgeThreshold) {
            purge_expired_dns_entries(cache_->map, now);
        }
        cached = std::move(*resolved);
    }
    // The cache holds unfiltered lists, so the network filter runs on hits and misses alike.
    co_return within_networks(*cached);
}

Task<std::optional<IpList>> NetworkChecker::resolve_if_allowed(std::string host) const {
    // These hosts get every resolved address, without the cache or the network filter.
    if (!has_host_rules() || matches_name_rule(host)) {
        co_return co_await resolve_all(std::move(host));
    }
    if (auto literal = parse_ip_literal(host)) {
        // A literal address is never looked up, only checked against the networks.
        co_return within_networks(IpList{*literal});
    }
    // Only networks could still admit this name; with none, it is denied without a lookup.
    if (rules_->networks.empty()) {
        co_return std::nullopt;
    }
    co_return co_await resolve_through_cache(std::move(host));
}

bool NetworkChecker::is_port_allowed(uint16_t port) const {
    const auto& ports = rules_->allowed_ports;
    // An empty port list allows every port.
    return ports.empty() || std::binary_search(ports.begin(), ports.end(), port);
}

Task<size_t> NetworkChecker::dns_cache_len() const {
    // The count includes expired entries not yet purged.
    auto guard = co_await cache_->lock.read();
    co_return cache_->map.size();
}

}  // namespace velmora_qor_webrtc
