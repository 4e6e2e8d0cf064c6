#include "velmora-qor-webrtc/src/channel/receive_lane.hpp"

namespace velmora_qor_webrtc::channel {

using platform::bytes::Bytes;

ReceiveSlot::ReceiveSlot(platform::async::UnboundedSender<Bytes> sender) {
    st_->sender.emplace(std::move(sender));
}

template <class Keep>
bool ReceiveSlot::pass(const Bytes& message, Keep keep) const {
    std::lock_guard lock(st_->mu);
    if (!st_->sender) {
        return false;
    }
    size_t taken = 0;
    if (st_->open) {
        // Under the slot's lock: the next message waits until this one is written, and the run
        // loop cannot find the queue empty while a rest is on its way there.
        taken = st_->lane->take(message);
        if (taken == message.size()) {
            return true;
        }
        st_->open = false;
    }
    return st_->sender->send(keep(taken)).has_value();
}

bool ReceiveSlot::send(Bytes message) const {
    return pass(message, [&message](size_t taken) {
        return taken == 0 ? std::move(message) : message.slice(taken, message.size());
    });
}

bool ReceiveSlot::deliver(const Bytes& message, const BufferPool& pool) const {
    return pass(message,
                [&](size_t taken) { return pool.copy_to_bytes(message.span().subspan(taken)); });
}

void ReceiveSlot::clear() const {
    std::lock_guard lock(st_->mu);
    st_->sender.reset();
    st_->open = false;
}

bool ReceiveSlot::is_set() const {
    std::lock_guard lock(st_->mu);
    return st_->sender.has_value();
}

void ReceiveSlot::install_lane(std::shared_ptr<ReceiveLane> lane) const {
    std::lock_guard lock(st_->mu);
    st_->lane = std::move(lane);
    st_->open = false;
}

void ReceiveSlot::open_lane_if_drained(const platform::async::Receiver<Bytes>& queue,
                                       bool holds_nothing) const {
    std::lock_guard lock(st_->mu);
    st_->open =
        st_->lane != nullptr && st_->sender.has_value() && holds_nothing && queue.len() == 0;
}

void ReceiveSlot::remove_lane() const {
    std::shared_ptr<ReceiveLane> gone;
    {
        std::lock_guard lock(st_->mu);
        st_->open = false;
        gone = std::move(st_->lane);
    }
    // The lane goes outside the lock: it holds handles whose release may take locks of its own.
}

}  // namespace velmora_qor_webrtc::channel
