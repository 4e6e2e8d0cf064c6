#pragma once
// Queues between tasks: unbounded multi-producer, bounded multi-producer and one-shot reply.
// A queue closes for the receiver when the last sender handle is gone (after the queued items
// are drained); a send fails, handing the value back, once the receiver is gone.
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include <tl/expected.hpp>

#include "platform/async/task.hpp"
#include "platform/async/wait_list.hpp"

namespace platform::async {

enum class TrySendError { Full, Closed };
enum class TryRecvError { Empty, Closed };

namespace detail {

template <class T>
struct QueueState {
    std::mutex mu;
    std::deque<T> items;
    size_t capacity = 0;  // 0: unbounded
    size_t senders = 1;
    bool receiver_alive = true;
    WaitList recv_waiters;
    WaitList send_waiters;

    bool closed_for_receiver() const { return senders == 0; }
    bool has_room() const { return capacity == 0 || items.size() < capacity; }
};

template <class T>
class SenderBase {
  public:
    explicit SenderBase(std::shared_ptr<QueueState<T>> st) : st_(std::move(st)) {}
    SenderBase(const SenderBase& o) : st_(o.st_) {
        if (st_) {
            std::lock_guard lock(st_->mu);
            st_->senders += 1;
        }
    }
    SenderBase(SenderBase&& o) noexcept = default;
    SenderBase& operator=(SenderBase o) noexcept {
        std::swap(st_, o.st_);
        return *this;
    }
    ~SenderBase() { release(); }

    bool is_closed() const {
        std::lock_guard lock(st_->mu);
        return !st_->receiver_alive;
    }
    // Queued items not yet received.
    size_t len() const {
        std::lock_guard lock(st_->mu);
        return st_->items.size();
    }

  protected:
    // The last handle frees the state: the lock is released before the state is, or the unlock
    // would write into freed memory that another thread may already have been given.
    void release() {
        std::shared_ptr<QueueState<T>> st = std::move(st_);
        if (!st) {
            return;
        }
        std::lock_guard lock(st->mu);
        if (--st->senders == 0) {
            st->recv_waiters.wake_all();
        }
    }
    std::shared_ptr<QueueState<T>> st_;
};

}  // namespace detail

template <class T>
class Receiver {
  public:
    explicit Receiver(std::shared_ptr<detail::QueueState<T>> st) : st_(std::move(st)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
        close_and_release();
        st_ = std::move(o.st_);
        return *this;
    }
    ~Receiver() { close_and_release(); }

    // The next item, or none once the queue is closed and drained. Cancel-safe: an item is
    // only taken off the queue by a receive that completes.
    Task<std::optional<T>> recv() {
        co_await wait_until(st_->mu, st_->recv_waiters,
                            [this] { return !st_->items.empty() || st_->closed_for_receiver(); });
        co_return try_take();
    }

    tl::expected<T, TryRecvError> try_recv() {
        std::lock_guard lock(st_->mu);
        if (st_->items.empty()) {
            return tl::make_unexpected(st_->closed_for_receiver() ? TryRecvError::Closed
                                                                  : TryRecvError::Empty);
        }
        return pop_locked();
    }

    // For selection: an item is waiting, or the queue has closed.
    bool ready() const {
        std::lock_guard lock(st_->mu);
        return !st_->items.empty() || st_->closed_for_receiver();
    }
    std::mutex& mutex() const { return st_->mu; }
    WaitList& waiters() const { return st_->recv_waiters; }
    bool ready_locked() const { return !st_->items.empty() || st_->closed_for_receiver(); }

    size_t len() const {
        std::lock_guard lock(st_->mu);
        return st_->items.size();
    }

    // Refuses further sends; queued items can still be received.
    void close() {
        std::lock_guard lock(st_->mu);
        st_->receiver_alive = false;
        st_->send_waiters.wake_all();
    }

  private:
    std::optional<T> try_take() {
        std::lock_guard lock(st_->mu);
        if (st_->items.empty()) {
            return std::nullopt;
        }
        return pop_locked();
    }
    T pop_locked() {
        T v = std::move(st_->items.front());
        st_->items.pop_front();
        st_->send_waiters.wake_one();
        return v;
    }
    void close_and_release() {
        if (!st_) {
            return;
        }
        std::deque<T> dropped;
        {
            std::lock_guard lock(st_->mu);
            st_->receiver_alive = false;
            dropped.swap(st_->items);
            st_->send_waiters.wake_all();
        }
        st_.reset();
    }
    std::shared_ptr<detail::QueueState<T>> st_;
};

template <class T>
class UnboundedSender : public detail::SenderBase<T> {
  public:
    using detail::SenderBase<T>::SenderBase;
    // Never waits. Hands the value back when the receiver is gone.
    tl::expected<void, T> send(T value) const {
        auto& st = *this->st_;
        std::lock_guard lock(st.mu);
        if (!st.receiver_alive) {
            return tl::make_unexpected(std::move(value));
        }
        st.items.push_back(std::move(value));
        st.recv_waiters.wake_one();
        return {};
    }
};

template <class T>
class BoundedSender : public detail::SenderBase<T> {
  public:
    using detail::SenderBase<T>::SenderBase;

