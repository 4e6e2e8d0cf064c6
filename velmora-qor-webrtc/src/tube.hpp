#pragma once
// A tube: one peer connection to a remote peer, its data channels and the logical channels that
// run over them, from creation to removal. The record is shared by every task that works for the
// tube; each of its cells has a lock of its own and there is no tube-wide lock.
//
// The operations live in tube/, one file per concern:
//   record.cpp                 construction and the small queries
//   peer_connection_setup.cpp  the peer connection and its event handlers
//   incoming_data_channel.cpp  data channels the peer opens
//   data_channel_reports.cpp   the open and close reports to the router
//   outgoing_data_channel.cpp  data channels the tube opens itself
//   channel_creation.cpp       a Channel on a data channel, and its local listener
//   channel_run_task.cpp       running a Channel to its end and reporting it
//   channel_deregistration.cpp the router close callback and the removal of a channel
//   connection_operations.cpp  closing and opening connections on behalf of Python
//   close_sequence.cpp         the staged close
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "platform/async/async.hpp"
#include "velmora-qor-webrtc/src/channel/core/inputs.hpp"
#include "velmora-qor-webrtc/src/metrics/handle.hpp"
#include "velmora-qor-webrtc/src/models.hpp"
#include "velmora-qor-webrtc/src/runtime.hpp"
#include "velmora-qor-webrtc/src/tube_registry_access.hpp"
#include "velmora-qor-webrtc/src/webrtc_core.hpp"
#include "velmora-qor-webrtc/src/webrtc_data_channel.hpp"

namespace velmora_qor_webrtc {

inline constexpr const char* kTubeTarget = "velmora_qor_webrtc::tube";

using channel::ProtocolSettings;
using PythonHandlerSender = platform::async::BoundedSender<channel::PythonHandlerMessage>;
// A channel's close reason: the channel, the connection operations and the ICE-restart marking
// all write the same cell, and the run task reads it when the channel ends.
using CloseReasonCell = platform::async::AsyncShared<std::optional<CloseConnectionReason>>;
// The handles by which the tube reaches one channel (tube/channel_creation.hpp).
struct ChannelRegistration;

// A value behind an asynchronous readers-writer lock. The lock guards the value only by
// convention: take it before touching the value.
template <class T>
struct RwCell {
    platform::async::RwLock lock;
    T value{};
};

// A value behind an asynchronous mutex, same convention.
template <class T>
struct MutexCell {
    platform::async::Mutex lock;
    T value{};
};

// One registered channel, as the router reports and the reuse check read it.
struct ChannelMetadata {
    std::optional<std::string> callback_token;
    std::optional<std::string> vlt_config;
    std::string client_version;
    bool recording_enabled = false;
    // The channel the entry belongs to (its close-reason cell): a channel that ends removes the
    // entry only while it is still its own, never that of a successor under the same name.
    CloseReasonCell owner{};
};

// The slot others read without a lock: a reader sees no peer connection or the complete one.
class PeerConnectionSlot {
  public:
    std::shared_ptr<WebRtcPeerConnection> load() const { return pc_.load(); }
    void store(std::shared_ptr<WebRtcPeerConnection> pc) { pc_.store(std::move(pc)); }
    std::shared_ptr<WebRtcPeerConnection> take() { return pc_.exchange(nullptr); }

  private:
    std::atomic<std::shared_ptr<WebRtcPeerConnection>> pc_;
};

class Tube : public std::enable_shared_from_this<Tube> {
  public:
    // Builds the record: the id (a fresh version-4 UUID when none is given), the runtime, the
    // metrics registration when a conversation id is given, the task-report queue.
    static std::shared_ptr<Tube> create(bool is_server_mode,
                                        std::optional<std::string> conversation_id,
                                        std::optional<SignalSender> signal_sender,
                                        std::optional<std::string> tube_id,
                                        Capabilities capabilities);

    Tube(const Tube&) = delete;
    Tube& operator=(const Tube&) = delete;
    ~Tube();

    // ---- record.cpp ----
    platform::async::Task<bool> has_active_channels() const;
    // No channels, and Failed, Closed or Disconnected.
    platform::async::Task<bool> is_empty_and_inactive() const;
    // The peer connection's last activity is strictly older than the limit; false without one.
    bool is_stale(platform::async::Duration limit) const;
    // The conversation id as log lines show it: "-" when absent.
    std::string_view conversation_text() const;
    // The callback tokens of the registered channels, and how many channels were registered.
    platform::async::Task<std::pair<std::vector<std::string>, size_t>> get_callback_tokens() const;
    // What the health tasks and the peer connection see of this tube.
    TubeRef access();
    // ConnectionLost on every channel that holds no reason of the error class yet.
    platform::async::Task<void> mark_channels_connection_lost();

