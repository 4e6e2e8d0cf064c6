#pragma once
// The allow-list of a SOCKS5 channel: which destinations a client on the far side of the tunnel
// may reach, and through which addresses. Host entries are networks, exact names or "*." suffixes;
// names that only networks can decide are resolved once per 300 s and kept in a cache.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include <asio/ip/address.hpp>
#include <tl/expected.hpp>

#include "platform/async/async.hpp"
#include "velmora-qor-webrtc/src/models/resolve.hpp"

namespace velmora_qor_webrtc {

struct IpNetwork {
    asio::ip::address address;  // as written; bits past the prefix play no part
    uint8_t prefix_len = 0;

    // "address/prefix" with a prefix of at most 32 (IPv4) or 128 (IPv6).
    static std::optional<IpNetwork> parse_cidr(std::string_view text);
    // Same family only: an IPv4-mapped IPv6 address is an IPv6 address.
    bool contains(const asio::ip::address& a) const;
};

struct DnsCacheEntry {
    IpList addresses;  // everything the resolver returned, unfiltered, in its order
    platform::async::Instant expires_at;
};
using DnsCacheMap = std::unordered_map<std::string, DnsCacheEntry>;

// Removes every entry whose expiry is not later than `now`.
void purge_expired_dns_entries(DnsCacheMap& map, platform::async::Instant now);

using HostResolver =
    std::function<platform::async::Task<tl::expected<IpList, std::error_code>>(std::string host)>;

// Cheap to copy: copies share the lists and the cache.
class NetworkChecker {
  public:
    static constexpr auto kDnsCacheTtl = platform::async::Duration::from_secs(300);
    static constexpr size_t kPurgeThreshold = 1000;

    // Never fails: an entry that is neither a suffix nor a network nor an address is an exact
    // name. Entries are used as written (no case folding).
    static NetworkChecker create(const std::vector<std::string>& hosts,
                                 std::vector<uint16_t> ports);
    // With the resolver and the clock that the cache's expiry follows put in from outside.
    static NetworkChecker create(const std::vector<std::string>& hosts, std::vector<uint16_t> ports,
                                 HostResolver resolver,
                                 std::shared_ptr<platform::async::Clock> clock);

    // The addresses through which `host` may be reached, or none when it is not allowed or
    // cannot be resolved.
    platform::async::Task<std::optional<IpList>> resolve_if_allowed(std::string host) const;
    bool is_port_allowed(uint16_t port) const;

    const std::vector<IpNetwork>& networks() const { return rules_->networks; }
    const std::vector<std::string>& exact_hosts() const { return rules_->exact_hosts; }
    const std::vector<std::string>& wildcard_suffixes() const { return rules_->wildcard_suffixes; }
    const std::vector<uint16_t>& allowed_ports() const { return rules_->allowed_ports; }
    platform::async::Duration dns_cache_ttl() const { return kDnsCacheTtl; }
    platform::async::Task<size_t> dns_cache_len() const;

  private:
    struct Rules {
        std::vector<IpNetwork> networks;
        std::vector<std::string> exact_hosts;
        std::vector<std::string> wildcard_suffixes;
        std::vector<uint16_t> allowed_ports;
        HostResolver resolver;
        std::shared_ptr<platform::async::Clock> clock;
    };
    struct Cache {
        platform::async::RwLock lock;
        DnsCacheMap map;  // guarded by `lock`
    };

    NetworkChecker(std::shared_ptr<const Rules> rules, std::shared_ptr<Cache> cache)
        : rules_(std::move(rules)), cache_(std::move(cache)) {}

    bool has_host_rules() const;
    bool matches_name_rule(std::string_view host) const;
    std::optional<IpList> within_networks(const IpList& addresses) const;
    platform::async::Task<std::optional<IpList>> resolve_all(std::string host) const;
    platform::async::Task<std::optional<IpList>> resolve_through_cache(std::string host) const;

    std::shared_ptr<const Rules> rules_;
    std::shared_ptr<Cache> cache_;
};

}  // namespace velmora_qor_webrtc
