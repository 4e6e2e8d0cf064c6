/*
 * Runs perform_guacd_handshake against a scripted server on loopback in one shared runtime. serve
 * accepts one connection and works through the steps: it waits for the named opcode among the
 * bytes the handshake sent, writes the step's segments, and may then close or reset. The client
 * connects, publishes its socket descriptor through a shared atomic so the server can pace its
 * writes, and runs the handshake under a time limit.
 */
#include "fake_guacd.hpp"

#include <sys/ioctl.h>

#include <atomic>
#include <memory>

#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "platform/async/async.hpp"
#include "tessel-protocol/src/streaming.hpp"

namespace tessel_guacd::testing {

namespace {

using asio::ip::tcp;
using platform::async::Task;

// Created once on first use and shared by every run in the process.
platform::async::Runtime& runtime() {
    static auto rt = platform::async::Runtime::create(2);
    return *rt;
}

// Reads until the handshake has sent an instruction with `opcode` (none: until it closes); false
// when it went away first.
Task<bool> receive_until(tcp::socket& socket, std::string& received, size_t& consumed,
                         std::optional<std::string_view> opcode) {
    std::array<char, 512> chunk;
    for (;;) {
        // Peeks from consumed onward, so each instruction is counted once across calls;
        // instructions with other opcodes are stepped over.
        const auto peeked =
            tessel_protocol::peek_instruction(std::string_view(received).substr(consumed));
        if (peeked) {
            consumed += peeked->length;
            // With no opcode the comparison never holds, so the loop ends only when a read fails,
            // as when the handshake closes its socket.
            if (peeked->opcode == opcode) {
                co_return true;
            }
            continue;
        }
        std::error_code ec;
        const size_t n = co_await socket.async_read_some(
            asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            co_return false;
        }
        received.append(chunk.data(), n);
    }
}

Task<void> drain(tcp::socket& socket, std::string& received) {
    // Starts past the bytes already received, then records everything more until the handshake
    // closes.
    size_t consumed = received.size();
    co_await receive_until(socket, received, consumed, std::nullopt);
}

// The handshake's socket, so that a segment is written only once the previous one was read:
// on a busy machine the reader could otherwise come late and find several segments at once.
using ClientFd = std::shared_ptr<std::atomic<int>>;

Task<void> wait_until_read(const ClientFd& client) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (;;) {
        int unread = 0;
        const int fd = client->load();
        // Returns once the client has no unread bytes, its descriptor is cleared (-1) or the ioctl
        // fails, or two seconds have passed; it polls every millisecond.
        if (fd < 0 || ::ioctl(fd, FIONREAD, &unread) != 0 || unread == 0 ||
            std::chrono::steady_clock::now() >= give_up) {
            co_return;
        }
        co_await platform::async::sleep(std::chrono::milliseconds(1));
    }
}

Task<void> perform(tcp::socket& socket, const GuacdStep& step, const ClientFd& client) {
    for (size_t i = 0; i < step.writes.size(); ++i) {
        if (i > 0) {
            // Waiting until the previous segment has been read, then 15 ms more, makes each write
            // arrive at the reader on its own.
            co_await wait_until_read(client);
            co_await platform::async::sleep(std::chrono::milliseconds(15));
        }
        std::error_code ec;
        co_await asio::async_write(socket, asio::buffer(step.writes[i]),
                                   asio::redirect_error(asio::use_awaitable, ec));
    }
    if (step.end == GuacdStep::End::Reset) {
        // A zero linger makes the close below send an RST instead of a FIN.
        socket.set_option(asio::socket_base::linger(true, 0));
    }
    if (step.end != GuacdStep::End::Continue) {
        socket.close();
    }
}

Task<std::string> serve(tcp::acceptor acceptor, std::vector<GuacdStep> script, ClientFd client) {
    tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
    socket.set_option(tcp::no_delay(true));
    std::string received;
    size_t consumed = 0;
    for (const GuacdStep& step : script) {
        if (!step.after.empty()) {
            const bool arrived = co_await receive_until(socket, received, consumed, step.after);
            if (!arrived) {
                co_return received;
            }
        }
        co_await perform(socket, step, client);
        // A Close or Reset step ends the script; the bytes received so far are the result.
        if (!socket.is_open()) {
            co_return received;
        }
    }
    co_await drain(socket, received);
    co_return received;
}

Task<std::optional<HandshakeResult>> handshake(uint16_t port, SharedGuacdParams params,
                                               std::chrono::milliseconds limit, ClientFd client) {
    tcp::socket socket(co_await asio::this_coro::executor);
    co_await socket.async_connect({asio::ip::address_v4::loopback(), port}, asio::use_awaitable);
    client->store(socket.native_handle());
    // As the real caller does: the handshake's small writes must not wait for delayed ACKs.
    socket.set_option(tcp::no_delay(true));
    auto result = co_await platform::async::timeout(
        limit, perform_guacd_handshake(socket, std::move(params), "chan-1", "conv-1", 7));
    // Cleared before the close so that wait_until_read stops probing a descriptor that may no
    // longer be this socket.
    client->store(-1);
    socket.close();
    co_return result;
}

}  // namespace

HandshakeRun run_against_fake_guacd(std::vector<GuacdStep> script, SharedGuacdParams params,
                                    std::chrono::milliseconds limit) {
    auto& rt = runtime();
    // Port 0 lets the system choose a free port, which is read back on the next line.
    tcp::acceptor acceptor(rt.executor(), {asio::ip::address_v4::loopback(), 0});
    const uint16_t port = acceptor.local_endpoint().port();
    auto client = std::make_shared<std::atomic<int>>(-1);
    auto server = rt.spawn(serve(std::move(acceptor), std::move(script), client));
    HandshakeRun run;
    run.result = rt.block_on(handshake(port, std::move(params), limit, client));
    // The handshake's socket is closed by now, so the server's final drain ends; an exception the
    // server threw is rethrown here.
    auto received = server.wait();
    if (!received) {
        std::rethrow_exception(received.error());
    }
    run.received = std::move(*received);
    return run;
}

SharedGuacdParams make_params(ParamMap values) {
    auto params = std::make_shared<GuacdParams>();
    params->values = std::move(values);
    return params;
}

}  // namespace tessel_guacd::testing
