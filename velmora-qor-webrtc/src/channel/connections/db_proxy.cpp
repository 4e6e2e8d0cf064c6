// The database-proxy handshake: Guacamole-format instructions, one exchange per connection.
#include "velmora-qor-webrtc/src/channel/connections/db_proxy.hpp"

#include <array>
#include <vector>

#include <fmt/format.h>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/async/cancelled.hpp"
#include "platform/async/write_all.hpp"
#include "platform/log/log.hpp"
#include "platform/text/text.hpp"
#include "tessel-protocol/src/resumable_peek.hpp"
#include "tessel-protocol/src/streaming.hpp"
#include "velmora-qor-webrtc/src/channel/connections.hpp"
#include "velmora-qor-webrtc/src/channel/log_ids.hpp"
#include "velmora-qor-webrtc/src/logger.hpp"
#include "velmora-qor-webrtc/src/verbose.hpp"

namespace velmora_qor_webrtc::channel {

using platform::async::Task;
using platform::bytes::BytesMut;
using tessel_protocol::OwnedInstruction;

namespace {

// Each read when more handshake bytes are needed takes at most 1024 bytes.
constexpr size_t kProxyReadChunk = 1024;

// ["a", "b"]
std::string list_form(const std::vector<std::string>& items) {
    // An empty list gives "[]".
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i != 0) {
            out += ", ";
        }
        out += platform::text::quoted(items[i]);
    }
    out += "]";
    return out;
}

// A missing key gives an empty string.
std::string lookup(const std::map<std::string, std::string>& params, const char* key) {
    auto it = params.find(key);
    return it == params.end() ? std::string() : it->second;
}

// Serializes the instruction and writes all of it; a write failure comes back as its error
// message.
Task<tl::expected<void, std::string>> send_instruction(asio::ip::tcp::socket& socket,
                                                       std::string opcode,
                                                       std::vector<std::string> args) {
    const OwnedInstruction instruction{std::move(opcode), std::move(args)};
    const platform::bytes::Bytes bytes = tessel_protocol::instruction_to_bytes(instruction);
    auto written = co_await platform::async::write_all(socket, bytes.span());
    if (!written) {
        co_return tl::make_unexpected(written.error().message());
    }
    co_return tl::expected<void, std::string>{};
}

// One complete instruction off the front of the buffer, none while more bytes are needed. `scan`
// remembers how far an unfinished instruction was looked at, as long as the buffer only grows.
tl::expected<std::optional<OwnedInstruction>, std::string> take_instruction(
    BytesMut& buffer, tessel_protocol::ResumablePeek& scan, const std::string& expected) {
    // An empty buffer returns none without calling peek.
    if (buffer.empty()) {
        return std::nullopt;
    }
    auto peeked = scan.peek(buffer.view());
    if (!peeked) {
        // An incomplete instruction only means more bytes are needed; any other peek error ends
        // the handshake.
        if (!peeked.error().is_incomplete()) {
            return tl::make_unexpected(
                fmt::format("Error peeking instruction while expecting '{}': {}", expected,
                            peeked.error().debug_form()));
        }
        // The size cap applies only while the instruction is still incomplete: a buffer longer
        // than kMaxProxyInstruction bytes with no complete instruction fails.
        if (buffer.size() > kMaxProxyInstruction) {
            return tl::make_unexpected(
                fmt::format("DatabaseProxy instruction while expecting '{}' exceeds {} bytes",
                            expected, kMaxProxyInstruction));
        }
        return std::nullopt;
    }
    const size_t length = peeked->length;
    if (length == 0 || length > buffer.size()) {
        return tl::make_unexpected(
            std::string("Peeked instruction length is invalid or exceeds buffer."));
    }
    // The content passed for parsing leaves out the last byte of the peeked length, the ';'
    // terminator. For example, "5.ready;" has length 8 and is parsed as "5.ready".
    auto parsed = tessel_protocol::parse_instruction_content(buffer.view().substr(0, length - 1));
    if (!parsed) {
        return tl::make_unexpected(fmt::format(
            "DatabaseProxy Handshake: Failed to parse instruction: {}", parsed.error().display()));
    }
    // Only the parsed instruction is consumed; any bytes after it stay in the buffer.
    buffer.advance(length);
    return std::optional<OwnedInstruction>(std::move(*parsed));
}

}  // namespace

// Three names have aliases, checked in order, and the first key present wins even if its value is
// empty. For example, "target_host" with {hostname: "db1", target_host: "db2"} gives "db1". Any
// other name is looked up as it stands, and a missing name gives an empty string.
std::string proxy_param_value(const std::map<std::string, std::string>& params,
                              std::string_view name) {
    auto first_of = [&](std::initializer_list<const char*> keys) {
        for (const char* key : keys) {
            if (params.count(key) != 0) {
                return lookup(params, key);
            }
        }
        return std::string();
    };
    if (name == "target_host") {
        return first_of({"hostname", "target_host"});
    }
    if (name == "target_port") {
        return first_of({"port", "target_port"});
    }
    if (name == "session_uid") {
        return first_of({"session_uid", "sessionUid", "conversation_id"});
    }
    auto it = params.find(std::string(name));
    return it == params.end() ? std::string() : it->second;
}

