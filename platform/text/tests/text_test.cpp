/*
 * Golden tests for quoted text, RecordForm, optional and duration forms, RFC 3339 timestamps and
 * the parse error texts. Expected strings are raw literals, so each backslash in them is one byte
 * of output.
 */
#include <gtest/gtest.h>

#include "platform/text/text.hpp"

namespace platform::text {
namespace {

using namespace std::literals;

struct Golden {
    std::string_view input;
    std::string_view expected;
};

TEST(Quoted, GoldenForms) {
    // C1 controls U+0080 to U+009F are escaped like ASCII controls, while printable non-ASCII
    // passes through as its own bytes. Bytes outside valid UTF-8 come out one by one as \xNN: the
    // truncated "\xe6\x97" shows both bytes, and the surrogate encoding "\xed\xa0\x80" shows all
    // three because each byte is rejected on its own.
    const Golden cases[] = {
        {"", R"("")"},
        {"abc", R"("abc")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"it's", R"("it's")"},
        {"\n\r\t", R"("\n\r\t")"},
        {"a\0b"sv, R"("a\0b")"},
        {"\x01", R"("\u{1}")"},
        {"\x1b[0m", R"("\u{1b}[0m")"},
        {"\x1f", R"("\u{1f}")"},
        {"\x7f", R"("\u{7f}")"},
        {"\xc2\x80", R"("\u{80}")"},
        {"\xc2\x9f", R"("\u{9f}")"},
        {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac", "\"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac\""},
        {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
        {"a\xffz", R"("a\xffz")"},
        {"\xe6\x97", R"("\xe6\x97")"},
        {"\xe6\x97z", R"("\xe6\x97z")"},
        {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
        {"\xc3\xa9\x80\xc3\xa9", "\"\xc3\xa9\\x80\xc3\xa9\""},
    };
    for (const auto& c : cases) {
        // The failure message gives only the byte count of the input, not the raw bytes.
        EXPECT_EQ(quoted(c.input), c.expected) << "input bytes: " << c.input.size();
    }
}

TEST(RecordForm, NameAloneOrFieldsInOrder) {
    // A record with no fields prints its name alone, without braces.
    EXPECT_EQ(RecordForm("Empty").str(), "Empty");
    EXPECT_EQ(RecordForm("Name").field("a", "1").str(), "Name { a: 1 }");
    EXPECT_EQ(RecordForm("Name").field("a", "1").field("b", quoted("x")).str(),
              R"(Name { a: 1, b: "x" })");
}

TEST(OptionalForm, SomeAndNone) {
    auto inner = [](int v) { return std::to_string(v); };
    EXPECT_EQ(optional_form(std::optional<int>(5), inner), "Some(5)");
    EXPECT_EQ(optional_form(std::optional<int>(), inner), "None");
    // quoted can be passed directly as the inner formatter.
    EXPECT_EQ(optional_form(std::optional<std::string>("a"), quoted), R"(Some("a"))");
    EXPECT_EQ(optional_text_form(std::string("say \"hi\"\n")), R"(Some("say \"hi\"\n"))");
    EXPECT_EQ(optional_text_form(std::nullopt), "None");
}

TEST(DurationForm, GoldenForms) {
    struct Case {
        uint64_t secs;
        uint32_t nanos;
        std::string_view expected;
    };
    // Nanoseconds of a full second or more carry into seconds, so {0, 1'500'000'000} is 1.5s. The
    // largest unit with a non-zero whole part is chosen: 999'999 ns stays in microseconds as
    // 999.999µs.
    const Case cases[] = {
        {2, 0, "2s"},
        {1, 500'000'000, "1.5s"},
        {1, 1, "1.000000001s"},
        {3600, 250'000'000, "3600.25s"},
        {0, 1'500'000'000, "1.5s"},
        {0, 100'000'000, "100ms"},
        {0, 1'500'000, "1.5ms"},
        {0, 1'000'001, "1.000001ms"},
        {0, 1'000'000, "1ms"},
        {0, 999'999, "999.999\u00b5s"},
        {0, 250'000, "250\u00b5s"},
        {0, 1'500, "1.5\u00b5s"},
        {0, 1'000, "1\u00b5s"},
        {0, 999, "999ns"},
        {0, 7, "7ns"},
        {0, 0, "0ns"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(duration_form(c.secs, c.nanos), c.expected) << c.secs << "s " << c.nanos << "ns";
    }
}

TEST(DurationForm, ChronoConvertsAndClampsNegative) {
    EXPECT_EQ(duration_form(std::chrono::milliseconds(1500)), "1.5s");
    EXPECT_EQ(duration_form(std::chrono::seconds(60)), "60s");
    EXPECT_EQ(duration_form(std::chrono::microseconds(250)), "250\u00b5s");
    // Zero and negative durations both print as 0ns.
    EXPECT_EQ(duration_form(std::chrono::nanoseconds(-5)), "0ns");
    EXPECT_EQ(duration_form(std::chrono::seconds(-2)), "0ns");
}

TEST(Rfc3339, FractionDigitsAsNeeded) {
    using namespace std::chrono;
    const auto base = sys_days{2026y / 12 / 13} + 19h + 7min + 16s;
    struct Case {
        system_clock::time_point t;
        std::string_view expected;
    };
    // The fraction keeps 3, 6 or 9 digits, the fewest that hold it exactly, and does not trim
    // zeros: 100ms gives .100 and 1us gives .000001. The 1969 case checks a time before the epoch.
    const Case cases[] = {
        {base, "2026-12-13T19:07:16+00:00"},
        {base + 123ms, "2026-12-13T19:07:16.123+00:00"},
        {base + 100ms, "2026-12-13T19:07:16.100+00:00"},
        {base + 123456us, "2026-12-13T19:07:16.123456+00:00"},
        {base + 1us, "2026-12-13T19:07:16.000001+00:00"},
        {base + 123456789ns, "2026-12-13T19:07:16.123456789+00:00"},
        {base + 1ns, "2026-12-13T19:07:16.000000001+00:00"},
        {system_clock::time_point{}, "1970-01-01T00:00:00+00:00"},
        {sys_days{2024y / 2 / 29} + 23h + 59min + 59s, "2024-02-29T23:59:59+00:00"},
        {sys_days{1969y / 12 / 31} + 23h + 59min + 59s + 500ms, "1969-12-31T23:59:59.500+00:00"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rfc3339(c.t), c.expected);
    }
}

TEST(ParseErrorTexts, Golden) {
    EXPECT_EQ(int_parse_error_text(IntParseError::Empty), "cannot parse integer from empty string");
    EXPECT_EQ(int_parse_error_text(IntParseError::InvalidDigit), "invalid digit found in string");
    EXPECT_EQ(int_parse_error_text(IntParseError::PosOverflow),
              "number too large to fit in target type");
    EXPECT_EQ(int_parse_error_text(IntParseError::NegOverflow),
              "number too small to fit in target type");
    EXPECT_EQ(float_parse_error_text(FloatParseError::Empty),
              "cannot parse float from empty string");
    EXPECT_EQ(float_parse_error_text(FloatParseError::Invalid), "invalid float literal");
}

}  // namespace
}  // namespace platform::text
