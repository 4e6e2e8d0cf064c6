#pragma once
// The way to run a registry operation that a signal or handler callback may call back into.
// From an ordinary Python thread it blocks like block_on_without_gil, without a bound. From
// inside a callback, where blocking on the runtime is refused, it runs the operation as a
// detached task and waits for its result at most 10 seconds, so the callback's task cannot hang
// for ever.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include <tl/expected.hpp>

#include "platform/async/duration.hpp"
#include "platform/async/task.hpp"
#include "velmora-qor-webrtc/src/python/runtime_bridge.hpp"

namespace velmora_qor_webrtc::python {

// The wait of a call made from inside a callback; fixed.
inline constexpr platform::async::Duration kCallbackResultWait =
    platform::async::Duration::from_secs(10);

// A failure of the bounded wait itself; the entry points raise it as RuntimeError with `text`.
struct BoundedCallError {
    std::string text;
};

template <class T>
using BoundedResult = tl::expected<T, BoundedCallError>;

namespace detail {

template <class T>
using CarriedValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// The result channel of one call: one value, or the news that its sender is gone.
template <class T>
struct BoundedResultSlot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<CarriedValue<T>> value;
    bool sender_gone = false;
};

// The sending end, owned by the task: dropping it unsent (the operation panicked, or the task
// was dropped unfinished) tells the waiter that no value will come.
template <class T>
class BoundedResultSender {
  public:
    explicit BoundedResultSender(std::shared_ptr<BoundedResultSlot<T>> slot)
        : slot_(std::move(slot)) {}
    BoundedResultSender(BoundedResultSender&&) noexcept = default;
    BoundedResultSender& operator=(BoundedResultSender&&) = delete;
    ~BoundedResultSender() {
        if (slot_) {
            std::lock_guard lock(slot_->mu);
            slot_->sender_gone = true;
            slot_->cv.notify_all();
        }
    }
    // Nobody may be waiting any more; the value is then dropped unseen.
    void send(CarriedValue<T> value) {
        std::lock_guard lock(slot_->mu);
        slot_->value.emplace(std::move(value));
        slot_->cv.notify_all();
    }

  private:
    std::shared_ptr<BoundedResultSlot<T>> slot_;
};

template <class T>
platform::async::Task<void> deliver_bounded_result(platform::async::Task<T> operation,
                                                   BoundedResultSender<T> sender) {
    if constexpr (std::is_void_v<T>) {
        co_await std::move(operation);
        sender.send(std::monostate{});
    } else {
        T value = co_await std::move(operation);
        sender.send(std::move(value));
    }
}

// The runtime the calling thread works for (the process-wide one from a Python-call thread).
RuntimeHandle callback_runtime();
std::chrono::steady_clock::duration callback_result_wait();
// Each logs its failure and returns the text Python sees.
BoundedCallError bounded_wait_timed_out();
BoundedCallError bounded_task_vanished();

}  // namespace detail

// Called with the interpreter lock held; it is held again on every way out. The operation's own
// result (error values included) comes back unchanged. From an ordinary thread an exception of
// the operation propagates to the Python boundary; inside a callback it ends the task and reads
// as "task panicked or was cancelled". A time-out cancels nothing: the operation runs on and
// still takes effect.
template <class T>
BoundedResult<T> safe_python_async_execute(GilToken gil, platform::async::Task<T> operation) {
    if (!in_runtime_context()) {
        if constexpr (std::is_void_v<T>) {
            block_on_without_gil(gil, std::move(operation));
            return {};
        } else {
            return block_on_without_gil(gil, std::move(operation));
        }
    }
    GilReleased released;
    auto slot = std::make_shared<detail::BoundedResultSlot<T>>();
    {
        platform::async::Task<void> task = detail::deliver_bounded_result<T>(
            std::move(operation), detail::BoundedResultSender<T>(slot));
        // Detached: nothing waits for the task or cancels it.
        detail::callback_runtime()->spawn(std::move(task));
    }
    const auto deadline = std::chrono::steady_clock::now() + detail::callback_result_wait();
    std::unique_lock lock(slot->mu);
    slot->cv.wait_until(lock, deadline, [&] { return slot->value || slot->sender_gone; });
    if (slot->value) {
        if constexpr (std::is_void_v<T>) {
            return {};
        } else {
            return std::move(*slot->value);
        }
    }
    const bool vanished = slot->sender_gone;
    lock.unlock();
    return tl::make_unexpected(vanished ? detail::bounded_task_vanished()
                                        : detail::bounded_wait_timed_out());
}

namespace testing {
// Shortens the callback path's wait so that a test of the time-out takes milliseconds; none
// restores the fixed 10 s.
void set_callback_result_wait(std::optional<std::chrono::milliseconds> wait);
}  // namespace testing

}  // namespace velmora_qor_webrtc::python
