#pragma once
// The exact forms in which the system prints values. Every log line and error text that shows a
// value goes through these, so the forms stay byte-identical across the code base.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace platform::text {

// A text in its quoted debug form: double quotes around it, with \" \\ \n \r \t \0 and \u{..}
// escapes for other control characters; printable non-ASCII characters stay as they are.
std::string quoted(std::string_view s);

// A byte string in its debug form: b"..." with printable ASCII as itself, \" \\ \0 \t \n \r
// escaped, and every other byte as \xNN (two lowercase hex digits).
std::string byte_string_form(std::span<const uint8_t> bytes);

// "Some(<inner>)" or "None".
template <class T, class F>
std::string optional_form(const std::optional<T>& v, F&& inner) {
    return v ? "Some(" + inner(*v) + ")" : std::string("None");
}
// An optional text: Some("quoted") or None.
std::string optional_text_form(const std::optional<std::string>& v);

// Builds "Name { field: value, other: value }" (and "Name" alone when there are no fields).
class RecordForm {
  public:
    explicit RecordForm(std::string_view name);
    RecordForm& field(std::string_view name, std::string_view value_form);
    std::string str() const;

  private:
    std::string name_;
    std::vector<std::pair<std::string, std::string>> fields_;
};

// Short duration form: "2s", "1.5s", "100ms", "1.000001ms", "250µs", "7ns", "0ns".
std::string duration_form(uint64_t secs, uint32_t nanos);
std::string duration_form(std::chrono::nanoseconds d);

// Shortest text that reads back to the same double. Display form never uses an exponent and
// drops a zero fraction ("12.5", "1", "0"); debug form keeps ".0" on whole numbers ("1.0", "0.0")
// and switches to exponent form ("1e16", "1e-5") outside [1e-4, 1e16).
std::string float_display(double v);
std::string float_debug(double v);

// RFC 3339 with "+00:00", fractional seconds shown with 0, 3, 6 or 9 digits as needed.
std::string rfc3339(std::chrono::system_clock::time_point t);

// Error texts of integer and float parsing.
enum class IntParseError { Empty, InvalidDigit, PosOverflow, NegOverflow };
std::string_view int_parse_error_text(IntParseError e);
enum class FloatParseError { Empty, Invalid };
std::string_view float_parse_error_text(FloatParseError e);

// Without leading and trailing Unicode white space (U+0085, U+00A0, U+3000 and the others too);
// the text is trusted to be valid UTF-8.
std::string_view trim_unicode_space(std::string_view text);

// UTF-8 validation, and the text of its failure.
struct Utf8Error {
    size_t valid_up_to;
    std::optional<uint8_t> error_len;  // none: the input ended inside a sequence
};
std::optional<Utf8Error> validate_utf8(std::string_view s);
// A byte that continues a multi-byte UTF-8 sequence.
inline bool is_utf8_continuation(uint8_t b) {
    return (b & 0xC0) == 0x80;
}
std::string utf8_error_text(const Utf8Error& e);

// Standard base64 (with padding) and its decoding errors.
std::string base64_encode(std::string_view bytes);
// Texts: "Invalid symbol {byte}, offset {offset}.", "Invalid input length: {length}",
// "Invalid last symbol {byte}, offset {offset}.", "Invalid padding". Padding must be canonical and
// non-zero trailing bits are rejected.
struct Base64Error {
    enum Kind { InvalidByte, InvalidLength, InvalidLastSymbol, InvalidPadding } kind;
    size_t offset = 0;  // the input length for InvalidLength
    uint8_t byte = 0;
};
// Decodes; on failure returns the error.
std::pair<std::string, std::optional<Base64Error>> base64_decode(std::string_view text);
std::string base64_error_text(const Base64Error& e);

}  // namespace platform::text
