/*
 * Builds handler errors: each factory pairs one Kind with its payload text, and only io_error also
 * keeps an error code, taken out of its IoErrorValue. display looks the Kind up in a word table
 * kept in enum order and appends ": " and the text. io_error_value rebuilds the IoErrorValue from
 * the stored code and text, so an IoError gives back both.
 */
#include "tessel-handlers/src/error.hpp"

#include <array>
#include <string_view>

namespace tessel_handlers {

namespace {

// Indexed by Kind.
constexpr std::array<std::string_view, 12> kWords = {
    "Connection failed",     "Authentication failed",
    "Missing parameter",     "Invalid parameter",
    "Protocol error",        "IO error",
    "Channel error",         "Timeout",
    "Unsupported operation", "Security violation",
    "Disconnected",          "Recording failed",
};

}  // namespace

// The text factories leave the code at its default, so two such errors compare equal exactly when
// their kind and text match.
GuacHandlerError GuacHandlerError::connection_failed(std::string text) {
    return {Kind::ConnectionFailed, std::move(text)};
}
GuacHandlerError GuacHandlerError::authentication_failed(std::string text) {
    return {Kind::AuthenticationFailed, std::move(text)};
}
GuacHandlerError GuacHandlerError::missing_parameter(std::string text) {
    return {Kind::MissingParameter, std::move(text)};
}
GuacHandlerError GuacHandlerError::invalid_parameter(std::string text) {
    return {Kind::InvalidParameter, std::move(text)};
}
GuacHandlerError GuacHandlerError::protocol_error(std::string text) {
    return {Kind::ProtocolError, std::move(text)};
}
// The IoErrorValue is split into its text and its code, so text() and display() show whatever text
// it was built with.
GuacHandlerError GuacHandlerError::io_error(IoErrorValue error) {
    return {Kind::IoError, std::move(error.text), error.code};
}
GuacHandlerError GuacHandlerError::channel_error(std::string text) {
    return {Kind::ChannelError, std::move(text)};
}
GuacHandlerError GuacHandlerError::timeout(std::string text) {
    return {Kind::Timeout, std::move(text)};
}
GuacHandlerError GuacHandlerError::unsupported_operation(std::string text) {
    return {Kind::UnsupportedOperation, std::move(text)};
}
GuacHandlerError GuacHandlerError::security_violation(std::string text) {
    return {Kind::SecurityViolation, std::move(text)};
}
GuacHandlerError GuacHandlerError::disconnected(std::string text) {
    return {Kind::Disconnected, std::move(text)};
}
GuacHandlerError GuacHandlerError::recording_failed(std::string text) {
    return {Kind::RecordingFailed, std::move(text)};
}

std::optional<IoErrorValue> GuacHandlerError::io_error_value() const {
    // Every other Kind keeps a default code, so returning it would look like an I/O error with no
    // cause.
    if (kind_ != Kind::IoError) {
        return std::nullopt;
    }
    return IoErrorValue(code_, text_);
}

std::string GuacHandlerError::display() const {
    // The Kind's underlying value indexes kWords, so the table needs one entry per Kind in enum
    // order: Timeout is 7 and gives "Timeout: " plus the text, and an empty text still leaves the
    // ": ".
    return fmt::format("{}: {}", kWords[static_cast<size_t>(kind_)], text_);
}

}  // namespace tessel_handlers
