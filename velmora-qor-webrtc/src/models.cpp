/*
 * Maps the shared enums and the flag set to their fixed log names, and turns wire codes back into
 * values. Reason codes and protocols index arrays directly. Control messages, whose codes have
 * gaps, are found by a linear search of pairs. Capability text is built flag by flag, with any
 * unnamed remainder printed in hex. An unassigned value never fails: it becomes Unknown, the text
 * "Unknown" or an empty optional.
 */
#include "velmora-qor-webrtc/src/models.hpp"

#include <array>
#include <utility>

namespace velmora_qor_webrtc {

namespace {

// Indexed by code; the empty name marks the unassigned code 3.
constexpr std::array<std::string_view, 24> kReasonNames = {
    "Normal",
    "Error",
    "Timeout",
    "",
    "ServerRefuse",
    "Client",
    "Unknown",
    "InvalidInstruction",
    "GuacdRefuse",
    "ConnectionLost",
    "ConnectionFailed",
    "TunnelClosed",
    "AdminClosed",
    "ErrorRecording",
    "GuacdError",
    "AIClosed",
    "AddressResolutionFailed",
    "DecryptionFailed",
    "ConfigurationError",
    "ProtocolError",
    "UpstreamClosed",
    "ProxyError",
    "HandlerError",
    "SecurityThreat",
};

// The order follows ActiveProtocol's declaration, since to_string indexes this array by the enum's
// underlying value.
constexpr std::array<std::string_view, 5> kProtocolNames = {
    "Socks5", "Guacd", "PortForward", "PythonHandler", "DatabaseProxy",
};

// Pairs are used rather than an index because the codes jump from 2 to 101 and 301.
constexpr std::array<std::pair<ControlMessage, std::string_view>, 9> kControlNames = {{
    {ControlMessage::Ping, "Ping"},
    {ControlMessage::Pong, "Pong"},
    {ControlMessage::OpenConnection, "OpenConnection"},
    {ControlMessage::CloseConnection, "CloseConnection"},
    {ControlMessage::ConnectionOpened, "ConnectionOpened"},
    {ControlMessage::SendEOF, "SendEOF"},
    {ControlMessage::MetricsRequest, "MetricsRequest"},
    {ControlMessage::MetricsResponse, "MetricsResponse"},
    {ControlMessage::MetricsConfig, "MetricsConfig"},
}};

constexpr std::array<std::pair<Capabilities, std::string_view>, 4> kFlagNames = {{
    {Capabilities::MULTI_CHANNEL, "MULTI_CHANNEL"},
    {Capabilities::FRAGMENTATION, "FRAGMENTATION"},
    {Capabilities::SESSION_PERSIST, "SESSION_PERSIST"},
    {Capabilities::ADAPTIVE_CHANNELS, "ADAPTIVE_CHANNELS"},
}};

}  // namespace

CloseConnectionReason close_reason_from_code(uint64_t code) {
    // Both checks are needed: codes of 24 and above fall outside the table, and 3 is inside it but
    // named empty.
    if (code >= kReasonNames.size() || kReasonNames[code].empty()) {
        return CloseConnectionReason::Unknown;
    }
    return static_cast<CloseConnectionReason>(code);
}

std::string_view to_string(CloseConnectionReason r) {
    // Round-trips through the code, so an enum holding an unassigned value such as 3 prints as
    // "Unknown" rather than an empty name or an entry past the table.
    return kReasonNames[to_code(close_reason_from_code(to_code(r)))];
}

std::string to_string(Capabilities c) {
    if (c.bits == 0) {
        return "Capabilities(0x0)";
    }
    std::string inner;
    // Named flags are cleared from rest as they print; for bits 0x13 the text is
    // "Capabilities(MULTI_CHANNEL | FRAGMENTATION | 0x10)".
    uint32_t rest = c.bits;
    for (const auto& [flag, name] : kFlagNames) {
        if (c.contains(flag)) {
            inner += inner.empty() ? "" : " | ";
            inner += name;
            rest &= ~flag.bits;
        }
    }
    if (rest != 0) {
        inner += fmt::format("{}0x{:x}", inner.empty() ? "" : " | ", rest);
    }
    return "Capabilities(" + inner + ")";
}

std::string_view to_string(ActiveProtocol p) {
    const auto i = static_cast<size_t>(p);
    return i < kProtocolNames.size() ? kProtocolNames[i] : "Unknown";
}

std::optional<ControlMessage> control_message_from_code(uint16_t code) {
    for (const auto& [message, name] : kControlNames) {
        if (static_cast<uint16_t>(message) == code) {
            return message;
        }
    }
    return std::nullopt;
}

std::string_view to_string(ControlMessage m) {
    for (const auto& [message, name] : kControlNames) {
        if (message == m) {
            return name;
        }
    }
    return "Unknown";
}

}  // namespace velmora_qor_webrtc
