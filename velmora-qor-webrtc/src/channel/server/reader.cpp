// The reader of a local client: its bytes become data frames on the channel's send actor, its end
// of stream a SendEOF.
#include <algorithm>
#include <chrono>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/log/log.hpp"
#include "velmora-qor-webrtc/src/channel/assembler.hpp"
#include "velmora-qor-webrtc/src/channel/connections.hpp"
#include "velmora-qor-webrtc/src/channel/log_ids.hpp"
#include "velmora-qor-webrtc/src/channel/server.hpp"
#include "velmora-qor-webrtc/src/metrics/collector.hpp"
#include "velmora-qor-webrtc/src/tube_protocol.hpp"
#include "velmora-qor-webrtc/src/verbose.hpp"

namespace velmora_qor_webrtc::channel {

using platform::async::Task;
using platform::bytes::BytesMut;

namespace {

// One read per frame, each well below the size at which a frame would travel in fragments.
constexpr size_t kReadChunk = 8192;
// The build stops here if a full chunk plus the fixed frame overhead could reach the fragment
// limit. A change to kReadChunk, kFrameOverhead or kFragmentLimit is therefore checked before it
// can make one read need a fragmented frame.
static_assert(kReadChunk + kFrameOverhead <= kFragmentLimit);
// When verbose logging is on, received() dumps a generic client's read in full up to 100 bytes and
// otherwise only its first kDumpHead bytes. For example, a 4000-byte read logs 50 values and an
// 80-byte read logs all 80.
constexpr size_t kDumpWhole = 100;
constexpr size_t kDumpHead = 50;

// A client that simply went away is no error of ours.
bool is_client_gone(const std::error_code& ec) {
    // These four codes are the only ones that count as the client leaving. read_failed uses this
    // test only for tunnel readers, to log at debug level instead of error; any other code, such
    // as a timeout, still reaches the error log.
    return ec == asio::error::connection_reset || ec == asio::error::connection_aborted ||
           ec == asio::error::broken_pipe || ec == asio::error::eof;
}

// Holds references to the context and to the protocol string, so it must not outlive
// server_tcp_reader's frame, which owns both. Most lines appear only with verbose logging on, but
// a read error is logged as an error regardless, except when a tunnel client has simply gone away.
struct ReaderLog {
    const ServerContext& ctx;
    uint32_t conn_no;
    ServerReaderKind kind;
    const std::string& protocol;

