/*
 * Produces indented JSON text through a streaming writer that keeps one member count per open
 * object or array, plus free helpers that format doubles and wall-clock times. Callers pair each
 * begin with its end and write a key before each value inside an object. Non-finite numbers become
 * null, and UTC times end in Z.
 */
#include "velmora-qor-webrtc/src/metrics/json_writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/text/text.hpp"

namespace velmora_qor_webrtc::metrics {

std::string json_number(double value) {
    if (!std::isfinite(value)) {
        return "null";
    }
    // The shortest round-trip digits and their exponent, then laid out by magnitude.
    char buf[64];
    // Scientific format with no precision gives the shortest digits that read back as the same
    // double, e.g. 1234.5 becomes 1.2345e+03.
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
    std::string sign;
    if (!sci.empty() && sci.front() == '-') {
        sign = "-";
        sci.remove_prefix(1);
    }
    const size_t e_pos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_pos)) {
        if (c != '.') {
            digits.push_back(c);
        }
    }
    // The exponent text after 'e' keeps its sign, such as "+03" or "-05", and atoi accepts both.
    const int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
    const int length = static_cast<int>(digits.size());
    // The decimal point falls after `point` digits.
    const int point = exponent + 1;
    std::string body;
    // Traced cases: 1e+02 has digits 1 and point 3, giving 100.0; 1.2345e+03 has point 4, giving
    // 1234.5; 1e+20 has point 21, beyond 16, and falls through to 1e20.
    if (point >= length && point <= 16) {
        body = digits + std::string(static_cast<size_t>(point - length), '0') + ".0";
    } else if (point > 0 && point <= 16) {
        body = digits.substr(0, static_cast<size_t>(point)) + "." +
               digits.substr(static_cast<size_t>(point));
    } else if (point > -5 && point <= 0) {
        // Points from -4 to 0 stay in plain decimals: 1.5e-03 has point -2 and gives 0.0015, while
        // 1e-06 has point -5 and is written 1e-6.
        body = "0." + std::string(static_cast<size_t>(-point), '0') + digits;
    } else if (length == 1) {
        body = digits + "e" + std::to_string(exponent);
    } else {
        body = digits.substr(0, 1) + "." + digits.substr(1) + "e" + std::to_string(exponent);
    }
    return sign + body;
}

std::string json_time(std::chrono::system_clock::time_point t) {
    std::string text = platform::text::rfc3339(t);
    constexpr std::string_view kUtcOffset = "+00:00";
    // Only a trailing +00:00 is rewritten, so text with any other offset passes through unchanged.
    if (text.size() >= kUtcOffset.size() &&
        std::string_view(text).substr(text.size() - kUtcOffset.size()) == kUtcOffset) {
        text.resize(text.size() - kUtcOffset.size());
        text += 'Z';
    }
    return text;
}

JsonWriter::JsonWriter() {
    out_.reserve(128);
}

void JsonWriter::newline_indent(size_t depth) {
    out_ += '\n';
    out_.append(depth * 2, ' ');
}

void JsonWriter::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    // An empty stack means no container is open, so a top-level value gets no separator or indent.
    if (members_.empty()) {
        return;  // the document itself
    }
    // An array element.
    if (members_.back()++ > 0) {
        // The post-increment tests the count before this element, so only the second and later
        // elements get a comma.
        out_ += ',';
    }
    newline_indent(members_.size());
}

JsonWriter& JsonWriter::key(std::string_view name) {
    // Counts members like array elements, which needs an open container: back() on an empty stack
    // is not allowed.
    if (members_.back()++ > 0) {
        out_ += ',';
    }
    newline_indent(members_.size());
    append_quoted(name);
    out_ += ": ";
    // The flag makes the next value sit on this line after the colon, without its own comma and
    // indent.
    after_key_ = true;
    return *this;
}

void JsonWriter::open(char bracket) {
    before_value();
    out_ += bracket;
    members_.push_back(0);
}

void JsonWriter::close(char bracket) {
    const size_t written = members_.back();
    members_.pop_back();
    // An empty container closes on the same line, as {} or []; otherwise the bracket goes on its
    // own line at the parent's depth.
    if (written > 0) {
        newline_indent(members_.size());
    }
    out_ += bracket;
}

JsonWriter& JsonWriter::begin_object() {
    open('{');
    return *this;
}

JsonWriter& JsonWriter::end_object() {
    close('}');
    return *this;
}

JsonWriter& JsonWriter::begin_array() {
    open('[');
    return *this;
}

JsonWriter& JsonWriter::end_array() {
    close(']');
    return *this;
}

void JsonWriter::append_quoted(std::string_view text) {
    out_ += '"';
    for (unsigned char c : text) {
        switch (c) {
            case '"':
                out_ += "\\\"";
                break;
            case '\\':
                out_ += "\\\\";
                break;
            case '\b':
                out_ += "\\b";
                break;
            case '\f':
                out_ += "\\f";
                break;
            case '\n':
                out_ += "\\n";
                break;
            case '\r':
                out_ += "\\r";
                break;
            case '\t':
                out_ += "\\t";
                break;
            default:
                if (c < 0x20) {
                    out_ += fmt::format("\\u{:04x}", c);
                } else {
                    out_ += static_cast<char>(c);
                }
        }
    }
    out_ += '"';
}

void JsonWriter::raw_value(std::string_view text) {
    before_value();
    out_ += text;
}

JsonWriter& JsonWriter::string(std::string_view text) {
    before_value();
    append_quoted(text);
    return *this;
}

JsonWriter& JsonWriter::unsigned_integer(uint64_t value) {
    raw_value(std::to_string(value));
    return *this;
}

JsonWriter& JsonWriter::number(double value) {
    raw_value(json_number(value));
    return *this;
}

JsonWriter& JsonWriter::boolean(bool value) {
    raw_value(value ? "true" : "false");
    return *this;
}

JsonWriter& JsonWriter::null() {
    raw_value("null");
    return *this;
}

JsonWriter& JsonWriter::time(std::chrono::system_clock::time_point t) {
    return string(json_time(t));
}

// A duration is written as an object with a secs member and a nanos member, not as a single
// number.
JsonWriter& JsonWriter::duration(uint64_t secs, uint32_t nanos) {
    begin_object();
    key("secs").unsigned_integer(secs);
    key("nanos").unsigned_integer(nanos);
    return end_object();
}

JsonWriter& JsonWriter::optional_number(const std::optional<double>& value) {
    return value ? number(*value) : null();
}

}  // namespace velmora_qor_webrtc::metrics
