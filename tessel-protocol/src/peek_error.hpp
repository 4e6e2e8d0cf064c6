#pragma once
// What a stream reader reports when the front of a receive buffer holds no complete instruction:
// either more bytes may still complete it, or the stream can never be read on from here.
#include <cstdint>
#include <string>

namespace tessel_protocol {

class InstructionPeekError {
  public:
    enum class Kind : uint8_t { Incomplete, InvalidFormat, Utf8Error };

    static InstructionPeekError incomplete() { return {Kind::Incomplete, {}}; }
    static InstructionPeekError invalid_format(std::string text) {
        return {Kind::InvalidFormat, std::move(text)};
    }
    static InstructionPeekError utf8_error(std::string text) {
        return {Kind::Utf8Error, std::move(text)};
    }

    Kind kind() const { return kind_; }
    bool is_incomplete() const { return kind_ == Kind::Incomplete; }
    // Empty for Incomplete.
    const std::string& text() const { return text_; }
    // Incomplete, InvalidFormat("..."), Utf8Error("...").
    std::string debug_form() const;

    friend bool operator==(const InstructionPeekError&, const InstructionPeekError&) = default;

  private:
    InstructionPeekError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

    Kind kind_;
    std::string text_;
};

}  // namespace tessel_protocol
