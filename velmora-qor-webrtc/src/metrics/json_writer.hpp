#pragma once
// The pretty-printed JSON of the metrics export: members one per line, two spaces per level,
// "{}" and "[]" for empty containers, keys in the order they are written, no newline at the end.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora_qor_webrtc::metrics {

// The shortest decimal that reads back as the same double, as the export writes numbers: "0.0",
// "12.5", "1e-7", "1e16"; plain notation from 1e-5 up to below 1e16. Not finite: "null".
std::string json_number(double value);
// RFC 3339 in UTC with "Z", a fraction of 3, 6 or 9 digits only when needed.
std::string json_time(std::chrono::system_clock::time_point t);

class JsonWriter {
  public:
    JsonWriter();

    // Inside an object every value is preceded by key().
    JsonWriter& key(std::string_view name);
    JsonWriter& begin_object();
    JsonWriter& end_object();
    JsonWriter& begin_array();
    JsonWriter& end_array();

    JsonWriter& string(std::string_view text);
    JsonWriter& unsigned_integer(uint64_t value);
    JsonWriter& number(double value);
    JsonWriter& boolean(bool value);
    JsonWriter& null();
    JsonWriter& time(std::chrono::system_clock::time_point t);
    // A duration as {"secs": .., "nanos": ..}.
    JsonWriter& duration(uint64_t secs, uint32_t nanos);
    JsonWriter& optional_number(const std::optional<double>& value);

    // The text so far.
    const std::string& text() const { return out_; }
    std::string take() { return std::move(out_); }

  private:
    // Before a value: the separator and line break its position needs.
    void before_value();
    void open(char bracket);
    void close(char bracket);
    void newline_indent(size_t depth);
    void append_quoted(std::string_view text);
    void raw_value(std::string_view text);

    std::string out_;
    // Members written so far at each open level.
    std::vector<size_t> members_;
    bool after_key_ = false;
};

}  // namespace velmora_qor_webrtc::metrics
