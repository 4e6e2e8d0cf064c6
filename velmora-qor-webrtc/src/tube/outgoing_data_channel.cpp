// Data channels the tube opens itself, and the queue to the Python handler tasks.
#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "velmora-qor-webrtc/src/tube.hpp"
#include "velmora-qor-webrtc/src/tube/data_channel_reports.hpp"

namespace velmora_qor_webrtc {

using platform::async::Task;

namespace {

std::string outgoing_dc_duplicate_error(const std::string& label) {
    return fmt::format("Data channel with label '{}' already exists", label);
}

}  // namespace

Task<tl::expected<WebRtcDataChannel, std::string>> Tube::create_data_channel(
    std::string label, std::string vlt_config, std::string callback_token,
    std::string client_version) {
    auto self = shared_from_this();
    auto pc = peer_connection.load();
    if (!pc) {
        co_return tl::make_unexpected(std::string("No peer connection available"));
    }
    // A label names one channel in every map of the tube: a second one would take the first one's
    // place while the first still runs. Asked first so that no stack channel is made for nothing.
    {
        auto guard = co_await data_channels.lock.read();
        if (data_channels.value.count(label) != 0) {
            co_return tl::make_unexpected(outgoing_dc_duplicate_error(label));
        }
    }
    auto creating = create_reliable_data_channel(pc->peer_connection, label);
    auto created = co_await std::move(creating);
    if (!created) {
        co_return tl::make_unexpected(created.error().message);
    }
    auto wrapper =
        WebRtcDataChannel::create(make_rtc_data_channel_port(*created), data_channel_send_observer);
    bool taken_meanwhile = false;
    {
        // Asked again where the entry is made: another creation may have taken the label since.
        auto guard = co_await data_channels.lock.write();
        taken_meanwhile = !data_channels.value.emplace(label, wrapper).second;
    }
    if (taken_meanwhile) {
        auto closing = wrapper.close();
        (void)co_await std::move(closing);
        co_return tl::make_unexpected(outgoing_dc_duplicate_error(label));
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