    // Waits for room. Hands the value back when the receiver is gone.
    Task<tl::expected<void, T>> send(T value) const {
        auto& st = *this->st_;
        bool sent = false;
        co_await wait_until(st.mu, st.send_waiters, [&] {
            if (!st.receiver_alive) {
                return true;
            }
            if (st.has_room()) {
                st.items.push_back(std::move(value));
                st.recv_waiters.wake_one();
                sent = true;
                return true;
            }
            return false;
        });
        if (!sent) {
            co_return tl::make_unexpected(std::move(value));
        }
        co_return tl::expected<void, T>{};
    }

    // On failure the value comes back with the reason.
    tl::expected<void, std::pair<TrySendError, T>> try_send(T value) const {
        auto& st = *this->st_;
        std::lock_guard lock(st.mu);
        if (!st.receiver_alive) {
            return tl::make_unexpected(std::pair{TrySendError::Closed, std::move(value)});
        }
        if (!st.has_room()) {
            return tl::make_unexpected(std::pair{TrySendError::Full, std::move(value)});
        }
        st.items.push_back(std::move(value));
        st.recv_waiters.wake_one();
        return {};
    }
    size_t capacity() const { return this->st_->capacity; }
};

template <class T>
std::pair<UnboundedSender<T>, Receiver<T>> unbounded_channel() {
    auto st = std::make_shared<detail::QueueState<T>>();
    return {UnboundedSender<T>(st), Receiver<T>(st)};
}

// `capacity` must be at least 1.
template <class T>
std::pair<BoundedSender<T>, Receiver<T>> bounded_channel(size_t capacity) {
    auto st = std::make_shared<detail::QueueState<T>>();
    st->capacity = capacity == 0 ? 1 : capacity;
    return {BoundedSender<T>(st), Receiver<T>(st)};
}

// One-shot reply: one value from one sender to one receiver.
namespace detail {
template <class T>
struct OneshotState {
    std::mutex mu;
    std::optional<T> value;
    bool sender_alive = true;
    bool receiver_alive = true;
    WaitList waiters;
};
}  // namespace detail

struct OneshotClosed {};

template <class T>
class OneshotSender {
  public:
    explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> st) : st_(std::move(st)) {}
    OneshotSender(OneshotSender&&) noexcept = default;
    OneshotSender& operator=(OneshotSender&&) noexcept = default;
    ~OneshotSender() {
        if (st_) {
            std::lock_guard lock(st_->mu);
            st_->sender_alive = false;
            st_->waiters.wake_all();
        }
    }
    // Hands the value back when the receiver is gone.
    tl::expected<void, T> send(T value) {
        auto st = std::move(st_);
        std::lock_guard lock(st->mu);
        st->sender_alive = false;
        if (!st->receiver_alive) {
            return tl::make_unexpected(std::move(value));
        }
        st->value.emplace(std::move(value));
        st->waiters.wake_all();
        return {};
    }
    bool is_closed() const {
        std::lock_guard lock(st_->mu);
        return !st_->receiver_alive;
    }

  private:
    std::shared_ptr<detail::OneshotState<T>> st_;
};

template <class T>
class OneshotReceiver {
  public:
    explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> st) : st_(std::move(st)) {}
    OneshotReceiver(OneshotReceiver&&) noexcept = default;
    OneshotReceiver& operator=(OneshotReceiver&&) noexcept = default;
    ~OneshotReceiver() {
        if (st_) {
            std::lock_guard lock(st_->mu);
            st_->receiver_alive = false;
        }
    }
    // The value, or OneshotClosed when the sender went away without sending.
    Task<tl::expected<T, OneshotClosed>> recv() {
        co_await wait_until(st_->mu, st_->waiters,
                            [this] { return st_->value.has_value() || !st_->sender_alive; });
        std::lock_guard lock(st_->mu);
        if (!st_->value) {
            co_return tl::make_unexpected(OneshotClosed{});
        }
        T v = std::move(*st_->value);
        st_->value.reset();
        co_return v;
    }

  private:
    std::shared_ptr<detail::OneshotState<T>> st_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
    auto st = std::make_shared<detail::OneshotState<T>>();
    return {OneshotSender<T>(st), OneshotReceiver<T>(st)};
}

}  // namespace platform::async
