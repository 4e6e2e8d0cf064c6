#pragma once
// An operation ended by an abort or a time limit must end the task as cancelled, not come back as
// an error value the caller would take for a broken connection or a refused peer.
#include <system_error>

#include <asio/error.hpp>

namespace platform::async {

// Throws std::system_error(operation_aborted) when `ec` says the operation was cancelled; any
// other code is left for the caller to hand back as a value.
inline void throw_if_cancelled(const std::error_code& ec) {
    if (ec == asio::error::operation_aborted) {
        throw std::system_error(ec);
    }
}

}  // namespace platform::async
