#pragma once
// The tunnel endpoint of one data channel: the record every other part of the channel works on
// and the operations of its run loop, frame dispatch and close paths (each defined in its own
// file).
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include <asio/ip/tcp.hpp>
#include <tl/expected.hpp>

#include "platform/async/async.hpp"
#include "platform/bytes/bytes.hpp"
#include "velmora-qor-webrtc/src/buffer_pool.hpp"
#include "velmora-qor-webrtc/src/channel/assembler.hpp"
#include "velmora-qor-webrtc/src/channel/core/setup_types.hpp"
#include "velmora-qor-webrtc/src/channel/error.hpp"
#include "velmora-qor-webrtc/src/channel/receive_lane.hpp"
#include "velmora-qor-webrtc/src/channel/shared_state.hpp"
#include "velmora-qor-webrtc/src/channel/tunnel_protocol.hpp"
#include "velmora-qor-webrtc/src/models.hpp"
#include "velmora-qor-webrtc/src/models/backend_stream.hpp"
#include "velmora-qor-webrtc/src/models/conn.hpp"
#include "velmora-qor-webrtc/src/models/network_rules.hpp"
#include "velmora-qor-webrtc/src/runtime.hpp"
#include "velmora-qor-webrtc/src/webrtc_data_channel.hpp"
#include "velmora-qor-webrtc/src/webrtc_data_channel/send_actor.hpp"

namespace velmora_qor_webrtc::channel {

inline constexpr const char* kChannelCoreTarget = "velmora_qor_webrtc::channel::core";

// One message of the queue to the Python handler task.
struct PythonHandlerMessage {
    enum class Kind : uint16_t { ConnectionOpened = 0, Data = 1, ConnectionClosed = 2 };
    Kind kind = Kind::Data;
    CloseConnectionReason reason = CloseConnectionReason::Normal;  // ConnectionClosed only
    uint32_t conn_no = 0;
    platform::bytes::Bytes payload;  // Data only
};

// The built-in protocol-handler support objects; their contents come with the handlers.
class HandlerRegistry;
class HandlerEventQueue;
class HandlerHook;

// An accepted local client on its way from the local server to the run loop.
struct AcceptedConnection {
    uint32_t conn_no = 0;
    TcpWriteHalf write_half;
    platform::async::TaskHandle<void> outbound_task;
    // The connection's closing flag, made by the server so that its reader's exit report names
    // this connection; already set when the peer could not be told of it. None: a fresh one.
    std::shared_ptr<std::atomic<bool>> closing = nullptr;
};

// A connection task's report that its connection has ended. The peer may reopen the same number
// while a report is still queued, so the report names the connection by its closing flag as
// well; a report without one names whatever connection holds the number.
struct ConnectionExitReport {
    uint32_t conn_no = 0;
    std::string channel_id;
    std::shared_ptr<const std::atomic<bool>> identity = nullptr;
};
using ExitReportSender = platform::async::UnboundedSender<ConnectionExitReport>;

// The sending end of the receive queue, shared by every message handler of the channel.
using ReceiveQueueSender = ReceiveSlot;

class Channel;
struct ChannelInputs;
using ChannelResult = tl::expected<void, std::string>;

// What the run loop needs of the connection code. Empty members mean "not available": a control
// message then fails with a logged error and state monitoring is skipped.
struct ChannelServices {
    std::function<platform::async::Task<ChannelResult>(Channel&, ControlMessage,
                                                       platform::bytes::Bytes)>
        process_control_message;
    std::function<platform::async::Task<ChannelResult>(Channel&)> setup_webrtc_state_monitoring;
};
// The real control-message handling and state monitoring.
ChannelServices default_channel_services();

// The guacd target a ConnectAs block supplies, where the settings allow it.
struct ConnectAsTarget {
    std::optional<std::string> host;
    std::optional<uint16_t> port;
};

// What the OpenConnection handling calls beyond its own files. Each has a default; a channel's
// maker may put a stand-in in its place, and the branches that come later replace their refusal
// here.
struct OpenConnectionServices {
    std::function<platform::async::Task<ChannelResult>(Channel&, asio::ip::tcp::endpoint, uint32_t,
                                                       ActiveProtocol)>
        open_backend;
    // Loads the key, decrypts the block (public key, nonce, ciphertext), applies the user to the
    // guacd parameters and yields the host and port the settings let it supply. It logs its own
    // failure; the error is the text returned to the dispatcher.
    std::function<platform::async::Task<tl::expected<ConnectAsTarget, std::string>>(
        Channel&, uint32_t, platform::bytes::Bytes block)>
        apply_connect_as;
    // Never fails the opening.
    std::function<platform::async::Task<void>(Channel&)> stage_velmoradb_handoff;
    std::function<platform::async::Task<ChannelResult>(Channel&, uint32_t)>
        start_handler_connection;
};
// The real backend opening, and refusals where the later branches will serve.
OpenConnectionServices default_open_connection_services();

// The local listener of a server-mode channel and the clients it hands to the run loop.
struct ServerSide {
    std::optional<std::string> listen_addr;  // as the settings give it
    std::optional<std::shared_ptr<void>> handle;
    std::optional<platform::async::TaskHandle<void>> task;
    std::optional<platform::async::BoundedSender<AcceptedConnection>> conn_tx;
    std::optional<platform::async::Receiver<AcceptedConnection>> conn_rx;
    TaskList conn_tasks;
    std::optional<asio::ip::tcp::endpoint> local_addr;  // where it listens once bound
};

// Where guacd is and what the handshake tells it.
struct GuacdSide {
    std::optional<std::string> host;
    std::optional<uint16_t> port;
    AsyncShared<std::map<std::string, std::string>> params;
    ConnectAsSettings connect_as;
    AsyncShared<std::optional<uint32_t>> primary_conn;
    // What the keep-alive and the idle limit of guacd connections count time on.
    std::shared_ptr<platform::async::Clock> clock = platform::async::Clock::system();
};

// Where the database proxy is and what its handshake tells it.
struct DatabaseSide {
    std::optional<std::string> proxy_host;
    std::optional<uint16_t> proxy_port;
    AsyncShared<std::map<std::string, std::string>> params;
};

// One empty message per watched task that ended, counted by the tube's close.
using TaskReportSender = platform::async::UnboundedSender<std::monostate>;

// The protocol handlers that serve connections in place of a backend.
struct HandlerSide {
    std::optional<ConversationType> protocol;
    std::shared_ptr<HandlerRegistry> registry;
    ConcurrentMap<uint32_t, platform::async::BoundedSender<platform::bytes::Bytes>> senders;
    std::optional<platform::async::BoundedSender<PythonHandlerMessage>> python_tx;
    std::shared_ptr<HandlerEventQueue> event_tx;
    std::shared_ptr<HandlerHook> hook;
};

// Whether and why the channel is ending. The flags and the notifier are shared with the tasks
// that watch them; connection tasks report their end on the closed queue.
struct CloseState {
    explicit CloseState(ExitReportSender closed_tx) : conn_closed_tx(std::move(closed_tx)) {}

