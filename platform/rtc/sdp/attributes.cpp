/*
 * Routes each a= attribute of a description into the session or media-section model.
 * split_attribute cuts the text into name and value; apply_session_attribute and
 * apply_media_attribute first offer it to apply_transport_attribute, which handles the ICE and
 * fingerprint names valid at both levels, then try their own names, and keep anything unrecognised
 * in the attributes list as written. A recognised name with an unreadable value yields an error
 * string instead of being stored.
 */
#include "platform/rtc/sdp/attributes.hpp"

#include <utility>

#include <fmt/format.h>

#include "platform/rtc/sdp/tokens.hpp"

namespace platform::rtc::sdp::detail {

namespace {

using Applied = tl::expected<void, std::string>;

// A missing value reads as empty, so a bare "a=ice-ufrag" stores an empty ufrag rather than
// failing.
std::string_view value_of(const Attribute& attr) {
    return attr.value ? std::string_view(*attr.value) : std::string_view();
}

tl::unexpected<std::string> invalid_value(const Attribute& attr) {
    return tl::make_unexpected(fmt::format("invalid a={} value \"{}\"", attr.name, value_of(attr)));
}

std::vector<std::string> owned_fields(std::string_view text) {
    auto fields = split_fields(text);
    return {fields.begin(), fields.end()};
}

// Attributes that may stand at session level or in a section. Nullopt: not one of them.
std::optional<Applied> apply_transport_attribute(IceCredentials& ice,
                                                 std::vector<std::string>& ice_options,
                                                 std::vector<Fingerprint>& fingerprints,
                                                 const Attribute& attr) {
    std::string_view value = value_of(attr);
    if (attr.name == "ice-ufrag") {
        ice.ufrag = std::string(value);
    } else if (attr.name == "ice-pwd") {
        ice.pwd = std::string(value);
    } else if (attr.name == "ice-options") {
        // Replaces the list, so a later a=ice-options line wins over an earlier one.
        ice_options = owned_fields(value);
    } else if (attr.name == "fingerprint") {
        auto fp = Fingerprint::parse(value);
        if (!fp) {
            return tl::make_unexpected(fp.error().text);
        }
        // Appends, so several a=fingerprint lines are all kept.
        fingerprints.push_back(std::move(*fp));
    } else {
        // Nullopt tells the caller to try its own names; any returned value, success or error,
        // means the attribute was handled here.
        return std::nullopt;
    }
    return Applied{};
}

template <class T>
Applied set_number(std::optional<T>& field, const Attribute& attr) {
    // The field is overwritten even on failure, so a bad value such as "abc" leaves it empty as
    // well as returning the error.
    field = parse_number<T>(value_of(attr));
    return field ? Applied{} : invalid_value(attr);
}

Applied set_sctpmap(MediaSection& m, const Attribute& attr) {
    auto fields = split_fields(value_of(attr));
    // Two or three fields: port, name and an optional stream count, as in "5000 webrtc-datachannel
    // 1024".
    if (fields.size() < 2 || fields.size() > 3) {
        return invalid_value(attr);
    }
    auto port = parse_number<uint16_t>(fields[0]);
    std::optional<uint32_t> streams;
    if (fields.size() == 3) {
        streams = parse_number<uint32_t>(fields[2]);
    }
    if (!port || (fields.size() == 3 && !streams)) {
        return invalid_value(attr);
    }
    m.sctpmap = SctpMap{*port, std::string(fields[1]), streams};
    return {};
}

Applied add_candidate(MediaSection& m, const Attribute& attr) {
    auto candidate = Candidate::parse(value_of(attr));
    if (!candidate) {
        return tl::make_unexpected(candidate.error().text);
    }
    m.candidates.push_back(std::move(*candidate));
    return {};
}

}  // namespace

Attribute split_attribute(std::string_view text) {
    // Only the first colon splits, so "fingerprint:sha-256 AB:CD" gives name "fingerprint" and
    // value "sha-256 AB:CD".
    size_t colon = text.find(':');
    if (colon == std::string_view::npos) {
        return Attribute{std::string(text), std::nullopt};
    }
    return Attribute{std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
}

Applied apply_session_attribute(SessionDescription& d, Attribute attr) {
    if (auto done = apply_transport_attribute(d.ice, d.ice_options, d.fingerprints, attr)) {
        return *done;
    }
    auto fields = split_fields(value_of(attr));
    // "BUNDLE 0 1" stores mids {"0", "1"}; a group line with other semantics falls through to the
    // raw list.
    if (attr.name == "group" && !fields.empty() && fields.front() == "BUNDLE") {
        d.bundle_mids.assign(fields.begin() + 1, fields.end());
    } else if (attr.name == "extmap-allow-mixed" && !attr.value) {
        d.extmap_allow_mixed = true;
    } else if (attr.name == "msid-semantic" && attr.value) {
        d.msid_semantic = std::move(attr.value);
    } else {
        d.attributes.push_back(std::move(attr));
    }
    return {};
}

Applied apply_media_attribute(MediaSection& m, Attribute attr) {
    if (auto done = apply_transport_attribute(m.ice, m.ice_options, m.fingerprints, attr)) {
        return *done;
    }
    if (attr.name == "candidate") {
        return add_candidate(m, attr);
    }
    if (attr.name == "sctp-port") {
        return set_number(m.sctp_port, attr);
    }
    if (attr.name == "max-message-size") {
        return set_number(m.max_message_size, attr);
    }
    if (attr.name == "sctpmap") {
        return set_sctpmap(m, attr);
    }
    if (attr.name == "setup") {
        m.setup = parse_setup(value_of(attr));
        return m.setup ? Applied{} : invalid_value(attr);
    }
    // Direction names count only without a value, so "a=sendrecv:x" is kept as a raw attribute.
    auto direction = attr.value ? std::nullopt : parse_direction(attr.name);
    if (direction) {
        m.direction = direction;
    } else if (attr.name == "mid" && attr.value) {
        m.mid = std::move(attr.value);
    } else if (attr.name == "end-of-candidates" && !attr.value) {
        m.end_of_candidates = true;
    } else {
        m.attributes.push_back(std::move(attr));
    }
    return {};
}

}  // namespace platform::rtc::sdp::detail
