// Waiting for room in the send actor's byte budget: a full budget is retried, a closed one is
// final.
#include "velmora-qor-webrtc/src/webrtc_data_channel/internal.hpp"

namespace velmora_qor_webrtc {

using platform::async::Duration;
using platform::async::Task;
using platform::bytes::Bytes;

namespace {
constexpr Duration kBackpressureRetry = Duration::from_millis(10);
}  // namespace

Task<tl::expected<void, std::string_view>> send_with_backpressure(EventDrivenSender sender,
                                                                  Bytes message) {
    for (;;) {
        auto sent = sender.try_send(message);
        if (!sent && sent.error() == kSenderQueueFull) {
            auto pause = platform::async::sleep(kBackpressureRetry);
            co_await std::move(pause);
            continue;
        }
        co_return sent;
    }
}

}  // namespace velmora_qor_webrtc