Task<tl::expected<OwnedInstruction, std::string>> read_expected_proxy_instruction(
    asio::ip::tcp::socket& socket, BytesMut& buffer, std::string /*channel_id*/,
    std::string /*conversation_id*/, std::string expected, uint32_t /*conn_no*/) {
    // Each call starts a fresh scan, which is valid because within the loop the buffer only grows
    // until an instruction is taken.
    tessel_protocol::ResumablePeek scan;
    for (;;) {
        auto taken = take_instruction(buffer, scan, expected);
        if (!taken) {
            co_return tl::make_unexpected(std::move(taken.error()));
        }
        if (*taken) {
            OwnedInstruction instruction = std::move(**taken);
            // An error instruction is reported before the opcode is compared, so it never shows up
            // as a mismatch.
            if (instruction.opcode == "error") {
                co_return tl::make_unexpected(
                    fmt::format("Proxy sent error '{}' ({}) during handshake", instruction.opcode,
                                list_form(instruction.args)));
            }
            if (instruction.opcode != expected) {
                co_return tl::make_unexpected(
                    fmt::format("Expected opcode '{}', got '{}'", expected, instruction.opcode));
            }
            co_return instruction;
        }
        std::array<uint8_t, kProxyReadChunk> chunk{};
        std::error_code ec;
        const size_t n = co_await socket.async_read_some(
            asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
        // A cancelled read leaves through throw_if_cancelled before the EOF and error checks.
        platform::async::throw_if_cancelled(ec);
        // Both an EOF error and a successful read of zero bytes count as the proxy closing
        // mid-handshake.
        if (ec == asio::error::eof || (!ec && n == 0)) {
            co_return tl::make_unexpected(
                fmt::format("EOF during DatabaseProxy handshake while waiting for '{}'", expected));
        }
        if (ec) {
            co_return tl::make_unexpected(ec.message());
        }
        buffer.extend(std::span<const uint8_t>(chunk.data(), n));
    }
}

namespace {

// The exchange itself; the caller owns the receive buffer so that it goes back to the pool on
// every way out, cancellation included.
Task<tl::expected<void, std::string>> run_handshake(asio::ip::tcp::socket& socket, BytesMut& buffer,
                                                    std::string channel_id,
                                                    std::string conversation_id, uint32_t conn_no,
                                                    std::string db_type, DbParams db_params) {
    std::vector<std::string> values;
    {
        // The params lock is held through the select and args exchange, network waits included,
        // and is released before connect is sent.
        auto params = co_await db_params.lock();
        if (verbose_enabled()) {
            VQ_DEBUG(kConnectionsTarget,
                     "DatabaseProxy Handshake: Sending 'select' ({}, db_type: {})",
                     ChannelIds{channel_id, conversation_id}, db_type);
        }
        std::vector<std::string> select_args{db_type};
        auto sent = co_await send_instruction(socket, "select", std::move(select_args));
        if (!sent) {
            co_return tl::make_unexpected(std::move(sent.error()));
        }
        auto args = co_await read_expected_proxy_instruction(socket, buffer, channel_id,
                                                             conversation_id, "args", conn_no);
        if (!args) {
            co_return tl::make_unexpected(std::move(args.error()));
        }
        if (verbose_enabled()) {
            VQ_DEBUG(kConnectionsTarget, "DatabaseProxy Handshake: Received 'args' ({}, args: {})",
                     ChannelIds{channel_id, conversation_id}, list_form(args->args));
        }
        // One value per requested name, in the proxy's order; names with no value give empty
        // strings, so the counts always match.
        for (const auto& name : args->args) {
            values.push_back(proxy_param_value(*params, name));
        }
    }
    if (verbose_enabled()) {
        VQ_DEBUG(kConnectionsTarget, "DatabaseProxy Handshake: Sending 'connect' ({})",
                 ChannelIds{channel_id, conversation_id});
    }
    auto sent = co_await send_instruction(socket, "connect", std::move(values));
    if (!sent) {
        co_return tl::make_unexpected(std::move(sent.error()));
    }
    auto ready = co_await read_expected_proxy_instruction(socket, buffer, channel_id,
                                                          conversation_id, "ready", conn_no);
    if (!ready) {
        co_return tl::make_unexpected(std::move(ready.error()));
    }
    if (verbose_enabled()) {
        // The first argument of ready, if present, is logged as the session id.
        if (!ready->args.empty()) {
            VQ_DEBUG(kConnectionsTarget, "DatabaseProxy handshake completed ({}, session_id: {})",
                     ChannelIds{channel_id, conversation_id}, ready->args.front());
        } else {
            VQ_DEBUG(kConnectionsTarget, "DatabaseProxy handshake completed ({})",
                     ChannelIds{channel_id, conversation_id});
        }
    }
    co_return tl::expected<void, std::string>{};
}

// Gives the buffer back however the handshake ends.
struct PooledBuffer {
    BufferPool pool;
    BytesMut buffer;
    // The destructor returns the buffer on every exit from the coroutine, including a cancellation
    // thrown out of a read.
    ~PooledBuffer() { pool.return_buffer(std::move(buffer)); }
};

}  // namespace

Task<tl::expected<std::string, std::string>> perform_database_proxy_handshake(
    asio::ip::tcp::socket& socket, std::string channel_id, std::string conversation_id,
    uint32_t conn_no, std::string db_type, DbParams db_params, BufferPool pool) {
    PooledBuffer receive{pool, pool.acquire()};
    auto done = co_await run_handshake(socket, receive.buffer, std::move(channel_id),
                                       std::move(conversation_id), conn_no, std::move(db_type),
                                       std::move(db_params));
    if (!done) {
        co_return tl::make_unexpected(std::move(done.error()));
    }
    // Bytes the proxy sent after ready stay in the buffer and are returned as the session's first
    // bytes. The copy is made before the destructor hands the buffer back.
    co_return std::string(receive.buffer.view());
}

}  // namespace velmora_qor_webrtc::channel
