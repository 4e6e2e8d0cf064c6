// One accepted local client on its way into the tunnel: the greeting, OpenConnection to the peer,
// the reader of the client's bytes, and the hand-over of its sending half to the run loop.
#include <atomic>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "velmora-qor-webrtc/src/channel/server.hpp"
#include "velmora-qor-webrtc/src/tube_protocol.hpp"

namespace velmora_qor_webrtc::channel {

using asio::ip::tcp;
using platform::async::Task;
using platform::bytes::BytesMut;

namespace {

using Step = tl::expected<void, std::string>;

Task<Step> send_open_connection(ServerContextPtr ctx, BytesMut payload) {
    const Frame frame = new_control_frame_pooled(
        static_cast<uint16_t>(ControlMessage::OpenConnection), payload.span(), ctx->pool);
    ctx->pool.return_buffer(std::move(payload));
    auto wire = encode_frame(frame, ctx->pool);
    auto sent = co_await ctx->webrtc.send(std::move(wire));
    if (!sent) {
        co_return tl::unexpected(std::move(sent.error().text));
    }
    co_return Step{};
}

// The run loop gets the connection before the peer hears of it: the peer's answer (a refusal, or
// ConnectionOpened releasing a deferred reply) must find it there. A closed queue hands the entry
// back, and dropping it shuts the client's sending direction.
Task<Step> hand_to_channel(ServerContextPtr ctx, uint32_t conn_no, TcpWriteHalf write,
                           platform::async::TaskHandle<void> reader,
                           std::shared_ptr<std::atomic<bool>> closing) {
    AcceptedConnection entry{conn_no, std::move(write), std::move(reader), std::move(closing)};
    auto queued = co_await ctx->conn_tx.send(std::move(entry));
    if (!queued) {
        co_return tl::make_unexpected(fmt::format(
            "Failed to send new server connection {} to channel: {}", conn_no, "channel closed"));
    }
    co_return Step{};
}

// The peer never heard of the connection: its reader ends without reading, so no data frame nor
// SendEOF goes out under a number the peer does not know, and the run loop (if there still is
// one) lets go of the client's sending half (at once if the entry is still queued, on the report
// if it has taken it already), so the client sees its connection closed.
void forget_unannounced(const ServerContext& ctx, uint32_t conn_no,
                        const std::shared_ptr<std::atomic<bool>>& closing) {
    closing->store(true);
    if (ctx.conn_closed_tx) {
        (void)ctx.conn_closed_tx->send({conn_no, ctx.channel_id, closing});
    }
}

// Releases the client's reader on every way out of its admission, the admitting task's abort
// included (the channel ending while the run loop's queue is full, or while OpenConnection is on
// its way): a reader left waiting would hold the client's socket and the server context until
// the runtime ends. Unless the peer was told, the connection is forgotten unannounced.
class ReaderRelease {
  public:
    ReaderRelease(ServerContextPtr ctx, uint32_t conn_no,
                  platform::async::CancellationToken handed_over,
                  std::shared_ptr<std::atomic<bool>> closing)
        : ctx_(std::move(ctx)),
          conn_no_(conn_no),
          handed_over_(std::move(handed_over)),
          closing_(std::move(closing)) {}
    ReaderRelease(const ReaderRelease&) = delete;
    ReaderRelease& operator=(const ReaderRelease&) = delete;
    ~ReaderRelease() {
        if (!announced_) {
            forget_unannounced(*ctx_, conn_no_, closing_);
        }
        handed_over_.cancel();
    }
    void announced() { announced_ = true; }

