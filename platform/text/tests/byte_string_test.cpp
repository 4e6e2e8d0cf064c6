/*
 * Pins the exact output of byte_string_form for printable, escaped, control and non-ASCII bytes.
 */
#include <string_view>

#include <gtest/gtest.h>

#include "platform/text/text.hpp"

namespace platform::text {
namespace {

using namespace std::literals;

// Reads the chars of the text as unsigned bytes, so string literals can serve as input.
std::string form_of(std::string_view bytes) {
    return byte_string_form({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
}

TEST(ByteStringForm, GoldenForms) {
    struct Golden {
        std::string_view input;
        std::string_view expected;
    };
    // Unlike C string escapes, vertical tab and form feed come out as hex. A zero byte stays \0
    // even among hex-escaped bytes, as the last case shows.
    const Golden cases[] = {
        {"", R"(b"")"},
        {"GET / HTTP/1.1", R"(b"GET / HTTP/1.1")"},
        {" ~", R"(b" ~")"},
        {"a\"b\\c", R"(b"a\"b\\c")"},
        {"it's", R"(b"it's")"},
        {"\n\r\t", R"(b"\n\r\t")"},
        {"a\0b"sv, R"(b"a\0b")"},
        // Other control bytes, DEL and every byte above ASCII: hex, never a character escape.
        {"\x01\x1b\x1f", R"(b"\x01\x1b\x1f")"},
        {"\x7f", R"(b"\x7f")"},
        {"\x0b\x0c", R"(b"\x0b\x0c")"},
        {"\xc3\xa9", R"(b"\xc3\xa9")"},
        {"\xff\x80", R"(b"\xff\x80")"},
        {"\x16\x03\x01\x02\x00"sv, R"(b"\x16\x03\x01\x02\0")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(form_of(c.input), c.expected) << c.expected;
    }
}

}  // namespace
}  // namespace platform::text
