#pragma once
// Values shared by the association and its data channels.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "platform/bytes/bytes.hpp"

namespace platform::rtc::sctp {

// The DTLS role of this end: it decides which half of the stream ids our channels take.
enum class Role : uint8_t { Client, Server };

enum class AssociationState : uint8_t { New, Connecting, Connected, Closed, Failed };

// Numbered as the W3C API numbers them.
enum class ReadyState : uint8_t { Connecting = 1, Open = 2, Closing = 3, Closed = 4 };

// The largest message this end accepts; the SDP advertises it as a=max-message-size.
inline constexpr uint32_t kLocalMaxMessageSize = 262144;
// What a peer accepts when its SDP carries no a=max-message-size.
inline constexpr uint64_t kDefaultRemoteMaxMessageSize = 65536;
inline constexpr uint16_t kDefaultPort = 5000;

struct LocalConfig {
    uint16_t port = kDefaultPort;
    // SCTP packets travel as DTLS records over UDP; 1200 bytes fits any path that carries IPv6.
    uint32_t mtu = 1200;
};

// What the remote description says about the peer's SCTP end.
struct RemoteConfig {
    uint16_t port = kDefaultPort;
    // a=max-message-size: absent means 65536, 0 means no limit.
    std::optional<uint64_t> max_message_size{};
};

// Every member has an initializer so that designated initializers may name only some.
struct DataChannelOptions {
    bool ordered = true;
    std::optional<uint16_t> max_retransmits{};
    std::optional<uint32_t> max_packet_life_time{};  // milliseconds
    std::string protocol{};
    bool negotiated = false;
    std::optional<uint16_t> id{};  // used only when negotiated
};

struct Message {
    bool binary = true;
    bytes::Bytes data;
};

struct DataChannelStats {
    uint64_t messages_sent = 0;
    uint64_t bytes_sent = 0;
    uint64_t messages_received = 0;
    uint64_t bytes_received = 0;
};

// Hands one SCTP packet to the layer below (DTLS application data). Called on the association's
// executor; it must not feed packets back into the same association synchronously.
using LowerSend = std::function<void(std::span<const uint8_t>)>;

}  // namespace platform::rtc::sctp
