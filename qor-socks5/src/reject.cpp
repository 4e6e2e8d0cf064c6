// Refusing a client that may not use the proxy. The refusal has to reach the client: closing a
// socket that still holds unread bytes makes the kernel answer with a reset instead of an orderly
// end, and a reset can overtake the reply or make the client's stack throw it away.
#include <array>
#include <system_error>

#include "platform/async/duration.hpp"
#include "platform/async/time.hpp"
#include "qor-socks5/src/handshake.hpp"
#include "qor-socks5/src/wire.hpp"

namespace qor_socks5 {

using asio::ip::tcp;
using platform::async::Task;
using namespace detail;

namespace {

// A refused client gets little patience: it holds a socket and a task for nothing, and the
// server gives up on a whole rejection soon after (2 s), when the refusal could no longer be sent.
const platform::async::Duration kGreetingLimit = platform::async::Duration::from_secs(1);

struct Greeting {
    std::array<uint8_t, 2> head{};  // VER, NMETHODS
    bool head_read = false;
};

// The whole greeting: VER and NMETHODS, then the methods of version 5 (other versions define no
// more, and whatever they sent is discarded when the socket closes).
Task<void> read_greeting(tcp::socket& socket, Greeting& greeting) {
    // g++ 12 mis-builds a co_await inside a negated condition.
    auto head = co_await read_exact(socket, greeting.head);
    if (!head) {
        co_return;
    }
    greeting.head_read = true;
    if (greeting.head[0] == kVersion) {
        std::array<uint8_t, 255> methods{};
        co_await read_exact(socket, std::span<uint8_t>(methods.data(), greeting.head[1]));
    }
}

}  // namespace

Task<Socks5Result<void>> reject_socks5_client(tcp::socket socket) {
    Greeting greeting;
    const auto finished =
        co_await platform::async::timeout(kGreetingLimit, read_greeting(socket, greeting));
    Socks5Result<void> outcome;
    if (!finished && !greeting.head_read) {
        // Not a client that left: one that never spoke, which the server reports.
        outcome = tl::unexpected(io_error(std::make_error_code(std::errc::timed_out)));
    } else if (greeting.head_read && greeting.head[0] == kVersion) {
        outcome = co_await write_all(socket, kMethodRefused);
    } else if (greeting.head_read) {
        outcome = co_await send_socks5_reply(socket, kReplyGeneralFailure);
    }
    close_gracefully(socket);
    co_return outcome;
}

}  // namespace qor_socks5
