/*
 * Renders values as text. quoted validates the input with validate_utf8, escapes each character of
 * the valid prefix, writes the rejected bytes as \xNN, and repeats on the rest. duration_form
 * normalizes seconds and nanoseconds and picks the largest unit with a non-zero whole part.
 * rfc3339 splits a time point into UTC calendar fields and adds a 3-, 6- or 9-digit fraction.
 * RecordForm collects fields in call order until str() joins them.
 */
#include "platform/text/text.hpp"

#include <cstdio>

namespace platform::text {

namespace {

// Length of the UTF-8 sequence that a valid lead byte starts.
size_t sequence_length(uint8_t lead) {
    // Only starts of runs that validate_utf8 accepted reach this, so ranges such as 0x80 to 0xBF,
    // which no valid lead byte uses, need no case. Examples: 0xC3 gives 2, 0xE6 gives 3, 0xF0
    // gives 4.
    if (lead < 0x80) {
        return 1;
    }
    if (lead < 0xE0) {
        return 2;
    }
    return lead < 0xF0 ? 3 : 4;
}

uint32_t decode_code_point(std::string_view seq) {
    auto byte = [&](size_t i) { return static_cast<uint8_t>(seq[i]); };
    switch (seq.size()) {
        case 1:
            return byte(0);
        case 2:
            // Example: "\xc3\xa9" gives (0x03 << 6) | 0x29 = 0xE9.
            return (byte(0) & 0x1Fu) << 6 | (byte(1) & 0x3Fu);
        case 3:
            return (byte(0) & 0x0Fu) << 12 | (byte(1) & 0x3Fu) << 6 | (byte(2) & 0x3Fu);
        default:
            return (byte(0) & 0x07u) << 18 | (byte(1) & 0x3Fu) << 12 | (byte(2) & 0x3Fu) << 6 |
                   (byte(3) & 0x3Fu);
    }
}

// Appends one character of a valid UTF-8 text in its escaped form.
void append_escaped(std::string& out, std::string_view seq) {
    uint32_t cp = decode_code_point(seq);
    switch (cp) {
        case '"':
            out += "\\\"";
            return;
        case '\\':
            out += "\\\\";
            return;
        case '\n':
            out += "\\n";
            return;
        case '\r':
            out += "\\r";
            return;
        case '\t':
            out += "\\t";
            return;
        case 0:
            out += "\\0";
            return;
        default:
            break;
    }
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
        out += fmt::format("\\u{{{:x}}}", cp);
    } else {
        out += seq;
    }
}

void append_valid(std::string& out, std::string_view valid) {
    // Steps one whole character at a time. The input is already valid, so a step never runs past
    // its end.
    for (size_t i = 0; i < valid.size();) {
        size_t n = sequence_length(static_cast<uint8_t>(valid[i]));
        append_escaped(out, valid.substr(i, n));
        i += n;
    }
}

}  // namespace

std::string quoted(std::string_view s) {
    std::string out = "\"";
    out.reserve(s.size() + 2);
    while (!s.empty()) {
        // Each round escapes the longest valid prefix and then the bytes the validator rejected.
        auto err = validate_utf8(s);
        size_t valid = err ? err->valid_up_to : s.size();
        append_valid(out, s.substr(0, valid));
        if (!err) {
            break;
        }
        // Bytes that are not text are shown one by one so the reader still sees what arrived.
        size_t bad = err->error_len ? *err->error_len : s.size() - valid;
        for (size_t i = valid; i < valid + bad; ++i) {
            out += fmt::format("\\x{:02x}", static_cast<uint8_t>(s[i]));
        }
        // Decoding resumes right after the bad bytes, so "a\xffz" gives a, then \xff, then z.
        s.remove_prefix(valid + bad);
    }
    out += '"';
    return out;
}

std::string optional_text_form(const std::optional<std::string>& v) {
    return optional_form(v, [](const std::string& t) { return quoted(t); });
}

RecordForm::RecordForm(std::string_view name) : name_(name) {}

// Appends a copy of the name and value, keeping duplicates in call order, and returns *this so
// calls can be chained.
RecordForm& RecordForm::field(std::string_view name, std::string_view value_form) {
    fields_.emplace_back(std::string(name), std::string(value_form));
    return *this;
}

