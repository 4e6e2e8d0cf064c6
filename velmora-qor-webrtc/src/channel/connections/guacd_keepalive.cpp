// guacd ends a session it has heard nothing from for a while; a quiet user must not lose the
// remote desktop, so the connection says 'nop' to guacd on a fixed rhythm.
#include "velmora-qor-webrtc/src/channel/connections/guacd_relay.hpp"

namespace velmora_qor_webrtc::channel {

platform::async::Task<void> guacd_keepalive_task(
    std::shared_ptr<std::atomic<bool>> should_exit,
    platform::async::UnboundedSender<BackendMessage> to_guacd,
    std::shared_ptr<platform::async::Clock> clock, platform::async::Duration interval) {
    if (should_exit->load()) {
        co_return;
    }
    for (;;) {
        co_await clock->sleep(interval);
        if (should_exit->load()) {
            co_return;
        }
        (void)to_guacd.send(BackendMessage::data(platform::bytes::Bytes::copy_from("3.nop;")));
    }
}

}  // namespace velmora_qor_webrtc::channel
