#pragma once
// One kind of peer-connection event: its replaceable handler and the queue it is delivered on.
// Each kind has a queue (a strand) of its own, so events of one kind arrive in order and a slow
// handler holds up neither the connection nor the other kinds. The handler that runs is the one
// set when the event is delivered: a cleared slot swallows what was still queued.
#include <memory>
#include <tuple>
#include <utility>

#include <asio/post.hpp>

#include "platform/async/task.hpp"
#include "platform/rtc/handler_slot.hpp"

namespace platform::rtc {

template <class... Args>
class EventQueue {
  public:
    using Handler = typename HandlerSlot<Args...>::Handler;

    explicit EventQueue(async::Executor queue)
        : queue_(std::move(queue)), slot_(std::make_shared<HandlerSlot<Args...>>()) {}

    void set(Handler handler) { slot_->set(std::move(handler)); }
    void clear() { slot_->clear(); }

    // Any thread; nothing is queued while no handler is set.
    void emit(Args... args) const {
        if (!slot_->is_set()) {
            return;
        }
        asio::post(queue_, [slot = slot_, values = std::make_tuple(std::move(args)...)]() mutable {
            std::apply([&](auto&... v) { slot->invoke(v...); }, values);
        });
    }

  private:
    async::Executor queue_;
    std::shared_ptr<HandlerSlot<Args...>> slot_;
};

}  // namespace platform::rtc
