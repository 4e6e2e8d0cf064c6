#pragma once
// How a Guacamole protocol handler, serving a connection inside the system rather than relaying it
// to guacd, ends when it fails. Every value carries one payload; its display text is the variant's
// words, ": ", then the payload's own text.
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

#include <fmt/format.h>

namespace tessel_handlers {

// An I/O error as a handler reports it: the code, and the text it is shown with.
struct IoErrorValue {
    std::error_code code;
    std::string text;

    explicit IoErrorValue(std::error_code ec) : code(ec), text(ec.message()) {}
    IoErrorValue(std::error_code ec, std::string shown) : code(ec), text(std::move(shown)) {}

    const std::string& display() const { return text; }
    friend bool operator==(const IoErrorValue&, const IoErrorValue&) = default;
};

class GuacHandlerError {
  public:
    enum class Kind : uint8_t {
        ConnectionFailed,
        AuthenticationFailed,
        MissingParameter,
        InvalidParameter,
        ProtocolError,
        IoError,
        ChannelError,
        Timeout,
        UnsupportedOperation,
        SecurityViolation,
        Disconnected,
        RecordingFailed,
    };

    static GuacHandlerError connection_failed(std::string text);
    static GuacHandlerError authentication_failed(std::string text);
    static GuacHandlerError missing_parameter(std::string text);
    static GuacHandlerError invalid_parameter(std::string text);
    static GuacHandlerError protocol_error(std::string text);
    static GuacHandlerError io_error(IoErrorValue error);
    static GuacHandlerError channel_error(std::string text);
    static GuacHandlerError timeout(std::string text);
    static GuacHandlerError unsupported_operation(std::string text);
    static GuacHandlerError security_violation(std::string text);
    static GuacHandlerError disconnected(std::string text);
    static GuacHandlerError recording_failed(std::string text);

    Kind kind() const { return kind_; }
    // The payload's display text (for IoError, the I/O error's).
    const std::string& text() const { return text_; }
    // The I/O error of an IoError; none for the other variants.
    std::optional<IoErrorValue> io_error_value() const;

    std::string display() const;

    friend bool operator==(const GuacHandlerError&, const GuacHandlerError&) = default;

  private:
    GuacHandlerError(Kind kind, std::string text, std::error_code code = {})
        : kind_(kind), text_(std::move(text)), code_(code) {}

    Kind kind_;
    std::string text_;
    std::error_code code_;
};

}  // namespace tessel_handlers

template <>
struct fmt::formatter<tessel_handlers::GuacHandlerError> : fmt::formatter<std::string_view> {
    auto format(const tessel_handlers::GuacHandlerError& e, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.display(), ctx);
    }
};