    // ---- peer_connection_setup.cpp ----
    platform::async::Task<tl::expected<void, std::string>> create_peer_connection(
        platform::rtc::RtcConfiguration configuration, bool trickle_ice, bool turn_only,
        bool video_enabled, SignalSender signal_sender, std::string vlt_config,
        std::string callback_token, std::string client_version, ProtocolSettings settings);

    // ---- outgoing_data_channel.cpp ----
    platform::async::Task<tl::expected<WebRtcDataChannel, std::string>> create_data_channel(
        std::string label, std::string vlt_config, std::string callback_token,
        std::string client_version);
    platform::async::Task<void> set_python_handler_tx(std::optional<PythonHandlerSender> sender);
    // Handed to every data-channel wrapper of the tube (those it opens and those the peer opens),
    // so that one observer sees every message the tube sends.
    const SendObserverSlot data_channel_send_observer;

    // ---- channel_creation.cpp ----
    // The port of the local listener it opened, if any. A name already in use on this tube has
    // its entries replaced by the new channel's. Only the Python-handler sender given here
    // reaches the channel.
    platform::async::Task<tl::expected<std::optional<uint16_t>, std::string>> create_channel(
        std::string channel_name, WebRtcDataChannel data_channel,
        std::optional<double> timeout_seconds, ProtocolSettings protocol_settings,
        std::optional<std::string> callback_token, std::optional<std::string> vlt_config,
        std::optional<std::string> client_version,
        std::optional<PythonHandlerSender> python_handler_tx = std::nullopt);

    // ---- channel_run_task.cpp ----
    // Removes the channel's shutdown notifier and close-reason cell, each only while it is still
    // the one `owner` registered under that name.
    platform::async::Task<void> remove_shutdown_notifier(std::string channel_name,
                                                         ChannelRegistration owner);

    // ---- channel_deregistration.cpp ----
    // Whether the close needs nothing more from the tube (the router was told, or no report is
    // due).
    platform::async::Task<tl::expected<bool, std::string>> send_connection_close_callback(
        std::string channel_name);
    // Removes the channel's metadata and metrics, only while the metadata entry under that name
    // is still `owner`'s (the channel's close-reason cell): a replaced channel that ends later
    // never removes its successor's entries.
    platform::async::Task<void> deregister_channel(std::string channel_name, bool handled,
                                                   CloseReasonCell owner);

    // ---- connection_operations.cpp ----
    platform::async::Task<void> close_channel(std::string channel_name,
                                              CloseConnectionReason reason);
    platform::async::Task<std::optional<WebRtcDataChannel>> get_data_channel(
        std::string name) const;
    platform::async::Task<tl::expected<void, std::string>> open_handler_connection(
        std::string conversation_id, uint32_t conn_no,
        std::optional<std::vector<uint8_t>> connect_as_payload);
    platform::async::Task<tl::expected<void, std::string>> close_handler_connection(
        std::string conversation_id, uint32_t conn_no, CloseConnectionReason reason);

    // ---- close_sequence.cpp ----
    // Never fails; no reason means AdminClosed.
    platform::async::Task<void> close(std::optional<CloseConnectionReason> reason);

    // ---- the record ----
    const std::string id;
    const std::optional<std::string> conversation_id;
    RwCell<std::map<std::string, WebRtcDataChannel>> data_channels;
    RwCell<std::optional<WebRtcDataChannel>> control_channel;
    RwCell<std::map<std::string, platform::async::Notify>> channel_shutdown_notifiers;
    RwCell<std::map<std::string, CloseReasonCell>> channel_close_reasons;
    RwCell<std::map<std::string, ChannelMetadata>> channel_metadata;
    // Shared with the peer connection's state handlers.
    const SharedTubeStatus status;
    const RuntimeHandle runtime;
    RwCell<std::optional<std::string>> client_version;
    // The video output slot: the tube's VideoSink (a VideoSender) when its peer connection
    // carries a video track, else empty.
    RwCell<std::shared_ptr<void>> video_output;
    MutexCell<std::optional<metrics::MetricsHandle>> metrics_handle;
    MutexCell<std::optional<platform::async::TaskHandle<void>>> keepalive_task;
    const std::shared_ptr<std::atomic<bool>> closing;
    RwCell<std::optional<PythonHandlerSender>> python_handler_tx;
    // Every watched task of the tube puts one message here when it ends; the close sequence
    // counts them.
    const platform::async::UnboundedSender<std::monostate> task_report_tx;
    MutexCell<std::optional<platform::async::Receiver<std::monostate>>> task_report_rx;
    PeerConnectionSlot peer_connection;
    const std::optional<SignalSender> signal_sender;
    const Capabilities capabilities;
    const bool is_server_mode;

  private:
    struct Init;
    explicit Tube(Init init);
};

using TubePtr = std::shared_ptr<Tube>;

}  // namespace velmora_qor_webrtc
