/*
 * Formats a double as text in two styles, both built from the shortest digits that std::to_chars
 * reads back to the same value. float_display always writes plain positional digits. float_debug
 * adds ".0" to whole numbers and switches to d.ddde±n below 1e-4 or from 1e16 up. NaN and
 * infinities skip the digits, and the sign comes from signbit, so -0.0 keeps its minus.
 */
#include <charconv>
#include <cmath>

#include "platform/text/text.hpp"

namespace platform::text {

namespace {

// The shortest digits that read back to |v|, as d.ddd × 10^exponent.
struct ShortestDigits {
    std::string digits;  // no leading zeros, except "0" for zero
    int exponent = 0;
};

ShortestDigits shortest_digits(double v) {
    char buf[64];
    // Scientific form with no precision gives the shortest round-trip digits of the magnitude:
    // 1234.5 becomes "1.2345e+03", so digits "12345" and exponent 3.
    auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
    std::string_view text(buf, static_cast<size_t>(res.ptr - buf));
    size_t e = text.find('e');
    ShortestDigits out;
    for (char c : text.substr(0, e)) {
        if (c != '.') {
            out.digits += c;
        }
    }
    std::string_view exp = text.substr(e + 1);
    // std::from_chars does not accept a leading '+', so it is removed first.
    if (exp.front() == '+') {
        exp.remove_prefix(1);
    }
    std::from_chars(exp.data(), exp.data() + exp.size(), out.exponent);
    return out;
}

// NaN and the infinities read the same in both forms.
std::optional<std::string> non_finite(double v) {
    if (std::isnan(v)) {
        return "NaN";
    }
    if (std::isinf(v)) {
        return v < 0 ? "-inf" : "inf";
    }
    return std::nullopt;
}

std::string positional(const ShortestDigits& d) {
    const std::string& digits = d.digits;
    if (d.exponent < 0) {
        // Digits "125" with exponent -3 give "0.00125": two zeros fill in before the digits.
        return "0." + std::string(static_cast<size_t>(-d.exponent - 1), '0') + digits;
    }
    auto whole_len = static_cast<size_t>(d.exponent) + 1;
    if (digits.size() <= whole_len) {
        // When every digit sits left of the point the rest is filled with zeros: "12" with
        // exponent 3 gives "1200".
        return digits + std::string(whole_len - digits.size(), '0');
    }
    // Digits "12345" with exponent 3 split after four: "1234.5".
    return digits.substr(0, whole_len) + "." + digits.substr(whole_len);
}

std::string exponential(const ShortestDigits& d) {
    std::string out = d.digits.substr(0, 1);
    if (d.digits.size() > 1) {
        out += "." + d.digits.substr(1);
    }
    return out + fmt::format("e{}", d.exponent);
}

std::string sign(double v) {
    return std::signbit(v) ? "-" : "";
}

}  // namespace

std::string float_display(double v) {
    if (auto special = non_finite(v)) {
        return *special;
    }
    return sign(v) + positional(shortest_digits(v));
}

std::string float_debug(double v) {
    if (auto special = non_finite(v)) {
        return *special;
    }
    double magnitude = std::fabs(v);
    ShortestDigits d = shortest_digits(v);
    // Zero stays positional, giving "0.0"; 1e16 gives "1e16" and 1e-5 gives "1e-5".
    if (magnitude >= 1e16 || (magnitude != 0 && magnitude < 1e-4)) {
        return sign(v) + exponential(d);
    }
    std::string text = positional(d);
    if (text.find('.') == std::string::npos) {
        // A whole number such as 3 reads "3.0", so the debug form always shows it is a float.
        text += ".0";
    }
    return sign(v) + text;
}

}  // namespace platform::text
