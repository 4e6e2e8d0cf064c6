/*
 * Turns host names into numeric addresses with getaddrinfo, listing IPv4 first and then any IPv6
 * not already present. resolve_servers looks each distinct host up once per call and records, per
 * entry, either the addresses or the error text. The off-thread variants run the same functions
 * through the runtime's spawn_blocking.
 */
#include "platform/rtc/ice/server_resolve.hpp"

#include <algorithm>
#include <map>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>

#include "platform/async/runtime.hpp"

namespace platform::rtc::ice {

Result<std::vector<std::string>> resolve_host(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Limiting to datagram sockets keeps one result per address instead of one per socket type.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* list = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
    if (rc != 0) {
        return tl::make_unexpected(
            fmt::format("cannot resolve \"{}\": {}", host, gai_strerror(rc)));
    }
    std::vector<std::string> v4;
    std::vector<std::string> v6;
    for (addrinfo* it = list; it != nullptr; it = it->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        if (it->ai_family == AF_INET) {
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(it->ai_addr)->sin_addr, text,
                      sizeof text);
            v4.emplace_back(text);
        } else if (it->ai_family == AF_INET6) {
            inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(it->ai_addr)->sin6_addr, text,
                      sizeof text);
            v6.emplace_back(text);
        }
    }
    freeaddrinfo(list);
    // The search runs over v4 as it grows, so a repeated IPv6 address is also appended only once.
    for (auto& a : v6) {
        if (std::find(v4.begin(), v4.end(), a) == v4.end()) {
            v4.push_back(std::move(a));
        }
    }
    if (v4.empty()) {
        return tl::make_unexpected(fmt::format("cannot resolve \"{}\": no address", host));
    }
    // std::unique removes only adjacent repeats, so this trims IPv4 addresses repeated in a row.
    v4.erase(std::unique(v4.begin(), v4.end()), v4.end());
    return v4;
}

std::vector<ResolvedServer> resolve_servers(const std::vector<ServerEntry>& servers) {
    // Two URLs naming one host, such as stun: and turn: to the same name, cost one lookup and
    // share its outcome, failure included.
    std::map<std::string, Result<std::vector<std::string>>> cache;
    std::vector<ResolvedServer> out;
    for (const auto& entry : servers) {
        auto it = cache.find(entry.url.host);
        if (it == cache.end()) {
            it = cache.emplace(entry.url.host, resolve_host(entry.url.host)).first;
        }
        ResolvedServer r{entry, {}, {}};
        if (it->second) {
            r.addresses = *it->second;
        } else {
            // A failed lookup does not fail the list: the entry keeps empty addresses and its
            // error for the caller to report.
            r.error = it->second.error();
        }
        out.push_back(std::move(r));
    }
    return out;
}

async::Task<Result<std::vector<std::string>>> resolve_host_off_thread(async::Runtime& runtime,
                                                                      std::string host) {
    return runtime.spawn_blocking([host = std::move(host)] { return resolve_host(host); });
}

async::Task<std::vector<ResolvedServer>> resolve_servers_off_thread(
    async::Runtime& runtime, std::vector<ServerEntry> servers) {
    return runtime.spawn_blocking(
        [servers = std::move(servers)] { return resolve_servers(servers); });
}

}  // namespace platform::rtc::ice
