#pragma once
// A Channel over a FakeDataChannel whose receive queue the test feeds, loopback TCP backends, and
// the process-wide log capture (every test clears it first): what the run-loop and frame-dispatch
// tests share.
#include <poll.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <asio/ip/tcp.hpp>

#include "platform/async/async.hpp"
#include "platform/log/log.hpp"
#include "test-support/log_capture.hpp"
#include "test-support/wait.hpp"
#include "velmora-qor-webrtc/src/logger.hpp"
#include "velmora-qor-webrtc/src/tube_protocol.hpp"
#include "velmora-qor-webrtc/tests/runtime_fixture.hpp"
#include "velmora-qor-webrtc/tests/support/fake_data_channel.hpp"
#include "velmora-qor-webrtc/tests/support/test_channel.hpp"

namespace test_support {

using namespace velmora_qor_webrtc;

using namespace std::chrono_literals;

inline platform::bytes::Bytes bytes_of(std::string_view text) {
    return platform::bytes::Bytes::copy_from(text);
}

// The wire form of one frame.
inline platform::bytes::Bytes encoded_frame(uint32_t conn_no, platform::bytes::Bytes payload) {
    platform::bytes::BytesMut out;
    encode_frame_into(Frame{conn_no, 0, std::move(payload)}, out);
    return std::move(out).freeze();
}

inline platform::bytes::Bytes control_frame(ControlMessage type, std::string_view data = "") {
    platform::bytes::BytesMut payload;
    payload.put_u16_be(static_cast<uint16_t>(type));
    payload.extend(data);
    return encoded_frame(kControlConnNo, std::move(payload).freeze());
}

inline platform::bytes::Bytes joined(const std::vector<platform::bytes::Bytes>& parts) {
    platform::bytes::BytesMut out;
    for (const auto& part : parts) {
        out.extend(part.span());
    }
    return std::move(out).freeze();
}

// The frames the channel sent to the peer, in order.
inline std::vector<Frame> frames_sent(const FakeDataChannel& fake) {
    std::vector<Frame> frames;
    for (const auto& message : fake.sent()) {
        platform::bytes::BytesMut buffer;
        buffer.extend(message.span());
        while (auto frame = try_parse_frame(buffer)) {
            if (!*frame) {
                break;
            }
            frames.push_back(std::move(**frame));
        }
    }
    return frames;
}

// (conn_no, reason code) of every CloseConnection the channel sent.
inline std::vector<std::pair<uint32_t, uint8_t>> close_connections_sent(
    const FakeDataChannel& fake) {
    std::vector<std::pair<uint32_t, uint8_t>> out;
    for (const auto& frame : frames_sent(fake)) {
        auto control = split_control_payload(frame.payload);
        if (frame.conn_no != kControlConnNo || !control ||
            control->message_type != static_cast<uint16_t>(ControlMessage::CloseConnection) ||
            control->data.size() < 5) {
            continue;
        }
        const uint8_t* d = control->data.data();
        out.emplace_back(
            (uint32_t{d[0]} << 24) | (uint32_t{d[1]} << 16) | (uint32_t{d[2]} << 8) | d[3], d[4]);
    }
    return out;
}

// Two ends of one loopback TCP connection: the channel's backend writes to `near`, the test
// reads what arrives at `far`.
struct TcpPair {
    asio::ip::tcp::socket near;
    asio::ip::tcp::socket far;
};

inline TcpPair loopback_pair(asio::io_context& io) {
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    asio::ip::tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    asio::ip::tcp::socket server = acceptor.accept();
    return {std::move(client), std::move(server)};
}

// What arrives at `socket` until `want` bytes are there, the peer ends its side (eof true), or
// the time limit passes.
struct Received {
    std::string bytes;
    bool eof = false;
};
inline Received read_from(asio::ip::tcp::socket& socket, size_t want,
                          std::chrono::milliseconds limit = 5s) {
    Received got;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (got.bytes.size() < want) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            break;
        }
        pollfd pfd{socket.native_handle(), POLLIN, 0};
        if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) {
            break;
        }
        char chunk[65536];
        std::error_code ec;
        const size_t n = socket.read_some(asio::buffer(chunk), ec);
        if (ec) {
            got.eof = ec == asio::error::eof;
            break;
        }
        got.bytes.append(chunk, n);
    }
    return got;
}
inline Received read_until_eof(asio::ip::tcp::socket& socket,
                               std::chrono::milliseconds limit = 5s) {
    return read_from(socket, SIZE_MAX, limit);
}

// A backend connection as the connection code would register it, writing to a loopback socket.
inline Conn loopback_conn(const std::string& channel_id, uint32_t conn_no, TcpPair& pair) {
    auto stream =
        std::make_unique<TcpHalvesStream>(std::nullopt, TcpWriteHalf(std::move(pair.near)));
    Conn conn = Conn::create(rt(), channel_id, conn_no, std::move(stream),
                             platform::async::TaskHandle<void>());
    conn.to_webrtc.reset();  // no outbound side: the test reads the far end itself
    return conn;
}

