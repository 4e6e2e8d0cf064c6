/*
 * Reads and writes ICE candidate texts. parse strips optional "a=" and "candidate:" prefixes,
 * refuses control characters, then parse_fields checks the eight fixed fields and walks the
 * remaining name/value pairs through apply_extension. to_string writes the fixed fields, then the
 * named extensions in a fixed order, then the unnamed ones in the order they were read. Each error
 * carries the trimmed input line and a reason.
 */
#include "platform/rtc/sdp/candidate.hpp"

#include <fmt/format.h>

#include "platform/rtc/sdp/tokens.hpp"

namespace platform::rtc::sdp {

namespace {

std::optional<CandidateTransport> parse_transport(std::string_view text) {
    // Case-insensitive, so "UDP" is accepted; to_string writes it back in lower case.
    if (detail::iequals(text, "udp")) {
        return CandidateTransport::Udp;
    }
    if (detail::iequals(text, "tcp")) {
        return CandidateTransport::Tcp;
    }
    return std::nullopt;
}

// Stores one "name value" extension; returns a reason when a known extension's value is unusable.
std::optional<std::string> apply_extension(Candidate& c, std::string_view name,
                                           std::string_view value) {
    // Deduces the optional's element type, uint16_t for rport and uint32_t for the others, and
    // parses into it; on failure the field is left empty and the reason returned.
    auto number = [&](auto& field) -> std::optional<std::string> {
        using T = typename std::remove_reference_t<decltype(field)>::value_type;
        field = detail::parse_number<T>(value);
        if (!field) {
            return fmt::format("{} \"{}\" is not a valid number", name, value);
        }
        return std::nullopt;
    };
    if (name == "raddr") {
        c.related_address = std::string(value);
    } else if (name == "rport") {
        return number(c.related_port);
    } else if (name == "tcptype") {
        // parse_tcp_type matches its table exactly, so "Passive" is refused.
        c.tcp_type = parse_tcp_type(value);
        if (!c.tcp_type) {
            return fmt::format("unknown tcptype \"{}\"", value);
        }
    } else if (name == "generation") {
        return number(c.generation);
    } else if (name == "ufrag") {
        c.ufrag = std::string(value);
    } else if (name == "network-id") {
        return number(c.network_id);
    } else if (name == "network-cost") {
        return number(c.network_cost);
    } else {
        // Unnamed extensions are kept in order, duplicates included, so to_string reproduces them.
        c.extensions.emplace_back(name, value);
    }
    return std::nullopt;
}

// Fills `c` from the fields after the optional prefixes; returns a reason on failure.
std::optional<std::string> parse_fields(Candidate& c, const std::vector<std::string_view>& f) {
    // The fixed fields are foundation, component, transport, priority, address, port, the word
    // "typ" and the type.
    if (f.size() < 8) {
        return fmt::format("expected at least 8 fields, found {}", f.size());
    }
    c.foundation = std::string(f[0]);
    auto component = detail::parse_number<uint16_t>(f[1]);
    auto transport = parse_transport(f[2]);
    auto priority = detail::parse_number<uint32_t>(f[3]);
    auto port = detail::parse_number<uint16_t>(f[5]);
    auto type = parse_candidate_type(f[7]);
    // Every fixed field is parsed before any check, so the error reported is the first failing one
    // in field order.
    if (!component) {
        return fmt::format("component \"{}\" is not a valid number", f[1]);
    }
    if (!transport) {
        return fmt::format("unknown transport \"{}\"", f[2]);
    }
    if (!priority) {
        return fmt::format("priority \"{}\" is not a valid number", f[3]);
    }
    if (!port) {
        return fmt::format("port \"{}\" is not a valid number", f[5]);
    }
    if (f[6] != "typ") {
        return fmt::format("expected \"typ\", found \"{}\"", f[6]);
    }
    if (!type) {
        return fmt::format("unknown candidate type \"{}\"", f[7]);
    }
    c.component = *component;
    c.transport = *transport;
    c.priority = *priority;
    // The address is taken unchecked; it may be a host name such as an mDNS one.
    c.address = std::string(f[4]);
    c.port = *port;
    c.type = *type;
    // Extensions come in pairs from index 8; with 9 fields, i = 8 and i + 1 == 9, so the lone name
    // is an error.
    for (size_t i = 8; i < f.size(); i += 2) {
        if (i + 1 == f.size()) {
            return fmt::format("extension \"{}\" has no value", f[i]);
        }
        if (auto reason = apply_extension(c, f[i], f[i + 1])) {
            return reason;
        }
    }
    return std::nullopt;
}

}  // namespace

tl::expected<Candidate, SdpError> Candidate::parse(std::string_view text) {
    // Trimming removes a trailing line end before the prefixes are looked for.
    std::string_view line = detail::trim(text);
    std::string_view rest = line;
    // Either case, as the ICE layer's candidate reader takes it, so that both read the same fields.
    if (detail::istarts_with(rest, "a=")) {
        rest.remove_prefix(2);
    }
    if (detail::istarts_with(rest, "candidate:")) {
        // Ten is the length of "candidate:".
        rest.remove_prefix(10);
    }
    Candidate c;
    // Checked on the whole trimmed line, prefixes included.
    if (auto control = detail::control_character(line)) {
        return tl::make_unexpected(
            SdpError{fmt::format("invalid candidate \"{}\": {} inside the text", line,
                                 detail::describe_control(*control))});
    }
    if (auto reason = parse_fields(c, detail::split_fields(rest))) {
        return tl::make_unexpected(
            SdpError{fmt::format("invalid candidate \"{}\": {}", line, *reason)});
    }
    return c;
}

std::string Candidate::to_string() const {
    std::string out =
        fmt::format("candidate:{} {} {} {} {} {} typ {}", foundation, component,
                    sdp::to_string(transport), priority, address, port, sdp::to_string(type));
    // Writes a name and value only when the optional holds one.
    auto append = [&](std::string_view name, const auto& value) {
        if (value) {
            fmt::format_to(std::back_inserter(out), " {} {}", name, *value);
        }
    };
    append("raddr", related_address);
    append("rport", related_port);
    // Written apart from append because the enum needs its text form rather than direct
    // formatting.
    if (tcp_type) {
        fmt::format_to(std::back_inserter(out), " tcptype {}", sdp::to_string(*tcp_type));
    }
    append("generation", generation);
    append("ufrag", ufrag);
    append("network-id", network_id);
    append("network-cost", network_cost);
    for (const auto& [name, value] : extensions) {
        fmt::format_to(std::back_inserter(out), " {} {}", name, value);
    }
    return out;
}

bool Candidate::is_mdns() const {
    constexpr std::string_view kSuffix = ".local";
    // The address must be longer than the suffix, so ".local" alone is not a match; the comparison
    // ignores case, so "x.LOCAL" counts.
    return address.size() > kSuffix.size() &&
           detail::iequals(std::string_view(address).substr(address.size() - kSuffix.size()),
                           kSuffix);
}

}  // namespace platform::rtc::sdp
