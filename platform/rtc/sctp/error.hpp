#pragma once
// Errors of the data-channel surface, returned as values.
#include <cstdint>
#include <string>
#include <string_view>

namespace platform::rtc::sctp {

enum class ErrorCode : uint8_t {
    NotOpen,            // send on a channel that is not open
    MessageTooLarge,    // larger than the peer accepts
    InvalidArgument,    // options that contradict each other or do not fit the wire format
    IdInUse,            // a negotiated id that another channel holds
    NoStreamAvailable,  // every stream id of our half is taken
    TransportFailed,    // the SCTP stack refused the operation
};

struct Error {
    ErrorCode code;
    std::string text;

    static Error not_open();
    static Error too_large(uint64_t size, uint64_t limit);
    static Error invalid(std::string what);
    static Error id_in_use(uint16_t id);
    static Error no_stream();
    static Error transport(std::string_view operation, int error_number);
};

}  // namespace platform::rtc::sctp
