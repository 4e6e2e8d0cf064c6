#pragma once
// One queue's sending end shared by several producers. Copies of the handle share one slot.
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/async/channel.hpp"

namespace platform::async {

// A sending end behind a short lock, shared by several producers so that all of them feed one
// queue; emptying the slot closes the queue for all of them at once.
template <class T>
class SharedSenderSlot {
  public:
    SharedSenderSlot() = default;
    explicit SharedSenderSlot(UnboundedSender<T> sender) { st_->sender.emplace(std::move(sender)); }
    // False when the slot is empty or the receiving end is gone; the value is dropped.
    bool send(T value) const {
        std::lock_guard lock(st_->mu);
        if (!st_->sender) {
            return false;
        }
        return st_->sender->send(std::move(value)).has_value();
    }
    void clear() const {
        std::lock_guard lock(st_->mu);
        st_->sender.reset();
    }
    bool is_set() const {
        std::lock_guard lock(st_->mu);
        return st_->sender.has_value();
    }

  private:
    struct State {
        std::mutex mu;
        std::optional<UnboundedSender<T>> sender;
    };
    std::shared_ptr<State> st_ = std::make_shared<State>();
};

}  // namespace platform::async
