#pragma once
// The certificate fingerprint a peer announces. It is what authenticates the DTLS peer, so a value
// that cannot be read is refused outright rather than kept as opaque text.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "platform/rtc/sdp/sdp_error.hpp"

namespace platform::rtc::sdp {

struct Fingerprint {
    std::string algorithm;  // lower case, as the hash is named in descriptions: "sha-256"
    std::vector<uint8_t> digest;

    static Fingerprint from_digest(std::string_view algorithm, std::span<const uint8_t> digest);

    // "<algorithm> <hex>" with the hex in either case; the digest length must match the named
    // hash when it is one of the well-known ones.
    static tl::expected<Fingerprint, SdpError> parse(std::string_view value);

    // Upper-case colon-separated hex: "AB:01:...".
    std::string hex() const;
    // "<algorithm> <hex>", the value of an a=fingerprint line.
    std::string to_string() const;

    friend bool operator==(const Fingerprint&, const Fingerprint&) = default;
};

}  // namespace platform::rtc::sdp
