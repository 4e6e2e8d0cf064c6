#pragma once
// Errors of the peer-connection surface, as values. The kinds follow the exceptions the W3C API
// names, so callers can tell a call made in the wrong state from a description the stack refused.
#include <cstdint>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace platform::rtc {

enum class ErrorKind : uint8_t {
    InvalidState,         // the call does not fit the connection's state (or it is closed)
    InvalidParameter,     // a description, candidate or option that cannot be used
    InvalidModification,  // a change the connection cannot take (munged credentials, policies)
    OperationError,       // a layer below refused the operation
};

struct RtcError {
    ErrorKind kind = ErrorKind::OperationError;
    std::string message;  // the display text

    static RtcError invalid_state(std::string message) {
        return {ErrorKind::InvalidState, std::move(message)};
    }
    static RtcError invalid_parameter(std::string message) {
        return {ErrorKind::InvalidParameter, std::move(message)};
    }
    static RtcError invalid_modification(std::string message) {
        return {ErrorKind::InvalidModification, std::move(message)};
    }
    static RtcError operation(std::string message) {
        return {ErrorKind::OperationError, std::move(message)};
    }
};

template <class T = void>
using Result = tl::expected<T, RtcError>;

inline tl::unexpected<RtcError> fail(RtcError error) {
    return tl::make_unexpected(std::move(error));
}

}  // namespace platform::rtc
