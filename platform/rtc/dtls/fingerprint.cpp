/*
 * Maps the four supported hash algorithms to their SDP names, digest sizes and OpenSSL digest
 * functions through one table, and builds the text form and comparison of certificate fingerprints
 * on it. Parsing a name scans the table case-insensitively, while every other lookup indexes it by
 * the enum's integer value. Formatting turns digest bytes into colon-joined hex pairs.
 * certificate_fingerprint digests a certificate and formats the result. Fingerprint::parse reads a
 * remote fingerprint, and matches compares a certificate's digest with it in constant time.
 */
#include "platform/rtc/dtls/fingerprint.hpp"

#include <strings.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "platform/text/text.hpp"

namespace platform::rtc::dtls {

namespace {

struct AlgorithmInfo {
    HashAlgorithm algorithm;
    std::string_view name;
    size_t size;
    const EVP_MD* (*md)();
};

// Row i must describe enum value i, because info() indexes by the enum's integer value; reordering
// either one breaks every lookup.
constexpr AlgorithmInfo kAlgorithms[] = {
    {HashAlgorithm::Sha1, "sha-1", 20, EVP_sha1},
    {HashAlgorithm::Sha256, "sha-256", 32, EVP_sha256},
    {HashAlgorithm::Sha384, "sha-384", 48, EVP_sha384},
    {HashAlgorithm::Sha512, "sha-512", 64, EVP_sha512},
};

const AlgorithmInfo& info(HashAlgorithm algorithm) {
    return kAlgorithms[static_cast<size_t>(algorithm)];
}

// Digest of the certificate into `out` (at least EVP_MAX_MD_SIZE bytes); false on failure.
bool digest_certificate(X509* cert, HashAlgorithm algorithm, uint8_t* out) {
    unsigned int len = 0;
    // The length check rejects a digest whose size differs from the table's, so callers can then
    // read exactly info(algorithm).size bytes.
    return cert != nullptr && X509_digest(cert, info(algorithm).md(), out, &len) == 1 &&
           len == info(algorithm).size;
}

}  // namespace

std::optional<HashAlgorithm> parse_hash_algorithm(std::string_view name) {
    for (const auto& a : kAlgorithms) {
        if (name.size() == a.name.size() &&
            strncasecmp(name.data(), a.name.data(), name.size()) == 0) {
            return a.algorithm;
        }
    }
    return std::nullopt;
}

std::string_view to_string(HashAlgorithm algorithm) {
    return info(algorithm).name;
}

size_t digest_size(HashAlgorithm algorithm) {
    return info(algorithm).size;
}

std::string format_fingerprint(std::span<const uint8_t> digest) {
    if (digest.empty()) {
        return {};
    }
    // Three characters per byte: two hex digits and a separator, with the last slot taken by the
    // NUL. For example, 32 bytes give 96 characters, which the trim below cuts to 95.
    std::string out(digest.size() * 3, '\0');
    size_t len = 0;
    OPENSSL_buf2hexstr_ex(out.data(), out.size(), &len, digest.data(), digest.size(), ':');
    out.resize(len > 0 ? len - 1 : 0);  // the count includes the terminating NUL
    return out;
}

std::string certificate_fingerprint(X509* cert, HashAlgorithm algorithm) {
    uint8_t md[EVP_MAX_MD_SIZE];
    if (!digest_certificate(cert, algorithm, md)) {
        return {};
    }
    return format_fingerprint({md, info(algorithm).size});
}

tl::expected<Fingerprint, std::string> Fingerprint::parse(std::string_view algorithm,
                                                          std::string_view value) {
    auto alg = parse_hash_algorithm(algorithm);
    if (!alg) {
        return tl::make_unexpected(
            fmt::format("unsupported fingerprint algorithm {}", text::quoted(algorithm)));
    }
    Fingerprint fp;
    fp.algorithm_ = *alg;
    const size_t size = info(*alg).size;
    // The length fixes the number of colons (OpenSSL's parser alone would accept none).
    std::string terminated(value);
    size_t decoded = 0;
    // For sha-256 the value must be 32*3-1 = 95 characters, and the decoded count must then be
    // exactly 32.
    bool well_formed = value.size() == size * 3 - 1 &&
                       OPENSSL_hexstr2buf_ex(fp.digest_.data(), fp.digest_.size(), &decoded,
                                             terminated.c_str(), ':') == 1 &&
                       decoded == size;
    if (!well_formed) {
        // Removes whatever the failed hex parse queued, so a later, unrelated openssl_error_text
        // does not report it.
        ERR_clear_error();
        return tl::make_unexpected(
            fmt::format("malformed {} fingerprint {}", info(*alg).name, text::quoted(value)));
    }
    return fp;
}

bool Fingerprint::matches(X509* cert) const {
    uint8_t md[EVP_MAX_MD_SIZE];
    // Only the algorithm's size bytes are compared; CRYPTO_memcmp's timing does not depend on
    // where they differ.
    return digest_certificate(cert, algorithm_, md) &&
           CRYPTO_memcmp(md, digest_.data(), info(algorithm_).size) == 0;
}

}  // namespace platform::rtc::dtls
