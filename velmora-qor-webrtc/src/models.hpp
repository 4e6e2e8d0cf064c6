#pragma once
// Small value types that several subsystems share. Their codes travel on the tunnel and cross the
// Python boundary; their texts appear in log messages, so both are fixed.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace velmora_qor_webrtc {

// Why a tunnelled connection, a channel or a tube is closed. Code 3 is not assigned.
enum class CloseConnectionReason : uint16_t {
    Normal = 0,
    Error = 1,
    Timeout = 2,
    ServerRefuse = 4,
    Client = 5,
    Unknown = 6,
    InvalidInstruction = 7,
    GuacdRefuse = 8,
    ConnectionLost = 9,
    ConnectionFailed = 10,
    TunnelClosed = 11,
    AdminClosed = 12,
    ErrorRecording = 13,
    GuacdError = 14,
    AIClosed = 15,
    AddressResolutionFailed = 16,
    DecryptionFailed = 17,
    ConfigurationError = 18,
    ProtocolError = 19,
    UpstreamClosed = 20,
    ProxyError = 21,
    HandlerError = 22,
    SecurityThreat = 23,
};

// Never fails: an unassigned code (3, or above 23) is Unknown, so a peer sending a reason this
// side does not know still closes cleanly.
CloseConnectionReason close_reason_from_code(uint64_t code);
constexpr uint16_t to_code(CloseConnectionReason r) {
    return static_cast<uint16_t>(r);
}
std::string_view to_string(CloseConnectionReason r);
// An error of this side or the backend's: ICE-restart marking keeps such a reason, and Python
// is told not to retry blindly.
constexpr bool is_critical(CloseConnectionReason r) {
    switch (r) {
        case CloseConnectionReason::Error:
        case CloseConnectionReason::ErrorRecording:
        case CloseConnectionReason::GuacdError:
        case CloseConnectionReason::DecryptionFailed:
        case CloseConnectionReason::ConfigurationError:
        case CloseConnectionReason::ProtocolError:
        case CloseConnectionReason::ProxyError:
            return true;
        default:
            return false;
    }
}
// A passing fault of the path or the target: worth trying again.
constexpr bool is_retryable(CloseConnectionReason r) {
    switch (r) {
        case CloseConnectionReason::Timeout:
        case CloseConnectionReason::ServerRefuse:
        case CloseConnectionReason::ConnectionLost:
        case CloseConnectionReason::ConnectionFailed:
        case CloseConnectionReason::AddressResolutionFailed:
            return true;
        default:
            return false;
    }
}

// The flag set a channel is created with. Bits outside the named flags are kept and shown.
struct Capabilities {
    uint32_t bits = 0;

    static const Capabilities NONE;
    static const Capabilities MULTI_CHANNEL;
    static const Capabilities FRAGMENTATION;
    static const Capabilities SESSION_PERSIST;
    static const Capabilities ADAPTIVE_CHANNELS;

    constexpr bool contains(Capabilities other) const { return (bits & other.bits) == other.bits; }
    friend constexpr Capabilities operator|(Capabilities a, Capabilities b) {
        return {a.bits | b.bits};
    }
    friend constexpr bool operator==(Capabilities, Capabilities) = default;
};
inline constexpr Capabilities Capabilities::NONE{0x0};
inline constexpr Capabilities Capabilities::MULTI_CHANNEL{0x1};
inline constexpr Capabilities Capabilities::FRAGMENTATION{0x2};
inline constexpr Capabilities Capabilities::SESSION_PERSIST{0x4};
inline constexpr Capabilities Capabilities::ADAPTIVE_CHANNELS{0x8};

// "Capabilities(MULTI_CHANNEL | FRAGMENTATION)", "Capabilities(0x0)", "Capabilities(0x30)".
std::string to_string(Capabilities c);

// The protocol a channel runs. It never travels on the wire.
enum class ActiveProtocol : uint8_t { Socks5, Guacd, PortForward, PythonHandler, DatabaseProxy };
std::string_view to_string(ActiveProtocol p);

// The 16-bit type at the start of a control frame's payload.
enum class ControlMessage : uint16_t {
    Ping = 1,
    Pong = 2,
    OpenConnection = 101,
    CloseConnection = 102,
    ConnectionOpened = 103,
    SendEOF = 104,
    MetricsRequest = 301,
    MetricsResponse = 302,
    MetricsConfig = 303,
};
std::optional<ControlMessage> control_message_from_code(uint16_t code);
std::string_view to_string(ControlMessage m);

}  // namespace velmora_qor_webrtc

template <class T>
requires std::is_same_v<T, velmora_qor_webrtc::CloseConnectionReason> ||
    std::is_same_v<T, velmora_qor_webrtc::Capabilities> ||
    std::is_same_v<T, velmora_qor_webrtc::ActiveProtocol> ||
    std::is_same_v<T, velmora_qor_webrtc::ControlMessage>
struct fmt::formatter<T> : fmt::formatter<std::string_view> {
    auto format(T v, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(velmora_qor_webrtc::to_string(v), ctx);
    }
};
