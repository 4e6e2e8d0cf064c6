// The watch on a channel's own data channel. The stack's open, close and error handlers do what
// must happen at once (flags, wake-ups, dropping the incoming-message sender) and never wait; a
// small queue carries each new state to one monitoring task that logs the changes.
#include <algorithm>
#include <cctype>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "velmora-qor-webrtc/src/channel/log_ids.hpp"
#include "velmora-qor-webrtc/src/channel/protocol.hpp"

namespace velmora_qor_webrtc::channel {

using platform::async::BoundedSender;
using platform::async::Receiver;
using platform::async::Task;

namespace {

constexpr size_t kStateQueueCapacity = 8;

// `kind` names the notification in its warning: "open", "close" or "error".
Task<void> state_notification_task(std::string channel_id, std::string conversation_id,
                                   BoundedSender<std::string> tx, std::string state,
                                   const char* kind) {
    auto sent = co_await tx.send(std::move(state));
    if (!sent) {
        VQ_WARN(kProtocolTarget, "Failed to send {} state notification ({}, error: {})", kind,
                ChannelIds{channel_id, conversation_id}, "channel closed");
    }
}

bool ends_monitoring(std::string state) {
    std::transform(state.begin(), state.end(), state.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return state == "closed" || state.starts_with("error");
}

Task<void> webrtc_state_monitor_task(std::string channel_id, std::string conversation_id,
                                     std::string last, Receiver<std::string> rx) {
    for (;;) {
        std::optional<std::string> state = co_await rx.recv();
        if (!state) {
            co_return;
        }
        if (*state != last) {
            VQ_DEBUG(kProtocolTarget, "Endpoint WebRTC state changed: {} -> {} ({})", last, *state,
                     ChannelIds{channel_id, conversation_id});
            last = *state;
        }
        if (ends_monitoring(*state)) {
            VQ_DEBUG(kProtocolTarget,
                     "Endpoint WebRTC state, stopping state monitoring task. ({}, state: {})",
                     ChannelIds{channel_id, conversation_id}, *state);
            co_return;
        }
    }
}

// What every handler holds. Only shared handles and copies: the handlers live in the stack's data
// channel, so holding the wrapper (which holds that channel) would keep it alive for ever.
struct Notifier {
    RuntimeHandle runtime;
    std::string channel_id;
    std::string conversation_id;
    BoundedSender<std::string> tx;
    TaskList tasks;

    // Waiting for room in the queue happens in the spawned task, never in the stack's handler.
    void notify(std::string state, const char* kind) const {
        tasks.push(runtime->spawn(
            state_notification_task(channel_id, conversation_id, tx, std::move(state), kind)));
    }
};

std::string initial_state(const WebRtcDataChannel& webrtc) {
    if (webrtc.is_closing()) {
        return "Closed";
    }
    return std::string(to_string(webrtc.ready_state()));
}

}  // namespace

Task<ChannelResult> setup_webrtc_state_monitoring(Channel& channel) {
    const std::string initial = initial_state(channel.webrtc);
    auto [tx, rx] = platform::async::bounded_channel<std::string>(kStateQueueCapacity);
    const Notifier notifier{channel.runtime, channel.channel_id, channel.conversation_id,
                            std::move(tx), channel.monitor_tasks};
    const std::shared_ptr<DataChannelPort>& port = channel.webrtc.data_channel();

    // This replaces the wrapper's own open handler, so it does the wrapper's part first.
    port->on_open([notifier, open = channel.webrtc.open_signal(),
                   unexpected_close = channel.state_monitor_flag]() {
        open.mark_open();
        unexpected_close->store(false);
        notifier.notify("Open", "open");
    });
    port->on_close(
        [notifier, incoming = channel.receive_queue_sender, exit = channel.close_state.should_exit,
         unexpected_close = channel.state_monitor_flag, protocol = channel.active_protocol]() {
            // Later messages are dropped, and the run loop's incoming queue can end.
            incoming.clear();
            notifier.notify("Closed", "close");
            if (protocol == ActiveProtocol::Guacd && !exit->load()) {
                unexpected_close->store(true);
            }
        });
    port->on_error([notifier](std::string error) {
        notifier.notify(fmt::format("Error: {}", error), "error");
    });

    // Detached: it ends with the data channel, and no one needs to wait for it.
    (void)channel.runtime->spawn(webrtc_state_monitor_task(
        channel.channel_id, channel.conversation_id, initial, std::move(rx)));
    VQ_DEBUG(kProtocolTarget, "Channel WebRTC state change monitoring set up. ({})",
             ChannelIds{channel.channel_id, channel.conversation_id});
    co_return ChannelResult{};
}

}  // namespace velmora_qor_webrtc::channel