    std::shared_ptr<std::atomic<bool>> should_exit = std::make_shared<std::atomic<bool>>(false);
    platform::async::Notify shutdown_notify;
    ExitReportSender conn_closed_tx;
    std::optional<platform::async::Receiver<ConnectionExitReport>> conn_closed_rx;
    AsyncShared<std::optional<CloseConnectionReason>> reason;
    AsyncShared<std::optional<std::string>> error_message;
    // Set before the control connection (0) closes, whoever closes it: the tube reads it as the
    // sign that the whole tube ends with this channel.
    std::shared_ptr<std::atomic<bool>> closing_all = std::make_shared<std::atomic<bool>>(false);
};

class Channel {
  public:
    // Never suspends and does no I/O; the error is the display text of one of five refusals.
    static tl::expected<std::unique_ptr<Channel>, std::string> create(ChannelInputs inputs);

    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;
    // The drop clean-up: spawns the release of everything the channel still holds.
    ~Channel();

    // The run loop; consumes the channel.
    static platform::async::Task<tl::expected<void, ChannelError>> run(
        std::unique_ptr<Channel> channel);

    // Frame dispatch of one data frame's payload.
    platform::async::Task<ChannelResult> dispatch_frame(uint32_t conn_no,
                                                        platform::bytes::Bytes payload);

    // The close paths.
    platform::async::Task<ChannelResult> send_control_message(ControlMessage type,
                                                              std::span<const uint8_t> payload);
    platform::async::Task<void> close_backend(uint32_t conn_no, CloseConnectionReason reason,
                                              std::optional<std::string> message);
    platform::async::Task<void> close_tunnel_channel(uint32_t conn_no,
                                                     CloseConnectionReason reason);
    platform::async::Task<void> close_single_connection(uint32_t conn_no);
    platform::async::Task<void> internal_handle_connection_close(uint32_t conn_no,
                                                                 CloseConnectionReason reason);
    void send_guacd_disconnect_immediate();
    platform::async::Task<void> log_channel_close_summary();
    platform::async::Task<void> cleanup_connections();
    platform::async::Task<void> stop_server();

    // The record. Shared handles are what other tasks keep copies of.
    RuntimeHandle runtime;
    WebRtcDataChannel webrtc;
    std::optional<EventDrivenSender> event_sender;
    ConcurrentMap<uint32_t, Conn> connections;
    std::optional<platform::async::Receiver<platform::bytes::Bytes>> receive_queue;
    ReceiveQueueSender receive_queue_sender;
    std::string channel_id;
    std::string conversation_id;
    std::optional<NetworkChecker> network_checker;
    std::shared_ptr<std::atomic<bool>> state_monitor_flag =
        std::make_shared<std::atomic<bool>>(false);
    ServerSide server;
    TaskList monitor_tasks;
    TaskList other_tasks;
    ProtocolState protocol_state;
    std::shared_ptr<const TunnelProtocol> tunnel_protocol;  // null: none
    GuacdSide guacd;
    DatabaseSide database;
    HandlerSide handlers;
    // The tube's handles: its video output (may be null) and its task-report queue.
    std::shared_ptr<void> video_output;
    std::optional<TaskReportSender> task_report_tx;
    BufferPool buffer_pool;
    CloseState close_state;
    std::string client_version;
    // The tube's router reports read these back; never logged.
    std::optional<std::string> callback_token;
    std::optional<std::string> vlt_config;
    std::shared_ptr<Reassembler> fragment_buffers;
    TunnelTimeouts timeouts;
    Capabilities capabilities;
    bool server_mode = false;
    ActiveProtocol active_protocol = ActiveProtocol::PortForward;
    ChannelServices services;
    OpenConnectionServices open_services;

  private:
    // The members that have no empty state; create() fills in the rest.
    Channel(WebRtcDataChannel webrtc, BufferPool pool, ExitReportSender conn_closed_tx);
};

}  // namespace velmora_qor_webrtc::channel
