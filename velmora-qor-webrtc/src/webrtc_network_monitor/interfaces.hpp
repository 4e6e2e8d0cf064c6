#pragma once
// The interface scan: listing the host's interface addresses, building the table of interfaces
// the monitor keeps, and the changes between two tables.
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "platform/async/clock.hpp"
#include "velmora-qor-webrtc/src/webrtc_network_monitor/types.hpp"

namespace velmora_qor_webrtc {

// One address of one interface; an interface without an address has no entry.
struct InterfaceAddress {
    std::string name;
    std::string address;
};

// Lists the host's interface addresses, or says why it could not.
using InterfaceEnumerator =
    std::function<tl::expected<std::vector<InterfaceAddress>, std::string>()>;

// The operating system's list (getifaddrs), IPv4 and IPv6 addresses only.
InterfaceEnumerator system_interface_enumerator();

using InterfaceTable = std::map<std::string, NetworkInterface, std::less<>>;

// One record per interface name, with the first address listed for it; loopback interfaces are
// left out.
InterfaceTable build_interface_table(const std::vector<InterfaceAddress>& addresses,
                                     platform::async::Instant scan_time);

// What changed from `before` to `now`: the changes of interfaces in both and the added ones in
// the order of `now`, then the removed ones.
std::vector<NetworkChangeEvent> diff_interfaces(const InterfaceTable& before,
                                                const InterfaceTable& now,
                                                const NetworkMonitorConfig& config);

}  // namespace velmora_qor_webrtc
