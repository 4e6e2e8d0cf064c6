/*
 * Renders an InstructionPeekError in a debug form that quotes its text.
 */
#include "tessel-protocol/src/peek_error.hpp"

#include "platform/text/text.hpp"

namespace tessel_protocol {

std::string InstructionPeekError::debug_form() const {
    switch (kind_) {
        case Kind::Incomplete:
            return "Incomplete";
        case Kind::InvalidFormat:
            return "InvalidFormat(" + platform::text::quoted(text_) + ")";
        case Kind::Utf8Error:
            return "Utf8Error(" + platform::text::quoted(text_) + ")";
    }
    // Reached only for a Kind value outside the three enumerators.
    return "Incomplete";
}

}  // namespace tessel_protocol
