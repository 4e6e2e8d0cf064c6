/*
 * Reads the host's interface addresses through getifaddrs, turns such a list into the monitor's
 * table of interface records, and compares two tables into change events. list_host_addresses is
 * what system_interface_enumerator hands out. Its output feeds build_interface_table, and
 * diff_interfaces compares one scan's table against the next. Every record built here is active
 * and carries the same assumed quality, and its type and score follow from its name. So between
 * two tables built here, only which interfaces are present and their addresses can differ.
 */
#include "velmora-qor-webrtc/src/webrtc_network_monitor/interfaces.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

namespace velmora_qor_webrtc {

namespace {

// Formats the address for IPv4 and IPv6 only. Any other family, such as a link-layer entry, or a
// failed inet_ntop gives nullopt, and the caller then drops the entry. buf is sized for the longer
// IPv6 form.
std::optional<std::string> interface_address_text(const sockaddr* addr) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (addr->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
        if (inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf)) {
            return std::string(buf);
        }
    } else if (addr->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
        if (inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf)) {
            return std::string(buf);
        }
    }
    return std::nullopt;
}

tl::expected<std::vector<InterfaceAddress>, std::string> list_host_addresses() {
    ifaddrs* raw = nullptr;
    // errno is read at once, before strerror or fmt could change it; the error text ends like "(os
    // error 12)".
    if (getifaddrs(&raw) != 0) {
        const int err = errno;
        return tl::make_unexpected(fmt::format("{} (os error {})", std::strerror(err), err));
    }
    // The unique_ptr frees the list on every return path, including an exception thrown from
    // push_back.
    std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> list(raw, &freeifaddrs);
    std::vector<InterfaceAddress> out;
    for (const ifaddrs* it = list.get(); it; it = it->ifa_next) {
        // Entries with no address, such as an interface that is up but unaddressed, and entries
        // with no name are skipped.
        if (!it->ifa_addr || !it->ifa_name) {
            continue;
        }
        if (auto text = interface_address_text(it->ifa_addr)) {
            out.push_back({it->ifa_name, std::move(*text)});
        }
    }
    return out;
}

// In field order: 50 ms latency, no loss, 1,000,000 bps, signal strength 80 and quality score 80,
// measured at the scan time.
NetworkQualityMetrics assumed_quality(platform::async::Instant now) {
    // Nothing measures an interface yet: every one starts from the same fair estimate.
    return NetworkQualityMetrics{50.0, 0.0, 1'000'000, 80, 80, now};
}

}  // namespace

InterfaceEnumerator system_interface_enumerator() {
    return &list_host_addresses;
}

InterfaceTable build_interface_table(const std::vector<InterfaceAddress>& addresses,
                                     platform::async::Instant scan_time) {
    InterfaceTable table;
    for (const auto& entry : addresses) {
        // Only the first address listed for a name is kept. If "en0" is listed with an IPv4 entry
        // and then an IPv6 one, the table holds the IPv4 text.
        if (table.count(entry.name) != 0) {
            continue;
        }
        const InterfaceType type = classify_interface_type(entry.name);
        // Loopback is dropped before a record is made, so it can never be added to or removed from
        // a diff of these tables.
        if (type == InterfaceType::Loopback) {
            continue;
        }
        NetworkInterface record;
        record.name = entry.name;
        record.interface_type = type;
        record.is_active = true;
        record.ip_address = entry.address;
        record.last_seen = scan_time;
        record.quality_metrics = assumed_quality(scan_time);
        record.preference_score = preference_score(type);
        table.emplace(entry.name, std::move(record));
    }
    return table;
}

std::vector<NetworkChangeEvent> diff_interfaces(const InterfaceTable& before,
                                                const InterfaceTable& now,
                                                const NetworkMonitorConfig& config) {
    std::vector<NetworkChangeEvent> events;
    // Walks `now` in the map's name order. A name missing from `before` gives InterfaceAdded only
    // when detect_interface_changes is set, and in either case skips the field comparisons.
    for (const auto& [name, current] : now) {
        auto old = before.find(name);
        if (old == before.end()) {
            if (config.detect_interface_changes) {
                events.emplace_back(network_change::InterfaceAdded{current});
            }
            continue;
        }
        if (old->second.is_active != current.is_active && config.detect_interface_changes) {
            events.emplace_back(network_change::InterfaceStatusChanged{name, old->second.is_active,
                                                                       current.is_active});
        }
        if (old->second.ip_address != current.ip_address && config.detect_ip_changes) {
            events.emplace_back(
                network_change::IpAddressChanged{name, old->second.ip_address, current.ip_address});
        }
    }
    // Removals come after all events for interfaces in `now`, and are reported whatever the two
    // detect flags say.
    for (const auto& entry : before) {
        if (now.count(entry.first) == 0) {
            events.emplace_back(network_change::InterfaceRemoved{entry.first});
        }
    }
    return events;
}

}  // namespace velmora_qor_webrtc
