// The server task of a server-mode channel: accepts local clients, numbers them and hands each to
// a connection task of its own.
#include <algorithm>
#include <limits>
#include <utility>

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/async/cancelled.hpp"
#include "platform/log/log.hpp"
#include "velmora-qor-webrtc/src/channel/server.hpp"

namespace velmora_qor_webrtc::channel {

using asio::ip::tcp;
using platform::async::Duration;
using platform::async::Task;

namespace {

constexpr Duration kDataChannelOpenLimit = Duration::from_secs(30);
// A refused client gets this long to hear its refusal; a silent one must not hold a task forever.
constexpr Duration kRejectionLimit = Duration::from_secs(2);
// A failing accept (out of descriptors, say) fails again at once; pausing keeps the loop from
// spinning while the cause lasts.
constexpr auto kFirstAcceptRetry = std::chrono::milliseconds(10);
constexpr auto kLastAcceptRetry = std::chrono::milliseconds(1000);

class AcceptBackoff {
  public:
    Duration next() {
        const auto pause = pause_;
        pause_ = std::min(pause_ * 2, kLastAcceptRetry);
        return pause;
    }
    void reset() { pause_ = kFirstAcceptRetry; }

  private:
    std::chrono::milliseconds pause_ = kFirstAcceptRetry;
};

// Runs beside the accept loop, so a client that never answers holds up nobody else.
Task<void> reject_client(tcp::socket socket, ServerContextPtr ctx) {
    if (ctx->tunnel_protocol) {
        auto rejection = ctx->tunnel_protocol->reject_client(std::move(socket));
        auto outcome = co_await platform::async::timeout(kRejectionLimit, std::move(rejection));
        std::optional<std::string> failure;
        if (!outcome) {
            failure = "the client did not answer in time";
        } else if (!*outcome) {
            failure = outcome->error();
        }
        if (failure) {
            VQ_ERROR(kServerTarget,
                     "Channel({}): Error sending rejection: {} (conversation_id: {})",
                     ctx->channel_id, *failure, ctx->conversation_id);
        }
    } else {
        std::error_code ignored;
        socket.close(ignored);
    }
    VQ_ERROR(kServerTarget,
             "Channel({}): Connection from non-localhost address rejected (conversation_id: {})",
             ctx->channel_id, ctx->conversation_id);
}

void spawn_tracked(const ServerContext& ctx, Task<void> task) {
    ctx.spawned.push(ctx.runtime->spawn(std::move(task)));
}

void serve_client(tcp::socket socket, const tcp::endpoint& peer, uint32_t& next_conn_no,
                  const ServerContextPtr& ctx) {
    VQ_DEBUG(kServerTarget, "Channel({}): New connection from {} (conversation_id: {})",
             ctx->channel_id, endpoint_text(peer), ctx->conversation_id);
    if (!is_loopback_peer(peer.address())) {
        spawn_tracked(*ctx, reject_client(std::move(socket), ctx));
        return;
    }
    // The peer's bytes arrive a message at a time and each is written as it comes: a small write
    // held back until the client acknowledges the previous one would wait for its delayed ACK.
    std::error_code no_delay_failed;
    socket.set_option(tcp::no_delay(true), no_delay_failed);
    const auto take_number = [&] {
        const uint32_t conn_no = next_conn_no;
        next_conn_no = following_conn_no(next_conn_no);
        return conn_no;
    };
    if (ctx->tunnel_protocol) {
        spawn_tracked(*ctx, handle_tunnel_connection(std::move(socket), take_number(), ctx));
        return;
    }
    switch (ctx->active_protocol) {
        case ActiveProtocol::Guacd:
        case ActiveProtocol::DatabaseProxy:
            spawn_tracked(*ctx, handle_generic_connection(std::move(socket), take_number(), ctx));
            return;
        case ActiveProtocol::PythonHandler:
            VQ_WARN(kServerTarget,
                    "Channel({}): PythonHandler protocol does not support server mode "
                    "(conversation_id: {})",
                    ctx->channel_id, ctx->conversation_id);
            break;
        case ActiveProtocol::Socks5:
        case ActiveProtocol::PortForward:
            VQ_WARN(kServerTarget,
                    "Channel({}): No tunnel protocol configured for {} (conversation_id: {})",
                    ctx->channel_id, ctx->active_protocol, ctx->conversation_id);
            break;
    }
    std::error_code ignored;
    socket.close(ignored);
}

// False when the data channel will not open.
Task<bool> wait_until_open(const ServerContext& ctx) {
    VQ_DEBUG(kServerTarget,
             "Channel({}): Waiting for data channel to be open before accepting connections "
             "(conversation_id: {})",
             ctx.channel_id, ctx.conversation_id);
    auto open = co_await ctx.webrtc.wait_for_channel_open(kDataChannelOpenLimit);
    if (!open) {
        VQ_ERROR(kServerTarget,
                 "Channel({}): Error waiting for data channel to open: {}, server task exiting "
                 "(conversation_id: {})",
                 ctx.channel_id, open.error(), ctx.conversation_id);
        co_return false;
    }
    if (!*open) {
        VQ_WARN(kServerTarget,
                "Channel({}): Data channel did not open (closed or timed out), server task exiting "
                "(conversation_id: {})",
                ctx.channel_id, ctx.conversation_id);
        co_return false;
    }
    VQ_DEBUG(kServerTarget,
             "Channel({}): Data channel is open, ready to accept TCP connections "
             "(conversation_id: {})",
             ctx.channel_id, ctx.conversation_id);
    co_return true;
}

}  // namespace

bool is_loopback_peer(const asio::ip::address& address) {
    if (address.is_v4()) {
        return (address.to_v4().to_uint() >> 24) == 127;
    }
    return address.to_v6() == asio::ip::address_v6::loopback();
}

uint32_t following_conn_no(uint32_t conn_no) {
    return conn_no == std::numeric_limits<uint32_t>::max() ? 1 : conn_no + 1;
}

Task<void> run_local_server(std::shared_ptr<tcp::acceptor> listener, ServerContextPtr ctx) {
    // g++ 12 mis-builds a co_await inside a negated condition.
    const bool open = co_await wait_until_open(*ctx);
    if (!open) {
        co_return;
    }
    uint32_t next_conn_no = 1;
    AcceptBackoff backoff;
    for (;;) {
        std::error_code ec;
        tcp::endpoint peer;
        tcp::socket socket =
            co_await listener->async_accept(peer, asio::redirect_error(asio::use_awaitable, ec));
        platform::async::throw_if_cancelled(ec);
        std::optional<Duration> pause;
        if (ec) {
            VQ_ERROR(kServerTarget,
                     "Channel({}): Error accepting connection: {} (conversation_id: {})",
                     ctx->channel_id, ec.message(), ctx->conversation_id);
            pause = backoff.next();
        } else {
            backoff.reset();
            serve_client(std::move(socket), peer, next_conn_no, ctx);
        }
        if (ctx->should_exit->load()) {
            VQ_DEBUG(kServerTarget, "Channel({}): Server task exiting (conversation_id: {})",
                     ctx->channel_id, ctx->conversation_id);
            co_return;
        }
        if (pause) {
            co_await platform::async::sleep(*pause);
        }
    }
}

}  // namespace velmora_qor_webrtc::channel
