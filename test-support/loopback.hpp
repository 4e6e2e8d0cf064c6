#pragma once
// Real TCP connections on loopback: a connected pair for tests that talk to a socket the code
// under test owns, reading to the end of a stream, and a server with a thread per connection.
// Whatever opens sockets first checks that the test runs where only loopback exists.
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <asio/io_context.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "platform/async/task.hpp"
#include "platform/async/time.hpp"

namespace test_support {

// True when the host (the test's network namespace) has an up loopback interface and no other
// up interface with an address, so nothing a test sends leaves the machine.
bool only_loopback();

#define REQUIRE_LOOPBACK_ONLY()                                                        \
    do {                                                                               \
        if (!::test_support::only_loopback()) {                                        \
            GTEST_SKIP() << "opens sockets: run inside scripts/netns (loopback only)"; \
        }                                                                              \
    } while (0)

struct LoopbackPair {
    asio::ip::tcp::socket client;
    asio::ip::tcp::socket accepted;
};

// A client connected to a loopback listener, and the socket the listener accepted for it.
inline platform::async::Task<LoopbackPair> connect_on_loopback() {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::acceptor acceptor(ex, {asio::ip::address_v4::loopback(), 0});
    asio::ip::tcp::socket client(ex);
    co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    asio::ip::tcp::socket accepted = co_await acceptor.async_accept(asio::use_awaitable);
    co_return LoopbackPair{std::move(client), std::move(accepted)};
}

inline platform::async::Task<void> send_text(asio::ip::tcp::socket& s, std::string_view bytes) {
    co_await asio::async_write(s, asio::buffer(bytes), asio::use_awaitable);
}

namespace detail {

struct ReadStep {
    size_t n = 0;
    std::error_code ec;
};

inline platform::async::Task<ReadStep> read_step(asio::ip::tcp::socket& s,
                                                 std::array<char, 512>& buf) {
    ReadStep step;
    step.n = co_await s.async_read_some(asio::buffer(buf),
                                        asio::redirect_error(asio::use_awaitable, step.ec));
    co_return step;
}

}  // namespace detail

// Everything the socket yields until its peer ends its sending direction. An end other than a
// clean end of stream (a reset above all, which can cost the reader bytes the peer sent) shows as
// a marker "<ended by ...>" after the bytes, and no end within 2 s as "<no end within 2 s>", so
// that comparing the text with what was expected also checks how the stream ended.
inline platform::async::Task<std::string> read_to_end(asio::ip::tcp::socket& s) {
    std::string got;
    std::array<char, 512> buf{};
    for (;;) {
        auto step = co_await platform::async::timeout(platform::async::Duration::from_secs(2),
                                                      detail::read_step(s, buf));
        if (!step) {
            co_return got + "<no end within 2 s>";
        }
        got.append(buf.data(), step->n);
        if (step->ec == asio::error::eof) {
            co_return got;
        }
        if (step->ec) {
            co_return got + fmt::format("<ended by {}>", step->ec.message());
        }
    }
}

// A loopback TCP server whose every accepted connection runs `serve` on a thread of its own, with
// blocking sockets: what the far end does is then plain to read where it is used.
class ThreadServer {
  public:
    using Serve = std::function<void(asio::ip::tcp::socket&)>;

    // Listens at once, so that port() is known before start().
    explicit ThreadServer(asio::ip::address_v4 address = asio::ip::address_v4::loopback());
    explicit ThreadServer(Serve serve) : ThreadServer() { start(std::move(serve)); }
    ThreadServer(const ThreadServer&) = delete;
    ThreadServer& operator=(const ThreadServer&) = delete;
    ~ThreadServer();

    // Accepts from now on; call once.
    void start(Serve serve);
    uint16_t port() const { return acceptor_.local_endpoint().port(); }

  private:
    void accept_loop();

    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_{io_};
    Serve serve_;
    std::thread accept_thread_;
    std::mutex mu_;
    std::vector<std::shared_ptr<asio::ip::tcp::socket>> sockets_;
    std::vector<std::thread> workers_;
};

}  // namespace test_support
