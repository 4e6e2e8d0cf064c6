#pragma once
// Which local addresses the agent gathers host candidates on.
#include <string>
#include <vector>

namespace platform::rtc::ice {

struct InterfaceAddress {
    std::string interface;
    unsigned flags = 0;   // IFF_* of the interface
    std::string address;  // numeric IPv4 or IPv6 text
};

// Usable addresses of interfaces that are up and running, without IPv6 link-local ones (they
// need a scope that candidates cannot carry). Loopback addresses only when nothing else is left.
std::vector<std::string> choose_local_addresses(const std::vector<InterfaceAddress>& all);

// The host's interface addresses (getifaddrs).
std::vector<InterfaceAddress> system_interface_addresses();

}  // namespace platform::rtc::ice
