// The per-connection certificate: form of its fingerprint, its fields, freshness and cost.
#include <chrono>
#include <ctime>
#include <regex>
#include <set>

#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include "platform/rtc/dtls/certificate.hpp"

namespace platform::rtc::dtls {
namespace {

// Returns nullptr after recording a non-fatal failure, so each test's ASSERT_TRUE(c) stops that
// test there.
std::shared_ptr<const Certificate> make() {
    auto c = Certificate::generate();
    EXPECT_TRUE(c) << c.error();
    return c ? *c : nullptr;
}

// Seconds from now to the time (negative: in the past).
long seconds_from_now(const ASN1_TIME* t) {
    // With a null `from`, ASN1_TIME_diff measures from the current time and splits the gap into
    // days and leftover seconds. For example, -1 day and 0 s give -86400.
    int days = 0, secs = 0;
    EXPECT_EQ(ASN1_TIME_diff(&days, &secs, nullptr, t), 1);
    return static_cast<long>(days) * 86400 + secs;
}

std::string common_name(X509* cert) {
    // Zero-filled so that a certificate without a common name yields an empty string.
    char buf[128] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, buf, sizeof buf);
    return buf;
}

TEST(Certificate, IsASelfSignedP256CertificateValidFromYesterdayForThirtyDays) {
    auto c = make();
    ASSERT_TRUE(c);
    X509* x = c->x509();
    EXPECT_EQ(X509_verify(x, c->private_key()), 1);
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(x), X509_get_issuer_name(x)), 0);
    EXPECT_TRUE(std::regex_match(common_name(x), std::regex("[0-9A-F]{16}")));

    char group[64] = {};
    size_t len = 0;
    // OpenSSL names the P-256 curve prime256v1.
    ASSERT_EQ(EVP_PKEY_get_group_name(X509_get0_pubkey(x), group, sizeof group, &len), 1);
    EXPECT_STREQ(group, "prime256v1");
    EXPECT_EQ(X509_get_signature_nid(x), NID_ecdsa_with_SHA256);

    const long day = 86400;
    // A minute of slack covers the time between generation and this check.
    EXPECT_NEAR(seconds_from_now(X509_get0_notBefore(x)), -day, 60);
    EXPECT_NEAR(seconds_from_now(X509_get0_notAfter(x)), 30 * day, 60);

    BignumPtr serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr));
    // Exactly 63 significant bits: the serial is positive, below 2^63, and has its highest allowed
    // bit set.
    EXPECT_EQ(BN_num_bits(serial.get()), 63);
    EXPECT_FALSE(BN_is_negative(serial.get()));
}

TEST(Certificate, FingerprintIsTheUpperCaseSha256OfItsDer) {
    auto c = make();
    ASSERT_TRUE(c);
    EXPECT_TRUE(std::regex_match(c->fingerprint(), std::regex("([0-9A-F]{2}:){31}[0-9A-F]{2}")));
    unsigned char* der = nullptr;
    int der_len = i2d_X509(c->x509(), &der);
    ASSERT_GT(der_len, 0);
    unsigned char md[32];
    // Hashes the DER encoding independently of the class, so the fingerprint is checked against a
    // value the code under test did not compute.
    EVP_Digest(der, der_len, md, nullptr, EVP_sha256(), nullptr);
    OPENSSL_free(der);
    EXPECT_EQ(c->fingerprint(), format_fingerprint(md));
}

// Also times the generations and reports the mean both as a test property and on stdout.
TEST(Certificate, EveryGenerationIsFresh) {
    constexpr int kCount = 50;
    std::set<std::string> fingerprints, names, serials, keys;
    auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < kCount; ++i) {
        auto c = make();
        ASSERT_TRUE(c);
        fingerprints.insert(c->fingerprint());
        names.insert(common_name(c->x509()));
        BignumPtr serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(c->x509()), nullptr));
        char* hex = BN_bn2hex(serial.get());
        serials.insert(hex);
        OPENSSL_free(hex);
        unsigned char* pub = nullptr;
        int n = i2d_PUBKEY(X509_get0_pubkey(c->x509()), &pub);
        keys.insert(std::string(reinterpret_cast<char*>(pub), n));
        OPENSSL_free(pub);
    }
    auto each = (std::chrono::steady_clock::now() - started) / kCount;
    RecordProperty(
        "generation_us",
        std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(each).count()));
    std::printf("certificate generation: %.3f ms each\n",
                std::chrono::duration<double, std::milli>(each).count());
    // A single repeat among the 50 certificates would show up as a smaller set.
    EXPECT_EQ(fingerprints.size(), size_t{kCount});
    EXPECT_EQ(names.size(), size_t{kCount});
    EXPECT_EQ(serials.size(), size_t{kCount});
    EXPECT_EQ(keys.size(), size_t{kCount});
}

}  // namespace
}  // namespace platform::rtc::dtls
