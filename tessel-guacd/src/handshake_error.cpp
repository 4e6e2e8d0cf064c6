/*
 * Builds the Io error for a write that took no bytes, using the generic io_error code.
 */
#include "tessel-guacd/src/handshake_error.hpp"

namespace tessel_guacd {

HandshakeError HandshakeError::write_zero() {
    return {Kind::Io, std::make_error_code(std::errc::io_error), "write accepted zero bytes"};
}

}  // namespace tessel_guacd
