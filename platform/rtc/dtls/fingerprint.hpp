#pragma once
// Certificate fingerprints in the SDP form: hash algorithm names as the fingerprint attribute
// writes them ("sha-256") and digests as upper-case hex pairs joined by colons ("AB:CD:...").
// The remote fingerprint is what authenticates the peer, so comparisons run in constant time.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <openssl/x509.h>
#include <tl/expected.hpp>

namespace platform::rtc::dtls {

enum class HashAlgorithm : uint8_t { Sha1, Sha256, Sha384, Sha512 };

// Case-insensitive: "sha-1", "sha-256", "sha-384", "sha-512". None for anything else.
std::optional<HashAlgorithm> parse_hash_algorithm(std::string_view name);
// The lower-case SDP name.
std::string_view to_string(HashAlgorithm algorithm);
size_t digest_size(HashAlgorithm algorithm);

std::string format_fingerprint(std::span<const uint8_t> digest);

// The fingerprint of a certificate's DER encoding. Empty only when OpenSSL cannot hash.
std::string certificate_fingerprint(X509* cert, HashAlgorithm algorithm);

// A fingerprint taken from a remote description, to check the peer's certificate against.
class Fingerprint {
  public:
    // Hex digits in either case; the value must have exactly the algorithm's digest size.
    static tl::expected<Fingerprint, std::string> parse(std::string_view algorithm,
                                                        std::string_view value);

    HashAlgorithm algorithm() const { return algorithm_; }
    std::span<const uint8_t> digest() const { return {digest_.data(), digest_size(algorithm_)}; }
    // The canonical upper-case form.
    std::string value() const { return format_fingerprint(digest()); }

    bool matches(X509* cert) const;

  private:
    HashAlgorithm algorithm_ = HashAlgorithm::Sha256;
    std::array<uint8_t, EVP_MAX_MD_SIZE> digest_{};
};

}  // namespace platform::rtc::dtls
