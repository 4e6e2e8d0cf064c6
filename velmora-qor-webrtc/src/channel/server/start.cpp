// Binding the local listener of a server-mode channel and starting its server task; stopping it
// again.
#include <fcntl.h>
#include <sys/socket.h>

#include <charconv>
#include <utility>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "velmora-qor-webrtc/src/channel/connections.hpp"
#include "velmora-qor-webrtc/src/channel/server.hpp"
#include "velmora-qor-webrtc/src/models/resolve.hpp"

namespace velmora_qor_webrtc::channel {

using asio::ip::tcp;
using platform::async::Duration;
using platform::async::Task;

namespace {

// Passed to listen as the length of the queue of connections not yet accepted.
constexpr int kListenBacklog = 128;
// stop_server waits at most this long for the aborted server task to finish, then moves on whether
// or not it has.
constexpr Duration kServerTaskStopBound = Duration::from_secs(5);
// Gives the listening socket's release a moment before a caller may bind the address again.
constexpr Duration kServerReleasePause = Duration::from_millis(200);
constexpr std::string_view kAddressSyntaxError = "invalid socket address syntax";

using Listener = std::shared_ptr<tcp::acceptor>;

// Accepts 1 to 5 decimal digits with nothing after them, for a value from 0 to 65535. For example,
// "8080" gives 8080, while "65536", "80a" and "+80" fail. "000080" also fails on the length check
// before any conversion, even though its value is 80.
std::optional<uint16_t> parse_port(std::string_view text) {
    if (text.empty() || text.size() > 5) {
        return std::nullopt;
    }
    uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value > 65535) {
        return std::nullopt;
    }
    return static_cast<uint16_t>(value);
}

// Every failure drops the only reference, which closes the socket.
tl::expected<Listener, std::string> open_listener(asio::io_context& io, const std::string& text) {
    // A parse failure reports the whole address text along with the syntax error.
    auto address = parse_listen_address(text);
    if (!address) {
        return tl::make_unexpected(
            fmt::format("Invalid server address '{}': {}", text, address.error()));
    }
    auto listener = std::make_shared<tcp::acceptor>(io);
    std::error_code ec;
    if (listener->open(address->protocol(), ec); ec) {
        return tl::make_unexpected(fmt::format("Failed to create socket: {}", ec.message()));
    }
    // A child process started later must not inherit the listener and keep the port.
    if (::fcntl(listener->native_handle(), F_SETFD, FD_CLOEXEC) != 0) {
        return tl::make_unexpected(
            fmt::format("Failed to create socket: {}",
                        std::error_code(errno, std::system_category()).message()));
    }
    // Both reuse options are set before bind, since they only affect the bind that comes after
    // them.
    if (listener->set_option(tcp::acceptor::reuse_address(true), ec); ec) {
        return tl::make_unexpected(fmt::format("Failed to set SO_REUSEADDR: {}", ec.message()));
    }
    // The kernel lets only sockets of the same user share a port, so this opens the listener to
    // no other user.
    const int on = 1;
    if (::setsockopt(listener->native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
        return tl::make_unexpected(
            fmt::format("Failed to set SO_REUSEPORT: {}",
                        std::error_code(errno, std::system_category()).message()));
    }
    // Any failure in this sequence returns with the acceptor still open; the caller's dropped
    // reference closes it.
    if (listener->non_blocking(true, ec); ec) {
        return tl::make_unexpected(
            fmt::format("Failed to set socket as non-blocking: {}", ec.message()));
    }
    if (listener->bind(*address, ec); ec) {
        return tl::make_unexpected(
            fmt::format("Failed to bind to {}: {}", endpoint_text(*address), ec.message()));
    }
    if (listener->listen(kListenBacklog, ec); ec) {
        return tl::make_unexpected(
            fmt::format("Failed to listen on {}: {}", endpoint_text(*address), ec.message()));
    }
    return listener;
}

}  // namespace

tl::expected<tcp::endpoint, std::string> parse_listen_address(std::string_view text) {
    const auto fail = [] { return tl::make_unexpected(std::string(kAddressSyntaxError)); };
    std::string_view host;
    std::string_view port;
    std::optional<asio::ip::address> address;
    if (!text.empty() && text.front() == '[') {
        // Searches for "]:" rather than "]", so "[::1]" with no port fails here.
        const size_t close = text.find("]:");
        if (close == std::string_view::npos) {
            return fail();
        }
        // The host excludes the leading '[': it runs from index 1 to just before the "]".
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
        address = parse_ip_literal(host);
        if (!address || !address->is_v6()) {
            return fail();
        }
    } else {
        // The split is at the first colon, so an unbracketed IPv6 literal such as "::1:80" splits
        // inside the address and then fails the IPv4 check. Empty text also fails here.
        const size_t colon = text.find(':');
        if (colon == std::string_view::npos) {
            return fail();
        }
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        address = parse_ip_literal(host);
        if (!address || !address->is_v4()) {
            return fail();
        }
    }
    const auto number = parse_port(port);
    if (!number) {
        return fail();
    }
    return tcp::endpoint(*address, *number);
}

// Refuses a client-mode channel, then opens the listener and reads back the bound endpoint. It
// stores the listener and the address on the channel and requires conn_tx. Only then does it build
// one shared read-only context and spawn run_local_server with it, returning the bound endpoint.
Task<tl::expected<tcp::endpoint, std::string>> start_server(Channel& channel,
                                                            std::string listen_addr) {
    if (!channel.server_mode) {
        co_return tl::make_unexpected(std::string("Cannot start server in client mode"));
    }
    auto listener = open_listener(channel.runtime->io(), listen_addr);
    if (!listener) {
        co_return tl::make_unexpected(std::move(listener.error()));
    }
    std::error_code ec;
    // The endpoint is read back after bind, so it gives the port the kernel picked when the
    // address asked for port 0.
    const tcp::endpoint bound = (*listener)->local_endpoint(ec);
    if (ec) {
        co_return tl::make_unexpected(
            fmt::format("Failed to get local address after bind: {}", ec.message()));
    }
    VQ_DEBUG(kServerTarget, "Channel({}): Server listening on {} (conversation_id: {})",
             channel.channel_id, endpoint_text(bound), channel.conversation_id);
    // The channel keeps its own type-erased share of the acceptor, alongside the copy handed to
    // run_local_server.
    channel.server.handle = std::shared_ptr<void>(*listener);
    channel.server.local_addr = bound;
    // This check comes after the handle and address are stored, so both are undone on failure
    // before the listener's last reference goes away.
    if (!channel.server.conn_tx) {
        // A listener nobody serves would keep the port and hold its clients in the backlog.
        channel.server.handle.reset();
        channel.server.local_addr.reset();
        co_return tl::make_unexpected(
            std::string("Connection sender not initialized for server mode"));
    }
    // A snapshot of the channel's state, built once and shared read-only by the server task and
    // every connection it accepts.
    auto ctx = std::make_shared<const ServerContext>(ServerContext{
        .runtime = channel.runtime,
        .webrtc = channel.webrtc,
        .sender = ensure_event_sender(channel),
        .pool = channel.buffer_pool,
        .tunnel_protocol = channel.tunnel_protocol,
        .active_protocol = channel.active_protocol,
        .conn_tx = *channel.server.conn_tx,
        .should_exit = channel.close_state.should_exit,
        .spawned = channel.server.conn_tasks,
        .channel_id = channel.channel_id,
        .conversation_id = channel.conversation_id,
        .conn_closed_tx = channel.close_state.conn_closed_tx,
    });
    channel.server.task = channel.runtime->spawn(run_local_server(*listener, std::move(ctx)));
    co_return bound;
}

// Takes the task out first, so a second call skips the abort and only resets the handle and
// pauses. The join waits at most kServerTaskStopBound, and its outcome is only logged. The handle
// is reset and the pause taken even when no task was running.
Task<void> Channel::stop_server() {
    if (auto task = std::exchange(server.task, std::nullopt)) {
        task->abort();
        auto join = task->join();
        auto ended = co_await platform::async::timeout(kServerTaskStopBound, std::move(join));
        if (ended) {
            VQ_DEBUG(kServerTarget,
                     "Endpoint {}: Server task shutdown cleanly (conversation_id: {})", channel_id,
                     conversation_id);
        } else {
            VQ_WARN(kServerTarget,
                    "Endpoint {}: Server task did not shutdown in time (conversation_id: {})",
                    channel_id, conversation_id);
        }
    }
    // Drops the channel's share of the listener; the socket closes once no other owner, such as an
    // unfinished server task, still holds it.
    server.handle.reset();
    co_await platform::async::sleep(kServerReleasePause);
    VQ_INFO(kServerTarget, "Endpoint {}: Server stopped (conversation_id: {})", channel_id,
            conversation_id);
}

}  // namespace velmora_qor_webrtc::channel
