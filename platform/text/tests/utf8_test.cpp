#include <gtest/gtest.h>

#include "platform/text/text.hpp"

namespace platform::text {
namespace {

struct Utf8Case {
    std::string_view input;
    std::optional<size_t> valid_up_to;  // none: the whole input is valid
    std::optional<uint8_t> error_len;
};

TEST(ValidateUtf8, AcceptsAndRejectsWithMaximalPrefix) {
    const Utf8Case cases[] = {
        {"", {}, {}},
        {"h\xc3\xa9llo", {}, {}},
        {"\xed\x9f\xbf", {}, {}},      // U+D7FF, just below the surrogates
        {"\xef\xbf\xbf", {}, {}},      // U+FFFF
        {"\xf4\x8f\xbf\xbf", {}, {}},  // U+10FFFF, the highest code point
        {"\x80", 0, 1},                // continuation byte without a lead
        {"a\xc0\x80", 1, 1},           // overlong two-byte lead
        {"\xc1\xbf", 0, 1},            // overlong two-byte lead
        {"\xe0\x80\x80", 0, 1},        // overlong three-byte form
        {"\xf0\x80\x80\x80", 0, 1},    // overlong four-byte form
        {"\xed\xa0\x80", 0, 1},        // surrogate
        {"\xf4\x90\x80\x80", 0, 1},    // above U+10FFFF
        {"\xf5\x80", 0, 1},            // lead byte never valid
        {"\xff", 0, 1},
        {"\xc3x", 0, 1},
        {"\xe6\x97x", 0, 2},
        {"ab\xf0\x9f\x98x", 2, 3},
        {"\xc3", 0, {}},  // input ends inside a sequence
        {"\xe0\xa0", 0, {}},
        {"ok\xf0\x9f\x98", 2, {}},
    };
    for (const auto& c : cases) {
        auto err = validate_utf8(c.input);
        ASSERT_EQ(err.has_value(), c.valid_up_to.has_value()) << quoted(c.input);
        if (err) {
            EXPECT_EQ(err->valid_up_to, *c.valid_up_to) << quoted(c.input);
            EXPECT_EQ(err->error_len, c.error_len) << quoted(c.input);
        }
    }
}

TEST(Utf8ErrorText, InvalidAndIncomplete) {
    EXPECT_EQ(utf8_error_text({2, 3}), "invalid utf-8 sequence of 3 bytes from index 2");
    EXPECT_EQ(utf8_error_text({0, 1}), "invalid utf-8 sequence of 1 bytes from index 0");
    EXPECT_EQ(utf8_error_text({5, std::nullopt}), "incomplete utf-8 byte sequence from index 5");
}

}  // namespace
}  // namespace platform::text
