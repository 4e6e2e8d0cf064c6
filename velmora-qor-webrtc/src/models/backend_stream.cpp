#include "velmora-qor-webrtc/src/models/backend_stream.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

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
    if (ec == asio::error::eof) {
        co_return size_t{0};
    }
    co_return completed(ec, n);
}

void TcpReadHalf::cancel_read() {
    std::error_code ignored;
    socket_.cancel(ignored);
}

TcpWriteHalf::~TcpWriteHalf() {
    if (shutdown_on_drop_ && socket_.is_open()) {
        ::shutdown(socket_.native_handle(), SHUT_WR);
    }
}

Task<IoResult<size_t>> TcpWriteHalf::write_some(std::span<const uint8_t> buf) {
    std::error_code ec;
    const size_t n = co_await socket_.async_write_some(
        asio::buffer(buf.data(), buf.size()), asio::redirect_error(asio::use_awaitable, ec));
    co_return completed(ec, n);
}

size_t TcpWriteHalf::write_now(std::span<const uint8_t> buf) {
    const ssize_t n =
        ::send(socket_.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    return n > 0 ? static_cast<size_t>(n) : 0;
}

IoResult<void> TcpWriteHalf::shutdown_write() {
    if (::shutdown(socket_.native_handle(), SHUT_WR) != 0 && errno != ENOTCONN) {
        return tl::make_unexpected(std::error_code(errno, std::system_category()));
    }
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
    const int fd = ::dup(socket.native_handle());
    if (fd < 0) {
        return tl::make_unexpected(std::error_code(errno, std::system_category()));
    }
    asio::ip::tcp::socket writer(socket.get_executor());
    writer.assign(protocol, fd, ec);
    if (ec) {
        ::close(fd);
        return tl::make_unexpected(ec);
    }
    return std::pair{TcpReadHalf(std::move(socket)), TcpWriteHalf(std::move(writer))};
}

Task<IoResult<size_t>> TcpHalvesStream::read_some(std::span<uint8_t> buf) {
    if (!read_) {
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
