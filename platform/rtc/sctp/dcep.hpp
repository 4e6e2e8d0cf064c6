#pragma once
// The data-channel establishment protocol (RFC 8832): DATA_CHANNEL_OPEN and DATA_CHANNEL_ACK.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace platform::rtc::sctp::dcep {

inline constexpr uint16_t kDefaultPriority = 256;

enum class Reliability : uint8_t { Reliable, MaxRetransmits, MaxLifetime };

struct Open {
    bool ordered = true;
    Reliability reliability = Reliability::Reliable;
    uint32_t reliability_parameter = 0;  // retransmissions or milliseconds; 0 when reliable
    uint16_t priority = kDefaultPriority;
    std::string label;
    std::string protocol;
};

struct Ack {};

using MessageKind = std::variant<Open, Ack>;

// Fails when the label or the protocol is longer than the 16-bit length fields can say.
std::optional<std::vector<uint8_t>> encode_open(const Open& open);
std::vector<uint8_t> encode_ack();

// Empty for anything that is not a well-formed OPEN or ACK.
std::optional<MessageKind> decode(std::span<const uint8_t> data);

}  // namespace platform::rtc::sctp::dcep
