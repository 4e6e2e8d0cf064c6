/*
 * Names, classifies and scores interface types, writes records and change events in a debug form
 * of named fields, and decides for each kind of change whether the tubes restart ICE. debug_form
 * and needs_ice_restart both dispatch through std::visit to a visitor struct with one overload per
 * alternative of NetworkChangeEvent. A new alternative therefore fails to compile until both
 * visitors handle it. classify_interface_type and preference_score together give each interface
 * record its type and score.
 */
#include "velmora-qor-webrtc/src/webrtc_network_monitor/types.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <initializer_list>

#include <fmt/format.h>

#include "platform/text/text.hpp"

namespace velmora_qor_webrtc {

namespace {

// Lowercases each byte with std::tolower. Passing the byte as unsigned char keeps bytes above 127
// from reaching tolower as negative values.
std::string lower_ascii(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// True when any prefix matches. For example, "en0" against {"eth", "en"} is true, and an empty
// prefix list always gives false.
bool begins_with_any(std::string_view name, std::initializer_list<std::string_view> prefixes) {
    return std::any_of(prefixes.begin(), prefixes.end(),
                       [&](std::string_view p) { return name.starts_with(p); });
}

bool contains_any(std::string_view name, std::initializer_list<std::string_view> parts) {
    return std::any_of(parts.begin(), parts.end(),
                       [&](std::string_view p) { return name.find(p) != std::string_view::npos; });
}

std::string bool_text(bool b) {
    return b ? "true" : "false";
}

// How an instant of the monotonic clock is shown: the seconds and nanoseconds of its reading.
std::string instant_form(platform::async::Instant t) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
    // The reading splits into whole seconds and the nanoseconds left over: 3.25 s shows as tv_sec
    // 3 and tv_nsec 250000000.
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(ns);
    return platform::text::RecordForm("Instant")
        .field("tv_sec", std::to_string(secs.count()))
        .field("tv_nsec", std::to_string((ns - secs).count()))
        .str();
}

std::string quality_form(const NetworkQualityMetrics& q) {
    return platform::text::RecordForm("NetworkQualityMetrics")
        .field("avg_latency_ms", platform::text::float_debug(q.avg_latency_ms))
        .field("packet_loss_rate", platform::text::float_debug(q.packet_loss_rate))
        .field("bandwidth_bps", std::to_string(q.bandwidth_bps))
        .field("signal_strength", std::to_string(q.signal_strength))
        .field("quality_score", std::to_string(q.quality_score))
        .field("last_measured", instant_form(q.last_measured))
        .str();
}

// One overload per event kind. Events with fields become RecordForm records, with nested
// interfaces written through debug_form. ConnectivityLost and ConnectivityRestored have no fields,
// so each shows as its bare name.
struct EventForm {
    std::string operator()(const network_change::InterfaceAdded& e) const {
        return platform::text::RecordForm("InterfaceAdded")
            .field("interface", debug_form(e.interface))
            .str();
    }
    std::string operator()(const network_change::InterfaceRemoved& e) const {
        return platform::text::RecordForm("InterfaceRemoved")
            .field("interface_name", platform::text::quoted(e.interface_name))
            .str();
    }
    std::string operator()(const network_change::InterfaceStatusChanged& e) const {
        return platform::text::RecordForm("InterfaceStatusChanged")
            .field("interface_name", platform::text::quoted(e.interface_name))
            .field("was_active", bool_text(e.was_active))
            .field("now_active", bool_text(e.now_active))
            .str();
    }
    std::string operator()(const network_change::IpAddressChanged& e) const {
        return platform::text::RecordForm("IpAddressChanged")
            .field("interface_name", platform::text::quoted(e.interface_name))
            .field("old_ip", platform::text::optional_text_form(e.old_ip))
            .field("new_ip", platform::text::optional_text_form(e.new_ip))
            .str();
    }
    std::string operator()(const network_change::PrimaryInterfaceChanged& e) const {
        return platform::text::RecordForm("PrimaryInterfaceChanged")
            .field("old_interface", platform::text::optional_text_form(e.old_interface))
            .field("new_interface", platform::text::quoted(e.new_interface))
            .str();
    }
    std::string operator()(const network_change::ConnectivityLost&) const {
        return "ConnectivityLost";
    }
    std::string operator()(const network_change::ConnectivityRestored&) const {
        return "ConnectivityRestored";
    }
    std::string operator()(const network_change::QualityDegraded& e) const {
        return platform::text::RecordForm("QualityDegraded")
            .field("interface_name", platform::text::quoted(e.interface_name))
            .field("quality_score", std::to_string(e.quality_score))
            .str();
    }
};

// Every change restarts the tubes except in three cases: ConnectivityLost, an interface going
// inactive, and an added loopback interface. A table from build_interface_table never holds a
// loopback interface.
struct RestartRule {
    bool operator()(const network_change::InterfaceAdded& e) const {
        return e.interface.interface_type != InterfaceType::Loopback;
    }
    bool operator()(const network_change::InterfaceRemoved&) const { return true; }
    bool operator()(const network_change::InterfaceStatusChanged& e) const { return e.now_active; }
    bool operator()(const network_change::IpAddressChanged&) const { return true; }
    bool operator()(const network_change::PrimaryInterfaceChanged&) const { return true; }
    // Nothing to restart onto while the network is gone; the restoration restarts.
    bool operator()(const network_change::ConnectivityLost&) const { return false; }
    bool operator()(const network_change::ConnectivityRestored&) const { return true; }
    // A degraded quality restarts whatever its score.
    bool operator()(const network_change::QualityDegraded&) const { return true; }
};

}  // namespace

// Unknown breaks out of the switch to the final return, which also covers any value outside the
// enumerators.
std::string_view interface_type_name(InterfaceType type) {
    switch (type) {
        case InterfaceType::Ethernet:
            return "Ethernet";
        case InterfaceType::WiFi:
            return "WiFi";
        case InterfaceType::Cellular:
            return "Cellular";
        case InterfaceType::Loopback:
            return "Loopback";
        case InterfaceType::Vpn:
            return "Vpn";
        case InterfaceType::Unknown:
            break;
    }
    return "Unknown";
}

// Matching is on the lowercased name, and the order of the checks settles names that fit several
// rules. For example, "Wi-Fi" becomes "wi-fi" and is WiFi, "wwan0" is Cellular, and "utun3" is Vpn
// only through the "utun" part.
InterfaceType classify_interface_type(std::string_view raw_name) {
    const std::string name = lower_ascii(raw_name);
    if (name == "lo" || name == "lo0" || name.starts_with("loopback")) {
        return InterfaceType::Loopback;
    }
    // This rule runs before the others, so every name beginning with "en" or "eth", or containing
    // "ethernet", is Ethernet, such as "en1" or "Ethernet 2".
    if (begins_with_any(name, {"eth", "en"}) || contains_any(name, {"ethernet"})) {
        return InterfaceType::Ethernet;
    }
    if (begins_with_any(name, {"wlan", "wlp", "wifi", "wi-fi"}) ||
        contains_any(name, {"wireless", "wi-fi"})) {
        return InterfaceType::WiFi;
    }
    // Names containing "5g" or "lte" anywhere are Cellular unless an earlier rule already matched
    // them.
    if (begins_with_any(name, {"wwan", "wwp"}) ||
        contains_any(name, {"cellular", "mobile", "lte", "5g"})) {
        return InterfaceType::Cellular;
    }
    if (begins_with_any(name, {"tun", "tap", "vpn"}) ||
        contains_any(name, {"utun", "ipsec", "wireguard", "openvpn"})) {
        return InterfaceType::Vpn;
    }
    return InterfaceType::Unknown;
}

// The ranking is Ethernet 90, WiFi 70, Cellular 50, Unknown 40, Vpn 30, Loopback 10. Unknown, and
// any value outside the enum, reach the final return.
uint8_t preference_score(InterfaceType type) {
    switch (type) {
        case InterfaceType::Ethernet:
            return 90;
        case InterfaceType::WiFi:
            return 70;
        case InterfaceType::Cellular:
            return 50;
        case InterfaceType::Loopback:
            return 10;
        case InterfaceType::Vpn:
            return 30;
        case InterfaceType::Unknown:
            break;
    }
    return 40;
}

// Fields follow the declaration order of NetworkInterface, with the instant and the quality
// metrics nested as records of their own.
std::string debug_form(const NetworkInterface& i) {
    return platform::text::RecordForm("NetworkInterface")
        .field("name", platform::text::quoted(i.name))
        .field("interface_type", interface_type_name(i.interface_type))
        .field("is_active", bool_text(i.is_active))
        .field("ip_address", platform::text::optional_text_form(i.ip_address))
        .field("last_seen", instant_form(i.last_seen))
        .field("quality_metrics", quality_form(i.quality_metrics))
        .field("preference_score", std::to_string(i.preference_score))
        .str();
}

std::string debug_form(const NetworkChangeEvent& event) {
    return std::visit(EventForm{}, event);
}

bool needs_ice_restart(const NetworkChangeEvent& event) {
    return std::visit(RestartRule{}, event);
}

}  // namespace velmora_qor_webrtc
