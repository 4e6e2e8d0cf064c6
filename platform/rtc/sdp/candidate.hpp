#pragma once
// An ICE candidate as it travels in a description's a=candidate lines and in trickled candidate
// texts. Extensions this model does not name are kept, in order, so that a candidate relayed to
// another party loses nothing.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "platform/rtc/sdp/sdp_error.hpp"

namespace platform::rtc::sdp {

enum class CandidateTransport : uint8_t { Udp, Tcp };
enum class CandidateType : uint8_t { Host, Srflx, Prflx, Relay };
enum class TcpType : uint8_t { Active, Passive, So };

std::string_view to_string(CandidateTransport transport);  // "udp", "tcp"
std::string_view to_string(CandidateType type);            // "host", "srflx", "prflx", "relay"
std::string_view to_string(TcpType type);                  // "active", "passive", "so"
std::optional<CandidateType> parse_candidate_type(std::string_view text);
std::optional<TcpType> parse_tcp_type(std::string_view text);

struct Candidate {
    std::string foundation;
    uint16_t component = 1;
    CandidateTransport transport = CandidateTransport::Udp;
    uint32_t priority = 0;
    std::string address;  // IPv4, IPv6 or a host name such as an mDNS "<uuid>.local"
    uint16_t port = 0;
    CandidateType type = CandidateType::Host;
    std::optional<std::string> related_address;
    std::optional<uint16_t> related_port;
    std::optional<TcpType> tcp_type;
    std::optional<uint32_t> generation;
    std::optional<std::string> ufrag;
    std::optional<uint32_t> network_id;
    std::optional<uint32_t> network_cost;
    std::vector<std::pair<std::string, std::string>> extensions;

    // Accepts "a=candidate:...", "candidate:..." and the bare fields, with or without a line end.
    static tl::expected<Candidate, SdpError> parse(std::string_view text);

    // The canonical "candidate:..." text, without "a=" and without a line end.
    std::string to_string() const;

    // The address is a multicast-DNS name that hides the peer's real address and must be resolved
    // before ICE can use it.
    bool is_mdns() const;

    friend bool operator==(const Candidate&, const Candidate&) = default;
};

}  // namespace platform::rtc::sdp
