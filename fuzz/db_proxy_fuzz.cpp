// A database proxy's answers during the handshake, read over a real loopback connection in the
// segments the input chooses: args, then ready. The outcome is held to a reading of the whole
// answer at once (the instruction, or which failure), so it cannot depend on how TCP cut the
// bytes, and what follows ready is left for the session, byte for byte.
// Input: a segment-size byte, then the proxy's bytes (it closes after the last one).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>

#include "fuzz/fuzz_check.hpp"
#include "fuzz/local_loop.hpp"
#include "platform/async/async.hpp"
#include "tessel-protocol/src/streaming.hpp"
#include "test-support/loopback.hpp"
#include "velmora-qor-webrtc/src/channel/connections/db_proxy.hpp"

namespace {

using asio::ip::tcp;
using platform::async::Task;
using tessel_protocol::OwnedInstruction;

struct Step {
    bool ok = false;
    OwnedInstruction instruction;
    std::string error_prefix;  // the failure's text starts so
};

// What reading `expected` off `rest` must give when the proxy sends `rest` and closes.
Step expected_step(std::string_view& rest, const std::string& expected) {
    Step s;
    auto peeked = tessel_protocol::peek_instruction(rest);
    if (!peeked) {
        s.error_prefix =
            peeked.error().is_incomplete()
                ? "EOF during DatabaseProxy handshake while waiting for '" + expected + "'"
                : "Error peeking instruction while expecting '" + expected + "': ";
        return s;
    }
    auto parsed = tessel_protocol::parse_instruction_content(rest.substr(0, peeked->length - 1));
    if (!parsed) {
        s.error_prefix = "DatabaseProxy Handshake: Failed to parse instruction: ";
        return s;
    }
    rest.remove_prefix(peeked->length);
    if (parsed->opcode == "error") {
        s.error_prefix = "Proxy sent error 'error' (";
    } else if (parsed->opcode != expected) {
        s.error_prefix = "Expected opcode '" + expected + "', got '" + parsed->opcode + "'";
    } else {
        s.ok = true;
        s.instruction = std::move(*parsed);
    }
    return s;
}

Task<void> proxy_side(tcp::socket socket, std::string bytes, size_t segment) {
    for (size_t at = 0; at < bytes.size(); at += segment) {
        const std::string_view part = std::string_view(bytes).substr(at, segment);
        co_await asio::async_write(socket, asio::buffer(part), asio::use_awaitable);
    }
    socket.shutdown(tcp::socket::shutdown_send);
    co_await test_support::read_to_end(socket);
}

Task<void> check(tcp::socket client, tcp::socket proxy, std::string bytes, size_t segment) {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, proxy_side(std::move(proxy), bytes, segment), asio::detached);
    platform::bytes::BytesMut buffer;
    std::string_view rest = bytes;
    for (const std::string expected : {"args", "ready"}) {
        const Step want = expected_step(rest, expected);
        auto got = co_await velmora_qor_webrtc::channel::read_expected_proxy_instruction(
            client, buffer, "ch", "conv", expected, 1);
        FUZZ_CHECK(got.has_value() == want.ok);
        if (!got) {
            FUZZ_CHECK(got.error().starts_with(want.error_prefix));
            co_return;
        }
        FUZZ_CHECK(*got == want.instruction);
    }
    std::string left(buffer.view());
    left += co_await test_support::read_to_end(client);
    FUZZ_CHECK(left == rest);
}

fuzz_support::LocalLoop& loop() {
    static fuzz_support::LocalLoop* made = new fuzz_support::LocalLoop();
    return *made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 8192) {
        return 0;
    }
    const size_t segment = 1 + data[0] % 32 * 16;
    auto [client, proxy] = loop().connect();
    loop().run(check(std::move(client), std::move(proxy),
                     std::string(reinterpret_cast<const char*>(data) + 1, size - 1), segment));
    return 0;
}
