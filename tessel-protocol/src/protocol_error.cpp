/*
 * Builds the display text of a GuacProtocolError from its kind.
 */
#include "tessel-protocol/src/protocol_error.hpp"

namespace tessel_protocol {

std::string GuacProtocolError::display() const {
    switch (kind_) {
        case Kind::InvalidFormat:
            return "Invalid instruction format: " + text_;
        case Kind::Utf8:
            return "UTF-8 error in instruction content: " + text_;
    }
    // Reached only for a kind outside both enumerators.
    return text_;
}

}  // namespace tessel_protocol
