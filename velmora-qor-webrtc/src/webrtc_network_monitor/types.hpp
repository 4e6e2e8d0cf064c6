#pragma once
// What the network monitor knows of the host's network and how it tells of a change: interface
// records, the change events with their debug form, and the monitor's settings.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/async/clock.hpp"
#include "platform/async/duration.hpp"

namespace velmora_qor_webrtc {

inline constexpr const char* kNetworkMonitorTarget = "velmora_qor_webrtc::webrtc_network_monitor";

enum class InterfaceType : uint8_t { Ethernet, WiFi, Cellular, Loopback, Vpn, Unknown };

std::string_view interface_type_name(InterfaceType type);
// The type an interface's name suggests; the first matching rule wins.
InterfaceType classify_interface_type(std::string_view name);
// How much a connection over an interface of this type is preferred, out of 100.
uint8_t preference_score(InterfaceType type);

struct NetworkQualityMetrics {
    double avg_latency_ms = 0;
    double packet_loss_rate = 0;
    uint64_t bandwidth_bps = 0;
    uint8_t signal_strength = 0;
    uint8_t quality_score = 0;
    platform::async::Instant last_measured{};
};

struct NetworkInterface {
    std::string name;
    InterfaceType interface_type = InterfaceType::Unknown;
    bool is_active = false;
    std::optional<std::string> ip_address;
    platform::async::Instant last_seen{};
    NetworkQualityMetrics quality_metrics;
    uint8_t preference_score = 0;
};

namespace network_change {
struct InterfaceAdded {
    NetworkInterface interface;
};
struct InterfaceRemoved {
    std::string interface_name;
};
struct InterfaceStatusChanged {
    std::string interface_name;
    bool was_active = false;
    bool now_active = false;
};
struct IpAddressChanged {
    std::string interface_name;
    std::optional<std::string> old_ip;
    std::optional<std::string> new_ip;
};
struct PrimaryInterfaceChanged {
    std::optional<std::string> old_interface;
    std::string new_interface;
};
struct ConnectivityLost {};
struct ConnectivityRestored {};
struct QualityDegraded {
    std::string interface_name;
    uint8_t quality_score = 0;
};
}  // namespace network_change

using NetworkChangeEvent =
    std::variant<network_change::InterfaceAdded, network_change::InterfaceRemoved,
                 network_change::InterfaceStatusChanged, network_change::IpAddressChanged,
                 network_change::PrimaryInterfaceChanged, network_change::ConnectivityLost,
                 network_change::ConnectivityRestored, network_change::QualityDegraded>;

// "InterfaceRemoved { interface_name: \"en0\" }", "ConnectivityLost", ...
std::string debug_form(const NetworkChangeEvent& event);
std::string debug_form(const NetworkInterface& interface);
// Whether the tubes restart ICE for this change.
bool needs_ice_restart(const NetworkChangeEvent& event);

struct NetworkMonitorConfig {
    // host:port texts; empty when the connectivity check is switched off.
    std::vector<std::string> connectivity_check_endpoints;
    platform::async::Duration check_interval = platform::async::Duration::from_secs(5);
    platform::async::Duration connectivity_timeout = platform::async::Duration::from_secs(3);
    // A change is handed on only after this wait, so that a burst of them settles first.
    platform::async::Duration change_settle_delay = platform::async::Duration::from_millis(500);
    bool detect_ip_changes = true;
    bool detect_interface_changes = true;
};

}  // namespace velmora_qor_webrtc
