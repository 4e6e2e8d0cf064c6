#pragma once
// The small lexical pieces that candidate, fingerprint and description parsing share.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::rtc::sdp::detail {

// Fields separated by runs of spaces or tabs; empty fields never appear.
std::vector<std::string_view> split_fields(std::string_view text);

// Digits only (no sign, no blanks), at most `max`.
std::optional<uint64_t> parse_decimal(std::string_view text, uint64_t max);

// parse_decimal bounded by the range of T.
template <class T>
std::optional<T> parse_number(std::string_view text) {
    auto n = parse_decimal(text, std::numeric_limits<T>::max());
    return n ? std::optional<T>(static_cast<T>(*n)) : std::nullopt;
}

// Drops spaces, tabs, CR and LF from both ends.
std::string_view trim(std::string_view text);

// The first byte below 0x20 other than tab, or DEL. Such a byte inside a token would not survive
// being written and read again (a CR is trimmed at a line end), so texts holding one are refused.
std::optional<char> control_character(std::string_view text);

// "control character 0x0D".
std::string describe_control(char c);

bool iequals(std::string_view a, std::string_view b);
bool istarts_with(std::string_view text, std::string_view prefix);
std::string lower(std::string_view text);

}  // namespace platform::rtc::sdp::detail
