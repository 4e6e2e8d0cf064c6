/*
 * Reads and writes a=fingerprint values. parse splits the value into a hash name and hex text,
 * turns the hex into bytes with parse_hex, lower-cases the name, and checks the byte count against
 * known_digest_length; names outside that list are accepted at any length. hex and to_string print
 * upper-case colon-separated bytes.
 */
#include "platform/rtc/sdp/fingerprint.hpp"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "platform/rtc/sdp/tokens.hpp"

namespace platform::rtc::sdp {

namespace {

std::optional<size_t> known_digest_length(std::string_view algorithm) {
    // Digest lengths in bytes.
    static constexpr std::pair<std::string_view, size_t> kLengths[] = {
        {"md2", 16},     {"md5", 16},     {"sha-1", 20},   {"sha-224", 28},
        {"sha-256", 32}, {"sha-384", 48}, {"sha-512", 64},
    };
    for (const auto& [name, length] : kLengths) {
        if (name == algorithm) {
            return length;
        }
    }
    return std::nullopt;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// "AB:CD:..." into bytes: exactly two hex digits per byte, one colon between bytes.
std::optional<std::vector<uint8_t>> parse_hex(std::string_view text) {
    // n bytes take 3n - 1 characters, so 32 bytes are 95 characters and 95 % 3 == 2; empty text
    // gives 0 and is refused, so at least one byte is required.
    if (text.size() % 3 != 2) {
        return std::nullopt;
    }
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < text.size(); i += 3) {
        int hi = hex_value(text[i]);
        int lo = hex_value(text[i + 1]);
        // No colon is required after the last byte.
        if (hi < 0 || lo < 0 || (i + 2 < text.size() && text[i + 2] != ':')) {
            return std::nullopt;
        }
        // "aB" gives 0xAB.
        bytes.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return bytes;
}

}  // namespace

Fingerprint Fingerprint::from_digest(std::string_view algorithm, std::span<const uint8_t> digest) {
    // The digest length is not checked against the algorithm here, unlike parse.
    return Fingerprint{detail::lower(algorithm), {digest.begin(), digest.end()}};
}

tl::expected<Fingerprint, SdpError> Fingerprint::parse(std::string_view value) {
    auto fail = [&](std::string_view reason) {
        return tl::make_unexpected(
            SdpError{fmt::format("invalid fingerprint \"{}\": {}", detail::trim(value), reason)});
    };
    auto fields = detail::split_fields(detail::trim(value));
    if (fields.size() != 2) {
        return fail("expected \"<hash> <hex bytes>\"");
    }
    auto digest = parse_hex(fields[1]);
    if (!digest) {
        return fail("the digest is not colon-separated hex bytes");
    }
    Fingerprint fp{detail::lower(fields[0]), std::move(*digest)};
    auto expected_length = known_digest_length(fp.algorithm);
    // A sha-256 value with 20 bytes fails with "sha-256 needs 32 bytes, found 20".
    if (expected_length && *expected_length != fp.digest.size()) {
        return fail(fmt::format("{} needs {} bytes, found {}", fp.algorithm, *expected_length,
                                fp.digest.size()));
    }
    return fp;
}

std::string Fingerprint::hex() const {
    std::string out;
    // Three characters per byte, one more than the result needs.
    out.reserve(digest.size() * 3);
    for (size_t i = 0; i < digest.size(); ++i) {
        if (i > 0) {
            out += ':';
        }
        fmt::format_to(std::back_inserter(out), "{:02X}", digest[i]);
    }
    return out;
}

std::string Fingerprint::to_string() const {
    return algorithm + " " + hex();
}

}  // namespace platform::rtc::sdp
