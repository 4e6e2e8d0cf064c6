/*
 * Checks Fingerprint reading and writing: the hash name is written in lower case and the digest as
 * upper-case colon-separated hex, a digest built with from_digest writes text that parses back to
 * an equal value, and refused values give exact error texts.
 */
#include <gtest/gtest.h>

#include <array>

#include "platform/rtc/sdp/fingerprint.hpp"

namespace platform::rtc::sdp {
namespace {

constexpr const char* kUpper =
    "2F:FC:1D:06:38:7E:F8:BB:7A:34:31:2B:6C:6C:3F:69:15:50:68:45:08:C3:CE:7E:E3:88:93:75:A1:8D:6F:"
    "A0";

// Upper- or lower-case hex, an upper-case hash name and surrounding blanks, tabs or a CRLF all
// read to the same 32-byte digest.
TEST(Fingerprint, ReadsEitherCaseAndWritesUpperCase) {
    const std::string inputs[] = {
        std::string("sha-256 ") + kUpper,
        "SHA-256 2f:fc:1d:06:38:7e:f8:bb:7a:34:31:2b:6c:6c:3f:69:15:50:68:45:08:c3:ce:7e:e3:88:93:"
        "75:a1:8d:6f:a0",
        std::string("  sha-256\t") + kUpper + "\r\n",
    };
    for (const auto& input : inputs) {
        auto fp = Fingerprint::parse(input);
        ASSERT_TRUE(fp) << input << ": " << fp.error().text;
        EXPECT_EQ(fp->algorithm, "sha-256");
        ASSERT_EQ(fp->digest.size(), 32u);
        EXPECT_EQ(fp->digest.front(), 0x2F);
        EXPECT_EQ(fp->digest.back(), 0xA0);
        EXPECT_EQ(fp->hex(), kUpper);
        EXPECT_EQ(fp->to_string(), std::string("sha-256 ") + kUpper);
    }
}

TEST(Fingerprint, FromDigestMatchesTheParsedForm) {
    std::array<uint8_t, 20> digest{};
    // Bytes are i*13 kept to 8 bits: 0, 13, 26, 39 give 00, 0D, 1A, 27, and the last, 19*13 = 247,
    // gives F7.
    for (size_t i = 0; i < digest.size(); ++i) {
        digest[i] = static_cast<uint8_t>(i * 13);
    }
    // The hash name "SHA-1" is written back as "sha-1".
    auto made = Fingerprint::from_digest("SHA-1", digest);
    EXPECT_EQ(made.to_string(),
              "sha-1 00:0D:1A:27:34:41:4E:5B:68:75:82:8F:9C:A9:B6:C3:D0:DD:EA:F7");
    EXPECT_EQ(Fingerprint::parse(made.to_string()), made);
}

// A hash name without a known length still reads; the digest keeps the three bytes given.
TEST(Fingerprint, UnknownHashesKeepTheirDigestLength) {
    auto fp = Fingerprint::parse("x-future-hash 01:02:03");
    ASSERT_TRUE(fp);
    EXPECT_EQ(fp->digest, (std::vector<uint8_t>{1, 2, 3}));
}

TEST(Fingerprint, RefusesUnreadableValues) {
    // Dropping the leading "2F:" leaves 31 bytes, one short of what sha-256 needs.
    const std::string short256 = std::string("sha-256 ") + std::string(kUpper).substr(3);
    const std::pair<std::string, std::string> cases[] = {
        {"", "invalid fingerprint \"\": expected \"<hash> <hex bytes>\""},
        {"sha-256", "invalid fingerprint \"sha-256\": expected \"<hash> <hex bytes>\""},
        {"sha-256 AB CD", "invalid fingerprint \"sha-256 AB CD\": expected \"<hash> <hex bytes>\""},
        {"sha-256 ABCD",
         "invalid fingerprint \"sha-256 ABCD\": the digest is not colon-separated "
         "hex bytes"},
        {"sha-256 AB:C",
         "invalid fingerprint \"sha-256 AB:C\": the digest is not colon-separated "
         "hex bytes"},
        {"sha-256 AB:",
         "invalid fingerprint \"sha-256 AB:\": the digest is not colon-separated "
         "hex bytes"},
        {"sha-256 AB-CD",
         "invalid fingerprint \"sha-256 AB-CD\": the digest is not "
         "colon-separated hex bytes"},
        {"sha-256 G0:00",
         "invalid fingerprint \"sha-256 G0:00\": the digest is not "
         "colon-separated hex bytes"},
        {short256, "invalid fingerprint \"" + short256 + "\": sha-256 needs 32 bytes, found 31"},
        {"sha-1 00:11", "invalid fingerprint \"sha-1 00:11\": sha-1 needs 20 bytes, found 2"},
    };
    for (const auto& [input, text] : cases) {
        auto fp = Fingerprint::parse(input);
        ASSERT_FALSE(fp) << input;
        EXPECT_EQ(fp.error().text, text);
    }
}

}  // namespace
}  // namespace platform::rtc::sdp
