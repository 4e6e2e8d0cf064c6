#pragma once
// Why the bytes of one instruction could not be turned into an OwnedInstruction.
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tessel_protocol {

class GuacProtocolError {
  public:
    enum class Kind : uint8_t { InvalidFormat, Utf8 };

    static GuacProtocolError invalid_format(std::string text) {
        return {Kind::InvalidFormat, std::move(text)};
    }
    static GuacProtocolError utf8(std::string text) { return {Kind::Utf8, std::move(text)}; }

    Kind kind() const { return kind_; }
    const std::string& text() const { return text_; }
    // "Invalid instruction format: {}" or "UTF-8 error in instruction content: {}".
    std::string display() const;

    friend bool operator==(const GuacProtocolError&, const GuacProtocolError&) = default;

  private:
    GuacProtocolError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

    Kind kind_;
    std::string text_;
};

}  // namespace tessel_protocol

template <>
struct fmt::formatter<tessel_protocol::GuacProtocolError> : fmt::formatter<std::string_view> {
    auto format(const tessel_protocol::GuacProtocolError& e, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.display(), ctx);
    }
};
