// Parsing remote fingerprints and judging certificates by them.
#include <gtest/gtest.h>

#include "platform/rtc/dtls/certificate.hpp"
#include "platform/rtc/dtls/fingerprint.hpp"

namespace platform::rtc::dtls {
namespace {

TEST(Fingerprint, FormatsUpperCaseHexPairsJoinedByColons) {
    // Each byte becomes two upper-case hex digits, leading zero kept, so 0x0f gives 0F.
    const uint8_t digest[] = {0x00, 0xab, 0x0f, 0xf0, 0x9c};
    EXPECT_EQ(format_fingerprint(digest), "00:AB:0F:F0:9C");
    // An empty digest gives an empty string, with no stray colon.
    EXPECT_EQ(format_fingerprint({}), "");
}

struct ParseCase {
    const char* name;
    std::string algorithm;
    std::string value;
    std::string error;  // empty: accepted
};
void PrintTo(const ParseCase& c, std::ostream* os) {
    *os << c.name;
}

// Joins n copies of pair with colons, so pairs(3) is aB:aB:aB; the mixed case shows that parsing
// ignores case.
std::string pairs(size_t n, const std::string& pair = "aB") {
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        // The ternary yields a const char*, and adding the std::string pair gives a std::string.
        s += (i ? ":" : "") + pair;
    }
    return s;
}

class FingerprintParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(FingerprintParse, AcceptsOnlyWellFormedValuesOfKnownAlgorithms) {
    const ParseCase& c = GetParam();
    auto fp = Fingerprint::parse(c.algorithm, c.value);
    if (c.error.empty()) {
        ASSERT_TRUE(fp) << fp.error();
        // Accepted values come back as upper-case pairs, one per digest byte, so the digest size
        // is checked against the algorithm as well.
        EXPECT_EQ(fp->value(), pairs(fp->digest().size(), "AB"));
    } else {
        ASSERT_FALSE(fp);
        EXPECT_EQ(fp.error(), c.error);
    }
}

// 20, 32, 48 and 64 pairs are the digest sizes for sha-1 to sha-512. no_colons has 59 characters,
// the length of a valid sha-1 value, so it is refused for its form and not its length.
INSTANTIATE_TEST_SUITE_P(
    Dtls, FingerprintParse,
    ::testing::Values(
        ParseCase{"sha1", "sha-1", pairs(20), ""},
        ParseCase{"sha256_upper_name", "SHA-256", pairs(32), ""},
        ParseCase{"sha384", "sha-384", pairs(48), ""},
        ParseCase{"sha512", "Sha-512", pairs(64), ""},
        ParseCase{"md5", "md-5", pairs(16), "unsupported fingerprint algorithm \"md-5\""},
        ParseCase{"no_dash", "sha256", pairs(32), "unsupported fingerprint algorithm \"sha256\""},
        ParseCase{"too_short", "sha-256", pairs(31),
                  "malformed sha-256 fingerprint \"" + pairs(31) + "\""},
        ParseCase{"too_long", "sha-256", pairs(33),
                  "malformed sha-256 fingerprint \"" + pairs(33) + "\""},
        ParseCase{"not_hex", "sha-1", pairs(19) + ":G0",
                  "malformed sha-1 fingerprint \"" + pairs(19) + ":G0\""},
        ParseCase{"wrong_separator", "sha-1", pairs(19) + "-AB",
                  "malformed sha-1 fingerprint \"" + pairs(19) + "-AB\""},
        ParseCase{"trailing_colon", "sha-1", pairs(20) + ":",
                  "malformed sha-1 fingerprint \"" + pairs(20) + ":\""},
        ParseCase{"no_colons", "sha-1", std::string(59, 'A'),
                  "malformed sha-1 fingerprint \"" + std::string(59, 'A') + "\""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Fingerprint, MatchesOnlyTheCertificateItWasTakenFrom) {
    auto mine = Certificate::generate();
    auto other = Certificate::generate();
    ASSERT_TRUE(mine && other);
    for (auto alg : {HashAlgorithm::Sha1, HashAlgorithm::Sha256, HashAlgorithm::Sha384,
                     HashAlgorithm::Sha512}) {
        // Lower-casing the formatted value checks that parse accepts lower case for every
        // algorithm.
        std::string lower = certificate_fingerprint((*mine)->x509(), alg);
        for (char& ch : lower) {
            ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        }
        auto fp = Fingerprint::parse(to_string(alg), lower);
        ASSERT_TRUE(fp) << fp.error();
        // The same parsed fingerprint accepts its own certificate and rejects another certificate
        // and null.
        EXPECT_TRUE(fp->matches((*mine)->x509())) << to_string(alg);
        EXPECT_FALSE(fp->matches((*other)->x509())) << to_string(alg);
        EXPECT_FALSE(fp->matches(nullptr)) << to_string(alg);
    }
}

}  // namespace
}  // namespace platform::rtc::dtls