std::string RecordForm::str() const {
    if (fields_.empty()) {
        return name_;
    }
    std::string out = name_ + " { ";
    for (size_t i = 0; i < fields_.size(); ++i) {
        if (i > 0) {
            out += ", ";
        }
        out += fields_[i].first + ": " + fields_[i].second;
    }
    return out + " }";
}

namespace {

// "<whole>" or "<whole>.<fraction>" with the fraction's trailing zeros dropped.
std::string with_fraction(uint64_t whole, uint64_t fraction, int digits, std::string_view unit) {
    // The fraction is zero-padded to the given number of digits before its trailing zeros are
    // dropped: fraction 500000000 with 9 digits becomes "5", giving "1.5s", while fraction 1
    // becomes "000000001".
    std::string out = fmt::format("{}", whole);
    if (fraction != 0) {
        std::string frac = fmt::format("{:0{}}", fraction, digits);
        frac.erase(frac.find_last_not_of('0') + 1);
        out += "." + frac;
    }
    return out += unit;
}

}  // namespace

std::string duration_form(uint64_t secs, uint32_t nanos) {
    // Carries whole seconds out of nanos, so {0, 1'500'000'000} becomes {1, 500'000'000}.
    secs += nanos / 1'000'000'000;
    nanos %= 1'000'000'000;
    if (secs > 0) {
        return with_fraction(secs, nanos, 9, "s");
    }
    if (nanos >= 1'000'000) {
        return with_fraction(nanos / 1'000'000, nanos % 1'000'000, 6, "ms");
    }
    if (nanos >= 1'000) {
        return with_fraction(nanos / 1'000, nanos % 1'000, 3, "\u00b5s");
    }
    // Below one microsecond there is no fraction to show.
    return fmt::format("{}ns", nanos);
}

std::string duration_form(std::chrono::nanoseconds d) {
    // Zero and negative durations both map to "0ns".
    if (d.count() <= 0) {
        return duration_form(0, 0);
    }
    auto count = static_cast<uint64_t>(d.count());
    return duration_form(count / 1'000'000'000, static_cast<uint32_t>(count % 1'000'000'000));
}

std::string rfc3339(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    auto ns = time_point_cast<nanoseconds>(t);
    // floor rounds toward negative infinity, so a time before the epoch such as
    // 1969-12-31T23:59:59.500 stays on 1969-12-31 and ns - day lies within one day.
    auto day = floor<days>(ns);
    year_month_day date{day};
    hh_mm_ss time{floor<seconds>(ns - day)};
    // Taken from the floored second, so the value is 0 to 999999999 even before the epoch.
    auto nanos = static_cast<uint32_t>((ns - floor<seconds>(ns)).count());
    std::string out = fmt::format(
        "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", int(date.year()), unsigned(date.month()),
        unsigned(date.day()), time.hours().count(), time.minutes().count(), time.seconds().count());
    if (nanos == 0) {
        // Whole seconds carry no fraction at all.
    } else if (nanos % 1'000'000 == 0) {
        out += fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
        out += fmt::format(".{:06}", nanos / 1'000);
    } else {
        out += fmt::format(".{:09}", nanos);
    }
    // The calendar fields are computed in UTC with no zone conversion, so the offset is fixed.
    return out + "+00:00";
}

std::string_view int_parse_error_text(IntParseError e) {
    switch (e) {
        case IntParseError::Empty:
            return "cannot parse integer from empty string";
        case IntParseError::InvalidDigit:
            return "invalid digit found in string";
        case IntParseError::PosOverflow:
            return "number too large to fit in target type";
        case IntParseError::NegOverflow:
            return "number too small to fit in target type";
    }
    // Reached only by a value outside the four enumerators; it gets the invalid-digit text.
    return "invalid digit found in string";
}

std::string_view float_parse_error_text(FloatParseError e) {
    // Any value other than Empty gets the invalid-literal text.
    return e == FloatParseError::Empty ? "cannot parse float from empty string"
                                       : "invalid float literal";
}

}  // namespace platform::text
