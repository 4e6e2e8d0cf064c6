// The outbound task of one connection: reads the backend and sends what it reads to the peer as
// data frames, tells the peer how the backend ended, and reports its own end to the run loop.
#include <optional>
#include <system_error>
#include <variant>

#include <fmt/format.h>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/log/log.hpp"
#include "velmora-qor-webrtc/src/channel/connections.hpp"
#include "velmora-qor-webrtc/src/channel/connections/guacd_relay.hpp"
#include "velmora-qor-webrtc/src/channel/log_ids.hpp"
#include "velmora-qor-webrtc/src/tube_protocol.hpp"
#include "velmora-qor-webrtc/src/verbose.hpp"

namespace velmora_qor_webrtc::channel {

using platform::async::Task;
using platform::bytes::Bytes;
using platform::bytes::BytesMut;

namespace {

using namespace asio::experimental::awaitable_operators;

constexpr auto kReadBound = platform::async::Duration::from_millis(500);
constexpr auto kYieldEvery = std::chrono::milliseconds(50);
constexpr size_t kMinReadRoom = 8192;
constexpr const char* kUnexpectedEofText = "Backend connection closed unexpectedly";

// The task's working buffers: taken from the pool once, given back however the task ends.
struct RelayBuffers {
    explicit RelayBuffers(BufferPool p)
        : pool(std::move(p)), encode(pool.acquire()), read(pool.acquire()) {}
    ~RelayBuffers() {
        pool.return_buffer(std::move(encode));
        pool.return_buffer(std::move(read));
    }
    BufferPool pool;
    BytesMut encode;
    BytesMut read;
};

struct RelayState {
    bool data_seen = false;
    bool eof_signalled = false;
    bool clean_disconnect = false;
};

enum class Next { Continue, Exit };

// True when the send failed.
Task<bool> forward_raw(const OutboundContext& ctx, BytesMut& encode,
                       std::span<const uint8_t> bytes) {
    encode_data_frame_into(encode, ctx.conn_no, bytes);
    Bytes frame = encode.split().freeze();
    const bool failed =
        co_await send_frame(ctx.sender, std::move(frame), "PortForward/SOCKS5 data", ctx.channel_id,
                            ctx.conversation_id, ctx.conn_no, ctx.fragmentation);
    if (failed) {
        VQ_ERROR(kConnectionsTarget,
                 "Failed to send PortForward/SOCKS5 data with event-driven backpressure - closing "
                 "connection ({}, conn_no: {})",
                 ChannelIds{ctx.channel_id, ctx.conversation_id}, ctx.conn_no);
    }
    co_return failed;
}

Bytes control_frame_bytes(const BufferPool& pool, ControlMessage type,
                          std::span<const uint8_t> payload) {
    const Frame frame = new_control_frame_pooled(static_cast<uint16_t>(type), payload, pool);
    return encode_frame(frame, pool);
}

// The peer's close of this connection, or a close sequence of ours, has already begun: the peer
// knows the connection is ending. The channel-wide close-reason slot cannot tell this, since it
// holds whatever any earlier connection of the channel stored.
bool closing_already(const OutboundContext& ctx) {
    return ctx.cancel.is_cancelled() || (ctx.conn_closing && ctx.conn_closing->load());
}

Task<void> report_unexpected_end(const OutboundContext& ctx) {
    VQ_WARN(
        kConnectionsTarget,
        "Unexpected EOF from guacd - connection closed without disconnect opcode ({}, conn_no: {})",
        ChannelIds{ctx.channel_id, ctx.conversation_id}, ctx.conn_no);
    if (closing_already(ctx)) {
        if (verbose_enabled(platform::log::Level::Debug)) {
            VQ_DEBUG(kConnectionsTarget,
                     "Channel({}): Conn {}: Skipping CloseConnection for unexpected EOF (Python "
                     "already sent with specific reason, conversation_id: {})",
                     ctx.channel_id, ctx.conn_no, ctx.conversation_id);
        }
        co_return;
    }
    Bytes frame = close_connection_frame(ctx.buffer_pool, ctx.conn_no,
                                         CloseConnectionReason::ConnectionLost, kUnexpectedEofText);
    const bool failed =
        co_await send_frame(ctx.sender, std::move(frame), "Unexpected EOF close", ctx.channel_id,
                            ctx.conversation_id, ctx.conn_no, ctx.fragmentation);
    if (failed) {
        VQ_ERROR(kConnectionsTarget,
                 "Channel({}): Conn {}: Failed to send CloseConnection for unexpected EOF "
                 "(conversation_id: {})",
                 ctx.channel_id, ctx.conn_no, ctx.conversation_id);
    }
    // A reason someone else stored keeps its place.
    if (auto slot = ctx.close_reason.try_lock(); slot && !**slot) {
        **slot = CloseConnectionReason::ConnectionLost;
        if (verbose_enabled(platform::log::Level::Debug)) {
            VQ_DEBUG(kConnectionsTarget,
                     "Stored ConnectionLost as close reason for unexpected EOF ({}, conn_no: {})",
                     ChannelIds{ctx.channel_id, ctx.conversation_id}, ctx.conn_no);
        }
    }
    co_await ctx.webrtc.wait_for_buffer_drain(std::chrono::milliseconds(500));
    if (ctx.protocol == ActiveProtocol::Guacd) {
        ctx.should_exit->store(true);
        platform::async::Notify shutdown = ctx.shutdown_notify;
        shutdown.notify_waiters();
    }
}

Task<Next> on_end_of_stream(const OutboundContext& ctx, RelayState& state) {
    VQ_DEBUG(kConnectionsTarget,
             "Guacd outbound: EOF from guacd, connection closed ({}, conn_no: {})",
             ChannelIds{ctx.channel_id, ctx.conversation_id}, ctx.conn_no);
    if (state.eof_signalled) {
        co_return Next::Exit;
    }
    if (state.clean_disconnect) {
        uint8_t payload[4];
        for (int i = 0; i < 4; ++i) {
            payload[i] = static_cast<uint8_t>(ctx.conn_no >> (24 - 8 * i));
        }
        Bytes frame = control_frame_bytes(ctx.buffer_pool, ControlMessage::SendEOF, payload);
        co_await send_frame(ctx.sender, std::move(frame), "EOF frame (clean disconnect)",
                            ctx.channel_id, ctx.conversation_id, ctx.conn_no, ctx.fragmentation);
        state.eof_signalled = true;
        co_await platform::async::sleep(platform::async::Duration::from_millis(100));
        co_return Next::Continue;
    }
    co_await report_unexpected_end(ctx);
    co_return Next::Exit;
}

void report_exit(const OutboundContext& ctx) {
    VQ_DEBUG(kConnectionsTarget,
             "Endpoint {}: Backend->WebRTC task for connection {} exited (conversation_id: {})",
             ctx.channel_id, ctx.conn_no, ctx.conversation_id);
    auto sent = ctx.conn_closed_tx.send({ctx.conn_no, ctx.channel_id, ctx.conn_closing});
    if (sent) {
        VQ_DEBUG(kConnectionsTarget,
                 "Sent connection closure signal to Channel run loop. ({}, conn_no: {})",
                 ChannelIds{ctx.channel_id, ctx.conversation_id}, ctx.conn_no);
    } else {
        VQ_WARN(kConnectionsTarget,
                "Connection closure signal failed - receiver closed ({}, conn_no: {}). Connection "
                "will remain in map until Channel Drop. Error: {}",
                ChannelIds{ctx.channel_id, ctx.conversation_id}, ctx.conn_no, "channel closed");
    }
}

// Empty (index 0) when the connection's token was cancelled first; otherwise the read, or none
// when the 500 ms bound passed.
using ReadOutcome = std::variant<std::monostate, std::optional<IoResult<size_t>>>;

// A plain connection's read is ended by cancelling it on the socket when the connection's token
// is cancelled. Racing each read against the token instead started two tasks per read and took a
// hand-off to end the loser: a wake-up on every round trip.
struct ReadCanceller {
    explicit ReadCanceller(TcpReadHalf* b) : backend(b) {}
    TcpReadHalf* backend;            // null once the relay has ended
    asio::cancellation_signal stop;  // ends the watch; outlives it through this record
};

Task<void> watch_cancel(platform::async::CancellationToken token,
                        std::shared_ptr<ReadCanceller> target) {
    co_await token.cancelled();
    if (target->backend != nullptr) {
        target->backend->cancel_read();
    }
}

// Watches the token while the relay runs, on the relay's own executor so that the cancel and the
// reads never meet on two threads.
class CancelWatch {
  public:
    CancelWatch(const platform::async::CancellationToken& token, TcpReadHalf& backend,
                const platform::async::Executor& ex)
        : target_(std::make_shared<ReadCanceller>(&backend)) {
        asio::co_spawn(ex, watch_cancel(token, target_),
                       asio::bind_cancellation_slot(target_->stop.slot(), asio::detached));
    }
    CancelWatch(const CancelWatch&) = delete;
    CancelWatch& operator=(const CancelWatch&) = delete;
    ~CancelWatch() {
        target_->backend = nullptr;
        target_->stop.emit(asio::cancellation_type::terminal);
    }

