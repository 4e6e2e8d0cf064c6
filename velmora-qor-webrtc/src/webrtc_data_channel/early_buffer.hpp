#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/bytes/bytes.hpp"

namespace velmora_qor_webrtc {

class WebRtcDataChannel;

// What the peer sends before the Channel is ready for it. One lock orders every capture against
// the hand-over to the Channel, so that each message reaches the Channel exactly once and in
// arrival order even when messages keep arriving while the hand-over runs. A handle: copies share
// the buffer.
class EarlyBuffer {
  public:
    using Sink = std::function<void(platform::bytes::Bytes)>;

    // The early-capture handler's step: keeps a copy while capturing; after a hand-over the
    // message goes to the hand-over's late sink; after a plain drain it is dropped.
    void capture(const platform::bytes::Bytes& message) const;
    // For the Channel's message handler until the hand-over is complete: keeps a copy as a
    // captured message and returns true, or returns false when the caller is to forward it.
    bool hold_until_handover(const platform::bytes::Bytes& message) const;
    // True once a drain or a hand-over is complete; the Channel's handler then forwards at once.
    bool handed_over() const;

    // Stops the capture and returns what was captured, in arrival order.
    std::vector<platform::bytes::Bytes> drain() const;
    // The same, but under the buffer's lock it also passes the drained messages to
    // `forward_batch` and installs `late_sink` for captures that were already on their way, so
    // nothing can overtake the batch or be left behind. Returns the number of drained messages.
    size_t hand_over(const std::function<void(std::vector<platform::bytes::Bytes>&)>& forward_batch,
                     Sink late_sink) const;

    uint64_t count() const;
    bool buffering() const;

    struct State;

  private:
    friend class WebRtcDataChannel;
    explicit EarlyBuffer(std::shared_ptr<State> st) : st_(std::move(st)) {}
    std::shared_ptr<State> st_;
};

}  // namespace velmora_qor_webrtc
