#pragma once
// Connections served inside the process by a protocol handler instead of a backend socket: the
// handler registry a channel may carry, the handler interface, and the tasks that move bytes
// between a handler and the data channel.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <tl/expected.hpp>

#include "platform/async/async.hpp"
#include "platform/bytes/bytes.hpp"
#include "tessel-handlers/src/error.hpp"
#include "velmora-qor-webrtc/src/buffer_pool.hpp"
#include "velmora-qor-webrtc/src/channel/core/record.hpp"
#include "velmora-qor-webrtc/src/webrtc_data_channel.hpp"

namespace velmora_qor_webrtc::channel {

inline constexpr const char* kHandlerConnectionsTarget =
    "velmora_qor_webrtc::channel::handler_connections";
// Bounded so that a slow handler slows the peer's frames down, and a slow data channel the
// handler, instead of either piling up bytes.
inline constexpr size_t kHandlerInboundCapacity = 128;
inline constexpr size_t kHandlerOutboundCapacity = 128;
inline constexpr size_t kHandlerSendQueueCapacity = 256;
// Consecutive small instructions (each beginning with a blank) leave in one frame of at most
// this many bytes, so many small writes cost one data-channel message.
inline constexpr size_t kHandlerBatchLimit = 32717;

using HandlerParams = std::map<std::string, std::string>;
using HandlerResult = tl::expected<void, tessel_handlers::GuacHandlerError>;
using HandlerBytesSender = platform::async::BoundedSender<platform::bytes::Bytes>;
using HandlerBytesReceiver = platform::async::Receiver<platform::bytes::Bytes>;
using HandlerSenders = ConcurrentMap<uint32_t, HandlerBytesSender>;

// What a handler reports through its sink, besides its instructions.
namespace handler_events {
struct Instruction {
    platform::bytes::Bytes buffer;
};
struct Error {
    std::string message;
    int64_t code = 0;
};
struct Disconnect {
    std::string reason;
};
struct Threat {
    std::string level;
    std::string description;
};
struct Ready {
    std::string connection_id;
};
struct SizeChange {
    uint32_t width = 0;
    uint32_t height = 0;
};
}  // namespace handler_events
using HandlerEvent =
    std::variant<handler_events::Instruction, handler_events::Error, handler_events::Disconnect,
                 handler_events::Threat, handler_events::Ready, handler_events::SizeChange>;

// What a handler knows of the connection it serves.
struct HandlerConnection {
    std::string channel_id;
    std::string conversation_id;
    uint32_t conn_no = 0;
    std::string protocol;
    WebRtcDataChannel webrtc;
    BufferPool pool;
    // The channel's map of inbound senders: removing this connection's entry ends its inbound
    // stream, which is how a handler is told to stop.
    HandlerSenders senders;
};

// The event-based handler's way out: instructions queued for the dedicated sender task, and
// events. An Error, Disconnect or Threat closes the connection towards the peer at once.
class HandlerEventSink {
  public:
    HandlerEventSink(HandlerConnection connection, ExitReportSender closed_tx,
                     HandlerBytesSender send_tx,
                     AsyncShared<std::optional<CloseConnectionReason>> close_reason,
                     RuntimeHandle runtime, std::shared_ptr<const std::atomic<bool>> identity);

    // Never waits: whatever has to wait is spawned.
    void on_event(HandlerEvent event);
    // Waits for room in the send queue; fails with "Channel error" once the queue has closed.
    platform::async::Task<HandlerResult> send_instruction(platform::bytes::Bytes buffer);

  private:
    void close_for_event(CloseConnectionReason reason, const char* failure_text);
    void report_end();

    HandlerConnection connection_;
    ExitReportSender closed_tx_;
    HandlerBytesSender send_tx_;
    AsyncShared<std::optional<CloseConnectionReason>> close_reason_;
    RuntimeHandle runtime_;
    std::shared_ptr<const std::atomic<bool>> identity_;
};

// The event-based entry point: the handler owns the sink while it runs.
class EventHandler {
  public:
    virtual ~EventHandler() = default;
    virtual platform::async::Task<HandlerResult> run_events(HandlerParams params,
                                                            std::unique_ptr<HandlerEventSink> sink,
                                                            HandlerBytesReceiver inbound) = 0;
};

// The next frame's payload of the dedicated sender task: `first`, with the buffers already
// waiting behind it appended while they begin with a blank and fit; the first one that does not
// is left in `held` for the next frame.
platform::bytes::Bytes next_instruction_batch(platform::bytes::Bytes first,
                                              HandlerBytesReceiver& queue,
                                              std::optional<platform::bytes::Bytes>& held);

// A handler serves connections of one protocol. Its entry point gets the connection's
// parameters (a copy of the channel's guacd parameters), the peer's bytes and a queue for its
// own bytes to the peer; it ends when the connection is done, and the connection ends with it.
class ProtocolHandler {
  public:
    virtual ~ProtocolHandler() = default;
    // The event-based interface, when the handler offers it; it is then used instead of
    // run_connection.
    virtual std::shared_ptr<EventHandler> as_event_handler() { return nullptr; }
    virtual platform::async::Task<HandlerResult> run_connection(HandlerParams params,
                                                                HandlerConnection connection,
                                                                HandlerBytesReceiver inbound,
                                                                HandlerBytesSender outbound) = 0;
};

// Protocol name (the text of the channel's conversation type) to handler.
class HandlerRegistry {
  public:
    // Replaces a handler registered under the same name.
    void register_handler(std::string protocol, std::shared_ptr<ProtocolHandler> handler);
    std::shared_ptr<ProtocolHandler> find(const std::string& protocol) const;

  private:
    ConcurrentMap<std::string, std::shared_ptr<ProtocolHandler>> handlers_;
};

// Finds the channel's handler for its conversation type and starts the connection's tasks; the
// caller answers the peer. Fails with "No handler registered for protocol: {}", spawning nothing.
platform::async::Task<ChannelResult> start_handler_connection(Channel& channel, uint32_t conn_no);

}  // namespace velmora_qor_webrtc::channel