  private:
    std::shared_ptr<ReadCanceller> target_;
};

// Only guacd's idle rule needs the 500 ms turns. A plain connection's read waits without a
// deadline: a timer armed and cancelled around every read, and the task that races it, cost each
// round trip reactor updates and hand-offs before the bytes move on.
Task<ReadOutcome> read_turn(const OutboundContext& ctx, TcpReadHalf& backend,
                            std::span<uint8_t> room, bool bounded) {
    if (bounded) {
        auto cancelled = ctx.cancel.cancelled();
        auto read = platform::async::timeout(kReadBound, backend.read_some(room));
        auto outcome = co_await (std::move(cancelled) || std::move(read));
        if (outcome.index() == 0) {
            co_return ReadOutcome{};
        }
        co_return ReadOutcome{std::in_place_index<1>, std::move(std::get<1>(outcome))};
    }
    // The watch cancels only a read that is pending: a token cancelled between reads is seen here.
    if (ctx.cancel.is_cancelled()) {
        co_return ReadOutcome{};
    }
    std::optional<IoResult<size_t>> read;
    try {
        read.emplace(co_await backend.read_some(room));
    } catch (const std::system_error& e) {
        // The watch's cancel; an abort of the task itself still ends it as cancelled.
        if (e.code() != asio::error::operation_aborted || !ctx.cancel.is_cancelled()) {
            throw;
        }
    }
    if (!read) {
        co_return ReadOutcome{};
    }
    co_return ReadOutcome{std::in_place_index<1>, std::move(read)};
}

// The body of the read loop; returns when the task is to exit.
Task<void> relay(const OutboundContext& ctx, TcpReadHalf& backend, RelayBuffers& buffers) {
    RelayState state;
    state.clean_disconnect = ctx.protocol == ActiveProtocol::DatabaseProxy;
    const std::string_view path =
        ctx.protocol == ActiveProtocol::Guacd ? "Guacd path" : "Non-Guacd path";
    // guacd's output is relayed instruction by instruction.
    std::optional<GuacdRelay> guacd;
    std::optional<CancelWatch> watch;
    if (ctx.protocol == ActiveProtocol::Guacd) {
        guacd.emplace(ctx, ctx.clock);
    } else {
        auto ex = co_await asio::this_coro::executor;
        watch.emplace(ctx.cancel, backend, ex);
    }
    if (!ctx.pending.empty()) {
        // Read by the handshake together with its last instruction: the session's first bytes.
        state.data_seen = true;
        const std::span<const uint8_t> first(reinterpret_cast<const uint8_t*>(ctx.pending.data()),
                                             ctx.pending.size());
        if (guacd) {
            co_await guacd->take_bytes(first);
            state.clean_disconnect = guacd->clean_disconnect();
        } else {
            const bool failed = co_await forward_raw(ctx, buffers.encode, first);
            if (failed) {
                co_return;
            }
        }
    }
    auto last_yield = std::chrono::steady_clock::now();
    if (buffers.read.capacity() < kMinReadRoom) {
        buffers.read.reserve(kMinReadRoom);
    }
    buffers.read.resize(buffers.read.capacity());
    // A TCP stream's end is final: no byte can follow it. Reading again after it would also never
    // complete here (the socket layer waits for a readiness change that does not come), so the
    // second end of stream is taken as given.
    bool ended = false;
    for (;;) {
        if (ended) {
            if (co_await on_end_of_stream(ctx, state) == Next::Exit) {
                co_return;
            }
            continue;
        }
        if (std::chrono::steady_clock::now() - last_yield >= kYieldEvery) {
            // A backend that never pauses must still let the other tasks of its worker run; a
            // post resumes at once when none waits, where a timed sleep always cost a timer.
            auto ex = co_await asio::this_coro::executor;
            co_await asio::post(ex, asio::use_awaitable);
            last_yield = std::chrono::steady_clock::now();
        }
        const std::span<uint8_t> room = guacd ? guacd->read_room() : buffers.read.span();
        auto reading = read_turn(ctx, backend, room, guacd.has_value());
        ReadOutcome outcome = co_await std::move(reading);
        const size_t got = outcome.index() == 1 && std::get<1>(outcome) && *std::get<1>(outcome)
                               ? **std::get<1>(outcome)
                               : 0;
        if (guacd) {
            // Also gives back the room a read without bytes left unfilled.
            co_await guacd->take_read(got);
            state.clean_disconnect = guacd->clean_disconnect();
        }
        if (outcome.index() == 0) {
            VQ_DEBUG(kConnectionsTarget,
                     "Guacd outbound: Read cancelled, exiting ({}, conn_no: {})",
                     ChannelIds{ctx.channel_id, ctx.conversation_id}, ctx.conn_no);
            co_return;
        }
        auto& bounded = std::get<1>(outcome);
        if (!bounded) {
            // Nothing for 500 ms.
            if (guacd) {
                const bool timed_out = co_await guacd->idle_check();
                if (timed_out) {
                    co_return;
                }
            }
            continue;
        }
        if (!*bounded) {
            VQ_ERROR(kConnectionsTarget,
                     "Endpoint {}: Read error on connection {} ({}): {} (conversation_id: {})",
                     ctx.channel_id, ctx.conn_no, path, bounded->error().message(),
                     ctx.conversation_id);
            co_return;
        }
        const size_t n = **bounded;
        if (n == 0) {
            ended = true;
            if (co_await on_end_of_stream(ctx, state) == Next::Exit) {
                co_return;
            }
            continue;
        }
        state.data_seen = true;
        state.eof_signalled = false;
        if (!guacd) {
            const bool failed =
                co_await forward_raw(ctx, buffers.encode, buffers.read.span().first(n));
            if (failed) {
                co_return;
            }
        }
    }
}

}  // namespace

Task<void> to_webrtc(OutboundContext ctx, TcpReadHalf backend) {
    if (verbose_enabled(platform::log::Level::Trace)) {
        VQ_TRACE(kConnectionsTarget,
                 "setup_outbound_task TASK SPAWNED ({}, conn_no: {}, active_protocol: {}, "
                 "server_mode: {})",
                 ChannelIds{ctx.channel_id, ctx.conversation_id}, ctx.conn_no, ctx.protocol,
                 ctx.server_mode);
    }
    {
        RelayBuffers buffers(ctx.buffer_pool);
        co_await relay(ctx, backend, buffers);
    }
    report_exit(ctx);
}

}  // namespace velmora_qor_webrtc::channel
