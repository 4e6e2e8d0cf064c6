/*
 * Supplies the byte-level helpers the handshake and the rejection share: an error category for the
 * client closing early, the two kinds of Socks5Error, an exact-length read, a write wrapper and an
 * orderly close. read_exact and write_all turn asio and platform errors into Socks5Error through
 * io_error, so the text of an I/O failure is its error_code's message, for example "early eof".
 */
#include "qor-socks5/src/wire.hpp"

#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/async/cancelled.hpp"
#include "platform/async/write_all.hpp"

namespace qor_socks5 {
namespace {

// Only UnexpectedEof has a message of its own; any other value gets the fallback text.
class Socks5Category final : public std::error_category {
  public:
    const char* name() const noexcept override { return "qor_socks5"; }
    std::string message(int value) const override {
        switch (static_cast<Socks5Errc>(value)) {
            case Socks5Errc::UnexpectedEof:
                return "early eof";
        }
        return "unknown SOCKS5 I/O error";
    }
};

}  // namespace

const std::error_category& socks5_category() {
    // A function-local static gives one shared instance, and error_codes compare their categories
    // by that instance.
    static const Socks5Category category;
    return category;
}

std::error_code make_error_code(Socks5Errc e) {
    return {static_cast<int>(e), socks5_category()};
}

namespace detail {

using asio::ip::tcp;
using platform::async::Task;

Socks5Error io_error(std::error_code code) {
    return {code, code.message()};
}

// The io code is left empty; callers and tests tell a protocol failure from an I/O one by that.
Socks5Error protocol_error(std::string text) {
    return {{}, std::move(text)};
}

Task<Socks5Result<void>> read_exact(tcp::socket& socket, std::span<uint8_t> buf) {
    std::error_code ec;
    // async_read completes only once the buffer is full or an error occurs, so a short read never
    // counts as success.
    co_await asio::async_read(socket, asio::buffer(buf.data(), buf.size()),
                              asio::redirect_error(asio::use_awaitable, ec));
    // Cancellation is checked first, so an abort throws instead of becoming an io error.
    platform::async::throw_if_cancelled(ec);
    // Plain eof maps to UnexpectedEof, so its text is "early eof" rather than asio's message.
    if (ec == asio::error::eof) {
        co_return tl::unexpected(io_error(make_error_code(Socks5Errc::UnexpectedEof)));
    }
    if (ec) {
        co_return tl::unexpected(io_error(ec));
    }
    co_return Socks5Result<void>{};
}

namespace {

constexpr size_t kDiscardLimit = 64 * 1024;

void discard_received(tcp::socket& socket) {
    std::array<uint8_t, 4096> sink{};
    std::error_code ec;
    // Drains only what is already buffered. It stops on an error, when nothing is available, or
    // once the cap is reached; the last read may pass the cap by under 4096 bytes.
    for (size_t dropped = 0; dropped < kDiscardLimit;) {
        const size_t ready = socket.available(ec);
        if (ec || ready == 0) {
            return;
        }
        dropped += socket.read_some(asio::buffer(sink), ec);
        if (ec) {
            return;
        }
    }
}

}  // namespace

void close_gracefully(tcp::socket& socket) {
    std::error_code ignored;
    // The send side ends first, so the reply just written goes out ahead of the FIN; the errors
    // are ignored because the socket closes anyway.
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    discard_received(socket);
    socket.close(ignored);
}

Task<Socks5Result<void>> write_all(tcp::socket& socket, std::span<const uint8_t> bytes) {
    auto written = co_await platform::async::write_all(socket, bytes);
    // Only the error type is converted; a successful write passes through as it is.
    co_return written.map_error(io_error);
}

}  // namespace detail
}  // namespace qor_socks5
