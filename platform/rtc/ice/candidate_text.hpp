#pragma once
// Candidate lines between the signalling texts ("candidate:..." with or without the prefix) and
// the form libnice reads and writes ("a=candidate:...").
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::rtc::ice {

// The "candidate:..." form of a line libnice generated.
std::string signalling_candidate(std::string_view nice_line);

// The fields the agent looks at before libnice parses the rest.
struct CandidateLine {
    std::vector<std::string> tokens;  // foundation, component, transport, priority, address, ...

    const std::string& component() const { return tokens[1]; }
    const std::string& transport() const { return tokens[2]; }
    const std::string& address() const { return tokens[4]; }
    // The "a=candidate:..." line libnice parses, with `address` in place of the original one.
    std::string nice_line(std::optional<std::string_view> address = std::nullopt) const;
};

// Accepts "a=candidate:...", "candidate:..." and the bare attribute value; None when the text
// has fewer than the eight mandatory fields.
std::optional<CandidateLine> read_candidate(std::string_view text);

// Host names of the mDNS form ("<uuid>.local") that browsers put in place of private addresses.
bool is_mdns_name(std::string_view address);

}  // namespace platform::rtc::ice
