/*
 * Builds each Error value as a code plus readable text, formatted from the arguments where there
 * are any. Every factory returns a fresh value and keeps no state.
 */
#include "platform/rtc/sctp/error.hpp"

#include <cstring>

#include <fmt/format.h>

namespace platform::rtc::sctp {

Error Error::not_open() {
    // The channel transport above compares against this text.
    return {ErrorCode::NotOpen, "DataChannel is not opened"};
}

Error Error::too_large(uint64_t size, uint64_t limit) {
    return {ErrorCode::MessageTooLarge,
            fmt::format("message of {} bytes exceeds the peer's maximum message size of {} bytes",
                        size, limit)};
}

Error Error::invalid(std::string what) {
    return {ErrorCode::InvalidArgument, std::move(what)};
}

Error Error::id_in_use(uint16_t id) {
    return {ErrorCode::IdInUse, fmt::format("data channel id {} is already in use", id)};
}

Error Error::no_stream() {
    return {ErrorCode::NoStreamAvailable, "no SCTP stream id is free for a new data channel"};
}

// Takes a positive errno value. The send path negates usrsctp's negative result before passing it
// here, so -EPIPE arrives as EPIPE and reads as its strerror text.
Error Error::transport(std::string_view operation, int error_number) {
    return {ErrorCode::TransportFailed,
            fmt::format("SCTP {} failed: {}", operation, std::strerror(error_number))};
}

}  // namespace platform::rtc::sctp
