// Control messages from the peer, through the Channel's dispatch, over a data channel without a
// peer and backend connections whose queues nobody reads: pings and pongs, opening and closing
// connections (ConnectAs blocks included), ConnectionOpened, end of stream, and the metrics
// messages. Whatever the payloads, the channel answers only in whole, well-formed frames, answers
// each ping at most once, never answers a pong, and reads a CloseConnection as its writer laid
// it out.
// One channel per protocol serves every input, reset to a fresh channel's state in between, and
// each input runs as one task on the fuzzing thread: building a channel and handing every
// message to a runtime thread cost more than the dispatch itself.
// Input: a protocol byte, then messages: a type byte, a length byte, the payload.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/fuzz_check.hpp"
#include "fuzz/local_loop.hpp"
#include "velmora-qor-webrtc/src/channel/core/inputs.hpp"
#include "velmora-qor-webrtc/src/channel/protocol.hpp"
#include "velmora-qor-webrtc/src/tube_protocol.hpp"

namespace {

using namespace velmora_qor_webrtc;
using namespace velmora_qor_webrtc::channel;
using platform::bytes::Bytes;

// Where the channel spawns its own tasks; the harness runs the dispatch on the fuzzing thread.
std::shared_ptr<platform::async::Runtime> runtime() {
    static auto rt = platform::async::Runtime::create(2);
    return rt;
}

fuzz_support::LocalLoop& loop() {
    static fuzz_support::LocalLoop* made = new fuzz_support::LocalLoop();
    return *made;
}

constexpr ControlMessage kTypes[] = {
    ControlMessage::Ping,
    ControlMessage::Pong,
    ControlMessage::OpenConnection,
    ControlMessage::CloseConnection,
    ControlMessage::ConnectionOpened,
    ControlMessage::SendEOF,
    ControlMessage::MetricsRequest,
    ControlMessage::MetricsResponse,
    ControlMessage::MetricsConfig,
};

// Protocols whose OpenConnection reaches no outside service: the others would wait on guacd or a
// database proxy that is not there.
constexpr ActiveProtocol kProtocols[] = {ActiveProtocol::PortForward, ActiveProtocol::Socks5,
                                         ActiveProtocol::PythonHandler};

// A data channel without a peer that keeps what the channel sends until the harness takes it.
class RecordingPort : public DataChannelPort {
  public:
    const std::string& label() const override { return label_; }
    DataChannelReadyState ready_state() const override { return DataChannelReadyState::Open; }
    tl::expected<size_t, SendError> send(Bytes message) override {
        std::lock_guard lock(mu_);
        sent_.push_back(message);
        return message.size();
    }
    uint64_t buffered_amount() const override { return 0; }
    tl::expected<void, std::string> close() override { return {}; }
    void on_open(std::function<void()>) override {}
    void on_message(std::function<void(Bytes)>) override {}
    void on_close(std::function<void()>) override {}
    void on_error(std::function<void(std::string)>) override {}

    std::vector<Bytes> take_sent() {
        std::lock_guard lock(mu_);
        return std::exchange(sent_, {});
    }

