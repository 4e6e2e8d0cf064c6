/*
 * Creates the self-signed certificate used for DTLS. generate makes a P-256 key and fills a
 * version-3 X509 with a random 63-bit serial, a random hex common name used as both subject and
 * issuer, and a validity window. It then sets the public key, signs with SHA-256, and wraps key
 * and certificate in a shared Certificate whose constructor computes the fingerprint. A failure at
 * any step returns a message carrying OpenSSL's error text.
 */
#include "platform/rtc/dtls/certificate.hpp"

#include <array>

#include <fmt/format.h>
#include <openssl/rand.h>

namespace platform::rtc::dtls {

namespace {

constexpr long kSecondsPerDay = 24 * 60 * 60;
// With the top bit forced, every serial is exactly 63 bits long.
constexpr int kSerialBits = 63;
constexpr size_t kNameBytes = 8;

tl::unexpected<std::string> certificate_failure(const char* what) {
    return tl::make_unexpected(
        fmt::format("certificate generation failed: {}: {}", what, openssl_error_text()));
}

bool set_random_serial(X509* cert) {
    BignumPtr serial(BN_new());
    // The top bit set keeps the serial positive, non-zero and of a fixed length.
    return serial && BN_rand(serial.get(), kSerialBits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY) == 1 &&
           BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert)) != nullptr;
}

bool set_random_name(X509* cert) {
    std::array<unsigned char, kNameBytes> raw{};
    if (RAND_bytes(raw.data(), raw.size()) != 1) {
        return false;
    }
    char cn[kNameBytes * 2 + 1] = {};
    size_t len = 0;
    // 8 random bytes become 16 hex characters plus the terminator, which fills cn exactly. The
    // '\0' separator puts nothing between byte pairs.
    if (OPENSSL_buf2hexstr_ex(cn, sizeof cn, &len, raw.data(), raw.size(), '\0') != 1) {
        return false;
    }
    X509_NAME* name = X509_get_subject_name(cert);
    // The certificate is self-issued: the issuer name is the subject name.
    return X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                      reinterpret_cast<const unsigned char*>(cn), -1, -1, 0) == 1 &&
           X509_set_issuer_name(cert, name) == 1;
}

bool set_validity(X509* cert) {
    // The certificate is valid from one day back to 30 days ahead, so a peer whose clock runs up
    // to a day behind still accepts it.
    return X509_gmtime_adj(X509_getm_notBefore(cert), -kSecondsPerDay) != nullptr &&
           X509_gmtime_adj(X509_getm_notAfter(cert), 30 * kSecondsPerDay) != nullptr;
}

}  // namespace

Certificate::Certificate(EvpPkeyPtr key, X509Ptr cert)
    : key_(std::move(key)),
      cert_(std::move(cert)),
      fingerprint_(certificate_fingerprint(cert_.get(), kFingerprintAlgorithm)) {}

tl::expected<std::shared_ptr<const Certificate>, std::string> Certificate::generate() {
    EvpPkeyPtr key(EVP_EC_gen("P-256"));
    if (!key) {
        return certificate_failure("P-256 key");
    }
    X509Ptr cert(X509_new());
    if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
        !set_random_serial(cert.get()) || !set_random_name(cert.get()) ||
        !set_validity(cert.get()) || X509_set_pubkey(cert.get(), key.get()) != 1) {
        return certificate_failure("certificate fields");
    }
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) {
        return certificate_failure("signature");
    }
    // make_shared cannot be used because the constructor is private.
    std::shared_ptr<const Certificate> out(new Certificate(std::move(key), std::move(cert)));
    // An empty fingerprint means the constructor could not compute it, so the certificate is
    // refused.
    if (out->fingerprint().empty()) {
        return certificate_failure("fingerprint");
    }
    return out;
}

}  // namespace platform::rtc::dtls
