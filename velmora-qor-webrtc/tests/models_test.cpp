/*
 * Tests how the protocol enums and flag set in models.hpp convert between wire codes and text.
 * Close reasons and control messages are checked both ways, from code to value and back. Codes
 * without a value become Unknown or nullopt respectively. Capabilities is checked for how it
 * combines flags, tests membership and formats known and unknown bits.
 */
#include "velmora-qor-webrtc/src/models.hpp"

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velmora_qor_webrtc {
namespace {

using Reason = CloseConnectionReason;

// The assigned codes run from 0 to 23 with 3 skipped. Each must survive the round trip code to
// reason to code and format as its name.
TEST(CloseConnectionReason, EveryAssignedCodeKeepsItsNameAndCode) {
    const std::vector<std::pair<uint16_t, std::string>> assigned = {
        {0, "Normal"},
        {1, "Error"},
        {2, "Timeout"},
        {4, "ServerRefuse"},
        {5, "Client"},
        {6, "Unknown"},
        {7, "InvalidInstruction"},
        {8, "GuacdRefuse"},
        {9, "ConnectionLost"},
        {10, "ConnectionFailed"},
        {11, "TunnelClosed"},
        {12, "AdminClosed"},
        {13, "ErrorRecording"},
        {14, "GuacdError"},
        {15, "AIClosed"},
        {16, "AddressResolutionFailed"},
        {17, "DecryptionFailed"},
        {18, "ConfigurationError"},
        {19, "ProtocolError"},
        {20, "UpstreamClosed"},
        {21, "ProxyError"},
        {22, "HandlerError"},
        {23, "SecurityThreat"},
    };
    for (const auto& [code, name] : assigned) {
        const Reason r = close_reason_from_code(code);
        EXPECT_EQ(to_code(r), code);
        EXPECT_EQ(fmt::format("reason: {}", r), "reason: " + name);
    }
}

TEST(CloseConnectionReason, UnassignedCodesBecomeUnknown) {
    // Takes codes as uint64_t, so values far above the uint16_t range must also map to Unknown
    // rather than wrap onto an assigned code.
    const std::vector<uint64_t> unassigned = {
        3, 24, 255, 65535, 65536 + 1, std::numeric_limits<uint64_t>::max(),
    };
    for (uint64_t code : unassigned) {
        EXPECT_EQ(close_reason_from_code(code), Reason::Unknown) << code;
    }
    // A reason byte off the wire goes through the same rule.
    EXPECT_EQ(close_reason_from_code(uint8_t{0xFF}), Reason::Unknown);
    EXPECT_EQ(close_reason_from_code(uint8_t{23}), Reason::SecurityThreat);
}

// Known flags print by name in ascending bit order, joined by " | ". Leftover bits follow as one
// lowercase hex value. So 0x11 prints MULTI_CHANNEL and then 0x10, and 0x30 has no known bit and
// prints as hex alone. Zero prints "0x0".
TEST(Capabilities, TextForm) {
    const std::vector<std::pair<uint32_t, std::string>> cases = {
        {0x0, "Capabilities(0x0)"},
        {0x1, "Capabilities(MULTI_CHANNEL)"},
        {0x3, "Capabilities(MULTI_CHANNEL | FRAGMENTATION)"},
        {0x9, "Capabilities(MULTI_CHANNEL | ADAPTIVE_CHANNELS)"},
        {0xF, "Capabilities(MULTI_CHANNEL | FRAGMENTATION | SESSION_PERSIST | ADAPTIVE_CHANNELS)"},
        {0x11, "Capabilities(MULTI_CHANNEL | 0x10)"},
        {0x30, "Capabilities(0x30)"},
        {0xABC0, "Capabilities(0xabc0)"},
        {0xFFFFFFFF,
         "Capabilities(MULTI_CHANNEL | FRAGMENTATION | SESSION_PERSIST | ADAPTIVE_CHANNELS | "
         "0xfffffff0)"},
    };
    for (const auto& [bits, text] : cases) {
        EXPECT_EQ(fmt::format("{}", Capabilities{bits}), text);
    }
}

TEST(Capabilities, FlagsCombineAndAreFound) {
    const Capabilities c = Capabilities::MULTI_CHANNEL | Capabilities::FRAGMENTATION;
    EXPECT_EQ(c.bits, 0x3u);
    EXPECT_TRUE(c.contains(Capabilities::FRAGMENTATION));
    EXPECT_FALSE(c.contains(Capabilities::SESSION_PERSIST));
    // contains needs every bit of its argument to be set, so one missing flag makes the whole set
    // absent.
    EXPECT_FALSE(c.contains(Capabilities::FRAGMENTATION | Capabilities::SESSION_PERSIST));
}

TEST(ActiveProtocol, TextForm) {
    const std::vector<std::pair<ActiveProtocol, std::string>> cases = {
        {ActiveProtocol::Socks5, "Socks5"},
        {ActiveProtocol::Guacd, "Guacd"},
        {ActiveProtocol::PortForward, "PortForward"},
        {ActiveProtocol::PythonHandler, "PythonHandler"},
        {ActiveProtocol::DatabaseProxy, "DatabaseProxy"},
    };
    for (const auto& [protocol, text] : cases) {
        EXPECT_EQ(fmt::format("active_protocol: {}", protocol), "active_protocol: " + text);
    }
}

// Each known code maps to a message whose underlying value is that same code. Neighbours of the
// assigned codes, such as 100, 105 and 304, give nullopt.
TEST(ControlMessage, CodesAndTexts) {
    const std::vector<std::pair<uint16_t, std::string>> assigned = {
        {1, "Ping"},
        {2, "Pong"},
        {101, "OpenConnection"},
        {102, "CloseConnection"},
        {103, "ConnectionOpened"},
        {104, "SendEOF"},
        {301, "MetricsRequest"},
        {302, "MetricsResponse"},
        {303, "MetricsConfig"},
    };
    for (const auto& [code, text] : assigned) {
        const auto message = control_message_from_code(code);
        ASSERT_TRUE(message.has_value()) << code;
        EXPECT_EQ(static_cast<uint16_t>(*message), code);
        EXPECT_EQ(fmt::format("{}", *message), text);
    }
    for (uint16_t code : {0, 3, 100, 105, 201, 300, 304, 65535}) {
        EXPECT_EQ(control_message_from_code(code), std::nullopt) << code;
    }
}

}  // namespace
}  // namespace velmora_qor_webrtc
