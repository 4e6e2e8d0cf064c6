/*
 * Carries a backend TCP connection as two halves with separate descriptors. split_tcp keeps the
 * original socket for the read half, which reads through asio, and gives a duplicated descriptor
 * to the write half. The write half sends with nonblocking send calls and registers its descriptor
 * with the reactor, through a temporary socket, only while the kernel buffer is full.
 * TcpHalvesStream puts both halves behind BackendStream, and a local error category names the
 * stream's own two failures.
 */
#include "velmora-qor-webrtc/src/models/backend_stream.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/async/cancelled.hpp"

namespace velmora_qor_webrtc {

using platform::async::Task;

namespace {

class BackendStreamCategory : public std::error_category {
  public:
    const char* name() const noexcept override { return "backend stream"; }
    std::string message(int ev) const override {
        // Values outside the enum fall through the switch to the generic text.
        switch (static_cast<BackendStreamErrc>(ev)) {
            case BackendStreamErrc::WriteZero:
                return "write zero";
            case BackendStreamErrc::ReadHalfUnavailable:
                return "Read half is not available";
        }
        return "unknown backend stream error";
    }
};

// A cancelled task must end as cancelled, not carry on as if the peer had gone.
IoResult<size_t> completed(std::error_code ec, size_t n) {
    platform::async::throw_if_cancelled(ec);
    if (ec) {
        return tl::make_unexpected(ec);
    }
    return n;
}

}  // namespace

const std::error_category& backend_stream_category() {
    static const BackendStreamCategory category;
    return category;
}

std::error_code make_error_code(BackendStreamErrc e) {
    return {static_cast<int>(e), backend_stream_category()};
}

Task<IoResult<size_t>> TcpReadHalf::read_some(std::span<uint8_t> buf) {
    std::error_code ec;
    const size_t n = co_await socket_.async_read_some(
        asio::buffer(buf.data(), buf.size()), asio::redirect_error(asio::use_awaitable, ec));
    // End of stream is reported as a count of 0, as BackendStream promises, rather than as an
    // error.
    if (ec == asio::error::eof) {
        co_return size_t{0};
    }
    co_return completed(ec, n);
}

void TcpReadHalf::cancel_read() {
    std::error_code ignored;
    socket_.cancel(ignored);
}

namespace {

std::error_code last_system_error() {
    return {errno, std::system_category()};
}

// Until the socket has room for more: the descriptor joins the reactor for the wait only.
Task<IoResult<void>> wait_for_room(asio::any_io_executor executor, asio::ip::tcp protocol, int fd) {
    asio::ip::tcp::socket waiter(std::move(executor));
    std::error_code ec;
    waiter.assign(protocol, fd, ec);
    if (ec) {
        co_return tl::make_unexpected(ec);
    }
    // On every exit, including when throw_if_cancelled throws, releases the borrowed descriptor
    // without closing it, so the write half keeps owning it; it is built only after assign
    // succeeded.
    struct GiveBack {
        asio::ip::tcp::socket& socket;
        ~GiveBack() {
            std::error_code ignored;
            (void)socket.release(ignored);
        }
    } give_back{waiter};
    co_await waiter.async_wait(asio::ip::tcp::socket::wait_write,
                               asio::redirect_error(asio::use_awaitable, ec));
    platform::async::throw_if_cancelled(ec);
    if (ec) {
        co_return tl::make_unexpected(ec);
    }
    co_return IoResult<void>{};
}

}  // namespace

TcpWriteHalf::TcpWriteHalf(asio::ip::tcp::socket socket) : executor_(socket.get_executor()) {
    std::error_code ec;
    if (!socket.is_open()) {
        return;
    }
    // The protocol (v4 or v6) is kept because wait_for_room needs it to assign the descriptor to a
    // socket again.
    protocol_ = socket.local_endpoint(ec).protocol();
    // release hands the descriptor over without closing it; if release fails, fd_ stays -1 and
    // every write reports EBADF.
    fd_ = socket.release(ec);
    if (ec) {
        fd_ = -1;
    }
}

// The source is left at -1, so its destructor closes nothing.
TcpWriteHalf::TcpWriteHalf(TcpWriteHalf&& other) noexcept
    : executor_(other.executor_),
      protocol_(other.protocol_),
      fd_(std::exchange(other.fd_, -1)),
      shutdown_on_drop_(other.shutdown_on_drop_) {}

TcpWriteHalf::~TcpWriteHalf() {
    if (fd_ < 0) {
        return;
    }
    // The read half may hold another descriptor on the same connection, and close alone does not
    // end the write direction while one is open, so shutdown comes first.
    if (shutdown_on_drop_) {
        ::shutdown(fd_, SHUT_WR);
    }
    ::close(fd_);
}

Task<IoResult<size_t>> TcpWriteHalf::write_some(std::span<const uint8_t> buf) {
    const int fd = fd_;
    const asio::any_io_executor executor = executor_;
    const asio::ip::tcp protocol = protocol_;
    if (fd < 0) {
        co_return tl::make_unexpected(std::error_code(EBADF, std::system_category()));
    }
    for (;;) {
        // MSG_DONTWAIT keeps the call from blocking the thread; MSG_NOSIGNAL turns a send to a
        // closed peer into an EPIPE error instead of a SIGPIPE.
        const ssize_t n = ::send(fd, buf.data(), buf.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) {
            co_return static_cast<size_t>(n);
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            co_return tl::make_unexpected(last_system_error());
        }
        // Reached only when the buffer is full: waits for writability, then the loop sends again.
        auto waiting = wait_for_room(executor, protocol, fd);
        auto room = co_await std::move(waiting);
        if (!room) {
            co_return tl::make_unexpected(room.error());
        }
    }
}

size_t TcpWriteHalf::write_now(std::span<const uint8_t> buf) {
    if (fd_ < 0) {
        return 0;
    }
    const ssize_t n = ::send(fd_, buf.data(), buf.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    // A failure (EAGAIN included) and an empty buffer both give 0.
    return n > 0 ? static_cast<size_t>(n) : 0;
}

IoResult<void> TcpWriteHalf::shutdown_write() {
    if (fd_ < 0) {
        return tl::make_unexpected(std::error_code(EBADF, std::system_category()));
    }
    if (::shutdown(fd_, SHUT_WR) != 0 && errno != ENOTCONN) {
        return tl::make_unexpected(last_system_error());
    }
    // Set only on success, so after a failed call the destructor still tries to shut the write
    // direction.
    shutdown_on_drop_ = false;
    return {};
}

tl::expected<std::pair<TcpReadHalf, TcpWriteHalf>, std::error_code> split_tcp(
    asio::ip::tcp::socket socket) {
    std::error_code ec;
    const auto protocol = socket.local_endpoint(ec).protocol();
    if (ec) {
        return tl::make_unexpected(ec);
    }
    // On failure the socket, taken by value, is closed when the function returns.
    const int fd = ::dup(socket.native_handle());
    if (fd < 0) {
        return tl::make_unexpected(last_system_error());
    }
    auto executor = socket.get_executor();
    return std::pair{TcpReadHalf(std::move(socket)),
                     TcpWriteHalf(std::move(executor), protocol, fd)};
}

Task<IoResult<size_t>> TcpHalvesStream::read_some(std::span<uint8_t> buf) {
    if (!read_) {
        // The stream may be built without a read half; reads then fail at once.
        co_return tl::make_unexpected(make_error_code(BackendStreamErrc::ReadHalfUnavailable));
    }
    co_return co_await read_->read_some(buf);
}

Task<IoResult<size_t>> TcpHalvesStream::write_some(std::span<const uint8_t> buf) {
    return write_.write_some(buf);
}

Task<IoResult<void>> TcpHalvesStream::flush() {
    co_return IoResult<void>{};
}

Task<IoResult<void>> TcpHalvesStream::shutdown_write_half() {
    co_return write_.shutdown_write();
}

}  // namespace velmora_qor_webrtc