    void started() const {
        if (!verbose_enabled()) {
            return;
        }
        // Tunnel readers name their protocol in the line; generic readers leave it out.
        if (kind == ServerReaderKind::Tunnel) {
            VQ_DEBUG(kServerTarget,
                     "Server-side TCP reader task started for conn_no: {} ({}) with "
                     "EventDrivenSender ({})",
                     conn_no, protocol, ChannelIds{ctx.channel_id, ctx.conversation_id});
        } else {
            VQ_DEBUG(
                kServerTarget,
                "Server-side TCP reader task started for conn_no: {} with EventDrivenSender ({})",
                conn_no, ChannelIds{ctx.channel_id, ctx.conversation_id});
        }
    }
    void end_of_stream() const {
        if (!verbose_enabled()) {
            return;
        }
        if (kind == ServerReaderKind::Tunnel) {
            VQ_DEBUG(kServerTarget,
                     "Channel({}): Client on server port (conn_no {}, {}) sent EOF. "
                     "(conversation_id: {})",
                     ctx.channel_id, conn_no, protocol, ctx.conversation_id);
        } else {
            VQ_DEBUG(kServerTarget,
                     "Channel({}): Client on server port (conn_no {}) sent EOF. (conversation_id: "
                     "{})",
                     ctx.channel_id, conn_no, ctx.conversation_id);
        }
    }
    void read_failed(const std::error_code& ec) const {
        const std::string text = ec.message();
        // A tunnel client that reset, aborted, broke the pipe or hit eof ends here with at most a
        // debug line. Generic readers never take this branch, so the same codes log as errors for
        // them.
        if (kind == ServerReaderKind::Tunnel && is_client_gone(ec)) {
            if (verbose_enabled()) {
                VQ_DEBUG(kServerTarget,
                         "Channel({}): Client on server port (conn_no {}) closed connection: {} "
                         "(conversation_id: {})",
                         ctx.channel_id, conn_no, text, ctx.conversation_id);
            }
            return;
        }
        // With verbose logging on, a generic reader's failure gets this debug line and then also
        // the error line below.
        if (kind == ServerReaderKind::Generic && verbose_enabled()) {
            VQ_DEBUG(kServerTarget,
                     "Error reading from client on server port (conn_no {}): {} ({})", conn_no,
                     text, ChannelIds{ctx.channel_id, ctx.conversation_id});
        }
        VQ_ERROR(kServerTarget,
                 "Channel({}): Error reading from client on server port (conn_no {}): {} "
                 "(conversation_id: {})",
                 ctx.channel_id, conn_no, text, ctx.conversation_id);
    }
    void received(std::span<const uint8_t> data) const {
        if (!verbose_enabled()) {
            return;
        }
        VQ_DEBUG(kServerTarget, "Server-side TCP reader received {} bytes for conn_no: {} ({})",
                 data.size(), conn_no, ChannelIds{ctx.channel_id, ctx.conversation_id});
        // Byte dumps and the encoded-size line are written for generic readers only.
        if (kind != ServerReaderKind::Generic) {
            return;
        }
        if (data.size() <= kDumpWhole) {
            VQ_DEBUG(kServerTarget, "Data: [{}]", fmt::join(data, ", "));
        } else {
            VQ_DEBUG(kServerTarget, "Data (first 50 bytes): [{}]",
                     fmt::join(data.first(kDumpHead), ", "));
        }
        // The logged total is the payload plus kFrameOverhead, the same length the reader later
        // splits off the encode buffer. For example, 1000 bytes read are logged as 1000 +
        // kFrameOverhead.
        VQ_DEBUG(kServerTarget,
                 "Encoded frame with conn_no {} and {} bytes payload into {} total bytes ({})",
                 conn_no, data.size(), data.size() + kFrameOverhead,
                 ChannelIds{ctx.channel_id, ctx.conversation_id});
    }
    void sent() const {
        if (kind == ServerReaderKind::Generic && verbose_enabled()) {
            VQ_DEBUG(kServerTarget,
                     "Successfully sent data frame via EventDrivenSender for conn_no {} ({})",
                     conn_no, ChannelIds{ctx.channel_id, ctx.conversation_id});
        }
    }
    void send_failed(std::string_view error) const {
        if (verbose_enabled()) {
            VQ_DEBUG(kServerTarget,
                     "Failed to send data frame via EventDrivenSender for conn_no {}: {} ({})",
                     conn_no, error, ChannelIds{ctx.channel_id, ctx.conversation_id});
        }
    }
    // With verbose logging on, a generic reader writes two exit lines and a tunnel reader writes
    // one.
    void exited() const {
        if (!verbose_enabled()) {
            return;
        }
        if (kind == ServerReaderKind::Generic) {
            VQ_DEBUG(kServerTarget, "Server-side TCP reader task for conn_no {} exited ({})",
                     conn_no, ChannelIds{ctx.channel_id, ctx.conversation_id});
        }
        VQ_DEBUG(kServerTarget,
                 "Channel({}): Server-side TCP reader task for conn_no {} ({}) exited. "
                 "(conversation_id: {})",
                 ctx.channel_id, conn_no, protocol, ctx.conversation_id);
    }
};

// Puts conn_no into a four-byte big-endian payload, so conn_no 258 gives the bytes 0, 0, 1, 2. A
// failed send is only logged; the caller stops reading either way.
Task<void> send_eof(const ServerContext& ctx, uint32_t conn_no) {
    uint8_t payload[4] = {static_cast<uint8_t>(conn_no >> 24), static_cast<uint8_t>(conn_no >> 16),
                          static_cast<uint8_t>(conn_no >> 8), static_cast<uint8_t>(conn_no)};
    const Frame frame =
        new_control_frame_pooled(static_cast<uint16_t>(ControlMessage::SendEOF), payload, ctx.pool);
    auto wire = encode_frame(frame, ctx.pool);
    auto sent = co_await send_with_backpressure(ctx.sender, std::move(wire));
    if (!sent) {
        VQ_ERROR(kServerTarget,
                 "Channel({}): Failed to send EOF via EventDrivenSender for conn_no {}: {} "
                 "(conversation_id: {})",
                 ctx.channel_id, conn_no, sent.error(), ctx.conversation_id);
    }
}

// Unlike an end of stream, a failed socket carries nothing more either way: the peer closes its
// backend, and the run loop lets go of the sending half, which would otherwise stay open until
// the channel ends.
Task<void> report_client_lost(const ServerContext& ctx, uint32_t conn_no,
                              std::shared_ptr<const std::atomic<bool>> identity) {
    // First sends the peer a CloseConnection with reason ConnectionLost and ignores that send's
    // result. Then the closing flag goes to the run loop as the connection's identity; when no
    // report sender exists, that report is skipped.
    auto frame = close_connection_frame(ctx.pool, conn_no, CloseConnectionReason::ConnectionLost,
                                        std::nullopt);
    (void)co_await send_with_backpressure(ctx.sender, std::move(frame));
    if (ctx.conn_closed_tx) {
        (void)ctx.conn_closed_tx->send({conn_no, ctx.channel_id, std::move(identity)});
    }
}

}  // namespace

// Waits until handed_over is cancelled, which happens when admission ends either way. It then
// loops, reading up to kReadChunk bytes and sending each read as one data frame through the
// backpressured sender. The loop ends on a read error (the loss is reported), on a zero-byte read
// (SendEOF is sent), or on a send failure (only a metric and a log line).
Task<void> server_tcp_reader(TcpReadHalf read, uint32_t conn_no, ServerContextPtr ctx,
                             ServerReaderKind kind, std::string protocol,
                             platform::async::CancellationToken handed_over,
                             std::shared_ptr<std::atomic<bool>> closing) {
    const ReaderLog log{*ctx, conn_no, kind, protocol};
    // Nothing may reach the peer before its OpenConnection, nor at all without one.
    co_await handed_over.cancelled();
    // If closing is already set once the wait ends, admission has forgotten the connection, and
    // the reader returns before it takes any pool buffer. A null closing pointer skips this check.
    if (closing && closing->load()) {
        co_return;
    }
    log.started();
    BytesMut read_buffer = ctx->pool.acquire();
    BytesMut encode_buffer = ctx->pool.acquire();
    // Sized once: every read lands in the same room, and no byte is filled in twice.
    read_buffer.clear();
    read_buffer.resize(kReadChunk);
    for (;;) {
        auto got = co_await read.read_some(read_buffer.span());
        if (!got) {
            log.read_failed(got.error());
            co_await report_client_lost(*ctx, conn_no, closing);
            break;
        }
        // A zero-byte read is the client's end of stream: only SendEOF goes to the peer. Unlike a
        // read failure, it sends no close report to the run loop, so the client's sending half
        // stays with it.
        if (*got == 0) {
            log.end_of_stream();
            co_await send_eof(*ctx, conn_no);
            break;
        }
        const auto data = std::span<const uint8_t>(read_buffer.span()).first(*got);
        log.received(data);
        // The frame is encoded after whatever encode_buffer already holds. split_to then removes
        // exactly payload plus kFrameOverhead bytes from the front, so the next read's frame
        // starts at the buffer's front again.
        encode_data_frame_into(encode_buffer, conn_no, data);
        auto message = encode_buffer.split_to(data.size() + kFrameOverhead).freeze();
        // The timing covers only the send, including any wait for backpressure, and is recorded
        // with the frame's full length.
        const auto started = std::chrono::steady_clock::now();
        auto sent = co_await send_with_backpressure(ctx->sender, std::move(message));
        // A failed send counts a webrtc_send_failed error and ends the reader, with no close frame
        // and no report to the run loop.
        if (!sent) {
            metrics::METRICS_COLLECTOR().record_error(ctx->channel_id, "webrtc_send_failed");
            log.send_failed(sent.error().text);
            break;
        }
        metrics::METRICS_COLLECTOR().record_message_sent(
            ctx->channel_id, data.size() + kFrameOverhead,
            platform::async::Duration(std::chrono::steady_clock::now() - started));
        log.sent();
    }
    // Both buffers go back to the pool on every way out of the loop; the early return before the
    // loop never took them.
    ctx->pool.return_buffer(std::move(read_buffer));
    ctx->pool.return_buffer(std::move(encode_buffer));
    log.exited();
}

}  // namespace velmora_qor_webrtc::channel