  private:
    ServerContextPtr ctx_;
    uint32_t conn_no_;
    platform::async::CancellationToken handed_over_;
    std::shared_ptr<std::atomic<bool>> closing_;
    bool announced_ = false;
};

// Starts the client's reader, hands the connection to the run loop and tells the peer. The reader
// holds back until OpenConnection is out, so no data frame overtakes it. `stream` names the
// connection in the send failure's text.
Task<Step> admit_client(ServerContextPtr ctx, uint32_t conn_no, TcpReadHalf read,
                        TcpWriteHalf write, ServerReaderKind kind, std::string protocol,
                        BytesMut open_payload, std::string stream) {
    platform::async::CancellationToken opened;
    auto closing = std::make_shared<std::atomic<bool>>(false);
    ReaderRelease release(ctx, conn_no, opened, closing);
    auto reader = ctx->runtime->spawn(server_tcp_reader(std::move(read), conn_no, ctx, kind,
                                                        std::move(protocol), opened, closing));
    auto queued =
        co_await hand_to_channel(ctx, conn_no, std::move(write), std::move(reader), closing);
    if (!queued) {
        co_return queued;
    }
    auto sent = co_await send_open_connection(ctx, std::move(open_payload));
    if (!sent) {
        co_return tl::make_unexpected(
            fmt::format("Failed to send OpenConnection for {}: {}", stream, sent.error()));
    }
    release.announced();
    co_return Step{};
}

Task<Step> open_tunnel_client(tcp::socket socket, uint32_t conn_no, ServerContextPtr ctx,
                              std::string name) {
    auto accepting = ctx->tunnel_protocol->accept_client(std::move(socket), conn_no, ctx->pool);
    auto accepted = co_await std::move(accepting);
    if (!accepted) {
        co_return tl::make_unexpected(std::move(accepted.error()));
    }
    auto admitted =
        co_await admit_client(ctx, conn_no, std::move(accepted->read), std::move(accepted->write),
                              ServerReaderKind::Tunnel, name, std::move(accepted->open_payload),
                              fmt::format("{} stream {}", name, conn_no));
    if (!admitted) {
        co_return admitted;
    }
    VQ_DEBUG(kServerTarget,
             "Channel({}): Sent OpenConnection for {} stream {} (conversation_id: {})",
             ctx->channel_id, name, conn_no, ctx->conversation_id);
    co_return Step{};
}

Task<Step> open_generic_client(tcp::socket socket, uint32_t conn_no, ServerContextPtr ctx) {
    auto halves = split_tcp(std::move(socket));
    if (!halves) {
        co_return tl::make_unexpected(halves.error().message());
    }
    BytesMut payload = BytesMut::with_capacity(4);
    payload.put_u32_be(conn_no);
    auto admitted = co_await admit_client(
        ctx, conn_no, std::move(halves->first), std::move(halves->second),
        ServerReaderKind::Generic, std::string(to_string(ctx->active_protocol)), std::move(payload),
        fmt::format("new server stream {}", conn_no));
    if (!admitted) {
        co_return admitted;
    }
    VQ_DEBUG(kServerTarget,
             "Channel({}): Sent OpenConnection for new server stream {} ({}) (conversation_id: {})",
             ctx->channel_id, conn_no, ctx->active_protocol, ctx->conversation_id);
    co_return Step{};
}

}  // namespace

Task<void> handle_tunnel_connection(tcp::socket socket, uint32_t conn_no, ServerContextPtr ctx) {
    std::string name(ctx->tunnel_protocol->name());
    VQ_DEBUG(kServerTarget, "Channel({}): New {} connection {} (conversation_id: {})",
             ctx->channel_id, name, conn_no, ctx->conversation_id);
    auto opened = co_await open_tunnel_client(std::move(socket), conn_no, ctx, name);
    if (!opened) {
        VQ_ERROR(kServerTarget, "Channel({}): {} connection error: {} (conversation_id: {})",
                 ctx->channel_id, name, opened.error(), ctx->conversation_id);
    }
}

Task<void> handle_generic_connection(tcp::socket socket, uint32_t conn_no, ServerContextPtr ctx) {
    VQ_DEBUG(kServerTarget, "Channel({}): New generic {} connection {} (conversation_id: {})",
             ctx->channel_id, ctx->active_protocol, conn_no, ctx->conversation_id);
    auto opened = co_await open_generic_client(std::move(socket), conn_no, ctx);
    if (!opened) {
        VQ_ERROR(kServerTarget,
                 "Channel({}): Generic server connection error for {}: {} (conversation_id: {})",
                 ctx->channel_id, ctx->active_protocol, opened.error(), ctx->conversation_id);
    }
}

}  // namespace velmora_qor_webrtc::channel
