/*
 * Picks the addresses for host candidates. getifaddrs entries are flattened into numeric text per
 * interface, then each address is sorted into unusable, loopback or usable, and duplicates are
 * dropped in first-seen order. Loopback addresses are returned only when no usable one exists.
 */
#include "platform/rtc/ice/local_addresses.hpp"

#include <algorithm>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

namespace platform::rtc::ice {
namespace {

enum class Scope { Unusable, Loopback, Usable };

Scope scope_of(const InterfaceAddress& a) {
    // Both flags are required: an interface that is up but not running contributes nothing.
    if ((a.flags & IFF_UP) == 0 || (a.flags & IFF_RUNNING) == 0) {
        return Scope::Unusable;
    }
    in_addr v4{};
    in6_addr v6{};
    if (inet_pton(AF_INET, a.address.c_str(), &v4) == 1) {
        bool loop = (ntohl(v4.s_addr) >> 24) == 127;
        return loop || (a.flags & IFF_LOOPBACK) ? Scope::Loopback : Scope::Usable;
    }
    if (inet_pton(AF_INET6, a.address.c_str(), &v6) == 1) {
        // The unspecified address "::" is dropped along with link-local ones.
        if (IN6_IS_ADDR_LINKLOCAL(&v6) || IN6_IS_ADDR_UNSPECIFIED(&v6)) {
            return Scope::Unusable;
        }
        return IN6_IS_ADDR_LOOPBACK(&v6) || (a.flags & IFF_LOOPBACK) ? Scope::Loopback
                                                                     : Scope::Usable;
    }
    // Text that parses as neither family is unusable.
    return Scope::Unusable;
}

}  // namespace

std::vector<std::string> choose_local_addresses(const std::vector<InterfaceAddress>& all) {
    std::vector<std::string> usable;
    std::vector<std::string> loopback;
    for (const auto& a : all) {
        auto& into = [&]() -> std::vector<std::string>& {
            return scope_of(a) == Scope::Loopback ? loopback : usable;
        }();
        // An address seen on two interfaces is kept once, under whichever scope list it falls
        // into.
        if (scope_of(a) == Scope::Unusable ||
            std::find(into.begin(), into.end(), a.address) != into.end()) {
            continue;
        }
        into.push_back(a.address);
    }
    return usable.empty() ? loopback : usable;
}

std::vector<InterfaceAddress> system_interface_addresses() {
    std::vector<InterfaceAddress> out;
    ifaddrs* list = nullptr;
    // When getifaddrs fails, the list is empty, and so is the choice made from it.
    if (getifaddrs(&list) != 0) {
        return out;
    }
    for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        // Entries without an address and families other than IPv4 and IPv6 are skipped.
        if (it->ifa_addr == nullptr) {
            continue;
        }
        char text[INET6_ADDRSTRLEN] = {};
        int family = it->ifa_addr->sa_family;
        const void* raw = nullptr;
        if (family == AF_INET) {
            raw = &reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr;
        } else if (family == AF_INET6) {
            raw = &reinterpret_cast<const sockaddr_in6*>(it->ifa_addr)->sin6_addr;
        } else {
            continue;
        }
        if (inet_ntop(family, raw, text, sizeof text) == nullptr) {
            continue;
        }
        // The name and the address text are copied into strings before freeifaddrs releases the
        // list.
        out.push_back(InterfaceAddress{it->ifa_name ? it->ifa_name : "", it->ifa_flags, text});
    }
    freeifaddrs(list);
    return out;
}

}  // namespace platform::rtc::ice
