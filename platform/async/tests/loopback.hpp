#pragma once
// Real TCP connections on loopback for tests that talk to a socket the code under test owns.
#include <array>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "platform/async/task.hpp"
#include "platform/async/time.hpp"

namespace platform::async::test {

struct LoopbackPair {
    asio::ip::tcp::socket client;
    asio::ip::tcp::socket accepted;
};

// A client connected to a loopback listener, and the socket the listener accepted for it.
inline Task<LoopbackPair> connect_on_loopback() {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::acceptor acceptor(ex, {asio::ip::address_v4::loopback(), 0});
    asio::ip::tcp::socket client(ex);
    co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    asio::ip::tcp::socket accepted = co_await acceptor.async_accept(asio::use_awaitable);
    co_return LoopbackPair{std::move(client), std::move(accepted)};
}

inline Task<void> send_text(asio::ip::tcp::socket& s, std::string_view bytes) {
    co_await asio::async_write(s, asio::buffer(bytes), asio::use_awaitable);
}

namespace detail {

struct ReadStep {
    size_t n = 0;
    std::error_code ec;
};

inline Task<ReadStep> read_step(asio::ip::tcp::socket& s, std::array<char, 512>& buf) {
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
inline Task<std::string> read_to_end(asio::ip::tcp::socket& s) {
    std::string got;
    std::array<char, 512> buf{};
    for (;;) {
        auto step = co_await timeout(Duration::from_secs(2), detail::read_step(s, buf));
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

}  // namespace platform::async::test
