// A data channel the peer opened, from the stack's callback to the channel's run task.
#include "velmora-qor-webrtc/src/tube/incoming_data_channel.hpp"

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "platform/text/text.hpp"
#include "velmora-qor-webrtc/src/channel/server.hpp"
#include "velmora-qor-webrtc/src/channel/setup/redaction.hpp"
#include "velmora-qor-webrtc/src/tube/channel_creation.hpp"
#include "velmora-qor-webrtc/src/tube/channel_run_task.hpp"
#include "velmora-qor-webrtc/src/tube/data_channel_reports.hpp"
#include "velmora-qor-webrtc/src/verbose.hpp"

namespace velmora_qor_webrtc {

using platform::async::Task;

namespace {

// Two wrappers are the same data channel when they hold the same stack channel pointer, even if
// they are separate wrapper objects.
bool incoming_dc_same(const WebRtcDataChannel& a, const WebRtcDataChannel& b) {
    return a.data_channel() == b.data_channel();
}

// Nobody will take this data channel over: it is closed, so that it neither keeps buffering what
// the peer sends nor looks alive to the peer, and the entries made for it go. An entry is taken
// out only while it is still this data channel's: a later one under the label stays.
Task<void> incoming_dc_abandon(std::shared_ptr<Tube> tube, WebRtcDataChannel data_channel,
                               std::string label, bool in_map) {
    // The control slot is cleared only when this call removed the map entry. With in_map false (a
    // lock timeout, so the label was never claimed), neither the map nor the control slot is
    // touched; only the close below runs.
    bool owned = false;
    if (in_map) {
        auto guard = co_await tube->data_channels.lock.write();
        auto it = tube->data_channels.value.find(label);
        // The entry is removed only when it still holds this data channel, so another data channel
        // recorded later under the same label is left in place.
        if (it != tube->data_channels.value.end() && incoming_dc_same(it->second, data_channel)) {
            tube->data_channels.value.erase(it);
            owned = true;
        }
    }
    if (owned) {
        auto guard = co_await tube->control_channel.lock.write();
        auto& slot = tube->control_channel.value;
        if (slot && incoming_dc_same(*slot, data_channel)) {
            slot.reset();
        }
    }
    // The close runs in every case, whether or not any entries were removed. A failed close is
    // only logged.
    auto closing = data_channel.close();
    auto closed = co_await std::move(closing);
    if (!closed) {
        VQ_WARN(kTubeTarget,
                "Failed to close abandoned data channel: {} (tube_id: {}, conversation_id: {}, "
                "channel_label: {})",
                closed.error(), tube->id, tube->conversation_text(), label);
        co_return;
    }
    VQ_DEBUG(kTubeTarget,
             "Closed data channel that no channel took over (tube_id: {}, conversation_id: {}, "
             "channel_label: {})",
             tube->id, tube->conversation_text(), label);
}

// The result of trying to take a label: Claimed goes on to setup, Duplicate leaves the data
// channel untouched, and LockTimeout abandons it.
enum class IncomingDcClaim { Claimed, Duplicate, LockTimeout };

// The label is claimed under one write lock, so of two data channels with one label
// only the first is set up. Anything but Claimed stops the task (the lines are written here).
Task<IncomingDcClaim> incoming_dc_claim_label(std::shared_ptr<Tube> tube,
                                              WebRtcDataChannel data_channel, std::string label,
                                              uint16_t rtc_channel_id,
                                              platform::async::Duration lock_limit) {
    const auto conversation = tube->conversation_text();
    // The guard is empty when the write lock is not acquired within lock_limit.
    auto locking = platform::async::timeout(lock_limit, tube->data_channels.lock.write());
    auto guard = co_await std::move(locking);
    if (!guard) {
        VQ_ERROR(kTubeTarget,
                 "[DATA_CHANNEL_CALLBACK] LOCK_TIMEOUT - failed to acquire data_channels write "
                 "lock within 10s, possible deadlock (tube_id: {}, conversation_id: {}, "
                 "channel_label: {})",
                 tube->id, conversation, label);
        co_return IncomingDcClaim::LockTimeout;
    }
    VQ_DEBUG(kTubeTarget,
             "[DATA_CHANNEL_CALLBACK] LOCK_ACQUIRED - got data_channels write lock (tube_id: {}, "
             "conversation_id: {}, channel_label: {})",
             tube->id, conversation, label);
    // The check and the emplace run under one guard. The entry is made before setup starts, so a
    // second callback with this label sees it even while the first is still being set up.
    if (tube->data_channels.value.count(label) != 0) {
        VQ_DEBUG(kTubeTarget,
                 "[DATA_CHANNEL_CALLBACK] DUPLICATE - ignoring (already exists or being processed) "
                 "(tube_id: {}, conversation_id: {}, channel_label: {})",
                 tube->id, conversation, label);
        co_return IncomingDcClaim::Duplicate;
    }
    // Records the wrapper under the label now. incoming_dc_abandon removes it if any later step
    // fails.
    tube->data_channels.value.emplace(label, data_channel);
    VQ_INFO(kTubeTarget,
            "[DATA_CHANNEL_CALLBACK] NEW CHANNEL - processing (tube_id: {}, conversation_id: {}, "
            "channel_label: {}, rtc_channel_id: {})",
            tube->id, conversation, label, rtc_channel_id);
    co_return IncomingDcClaim::Claimed;
}

// Returns a copy of the client version read under the read lock; it is none when the tube never
// set one.
Task<std::optional<std::string>> incoming_dc_client_version(std::shared_ptr<Tube> tube) {
    auto guard = co_await tube->client_version.lock.read();
    co_return tube->client_version.value;
}

Task<void> incoming_dc_set_control(std::shared_ptr<Tube> tube, WebRtcDataChannel data_channel) {
    auto guard = co_await tube->control_channel.lock.write();
    tube->control_channel.value = std::move(data_channel);
}

// Returns a copy of the Python handler sender, which may be none; on_data_channel passes it into
// the channel setup unchanged.
Task<std::optional<PythonHandlerSender>> incoming_dc_handler_tx(std::shared_ptr<Tube> tube) {
    auto guard = co_await tube->python_handler_tx.lock.read();
    co_return tube->python_handler_tx.value;
}

// The local listener of a server-mode channel. False when a listener was asked for and could not be
// started.
Task<bool> incoming_dc_start_listener(std::shared_ptr<Tube> tube, channel::Channel& channel,
                                      std::string label) {
    // There are three skips, each returning true: not server mode, no listen address, or a
    // PythonHandler or DatabaseProxy protocol. Only a failed start_server returns false.
    const auto conversation = tube->conversation_text();
    const auto& listen_addr = channel.server.listen_addr;
    if (!channel.server_mode) {
        VQ_DEBUG(kTubeTarget,
                 "on_data_channel: Channel is not server_mode. (tube_id: {}, conversation_id: {}, "
                 "channel_label: {})",
                 tube->id, conversation, label);
        co_return true;
    }
    if (!listen_addr) {
        VQ_DEBUG(kTubeTarget,
                 "on_data_channel: Server mode channel, but local_listen_addr is None. (tube_id: "
                 "{}, conversation_id: {}, channel_label: {})",
                 tube->id, conversation, label);
        co_return true;
    }
    const auto protocol = channel.active_protocol;
    if (protocol == ActiveProtocol::PythonHandler || protocol == ActiveProtocol::DatabaseProxy) {
        VQ_DEBUG(kTubeTarget,
                 "on_data_channel: Server mode channel, but no listen address or not a "
                 "server-type protocol, skipping start_server. (tube_id: {}, conversation_id: {}, "
                 "channel_label: {}, protocol: {}, listen_addr: {})",
                 tube->id, conversation, label, to_string(protocol),
                 platform::text::optional_text_form(listen_addr));
        co_return true;
    }
    VQ_DEBUG(kTubeTarget,
             "on_data_channel: Channel is server mode, attempting to start server. (tube_id: {}, "
             "conversation_id: {}, channel_label: {}, protocol: {}, listen_addr: {})",
             tube->id, conversation, label, to_string(protocol), *listen_addr);
    const std::string addr = *listen_addr;
    auto starting = channel::start_server(channel, addr);
    auto started = co_await std::move(starting);
    if (!started) {
        VQ_ERROR(kTubeTarget,
                 "on_data_channel: Failed to start server: {}. Channel will not run effectively. "
                 "(tube_id: {}, conversation_id: {}, channel_label: {}, listen_addr: {})",
                 started.error(), tube->id, conversation, label, addr);
        co_return false;
    }
    VQ_DEBUG(kTubeTarget,
             "on_data_channel: Server started successfully. (tube_id: {}, conversation_id: {}, "
             "channel_label: {}, listen_port: {})",
             tube->id, conversation, label, started->port());
    co_return true;
}

// Writes the step's text only when verbose logging is on.
void incoming_dc_verbose(const Tube& tube, const std::string& label, std::string_view what) {
    if (verbose_enabled()) {
        VQ_DEBUG(kTubeTarget,
                 "on_data_channel: {} (tube_id: {}, conversation_id: {}, channel_label: {})", what,
                 tube.id, tube.conversation_text(), label);
    }
}

}  // namespace

std::function<void(std::shared_ptr<platform::rtc::DataChannel>)> make_data_channel_callback(
    DataChannelCallbackContext context) {
    // The context is moved once into a shared const object, so every call of the returned function
    // reads that copy. The tube is held weakly and locked on each call.
    auto shared = std::make_shared<const DataChannelCallbackContext>(std::move(context));
    return [shared](std::shared_ptr<platform::rtc::DataChannel> raw) {
        const std::string label = raw->label();
        // A stack channel with no id is logged with id 0.
        const uint16_t rtc_id = raw->id().value_or(0);
        auto tube = shared->tube.lock();
        // Wrapped before anything else: from here on every message waits in the early buffer.
        SendObserverSlot observer = tube ? tube->data_channel_send_observer : SendObserverSlot{};
        auto wrapper = WebRtcDataChannel::create(make_rtc_data_channel_port(raw), observer);
        // The check comes after the wrapper is built, so the early buffer is in place even when
        // the channel is then closed.
        if (!tube) {
            // The tube is gone: nothing will ever take this channel over.
            (void)raw->close();
            return;
        }
        const auto conversation = tube->conversation_text();
        VQ_DEBUG(kTubeTarget,
                 "[DATA_CHANNEL_CALLBACK] on_data_channel FIRED! tube_id: {}, conversation_id: {}, "
                 "channel_label: {}, rtc_channel_id: {}",
                 tube->id, conversation, label, rtc_id);
        VQ_DEBUG(kTubeTarget,
                 "[DATA_CHANNEL_CALLBACK] Early message buffer active (tube_id: {}, "
                 "conversation_id: {}, channel_label: {})",
                 tube->id, conversation, label);
        VQ_DEBUG(kTubeTarget,
                 "[DATA_CHANNEL_CALLBACK] PRE_SPAWN - about to spawn async task (tube_id: {}, "
                 "conversation_id: {}, channel_label: {})",
                 tube->id, conversation, label);
        // The spawned task gets its own copy of the context and takes the wrapper by move.
        tube->runtime->spawn(on_data_channel(*shared, std::move(wrapper), label, rtc_id));
    };
}

// Runs these steps in order: claim the label, read the client version, store the control channel,
// read the handler sender, build the channel, register its metadata, install the report handlers,
// start the listener, then spawn the run task. Each failure after the claim goes through
// incoming_dc_abandon with in_map true, except the lock timeout, which passes false.
Task<void> on_data_channel(DataChannelCallbackContext context, WebRtcDataChannel data_channel,
                           std::string label, uint16_t rtc_channel_id,
                           platform::async::Duration lock_limit) {
    auto tube = context.tube.lock();
    // The tube died between the callback and this task. Only the data channel is closed, and the
    // close result is ignored.
    if (!tube) {
        auto closing = data_channel.close();
        (void)co_await std::move(closing);
        co_return;
    }
    const auto conversation = tube->conversation_text();
    VQ_DEBUG(kTubeTarget,
             "[DATA_CHANNEL_CALLBACK] ASYNC_START - spawned task running (tube_id: {}, "
             "conversation_id: {}, channel_label: {})",
             tube->id, conversation, label);
    VQ_DEBUG(kTubeTarget,
             "[DATA_CHANNEL_CALLBACK] ACQUIRING_LOCK - about to acquire data_channels write lock "
             "(tube_id: {}, conversation_id: {}, channel_label: {})",
             tube->id, conversation, label);
    auto claiming = incoming_dc_claim_label(tube, data_channel, label, rtc_channel_id, lock_limit);
    const IncomingDcClaim claim = co_await std::move(claiming);
    if (claim == IncomingDcClaim::Duplicate) {
        // The data channel already recorded under the label keeps it; the new one is left as
        // it is, neither closed nor recorded.
        co_return;
    }
    if (claim == IncomingDcClaim::LockTimeout) {
        // False because the label was never recorded, so no entry of this data channel exists to
        // remove.
        auto abandoning = incoming_dc_abandon(tube, data_channel, label, false);
        co_await std::move(abandoning);
        co_return;
    }

    VQ_INFO(kTubeTarget,
            "[TUBE_CALLBACK] on_data_channel processing new channel (tube_id: {}, conversation_id: "
            "{}, channel_label: {}, rtc_channel_id: {})",
            tube->id, conversation, label, rtc_channel_id);
    VQ_DEBUG(kTubeTarget,
             "on_data_channel: Received data channel from remote peer. (tube_id: {}, "
             "conversation_id: {}, channel_label: {}, rtc_channel_id: {})",
             tube->id, conversation, label, rtc_channel_id);
    if (verbose_enabled()) {
        VQ_DEBUG(kTubeTarget,
                 "on_data_channel: Protocol settings for this channel. (tube_id: {}, "
                 "conversation_id: {}, channel_label: {}, protocol_settings_for_channel_setup: {})",
                 tube->id, conversation, label, channel::settings_log_text(context.settings));
    }

    auto reading_version = incoming_dc_client_version(tube);
    auto client_version = co_await std::move(reading_version);
    // A tube without a client version cannot build a channel. The entry claimed above is removed
    // and the data channel is closed.
    if (!client_version) {
        VQ_ERROR(kTubeTarget,
                 "client_version not set in tube - cannot create channel. This indicates a bug in "
                 "tube initialization. (tube_id: {}, conversation_id: {}, channel_label: {})",
                 tube->id, conversation, label);
        auto abandoning = incoming_dc_abandon(tube, data_channel, label, true);
        co_await std::move(abandoning);
        co_return;
    }

    // Only the label "control" fills the control slot. This happens before setup, so a later
    // abandon clears the slot if it still holds this data channel.
    if (label == "control") {
        auto storing = incoming_dc_set_control(tube, data_channel);
        co_await std::move(storing);
        incoming_dc_verbose(*tube, label, "Set as control channel.");
    }
    const bool server_mode = tube->is_server_mode;
    if (verbose_enabled()) {
        VQ_DEBUG(kTubeTarget,
                 "on_data_channel: Determined server_mode for channel setup. (tube_id: {}, "
                 "conversation_id: {}, channel_label: {}, server_mode: {})",
                 tube->id, conversation, label, server_mode);
    }
    incoming_dc_verbose(*tube, label, "About to call setup_channel_for_data_channel.");

    auto reading_tx = incoming_dc_handler_tx(tube);
    auto handler_tx = co_await std::move(reading_tx);

    // An empty token or config in the context becomes none here. For example, a callback_token of
    // "" gives nullopt.
    ChannelSetup setup{
        .name = label,
        .settings = context.settings,
        .server_mode = server_mode,
        .callback_token = context.callback_token.empty()
                              ? std::nullopt
                              : std::optional<std::string>(context.callback_token),
        .vlt_config = context.vlt_config.empty() ? std::nullopt
                                                 : std::optional<std::string>(context.vlt_config),
        .client_version = *client_version,
        .python_handler_tx = std::move(handler_tx),
        .timeouts = std::nullopt,
        .data_channel = data_channel,
        .peer_connection = context.peer_connection.lock(),
    };
    auto setting_up = setup_channel_for_data_channel(tube, std::move(setup));
    auto built = co_await std::move(setting_up);
    if (!built) {
        VQ_ERROR(kTubeTarget,
                 "Tube {}: Failed to setup channel for incoming data channel '{}': {} "
                 "(conversation_id: {})",
                 tube->id, label, built.error(), conversation);
        auto abandoning = incoming_dc_abandon(tube, data_channel, label, true);
        co_await std::move(abandoning);
        co_return;
    }
    std::unique_ptr<channel::Channel> channel = std::move(*built);
    incoming_dc_verbose(*tube, label, "setup_channel_for_data_channel successful.");

    // Token, config and version are copied out before the metadata is moved into the registration.
    // A missing config or token becomes "" for the report handlers, where an empty value is passed
    // on as it is.
    ChannelMetadata metadata = channel_metadata_for(*channel, context.settings);
    const std::string vlt_config = metadata.vlt_config.value_or("");
    const std::string callback_token = metadata.callback_token.value_or("");
    const std::string channel_version = metadata.client_version;
    // Kept so unregister_unstarted_channel can remove exactly the entry registered here.
    const ChannelRegistration registration = channel_registration_of(*channel);
    auto registering = register_channel_metadata(tube, label, std::move(metadata), registration);
    co_await std::move(registering);
    incoming_dc_verbose(*tube, label, "Channel metadata registered with tube");
    if (verbose_enabled()) {
        VQ_DEBUG(kTubeTarget,
                 "on_data_channel: Channel details after setup. (tube_id: {}, conversation_id: {}, "
                 "channel_label: {}, active_protocol: {}, local_listen_addr: {})",
                 tube->id, conversation, label, to_string(channel->active_protocol),
                 platform::text::optional_text_form(channel->server.listen_addr));
    }
    incoming_dc_verbose(*tube, label, "Shutdown notifier stored for channel.");

    // Installed before the listener starts. If the listener fails, the close made by
    // incoming_dc_abandon reaches this close handler, which reports the close to the router.
    setup_data_channel_handlers(tube, channel->webrtc, label, vlt_config, callback_token,
                                channel_version);

    auto listening = incoming_dc_start_listener(tube, *channel, label);
    const bool listener_ok = co_await std::move(listening);
    if (!listener_ok) {
        // The channel never runs, so nothing else would free its name or close its data channel;
        // the close is reported to the router by the handler installed above.
        channel.reset();
        // The name is unregistered before the data channel is abandoned, using the same
        // registration value taken at registration time.
        auto unregistering = unregister_unstarted_channel(tube, label, registration);
        co_await std::move(unregistering);
        auto abandoning = incoming_dc_abandon(tube, data_channel, label, true);
        co_await std::move(abandoning);
        co_return;
    }

    incoming_dc_verbose(*tube, label, "Spawning channel.run() task.");
    // The run task takes ownership of the channel, and the handle returned by spawn is dropped.
    auto run = channel_run_task(std::move(channel), tube->id, label, tube->conversation_id, tube,
                                RunTaskOrigin::OnDataChannel);
    (void)tube->runtime->spawn(std::move(run));
    incoming_dc_verbose(*tube, label, "Successfully set up and spawned channel task.");
}

}  // namespace velmora_qor_webrtc
