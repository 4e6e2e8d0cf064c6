#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "tessel-guacd/src/texts.hpp"

namespace tessel_guacd::testing {
namespace {

TEST(ByteListForm, WritesEveryByteAsItsDecimalValue) {
    struct Case {
        std::string_view bytes;
        std::string text;
    };
    const Case cases[] = {
        {{}, "[]"},
        {std::string_view("\0", 1), "[0]"},
        {"\x09\x0a\x63\x64", "[9, 10, 99, 100]"},
        {"\xc7\xc8\xf9\xff", "[199, 200, 249, 255]"},
        {"4.args;", "[52, 46, 97, 114, 103, 115, 59]"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(byte_list_form(c.bytes), c.text);
    }
}

TEST(ByteListForm, MatchesTheFormattedValueForEveryByte) {
    for (int value = 0; value < 256; ++value) {
        const char byte = static_cast<char>(value);
        EXPECT_EQ(byte_list_form(std::string_view(&byte, 1)), "[" + std::to_string(value) + "]");
    }
}

}  // namespace
}  // namespace tessel_guacd::testing