  private:
    const std::string label_ = "control-fuzz";
    std::mutex mu_;
    std::vector<Bytes> sent_;
};

struct Rig {
    std::shared_ptr<RecordingPort> port = std::make_shared<RecordingPort>();
    std::unique_ptr<Channel> channel;
};

std::unique_ptr<Channel> make_channel(std::shared_ptr<RecordingPort> port) {
    auto [queue_tx, queue_rx] = platform::async::unbounded_channel<Bytes>();
    ChannelInputs inputs{
        .runtime = runtime(),
        .webrtc = WebRtcDataChannel::create(std::move(port), SendObserverSlot()),
        .receive_queue = std::move(queue_rx),
        .receive_queue_sender = ReceiveQueueSender(std::move(queue_tx)),
        .channel_id = "ch",
        .conversation_id = "fuzz-conv",
        .client_version = "ms16.5.0",
        .protocol_settings = {{"conversationType", "tunnel"}},
        .server_mode = false,
        .shutdown_notify = platform::async::Notify(),
    };
    auto made = Channel::create(std::move(inputs));
    FUZZ_CHECK(made.has_value());
    return std::move(*made);
}

// The channel of kProtocols[index], in the state a fresh channel of that protocol starts in.
Rig& rig_for(size_t index) {
    static Rig* rigs = [] {
        auto* made = new Rig[std::size(kProtocols)];
        for (size_t i = 0; i < std::size(kProtocols); ++i) {
            made[i].channel = make_channel(made[i].port);
        }
        return made;
    }();
    const ActiveProtocol protocol = kProtocols[index];
    Rig& rig = rigs[index];
    Channel& channel = *rig.channel;
    channel.active_protocol = protocol;
    switch (protocol) {
        case ActiveProtocol::Socks5:
            channel.protocol_state = Socks5State{};
            break;
        case ActiveProtocol::PythonHandler:
            channel.protocol_state = PythonHandlerState{};
            break;
        default:
            channel.protocol_state = PortForwardState{};
            break;
    }
    channel.close_state.should_exit->store(false);
    channel.close_state.closing_all->store(false);
    rig.port->take_sent();
    return rig;
}

// A CloseConnection as its writer lays it out: conn_no, reason, then a message with its length.
void check_close_reading(const std::string& p) {
    const auto got =
        parse_close_connection(std::span(reinterpret_cast<const uint8_t*>(p.data()), p.size()));
    auto byte = [&](size_t i) { return static_cast<uint8_t>(p[i]); };
    FUZZ_CHECK(got.too_short == (p.size() < 4));
    if (p.size() >= 4) {
        const uint32_t conn_no =
            uint32_t{byte(0)} << 24 | uint32_t{byte(1)} << 16 | uint32_t{byte(2)} << 8 | byte(3);
        FUZZ_CHECK(got.conn_no == conn_no);
    }
    // Seven bytes end at the length: a message needs at least one byte after it.
    const size_t length = p.size() > 7 ? (size_t{byte(5)} << 8 | byte(6)) : 0;
    FUZZ_CHECK(got.message.has_value() == (p.size() > 7 && 7 + length <= p.size()));
    if (got.message && length == 0) {
        FUZZ_CHECK(got.message->empty());
    }
}

struct Backend {
    Conn conn;
    platform::async::Receiver<BackendMessage> rx;
};

Backend backend() {
    auto [tx, rx] = platform::async::unbounded_channel<BackendMessage>();
    Conn conn{std::move(tx), platform::async::CancellationToken{},
              std::make_shared<std::atomic<bool>>(false), std::nullopt, std::nullopt};
    return {std::move(conn), std::move(rx)};
}

struct Message {
    ControlMessage type;
    Bytes payload;
};

// The messages one after the other, then the clean-up at the channel's end; the close reason
// they left is cleared afterwards for the next input.
platform::async::Task<void> run_messages(Channel& channel, std::vector<Message> messages) {
    for (Message& message : messages) {
        co_await process_control_message(channel, message.type, std::move(message.payload));
    }
    co_await channel.cleanup_connections();
    for (uint32_t conn_no : channel.connections.keys()) {
        channel.connections.remove(conn_no);
    }
    auto reason = co_await channel.close_state.reason.lock();
    *reason = std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 4096) {
        return 0;
    }
    Rig& rig = rig_for(data[0] % std::size(kProtocols));
    std::vector<Backend> backends;
    for (uint32_t conn_no = 1; conn_no <= 3; ++conn_no) {
        backends.push_back(backend());
        rig.channel->connections.insert(conn_no, backends.back().conn);
    }
    std::vector<Message> messages;
    size_t pings = 0;
    for (size_t pos = 1; pos + 2 <= size;) {
        const ControlMessage type = kTypes[data[pos] % std::size(kTypes)];
        const size_t length = std::min<size_t>(data[pos + 1], size - pos - 2);
        const std::string payload(reinterpret_cast<const char*>(data) + pos + 2, length);
        pos += 2 + length;
        pings += type == ControlMessage::Ping;
        if (type == ControlMessage::CloseConnection) {
            check_close_reading(payload);
        }
        messages.push_back({type, Bytes::copy_from(payload)});
    }
    loop().run(run_messages(*rig.channel, std::move(messages)));
    // The clean-up's own messages are held to the same form.
    size_t pongs = 0;
    for (const auto& message : rig.port->take_sent()) {
        platform::bytes::BytesMut buffer;
        buffer.extend(message.span());
        while (!buffer.empty()) {
            auto frame = try_parse_frame(buffer);
            FUZZ_CHECK(frame.has_value() && frame->has_value());
            const Frame& f = **frame;
            if (f.conn_no != kControlConnNo) {
                continue;
            }
            auto control = split_control_payload(f.payload);
            FUZZ_CHECK(control.has_value());
            pongs += control->message_type == static_cast<uint16_t>(ControlMessage::Pong);
        }
    }
    FUZZ_CHECK(pongs <= pings);
    return 0;
}
