// The send actor: one task per channel that sends data frames in queue order, with a byte budget
// that bounds what is queued and in flight; and the wait for room in that budget, where a full
// budget is retried and a closed one is final.
#include "velmora-qor-webrtc/src/webrtc_data_channel/send_actor.hpp"

#include <algorithm>
#include <mutex>

#include "platform/log/log.hpp"
#include "velmora-qor-webrtc/src/webrtc_data_channel/internal.hpp"

namespace velmora_qor_webrtc {

using platform::async::Clock;
using platform::async::Duration;
using platform::async::Instant;
using platform::async::Task;
using platform::bytes::Bytes;

namespace {

constexpr Duration kActorSendBound = Duration::from_secs(30);
// The stack takes every message at once and holds it until the peer has acknowledged it. The
// actor hands on the next message only while the stack holds less than this, so that a sender
// faster than the peer cannot grow that buffer without limit; it is well above what the
// association keeps in flight, so a steady sender never finds the stack empty.
constexpr uint64_t kStackSendBufferLimit = 4 * 1024 * 1024;
constexpr Duration kStackSendBufferPoll = Duration::from_millis(1);
constexpr Duration kBackpressureRetry = Duration::from_millis(10);

struct Queued {
    Bytes message;
    uint32_t permits;
};

// What keeps a direct send behind the messages already given to the actor: the count of those not
// yet handed to the stack, and the lock held around every hand-over.
struct SendOrder {
    std::mutex handing;
    std::atomic<size_t> queued{0};
};

// max(1, min(length, budget)) as a 32-bit count.
uint32_t permits_for(size_t length, size_t byte_budget) {
    const uint64_t wanted = std::min<uint64_t>({length, byte_budget, UINT32_MAX});
    return static_cast<uint32_t>(std::max<uint64_t>(wanted, 1));
}

// True once the stack has room for another message; false when `bound` passed first. A closing
// wrapper reads as room: its send fails at once.
Task<bool> wait_for_stack_room(const WebRtcDataChannel& webrtc, Clock& clock, Instant started) {
    while (webrtc.buffered_amount() > kStackSendBufferLimit) {
        if (clock.elapsed_since(started) >= kActorSendBound) {
            co_return false;
        }
        co_await clock.sleep(kStackSendBufferPoll);
    }
    co_return true;
}

// A send is the wait for room in the stack's buffer and the stack's own send, which never
// suspends: the 30 s bound covers the wait, and a stack send that comes back after it ends the
// actor as a send still pending at that moment would.
Task<void> run_send_actor(platform::async::Receiver<Queued> queue, WebRtcDataChannel webrtc,
                          platform::async::Semaphore budget, std::shared_ptr<Clock> clock,
                          std::shared_ptr<SendOrder> order) {
    for (;;) {
        std::optional<Queued> next = co_await queue.recv();
        if (!next) {
            co_return;
        }
        const Instant started = clock->now();
        const bool room = co_await wait_for_stack_room(webrtc, *clock, started);
        if (!room) {
            VQ_DEBUG(kWebrtcDataChannelTarget,
                     "Actor dc.send() timed out after 30s, closing channel");
            break;
        }
        tl::expected<void, SendError> sent;
        {
            std::lock_guard lock(order->handing);
            sent = webrtc.send_now(std::move(next->message));
            order->queued.fetch_sub(1);
        }
        if (clock->elapsed_since(started) >= kActorSendBound) {
            VQ_DEBUG(kWebrtcDataChannelTarget,
                     "Actor dc.send() timed out after 30s, closing channel");
            break;
        }
        if (!sent) {
            VQ_DEBUG(kWebrtcDataChannelTarget, "Actor send failed, closing channel: {}",
                     sent.error());
            break;
        }
        budget.add_permits(next->permits);
    }
    // Ending drops the queue with whatever is still in it; every later try_send sees the closed
    // budget.
    budget.close();
}

}  // namespace

struct EventDrivenSender::State {
    platform::async::UnboundedSender<Queued> queue;
    platform::async::Semaphore budget;
    std::shared_ptr<std::atomic<bool>> is_closing;
    size_t byte_budget;
    std::shared_ptr<SendOrder> order;
    WebRtcDataChannel webrtc;
};

EventDrivenSender spawn_send_actor(const RuntimeHandle& runtime, WebRtcDataChannel webrtc,
                                   size_t byte_budget, std::shared_ptr<Clock> clock) {
    auto [tx, rx] = platform::async::unbounded_channel<Queued>();
    platform::async::Semaphore budget(byte_budget);
    auto is_closing = webrtc.closing_flag();
    auto actor_clock = clock ? std::move(clock) : webrtc.clock();
    auto order = std::make_shared<SendOrder>();
    runtime->spawn(run_send_actor(std::move(rx), webrtc, budget, std::move(actor_clock), order));
    return EventDrivenSender(std::make_shared<EventDrivenSender::State>(
        EventDrivenSender::State{std::move(tx), budget, std::move(is_closing), byte_budget,
                                 std::move(order), std::move(webrtc)}));
}

tl::expected<platform::async::SemaphorePermit, SendError> EventDrivenSender::take_permits(
    size_t length) const {
    if (st_->is_closing->load()) {
        return tl::unexpected(sender_closed());
    }
    auto permit = st_->budget.try_acquire(permits_for(length, st_->byte_budget));
    if (!permit) {
        return tl::unexpected(permit.error() == platform::async::AcquireError::Closed
                                  ? sender_closed()
                                  : sender_queue_full());
    }
    return std::move(*permit);
}

tl::expected<void, SendError> EventDrivenSender::enqueue(
    Bytes message, platform::async::SemaphorePermit permit) const {
    const auto n = static_cast<uint32_t>(permit.count());
    // Counted before the actor can see it, so that no direct send can pass it.
    st_->order->queued.fetch_add(1);
    if (!st_->queue.send(Queued{std::move(message), n})) {
        // The actor has ended: the permit goes back as it is destroyed.
        st_->order->queued.fetch_sub(1);
        return tl::unexpected(sender_closed());
    }
    // From here the actor gives the permits back, after the message is sent.
    permit.forget();
    return {};
}

tl::expected<void, SendError> EventDrivenSender::try_send(Bytes message) const {
    auto permit = take_permits(message.size());
    if (!permit) {
        return tl::unexpected(std::move(permit.error()));
    }
    return enqueue(std::move(message), std::move(*permit));
}

tl::expected<void, SendError> EventDrivenSender::try_send_direct(Bytes message) const {
    auto permit = take_permits(message.size());
    if (!permit) {
        return tl::unexpected(std::move(permit.error()));
    }
    {
        // The actor holds the lock while it hands a message on: then the queue is not empty
        // anyway, and the message waits its turn there instead of holding this thread.
        std::unique_lock lock(st_->order->handing, std::try_to_lock);
        if (lock.owns_lock() && st_->order->queued.load() == 0 &&
            st_->webrtc.buffered_amount() <= kStackSendBufferLimit) {
            auto sent = st_->webrtc.send_now(std::move(message));
            if (!sent) {
                VQ_DEBUG(kWebrtcDataChannelTarget, "Direct send failed, closing channel: {}",
                         sent.error());
                st_->budget.close();
            }
            // The permit goes back as it is destroyed: the stack has the message.
            return sent;
        }
    }
    return enqueue(std::move(message), std::move(*permit));
}

size_t EventDrivenSender::byte_budget() const {
    return st_->byte_budget;
}

size_t EventDrivenSender::bytes_queued() const {
    const size_t available = st_->budget.available();
    return available >= st_->byte_budget ? 0 : st_->byte_budget - available;
}

bool EventDrivenSender::can_send_immediate() const {
    return st_->budget.available() > 0;
}

bool EventDrivenSender::budget_exhausted() const {
    return st_->budget.available() == 0;
}

Task<tl::expected<void, SendError>> send_with_backpressure(EventDrivenSender sender,
                                                           Bytes message) {
    for (;;) {
        auto sent = sender.try_send_direct(message);
        if (!sent && sent.error().kind == SendFailure::QueueFull) {
            auto pause = platform::async::sleep(kBackpressureRetry);
            co_await std::move(pause);
            continue;
        }
        co_return sent;
    }
}

}  // namespace velmora_qor_webrtc