// Control messages as a scripted handler sees them.
struct ControlCall {
    ControlMessage type;
    std::string data;
    size_t sent_before;  // messages the channel had sent to the peer by then
};
struct ControlScript {
    std::mutex mu;
    std::vector<ControlCall> calls;
    std::optional<std::string> fail_with;

    std::vector<ControlCall> taken() {
        std::lock_guard lock(mu);
        return calls;
    }
};

inline platform::async::Task<channel::ChannelResult> scripted_control(
    std::shared_ptr<ControlScript> script, std::shared_ptr<FakeDataChannel> fake,
    ControlMessage type, platform::bytes::Bytes data) {
    std::lock_guard lock(script->mu);
    script->calls.push_back(ControlCall{type, std::string(data.view()), fake->sent().size()});
    if (script->fail_with) {
        co_return tl::make_unexpected(*script->fail_with);
    }
    co_return channel::ChannelResult{};
}

struct RigOptions {
    std::string conversation_type = "tunnel";
    bool server_mode = true;  // no warm-up pings unless a test asks for them
    Capabilities capabilities = Capabilities::NONE;
    bool python_handler = false;
    size_t python_queue_capacity = 4;
};

using RunOutcome = tl::expected<void, channel::ChannelError>;

// One channel as a tube would build it, over a fake data channel; the test keeps the ends a tube
// or the connection code would keep.
struct Rig {
    explicit Rig(RigOptions options = {}) {
        auto made = make_test_channel({
            .settings = {{"conversationType", options.conversation_type}},
            .server_mode = options.server_mode,
            .capabilities = options.capabilities,
            .fake = fake,
            .shutdown_notify = shutdown,
            .python_queue_capacity = options.python_handler
                                         ? std::optional<size_t>(options.python_queue_capacity)
                                         : std::nullopt,
            .keep_queue_sender = true,
        });
        if (!made) {
            ADD_FAILURE() << "Channel::create: " << made.error();
            return;
        }
        to_channel = std::move(made->queue_sender);
        receive_slot = made->receive_queue_sender;
        python_rx = std::move(made->python_rx);
        channel = std::move(made->channel);
        connections = channel->connections;
        should_exit = channel->close_state.should_exit;
        exit_reports.emplace(channel->close_state.conn_closed_tx);
        if (channel->server.conn_tx) {
            accepted.emplace(*channel->server.conn_tx);
        }
        script->fail_with.reset();
        channel->services.process_control_message = [script = script, fake = fake](
                                                        channel::Channel&, ControlMessage type,
                                                        platform::bytes::Bytes data) {
            return scripted_control(script, fake, type, std::move(data));
        };
        channel->services.setup_webrtc_state_monitoring = nullptr;
    }

    platform::async::TaskHandle<RunOutcome> start() {
        return rt()->spawn(channel::Channel::run(std::move(channel)));
    }
    void deliver(platform::bytes::Bytes message) { ASSERT_TRUE(to_channel->send(message)); }
    // As when the data channel is gone: every sending end of the receive queue is released.
    void close_receive_queue() {
        to_channel.reset();
        receive_slot.clear();
    }
    static RunOutcome finish(platform::async::TaskHandle<RunOutcome>& run,
                             std::chrono::milliseconds limit = 10s) {
        auto outcome = run.wait_for(limit);
        if (!outcome) {
            ADD_FAILURE() << "run loop did not end in time";
            run.abort();
            return tl::make_unexpected(channel::ChannelError::other("timed out"));
        }
        if (!*outcome) {
            ADD_FAILURE() << "run loop failed: " << platform::async::describe(outcome->error());
            return tl::make_unexpected(channel::ChannelError::other("panicked"));
        }
        return std::move(**outcome);
    }

    std::shared_ptr<FakeDataChannel> fake = std::make_shared<FakeDataChannel>();
    std::shared_ptr<ControlScript> script = std::make_shared<ControlScript>();
    platform::async::Notify shutdown;
    std::optional<platform::async::UnboundedSender<platform::bytes::Bytes>> to_channel;
    channel::ReceiveQueueSender receive_slot;
    std::optional<platform::async::Receiver<channel::PythonHandlerMessage>> python_rx;
    std::unique_ptr<channel::Channel> channel;
    // Shared handles that outlive the channel once the run loop owns it.
    channel::ConcurrentMap<uint32_t, Conn> connections;
    std::shared_ptr<std::atomic<bool>> should_exit;
    std::optional<channel::ExitReportSender> exit_reports;
    std::optional<platform::async::BoundedSender<channel::AcceptedConnection>> accepted;
};

}  // namespace test_support
