// A Channel on one of the tube's data channels: built, registered with the tube under its name,
// listening locally when it serves a server-mode protocol, and handed to its run task.
#include "velmora-qor-webrtc/src/tube/channel_creation.hpp"

#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "platform/text/text.hpp"
#include "velmora-qor-webrtc/src/channel/server.hpp"
#include "velmora-qor-webrtc/src/channel/setup/settings_values.hpp"
#include "velmora-qor-webrtc/src/metrics/collector.hpp"
#include "velmora-qor-webrtc/src/tube/channel_run_task.hpp"
#include "velmora-qor-webrtc/src/tube_and_channel_helpers.hpp"
#include "velmora-qor-webrtc/src/verbose.hpp"
#include "velmora-qor-webrtc/src/webrtc_core/common.hpp"

namespace velmora_qor_webrtc {

using platform::async::Duration;
using platform::async::Task;

namespace {

// The largest number of seconds a duration holds, as a double: anything at or above it does not
// fit.
constexpr double kChannelCreationMaxSeconds = 18446744073709551616.0;

// Splits a finite, non-negative value below 2^64 into whole seconds and a nanosecond part rounded
// to the nearest nanosecond. For example, 1.5 gives 1 s and 500000000 ns.
Duration channel_creation_duration_of(double seconds) {
    double whole = std::floor(seconds);
    auto nanos = static_cast<uint64_t>(std::llround((seconds - whole) * 1e9));
    auto secs = static_cast<uint64_t>(whole);
    // Rounding can produce a full second. For 0.9999999999, the fraction rounds to 1000000000 ns,
    // which is carried over as 1 s and 0 ns.
    if (nanos >= 1'000'000'000u) {
        nanos -= 1'000'000'000u;
        secs += 1;
    }
    return Duration(secs, static_cast<uint32_t>(nanos));
}

std::string channel_creation_optional_seconds(std::optional<double> seconds) {
    return platform::text::optional_form(seconds,
                                         [](double s) { return platform::text::float_debug(s); });
}

// Settings reach the log only redacted.
std::string channel_creation_settings_form(const ProtocolSettings& settings) {
    return channel::setup::redacted_form(nlohmann::json(settings));
}

std::string channel_creation_listen_form(const std::optional<std::string>& address) {
    return platform::text::optional_text_form(address);
}

bool channel_creation_serves_listener(ActiveProtocol protocol) {
    // Only these three protocols get a local listener; any other protocol skips start_server even
    // in server mode.
    return protocol == ActiveProtocol::Socks5 || protocol == ActiveProtocol::Guacd ||
           protocol == ActiveProtocol::PortForward;
}

}  // namespace

std::optional<channel::TunnelTimeouts> tunnel_timeouts_from(std::optional<double> timeout_seconds) {
    // An absent, NaN, infinite, negative or too-large value gives no tunnel timeouts at all,
    // rather than an error. A value of 0 is accepted and yields zero durations.
    if (!timeout_seconds || !std::isfinite(*timeout_seconds) || *timeout_seconds < 0 ||
        *timeout_seconds >= kChannelCreationMaxSeconds) {
        return std::nullopt;
    }
    // The guacd handshake gets two thirds of the read timeout: 30 gives a 30 s read and a 20 s
    // handshake.
    return channel::TunnelTimeouts{
        .read = channel_creation_duration_of(*timeout_seconds),
        .guacd_handshake = channel_creation_duration_of(*timeout_seconds / 1.5),
    };
}

std::string tunnel_timeouts_debug(const std::optional<channel::TunnelTimeouts>& timeouts) {
    return platform::text::optional_form(timeouts, [](const channel::TunnelTimeouts& t) {
        return fmt::format("TunnelTimeouts {{ read: {}, guacd_handshake: {} }}", t.read.to_string(),
                           t.guacd_handshake.to_string());
    });
}

bool recording_enabled_in(const ProtocolSettings& settings) {
    auto params = settings.find("guacd_params");
    // A missing or non-object guacd_params means recording is off.
    if (params == settings.end() || !params->second.is_object()) {
        return false;
    }
    auto flag = params->second.find("recordingenabled");
    // Only a JSON boolean true counts; the string "true" or the number 1 leaves recording off.
    return flag != params->second.end() && flag->is_boolean() && flag->get<bool>();
}

Task<tl::expected<std::unique_ptr<channel::Channel>, std::string>> setup_channel_for_data_channel(
    std::shared_ptr<Tube> tube, ChannelSetup setup) {
    // The slot is copied under the read lock, and the lock is released before the channel is
    // built. The channel therefore keeps whatever video output the tube held at this moment.
    std::shared_ptr<void> video_output;
    {
        auto guard = co_await tube->video_output.lock.read();
        video_output = tube->video_output.value;
    }
    // The channel gets the receiving end of this queue. The sending end, wrapped in the slot, is
    // shared by the channel and the data-channel intake started below.
    auto [queue_tx, queue_rx] = platform::async::unbounded_channel<platform::bytes::Bytes>();
    channel::ReceiveQueueSender slot(std::move(queue_tx));
    // Each channel gets a fresh notifier, and registrations later tell channels apart by this
    // notifier's shared state.
    platform::async::Notify shutdown_notifier;
    auto created = channel::Channel::create(channel::ChannelInputs{
        .runtime = tube->runtime,
        .webrtc = setup.data_channel,
        .receive_queue = std::move(queue_rx),
        .receive_queue_sender = slot,
        .channel_id = setup.name,
        .conversation_id = setup.name,
        .client_version = std::move(setup.client_version),
        .callback_token = std::move(setup.callback_token),
        .vlt_config = std::move(setup.vlt_config),
        .timeouts = setup.timeouts,
        .protocol_settings = std::move(setup.settings),
        .server_mode = setup.server_mode,
        .shutdown_notify = shutdown_notifier,
        .capabilities = tube->capabilities,
        .python_handler_tx = std::move(setup.python_handler_tx),
        .video_output = std::move(video_output),
        .task_report_tx = tube->task_report_tx,
    });
    // On failure, no intake is started and nothing is registered with the tube, so the caller has
    // nothing to undo.
    if (!created) {
        co_return tl::make_unexpected(std::move(created.error()));
    }
    // Only the activity stamp is held: the data channel's handler must not keep the peer
    // connection, which holds the data channel, alive.
    std::function<void()> update_activity;
    // create_channel_with_listener always passes a peer connection; without one, the handler would
    // get an empty activity callback.
    if (setup.peer_connection) {
        update_activity = [stamp = setup.peer_connection->last_activity_ms] {
            stamp->store(millis_since_base_instant());
        };
    }
    // The intake feeds the data channel's messages into the slot, under the channel name, with a
    // fresh buffer pool. It starts only after the Channel exists, so its queue always has a
    // receiver.
    start_channel_intake(setup.data_channel,
                         ChannelIntake{setup.name, std::move(slot), BufferPool::create(),
                                       std::move(update_activity)});
    co_return std::move(*created);
}

ChannelMetadata channel_metadata_for(const channel::Channel& channel,
                                     const ProtocolSettings& settings) {
    // The owner field is left at its default here; register_channel_metadata always overwrites it
    // with the channel's close-reason cell.
    return ChannelMetadata{
        .callback_token = channel.callback_token,
        .vlt_config = channel.vlt_config,
        .client_version = channel.client_version,
        .recording_enabled = recording_enabled_in(settings),
    };
}

ChannelRegistration channel_registration_of(const channel::Channel& channel) {
    // These two handles identify the channel in the tube's maps, and removals compare them by
    // shared state, not by value.
    return ChannelRegistration{channel.close_state.shutdown_notify, channel.close_state.reason};
}

// Compares identity, not contents: two notifiers are the same only when they share one state.
bool same_notifier(const platform::async::Notify& a, const platform::async::Notify& b) {
    // Copies of one notifier share its state, and with it its mutex.
    return &a.mutex() == &b.mutex();
}

// Writes the metadata, notifier and close-reason maps in that order, each under its own lock,
// which is released before the next is taken. A reader in between can see a channel that is only
// partly registered. insert_or_assign replaces any predecessor's entries under the same name.
Task<void> register_channel_metadata(std::shared_ptr<Tube> tube, std::string name,
                                     ChannelMetadata metadata, ChannelRegistration registration) {
    // The entry belongs to the channel it is registered for, whatever the caller filled in.
    metadata.owner = registration.close_reason;
    {
        auto guard = co_await tube->channel_metadata.lock.write();
        tube->channel_metadata.value.insert_or_assign(name, std::move(metadata));
    }
    VQ_DEBUG(kTubeTarget,
             "Registered channel metadata with tube (tube_id: {}, conversation_id: {}, "
             "channel_name: {})",
             tube->id, tube->conversation_text(), name);
    {
        auto guard = co_await tube->channel_shutdown_notifiers.lock.write();
        tube->channel_shutdown_notifiers.value.insert_or_assign(name,
                                                                registration.shutdown_notifier);
    }
    {
        auto guard = co_await tube->channel_close_reasons.lock.write();
        tube->channel_close_reasons.value.insert_or_assign(name, registration.close_reason);
    }
}

// Returns whether an entry was removed. An entry that a successor registered under the same name
// is left in place, and the result is then false.
Task<bool> remove_own_shutdown_notifier(std::shared_ptr<Tube> tube, std::string name,
                                        platform::async::Notify own) {
    auto guard = co_await tube->channel_shutdown_notifiers.lock.write();
    auto it = tube->channel_shutdown_notifiers.value.find(name);
    if (it == tube->channel_shutdown_notifiers.value.end() || !same_notifier(it->second, own)) {
        co_return false;
    }
    tube->channel_shutdown_notifiers.value.erase(it);
    co_return true;
}

Task<void> remove_own_close_reason(std::shared_ptr<Tube> tube, std::string name,
                                   CloseReasonCell own) {
    auto guard = co_await tube->channel_close_reasons.lock.write();
    auto it = tube->channel_close_reasons.value.find(name);
    // Erases only the cell this channel registered; a successor's cell under the same name
    // survives.
    if (it != tube->channel_close_reasons.value.end() && it->second.shares_state_with(own)) {
        tube->channel_close_reasons.value.erase(it);
    }
}

// Undoes register_channel_metadata for a channel that never ran. Each of the three entries goes
// only while it is still this registration's, so a channel that took the name in the meantime
// keeps its entries.
Task<void> unregister_unstarted_channel(std::shared_ptr<Tube> tube, std::string name,
                                        ChannelRegistration registration) {
    {
        auto guard = co_await tube->channel_metadata.lock.write();
        auto it = tube->channel_metadata.value.find(name);
        if (it != tube->channel_metadata.value.end() &&
            it->second.owner.shares_state_with(registration.close_reason)) {
            tube->channel_metadata.value.erase(it);
        }
    }
    auto notifier = remove_own_shutdown_notifier(tube, name, registration.shutdown_notifier);
    (void)co_await std::move(notifier);
    auto reason = remove_own_close_reason(tube, name, registration.close_reason);
    co_await std::move(reason);
}

namespace {

struct ChannelCreationLog {
    const Tube& tube;
    const std::string& name;
};

// Starts the local listener when the channel serves one; the listener, if any, or the error.
Task<tl::expected<std::optional<ChannelListener>, std::string>> channel_creation_start_listener(
    channel::Channel& channel, ChannelCreationLog log) {
    const std::string& id = log.tube.id;
    const std::string_view conv = log.tube.conversation_text();
    // Each of the three early exits below returns no listener rather than an error, so the
    // creation still succeeds without a port.
    if (!channel.server_mode) {
        VQ_DEBUG(kTubeTarget,
                 "create_channel: Channel is not server_mode. (tube_id: {}, conversation_id: {}, "
                 "channel_name: {})",
                 id, conv, log.name);
        co_return std::nullopt;
    }
    if (!channel.server.listen_addr) {
        VQ_DEBUG(kTubeTarget,
                 "create_channel: Server mode channel, but local_listen_addr is None. (tube_id: "
                 "{}, conversation_id: {}, channel_name: {})",
                 id, conv, log.name);
        co_return std::nullopt;
    }
    const std::string listen_addr = *channel.server.listen_addr;
    if (!channel_creation_serves_listener(channel.active_protocol)) {
        VQ_DEBUG(kTubeTarget,
                 "create_channel: Server mode channel, but no listen address or not a server-type "
                 "protocol, skipping start_server. (tube_id: {}, conversation_id: {}, "
                 "channel_name: {}, protocol: {}, listen_addr: {})",
                 id, conv, log.name, channel.active_protocol, listen_addr);
        co_return std::nullopt;
    }
    VQ_DEBUG(kTubeTarget,
             "create_channel: Channel is server mode, attempting to start server. (tube_id: {}, "
             "conversation_id: {}, channel_name: {}, protocol: {}, listen_addr: {})",
             id, conv, log.name, channel.active_protocol, listen_addr);
    // A failure to bind becomes the error of the whole creation, and the caller then unregisters
    // the channel.
    auto starting = channel::start_server(channel, listen_addr);
    auto bound = co_await std::move(starting);
    if (!bound) {
        VQ_ERROR(kTubeTarget,
                 "create_channel: Failed to start server: {}. Channel will not listen. (tube_id: "
                 "{}, conversation_id: {}, channel_name: {}, listen_addr: {})",
                 bound.error(), id, conv, log.name, listen_addr);
        co_return tl::make_unexpected(
            fmt::format("Failed to start server for channel {}: {}", log.name, bound.error()));
    }
    VQ_DEBUG(kTubeTarget,
             "create_channel: Server started successfully. (tube_id: {}, conversation_id: {}, "
             "channel_name: {}, listen_port: {})",
             id, conv, log.name, bound->port());
    // The caller reads the port from this listener and returns it to Python.
    co_return ChannelListener{bound->port(), channel::endpoint_text(*bound)};
}

}  // namespace

Task<tl::expected<std::optional<ChannelListener>, std::string>> create_channel_with_listener(
    std::shared_ptr<Tube> tube, CreateChannelArgs args) {
    const std::string& name = args.channel_name;
    const std::string& id = tube->id;
    const std::string_view conv = tube->conversation_text();
    if (verbose_enabled()) {
        VQ_DEBUG(kTubeTarget,
                 "create_channel: Initial parameters. (tube_id: {}, conversation_id: {}, "
                 "channel_name: {}, timeout_seconds: {}, protocol_settings: {})",
                 id, conv, name, channel_creation_optional_seconds(args.timeout_seconds),
                 channel_creation_settings_form(args.protocol_settings));
    }
    // The connection is registered with the metrics collector under the channel name and tube id
    // before any of the checks below.
    metrics::METRICS_COLLECTOR().register_connection(name, id);
    if (verbose_enabled()) {
        VQ_DEBUG(kTubeTarget,
                 "Registered channel with metrics system (tube_id: {}, conversation_id: {}, "
                 "channel_name: {})",
                 id, conv, name);
    }
    // An unusable timeout_seconds yields no timeouts here, not a failure of the creation.
    const std::optional<channel::TunnelTimeouts> timeouts =
        tunnel_timeouts_from(args.timeout_seconds);
    if (verbose_enabled()) {
        VQ_DEBUG(kTubeTarget,
                 "create_channel: Timeouts configured. (tube_id: {}, conversation_id: {}, "
                 "channel_name: {}, timeouts: {})",
                 id, conv, name, tunnel_timeouts_debug(timeouts));
    }
    VQ_DEBUG(kTubeTarget,
             "create_channel: About to call setup_channel_for_data_channel. (tube_id: {}, "
             "conversation_id: {}, channel_name: {})",
             id, conv, name);
    // A missing client version fails the call before the peer connection is checked or any Channel
    // is built.
    if (!args.client_version) {
        VQ_ERROR(kTubeTarget,
                 "client_version is required for channel creation but was not provided (tube_id: "
                 "{}, conversation_id: {}, channel_name: {})",
                 id, conv, name);
        co_return tl::make_unexpected(
            std::string("client_version is required for channel creation"));
    }
    // The peer connection must already exist; only its activity stamp is used by the channel's
    // intake.
    std::shared_ptr<WebRtcPeerConnection> pc = tube->peer_connection.load();
    if (!pc) {
        co_return tl::make_unexpected(
            std::string("No peer connection available for activity tracking"));
    }
    // A copy is kept because the original settings move into the setup, while the metadata still
    // needs the recording flag.
    const ProtocolSettings settings = args.protocol_settings;
    ChannelSetup setup{
        .name = name,
        .settings = std::move(args.protocol_settings),
        .server_mode = tube->is_server_mode,
        .callback_token = std::move(args.callback_token),
        .vlt_config = std::move(args.vlt_config),
        .client_version = std::move(*args.client_version),
        .python_handler_tx = std::move(args.python_handler_tx),
        .timeouts = timeouts,
        .data_channel = args.data_channel,
        .peer_connection = pc,
    };
    auto setting_up = setup_channel_for_data_channel(tube, std::move(setup));
    auto built = co_await std::move(setting_up);
    // Nothing has been registered with the tube yet, so the error is returned with no cleanup.
    if (!built) {
        VQ_ERROR(kTubeTarget,
                 "create_channel: setup_channel_for_data_channel failed: {} (tube_id: {}, "
                 "conversation_id: {}, channel_name: {})",
                 built.error(), id, conv, name);
        co_return tl::make_unexpected(std::move(built.error()));
    }
    std::unique_ptr<channel::Channel> channel = std::move(*built);
    VQ_DEBUG(kTubeTarget,
             "create_channel: setup_channel_for_data_channel successful. (tube_id: {}, "
             "conversation_id: {}, channel_name: {})",
             id, conv, name);

    // The registration is taken once, so that the same handles both register the channel and, on a
    // listener failure, unregister it.
    const ChannelRegistration registration = channel_registration_of(*channel);
    auto registering = register_channel_metadata(
        tube, name, channel_metadata_for(*channel, settings), registration);
    // Registration happens before the listener starts, so the name is visible in the tube's maps
    // while the listener binds.
    co_await std::move(registering);
    VQ_DEBUG(kTubeTarget,
             "create_channel: Channel metadata registered with tube (tube_id: {}, "
             "conversation_id: {}, channel_name: {})",
             id, conv, name);
    if (verbose_enabled()) {
        VQ_DEBUG(kTubeTarget,
                 "create_channel: Channel details after setup. (tube_id: {}, conversation_id: {}, "
                 "channel_name: {}, active_protocol: {}, local_listen_addr: {}, server_mode: {})",
                 id, conv, name, channel->active_protocol,
                 channel_creation_listen_form(channel->server.listen_addr), channel->server_mode);
    }
    VQ_DEBUG(kTubeTarget,
             "create_channel: Shutdown signal stored for channel. (tube_id: {}, conversation_id: "
             "{}, channel_name: {})",
             id, conv, name);

    auto starting = channel_creation_start_listener(*channel, ChannelCreationLog{*tube, name});
    auto listener = co_await std::move(starting);
    if (!listener) {
        // The channel never runs, so nothing else would ever free its name.
        channel.reset();
        // Removes only this channel's own entries, so any successor under the same name keeps its
        // entries.
        auto unregistering = unregister_unstarted_channel(tube, name, registration);
        co_await std::move(unregistering);
        co_return tl::make_unexpected(std::move(listener.error()));
    }

    if (verbose_enabled()) {
        VQ_DEBUG(kTubeTarget,
                 "create_channel: Spawning channel.run() task. (tube_id: {}, conversation_id: {}, "
                 "channel_name: {})",
                 id, conv, name);
    }
    // The run task takes ownership of the channel. The handle spawn returns is dropped, so the
    // task is not awaited here.
    auto run = channel_run_task(std::move(channel), id, name, tube->conversation_id, tube,
                                RunTaskOrigin::CreateChannel);
    (void)tube->runtime->spawn(std::move(run));

    // The outer optional has already been checked for an error; the inner one is empty when no
    // listener was started.
    const std::optional<uint16_t> port =
        *listener ? std::optional<uint16_t>((*listener)->port) : std::nullopt;
    VQ_DEBUG(kTubeTarget,
             "create_channel: Successfully set up and spawned channel task. Returning listening "
             "port. (tube_id: {}, conversation_id: {}, channel_name: {}, actual_listening_port: "
             "{})",
             id, conv, name,
             platform::text::optional_form(port, [](uint16_t p) { return std::to_string(p); }));
    // The result holds the listener, or nothing when the channel does not listen.
    co_return std::move(*listener);
}

Task<tl::expected<std::optional<uint16_t>, std::string>> Tube::create_channel(
    std::string channel_name, WebRtcDataChannel data_channel, std::optional<double> timeout_seconds,
    ProtocolSettings protocol_settings, std::optional<std::string> callback_token,
    std::optional<std::string> vlt_config, std::optional<std::string> client_version,
    std::optional<PythonHandlerSender> python_handler_tx) {
    CreateChannelArgs args{
        .channel_name = std::move(channel_name),
        .data_channel = std::move(data_channel),
        .timeout_seconds = timeout_seconds,
        .protocol_settings = std::move(protocol_settings),
        .callback_token = std::move(callback_token),
        .vlt_config = std::move(vlt_config),
        .client_version = std::move(client_version),
        .python_handler_tx = std::move(python_handler_tx),
    };
    // shared_from_this requires that the tube is owned by a shared_ptr, which is how Tube::create
    // builds it.
    auto creating = create_channel_with_listener(shared_from_this(), std::move(args));
    auto created = co_await std::move(creating);
    if (!created) {
        co_return tl::make_unexpected(std::move(created.error()));
    }
    // No listener is a success with no port, not an error.
    if (!*created) {
        co_return std::optional<uint16_t>();
    }
    co_return std::optional<uint16_t>((*created)->port);
}

}  // namespace velmora_qor_webrtc
