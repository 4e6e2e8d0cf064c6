#pragma once
#include <cstddef>
#include <memory>
#include <string_view>

#include <tl/expected.hpp>

#include "platform/async/async.hpp"
#include "platform/bytes/bytes.hpp"
#include "velmora-qor-webrtc/src/runtime.hpp"
#include "velmora-qor-webrtc/src/webrtc_data_channel.hpp"

namespace velmora_qor_webrtc {

// The handle of a Channel's send actor; copies share the queue and the byte budget.
class EventDrivenSender {
  public:
    static constexpr size_t kDefaultByteBudget = 524288;

    // "DataChannel closed" (ChannelClosed) or "DataChannel queue full" (QueueFull); never waits.
    // The message is consumed.
    tl::expected<void, SendError> try_send(platform::bytes::Bytes message) const;
    // As try_send, but when nothing sits in the actor's queue and the stack has room, the message
    // goes to the stack on the caller's thread, never after one queued before it: handing it to
    // the actor would cost each message a wake-up. A failed send of that kind is returned as it
    // is and ends the sender as the actor's failure would.
    tl::expected<void, SendError> try_send_direct(platform::bytes::Bytes message) const;

    size_t byte_budget() const;
    size_t bytes_queued() const;
    bool can_send_immediate() const;
    bool budget_exhausted() const;

    struct State;

  private:
    friend EventDrivenSender spawn_send_actor(const RuntimeHandle& runtime,
                                              WebRtcDataChannel webrtc, size_t byte_budget,
                                              std::shared_ptr<platform::async::Clock> clock);
    explicit EventDrivenSender(std::shared_ptr<State> st) : st_(std::move(st)) {}
    tl::expected<platform::async::SemaphorePermit, SendError> take_permits(size_t length) const;
    tl::expected<void, SendError> enqueue(platform::bytes::Bytes message,
                                          platform::async::SemaphorePermit permit) const;
    std::shared_ptr<State> st_;
};

// Starts the detached actor on `runtime`; the clock bounds each send (30 s).
EventDrivenSender spawn_send_actor(const RuntimeHandle& runtime, WebRtcDataChannel webrtc,
                                   size_t byte_budget = EventDrivenSender::kDefaultByteBudget,
                                   std::shared_ptr<platform::async::Clock> clock = nullptr);

// Retries every 10 ms while the budget is exhausted; "DataChannel closed" otherwise. Sends as
// try_send_direct does.
platform::async::Task<tl::expected<void, SendError>> send_with_backpressure(
    EventDrivenSender sender, platform::bytes::Bytes message);

}  // namespace velmora_qor_webrtc
