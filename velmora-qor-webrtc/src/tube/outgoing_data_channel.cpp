// Data channels the tube opens itself, and the queue to the Python handler tasks.
#include "platform/log/log.hpp"
#include "velmora-qor-webrtc/src/tube.hpp"
#include "velmora-qor-webrtc/src/tube/data_channel_reports.hpp"

namespace velmora_qor_webrtc {

using platform::async::Task;

Task<tl::expected<WebRtcDataChannel, std::string>> Tube::create_data_channel(
    std::string label, std::string vlt_config, std::string callback_token,
    std::string client_version) {
    auto self = shared_from_this();
    auto pc = peer_connection.load();
    if (!pc) {
        co_return tl::make_unexpected(std::string("No peer connection available"));
    }
    auto creating = create_reliable_data_channel(pc->peer_connection, label);
    auto created = co_await std::move(creating);
    if (!created) {
        co_return tl::make_unexpected(created.error().message);
    }
    auto wrapper =
        WebRtcDataChannel::create(make_rtc_data_channel_port(*created), data_channel_send_observer);
    {
        // A data channel already under the label leaves the map only: it keeps its handlers and
        // tasks.
        auto guard = co_await data_channels.lock.write();
        data_channels.value.insert_or_assign(label, wrapper);
    }
    if (label == "control") {
        auto guard = co_await control_channel.lock.write();
        control_channel.value = wrapper;
    }
    setup_data_channel_handlers(self, wrapper, label, std::move(vlt_config),
                                std::move(callback_token), std::move(client_version));
    co_return wrapper;
}

Task<void> Tube::set_python_handler_tx(std::optional<PythonHandlerSender> sender) {
    std::optional<PythonHandlerSender> previous;
    {
        auto guard = co_await python_handler_tx.lock.write();
        previous = std::exchange(python_handler_tx.value, std::move(sender));
    }
    // Dropped outside the lock: when it was the queue's last sender, the queue closes here.
    previous.reset();
    VQ_DEBUG(kTubeTarget, "Python handler tx set for tube {} (conversation_id: {})", id,
             conversation_text());
}

}  // namespace velmora_qor_webrtc
