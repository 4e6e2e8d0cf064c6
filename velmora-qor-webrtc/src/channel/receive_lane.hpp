#pragma once
// The way the peer's messages enter a channel. Every message used to wait in the receive queue
// for the run loop task, and every data frame then in its connection's queue for the backend
// task: two wake-ups per hop, which is most of a small request's round trip. While the run loop
// holds nothing, a lane the run loop opens takes the data frames of a message on the thread the
// message arrives on, straight to the connections; everything else (control frames, partial
// frames, fragments, data for connections served any other way) still goes through the queue,
// and the lane stays shut until the run loop has handled it, so nothing overtakes anything.
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/async/async.hpp"
#include "platform/bytes/bytes.hpp"
#include "velmora-qor-webrtc/src/buffer_pool.hpp"

namespace velmora_qor_webrtc::channel {

// What the run loop lets the lane do on the arriving thread.
class ReceiveLane {
  public:
    virtual ~ReceiveLane() = default;
    // How many bytes off the front of `message` it has taken care of: whole frames only. The
    // rest goes to the receive queue.
    virtual size_t take(const platform::bytes::Bytes& message) = 0;
};

// The receive queue's sending end, shared by every message handler of the channel, and the lane
// beside it. Copies share one slot; emptying the slot closes the queue for all of them at once.
class ReceiveSlot {
  public:
    ReceiveSlot() = default;
    explicit ReceiveSlot(platform::async::UnboundedSender<platform::bytes::Bytes> sender);

    // False when the slot is empty or the receiving end is gone; the message is dropped.
    bool send(platform::bytes::Bytes message) const;
    // The same for a message whose storage the caller does not hand on (the stack's): what the
    // lane does not take is copied once into `pool`'s storage before it is queued.
    bool deliver(const platform::bytes::Bytes& message, const BufferPool& pool) const;
    void clear() const;
    bool is_set() const;

    // The run loop's side. The lane starts shut.
    void install_lane(std::shared_ptr<ReceiveLane> lane) const;
    // Opens the lane when nothing waits in `queue` and the run loop holds no bytes of its own.
    void open_lane_if_drained(const platform::async::Receiver<platform::bytes::Bytes>& queue,
                              bool holds_nothing) const;
    // Shut for good; the lane is released.
    void remove_lane() const;

  private:
    template <class Keep>
    bool pass(const platform::bytes::Bytes& message, Keep keep) const;

    struct State {
        std::mutex mu;
        std::optional<platform::async::UnboundedSender<platform::bytes::Bytes>> sender;
        std::shared_ptr<ReceiveLane> lane;
        bool open = false;
    };
    std::shared_ptr<State> st_ = std::make_shared<State>();
};

}  // namespace velmora_qor_webrtc::channel
