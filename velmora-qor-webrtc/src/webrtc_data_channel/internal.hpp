#pragma once
// What the files of the data-channel wrapper share and no one else sees: the wrapper's state and
// the send actor's own errors.
#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "platform/async/async.hpp"
#include "velmora-qor-webrtc/src/webrtc_data_channel.hpp"

namespace velmora_qor_webrtc {

inline SendError sender_closed() {
    return {SendFailure::ChannelClosed, "DataChannel closed"};
}
inline SendError sender_queue_full() {
    return {SendFailure::QueueFull, "DataChannel queue full"};
}

std::shared_ptr<EarlyBuffer::State> make_early_buffer_state(std::string label);

struct WebRtcDataChannel::State {
    State(std::shared_ptr<DataChannelPort> channel, EarlyBuffer early_buffer,
          SendObserverSlot observer, std::shared_ptr<platform::async::Clock> monotonic)
        : data_channel(std::move(channel)),
          early(std::move(early_buffer)),
          send_observer(std::move(observer)),
          clock(std::move(monotonic)) {}

    OpenSignal open_signal() const { return OpenSignal(is_open, open_notify); }

    std::shared_ptr<DataChannelPort> data_channel;
    std::shared_ptr<std::atomic<bool>> is_closing = std::make_shared<std::atomic<bool>>(false);
    platform::async::Notify open_notify;
    std::shared_ptr<std::atomic<bool>> is_open = std::make_shared<std::atomic<bool>>(false);
    EarlyBuffer early;
    SendObserverSlot send_observer;
    std::shared_ptr<platform::async::Clock> clock;
};

// Takes the state by value: a coroutine must not depend on the handle it was called on
// outliving it.
platform::async::Task<tl::expected<bool, std::string>> wait_open_on(
    std::shared_ptr<WebRtcDataChannel::State> st, std::optional<platform::async::Duration> timeout);

}  // namespace velmora_qor_webrtc
