/*
 * Gives the text forms of the SDP and candidate enumerations. Each has one table read by name_of
 * for printing and value_named for parsing, so both directions agree; lookups are linear and
 * case-sensitive. Text absent from a table parses to nullopt, and a value absent from it prints as
 * empty.
 */
#include <utility>

#include "platform/rtc/sdp/candidate.hpp"
#include "platform/rtc/sdp/enum_names.hpp"
#include "platform/rtc/sdp/session_description.hpp"

namespace platform::rtc::sdp {

namespace {

using detail::name_of;
using detail::value_named;

// Entry order does not affect lookups, only which entry wins if a name appeared twice.
constexpr std::pair<SdpType, std::string_view> kSdpTypes[] = {
    {SdpType::Offer, "offer"},
    {SdpType::Answer, "answer"},
    {SdpType::Pranswer, "pranswer"},
    {SdpType::Rollback, "rollback"},
};

constexpr std::pair<Setup, std::string_view> kSetups[] = {
    {Setup::Actpass, "actpass"},
    {Setup::Active, "active"},
    {Setup::Passive, "passive"},
    {Setup::Holdconn, "holdconn"},
};

constexpr std::pair<Direction, std::string_view> kDirections[] = {
    {Direction::Sendrecv, "sendrecv"},
    {Direction::Sendonly, "sendonly"},
    {Direction::Recvonly, "recvonly"},
    {Direction::Inactive, "inactive"},
};

constexpr std::pair<CandidateType, std::string_view> kCandidateTypes[] = {
    {CandidateType::Host, "host"},
    {CandidateType::Srflx, "srflx"},
    {CandidateType::Prflx, "prflx"},
    {CandidateType::Relay, "relay"},
};

constexpr std::pair<TcpType, std::string_view> kTcpTypes[] = {
    {TcpType::Active, "active"},
    {TcpType::Passive, "passive"},
    {TcpType::So, "so"},
};

}  // namespace

std::string_view to_string(SdpType type) {
    // The enum is named explicitly because an array argument cannot deduce E through the span
    // alias.
    return name_of<SdpType>(kSdpTypes, type);
}
std::optional<SdpType> parse_sdp_type(std::string_view text) {
    return value_named<SdpType>(kSdpTypes, text);
}

std::string_view to_string(Setup setup) {
    return name_of<Setup>(kSetups, setup);
}
std::optional<Setup> parse_setup(std::string_view text) {
    return value_named<Setup>(kSetups, text);
}

std::string_view to_string(Direction direction) {
    return name_of<Direction>(kDirections, direction);
}
std::optional<Direction> parse_direction(std::string_view text) {
    return value_named<Direction>(kDirections, text);
}

// No table here: any value other than Udp prints "tcp", and parsing lives in candidate.cpp, where
// it ignores case unlike the table-based parsers.
std::string_view to_string(CandidateTransport transport) {
    return transport == CandidateTransport::Udp ? "udp" : "tcp";
}

std::string_view to_string(CandidateType type) {
    return name_of<CandidateType>(kCandidateTypes, type);
}
std::optional<CandidateType> parse_candidate_type(std::string_view text) {
    return value_named<CandidateType>(kCandidateTypes, text);
}

std::string_view to_string(TcpType type) {
    return name_of<TcpType>(kTcpTypes, type);
}
// Exact match, so "SO" or "Active" parse to nullopt.
std::optional<TcpType> parse_tcp_type(std::string_view text) {
    return value_named<TcpType>(kTcpTypes, text);
}

}  // namespace platform::rtc::sdp
