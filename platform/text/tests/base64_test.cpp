/*
 * Checks base64 against fixed pairs of plain and encoded text, round-trips every byte value, and
 * pins the text and fields of each decoding error. Every failed decode is also expected to return
 * an empty string next to the error.
 */
#include <gtest/gtest.h>

#include "platform/text/text.hpp"

namespace platform::text {
namespace {

using namespace std::literals;

TEST(Base64, EncodesWithPaddingAndDecodesBack) {
    // Plain lengths 0 to 6 cover all three remainders modulo 3: one leftover byte gives two
    // padding signs, two leftover bytes give one. The sv suffix keeps the trailing NUL byte, which
    // a plain literal would cut off.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"\xff\xfe\x00"sv, "//4A"},
        {"\xfb\xff", "+/8="},
    };
    for (const auto& [plain, encoded] : cases) {
        EXPECT_EQ(base64_encode(plain), encoded);
        auto [decoded, err] = base64_decode(encoded);
        EXPECT_FALSE(err) << encoded << ": " << base64_error_text(*err);
        EXPECT_EQ(decoded, plain);
    }
}

TEST(Base64, EveryByteValueRoundTrips) {
    std::string all;
    for (int b = 0; b < 256; ++b) {
        all += static_cast<char>(b);
    }
    // Lengths 253 to 256 give remainders 1, 2, 0 and 1 modulo 3, so every padding case runs with
    // every byte value present.
    for (size_t len = all.size() - 3; len <= all.size(); ++len) {
        auto [decoded, err] = base64_decode(base64_encode(all.substr(0, len)));
        EXPECT_FALSE(err);
        EXPECT_EQ(decoded, all.substr(0, len));
    }
}

TEST(Base64, DecodingErrorTexts) {
    // The numbers in the texts are decimal byte values: 33 is '!', 10 is newline, 104 is 'h' and
    // 57 is '9'.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"Zm9v!", "Invalid symbol 33, offset 4."},
        {"Zm9v\n", "Invalid symbol 10, offset 4."},
        {"Zg=!", "Invalid symbol 33, offset 3."},
        {"Z", "Invalid input length: 1"},
        {"Zm9vY", "Invalid input length: 5"},
        {"Q===", "Invalid input length: 4"},
        {"Zg", "Invalid padding"},
        {"Zm8", "Invalid padding"},
        {"Zg=", "Invalid padding"},
        {"Zg===", "Invalid padding"},
        {"Zm9v=", "Invalid padding"},
        {"=", "Invalid padding"},
        {"Zg=x", "Invalid padding"},
        {"Zg==Zg==", "Invalid padding"},
        {"Zh==", "Invalid last symbol 104, offset 1."},
        {"Zm9=", "Invalid last symbol 57, offset 2."},
    };
    for (const auto& [encoded, text] : cases) {
        auto [decoded, err] = base64_decode(encoded);
        ASSERT_TRUE(err) << encoded;
        EXPECT_EQ(base64_error_text(*err), text) << encoded;
        EXPECT_TRUE(decoded.empty());
    }
}

TEST(Base64, ErrorCarriesKindOffsetAndByte) {
    auto err = base64_decode("Zm9vYm*y").second;
    ASSERT_TRUE(err);
    EXPECT_EQ(err->kind, Base64Error::InvalidByte);
    // Offsets count from zero: "Zm9vYm" is six symbols, so '*' is at 6.
    EXPECT_EQ(err->offset, 6u);
    EXPECT_EQ(err->byte, '*');
    err = base64_decode("Zm9vY").second;
    ASSERT_TRUE(err);
    EXPECT_EQ(err->kind, Base64Error::InvalidLength);
    // For InvalidLength the offset holds the whole input length, here 5.
    EXPECT_EQ(err->offset, 5u);
}

}  // namespace
}  // namespace platform::text
