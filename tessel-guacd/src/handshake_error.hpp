#pragma once
// How a guacd handshake fails: an I/O error of the backend connection, or a protocol failure with
// its text. The caller shows the display text to the peer, so it is the only form that matters.
#include <cstdint>
#include <string>
#include <system_error>

#include <fmt/format.h>

namespace tessel_guacd {

class HandshakeError {
  public:
    enum class Kind : uint8_t { Io, Protocol };

    static HandshakeError io(std::error_code code) { return {Kind::Io, code, code.message()}; }
    // A write that accepted no bytes: no system error code tells that apart.
    static HandshakeError write_zero();
    static HandshakeError protocol(std::string text) {
        return {Kind::Protocol, {}, std::move(text)};
    }

    Kind kind() const { return kind_; }
    // Empty for Protocol.
    std::error_code io_code() const { return code_; }
    const std::string& display() const { return text_; }

    friend bool operator==(const HandshakeError&, const HandshakeError&) = default;

  private:
    HandshakeError(Kind kind, std::error_code code, std::string text)
        : kind_(kind), code_(code), text_(std::move(text)) {}

    Kind kind_;
    std::error_code code_;
    std::string text_;
};

}  // namespace tessel_guacd

template <>
struct fmt::formatter<tessel_guacd::HandshakeError> : fmt::formatter<std::string_view> {
    auto format(const tessel_guacd::HandshakeError& e, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.display(), ctx);
    }
};
