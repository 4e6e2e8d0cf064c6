#pragma once
// Writing a whole buffer to a stream, for the handshakes that must put every byte of a message on
// the wire before they go on. Asio's composed write stops short, without an error, when a write
// accepts no bytes; that is reported here as an error of its own, so a short write never passes
// for a complete one.
#include <cstdint>
#include <span>
#include <system_error>

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <tl/expected.hpp>

#include "platform/async/cancelled.hpp"
#include "platform/async/task.hpp"

namespace platform::async {

enum class WriteErrc {
    WriteZero = 1,  // "write zero": the stream accepted no bytes while some were left
};
const std::error_category& write_category();
std::error_code make_error_code(WriteErrc e);

using WriteResult = tl::expected<void, std::error_code>;

// Every byte, or the error that stopped it. A cancelled write ends the task with asio's
// operation_aborted exception rather than an error value, so that an abort or a time limit is
// reported as what it is and not as a broken connection.
template <class Stream>
Task<WriteResult> write_all(Stream& stream, std::span<const uint8_t> bytes) {
    std::error_code ec;
    const size_t written =
        co_await asio::async_write(stream, asio::buffer(bytes.data(), bytes.size()),
                                   asio::redirect_error(asio::use_awaitable, ec));
    throw_if_cancelled(ec);
    if (ec) {
        co_return tl::unexpected(ec);
    }
    if (written < bytes.size()) {
        co_return tl::unexpected(make_error_code(WriteErrc::WriteZero));
    }
    co_return WriteResult{};
}

}  // namespace platform::async

template <>
struct std::is_error_code_enum<platform::async::WriteErrc> : std::true_type {};
