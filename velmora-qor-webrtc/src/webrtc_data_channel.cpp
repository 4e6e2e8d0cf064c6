// The wrapper of one data channel: direct send, bounded close, drain wait, and the flags and
// handles that the Channel and its send actor share.
#include "velmora-qor-webrtc/src/webrtc_data_channel.hpp"

#include <shared_mutex>

#include <fmt/format.h>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/log/log.hpp"
#include "velmora-qor-webrtc/src/webrtc_data_channel/internal.hpp"

namespace velmora_qor_webrtc {

using platform::async::Clock;
using platform::async::Duration;
using platform::async::Instant;
using platform::async::Task;
using platform::bytes::Bytes;

namespace {
// The close is never cut short: passing this bound only makes close_on log a warning and report
// success. For example, a stack close that fails after 4 s still returns an empty expected.
constexpr Duration kCloseBound = Duration::from_secs(3);
}  // namespace

// A value outside the enumerators also leaves the switch and reads as "Unspecified", the same as
// Unspecified itself.
std::string_view to_string(DataChannelReadyState state) {
    switch (state) {
        case DataChannelReadyState::Connecting:
            return "Connecting";
        case DataChannelReadyState::Open:
            return "Open";
        case DataChannelReadyState::Closing:
            return "Closing";
        case DataChannelReadyState::Closed:
            return "Closed";
        case DataChannelReadyState::Unspecified:
            break;
    }
    return "Unspecified";
}

// --- SendObserverSlot

struct SendObserverSlot::State {
    // Every send takes the shared side to read the observer, so concurrent sends never block each
    // other; only set() takes the exclusive side.
    std::shared_mutex mu;
    std::shared_ptr<DataChannelSendObserver> observer;
};

std::shared_ptr<SendObserverSlot::State> SendObserverSlot::make_state() {
    return std::make_shared<State>();
}

void SendObserverSlot::set(std::shared_ptr<DataChannelSendObserver> observer) const {
    {
        std::unique_lock lock(st_->mu);
        // The swap leaves the old observer in the parameter, which is destroyed when set()
        // returns, after the lock has been released.
        st_->observer.swap(observer);
    }
    // The previous observer goes outside the lock.
}

std::shared_ptr<DataChannelSendObserver> SendObserverSlot::get() const {
    std::shared_lock lock(st_->mu);
    // Returning a shared_ptr copy keeps the observer alive while on_send runs, even if set()
    // replaces it at the same moment.
    return st_->observer;
}

// --- OpenSignal

void OpenSignal::mark_open() const {
    // Set before the wake-up: a woken waiter rechecks the flag.
    flag_->store(true);
    notify_.notify_waiters();
}

bool OpenSignal::is_open() const {
    return flag_->load();
}

// --- WebRtcDataChannel

WebRtcDataChannel WebRtcDataChannel::create(std::shared_ptr<DataChannelPort> data_channel,
                                            SendObserverSlot send_observer,
                                            std::shared_ptr<Clock> clock) {
    auto st = std::make_shared<State>(
        data_channel, EarlyBuffer(make_early_buffer_state(data_channel->label())),
        std::move(send_observer), clock ? std::move(clock) : Clock::system());
    // The on_open handler registered below only sees opens that come after it, so a channel that
    // is already open is marked here; otherwise its waiters would wait for an event that has
    // already passed.
    if (data_channel->ready_state() == DataChannelReadyState::Open) {
        st->open_signal().mark_open();
    }
    // The handlers hold only the pieces they need: the stack's channel, which the wrapper holds,
    // must not hold the wrapper.
    data_channel->on_open([open = st->open_signal()]() { open.mark_open(); });
    // The lambda captures an EarlyBuffer handle that shares the buffer's state, not the wrapper.
    data_channel->on_message([early = st->early](Bytes message) { early.capture(message); });
    return WebRtcDataChannel(std::move(st));
}

namespace {

using State = WebRtcDataChannel::State;

tl::expected<void, SendError> send_now_on(State& st, Bytes message) {
    // This is checked first, so a closing wrapper neither notifies the observer nor reaches the
    // stack.
    if (st.is_closing->load()) {
        return tl::unexpected(SendError{SendFailure::ChannelClosed, "Channel is closing"});
    }
    // The observer hears of the message before the stack's send, so it also sees messages whose
    // send then fails.
    if (auto observer = st.send_observer.get()) {
        observer->on_send(st.data_channel->label(), message);
    }
    auto sent = st.data_channel->send(std::move(message));
    // On success the byte count the stack reports is dropped. On failure the stack's kind is kept
    // and its text is prefixed.
    if (!sent) {
        return tl::unexpected(SendError{sent.error().kind,
                                        fmt::format("Failed to send data: {}", sent.error().text)});
    }
    return {};
}

// The operations take the state by value: a coroutine must not depend on the handle it was
// called on outliving it.
Task<tl::expected<void, SendError>> send_on(std::shared_ptr<State> st, Bytes message) {
    co_return send_now_on(*st, std::move(message));
}

Task<void> wait_drain_on(std::shared_ptr<State> st, Duration timeout) {
    const Instant start = st->clock->now();
    for (;;) {
        // The timeout is checked before the buffer. A zero timeout therefore always returns with
        // the warning, even when the buffer is already empty.
        if (st->clock->elapsed_since(start) >= timeout) {
            VQ_WARN(kWebrtcDataChannelTarget,
                    "WebRTC buffer drain timeout after {}, data may still be buffered", timeout);
            co_return;
        }
        // A closing wrapper counts as drained, since no more sends can go through it.
        if (st->is_closing->load() || st->data_channel->buffered_amount() == 0) {
            co_return;
        }
        // Callers wait half a second at most: yielding reacts sooner than any sleep would.
        auto ex = co_await asio::this_coro::executor;
        // Posting to the coroutine's own executor lets other queued work run before the next poll.
        co_await asio::post(ex, asio::use_awaitable);
    }
}

// The stack's close never suspends, so its 3 s bound is measured around the call.
Task<tl::expected<void, std::string>> close_on(std::shared_ptr<State> st) {
    // The flag is set before the stack's close, so sends that race with the close fail with
    // ChannelClosed. Because exchange returns the old value, a second close returns success
    // without calling the stack again.
    if (st->is_closing->exchange(true)) {
        co_return tl::expected<void, std::string>{};
    }
    const Instant start = st->clock->now();
    auto closed = st->data_channel->close();
    // Elapsed time is checked before the result, so a close that is both slow and failing reports
    // success.
    if (st->clock->elapsed_since(start) >= kCloseBound) {
        VQ_WARN(kWebrtcDataChannelTarget,
                "Data channel close operation timed out, forcing abandonment");
        co_return tl::expected<void, std::string>{};
    }
    if (!closed) {
        co_return tl::unexpected(fmt::format("Failed to close data channel: {}", closed.error()));
    }
    co_return tl::expected<void, std::string>{};
}

}  // namespace

Task<tl::expected<void, SendError>> WebRtcDataChannel::send(Bytes message) const {
    return send_on(st_, std::move(message));
}

tl::expected<void, SendError> WebRtcDataChannel::send_now(Bytes message) const {
    return send_now_on(*st_, std::move(message));
}

uint64_t WebRtcDataChannel::buffered_amount() const {
    // Once closing, the wrapper reports 0 without asking the stack.
    if (st_->is_closing->load()) {
        return 0;
    }
    return st_->data_channel->buffered_amount();
}

Task<tl::expected<bool, std::string>> WebRtcDataChannel::wait_for_channel_open(
    std::optional<Duration> timeout) const {
    return wait_open_on(st_, timeout);
}

Task<void> WebRtcDataChannel::wait_for_buffer_drain(std::chrono::milliseconds timeout) const {
    return wait_drain_on(st_, Duration(timeout));
}

Task<tl::expected<void, std::string>> WebRtcDataChannel::close() const {
    return close_on(st_);
}

const std::string& WebRtcDataChannel::label() const {
    return st_->data_channel->label();
}

DataChannelReadyState WebRtcDataChannel::ready_state() const {
    return st_->data_channel->ready_state();
}

bool WebRtcDataChannel::is_closing() const {
    return st_->is_closing->load();
}

bool WebRtcDataChannel::is_open() const {
    return st_->is_open->load();
}

void WebRtcDataChannel::mark_open() const {
    st_->open_signal().mark_open();
}

OpenSignal WebRtcDataChannel::open_signal() const {
    return st_->open_signal();
}

const std::shared_ptr<DataChannelPort>& WebRtcDataChannel::data_channel() const {
    return st_->data_channel;
}

// The shared pointer lets the send actor read the flag even after every wrapper handle is gone.
std::shared_ptr<std::atomic<bool>> WebRtcDataChannel::closing_flag() const {
    return st_->is_closing;
}

// After this drain, the buffer's drained flag is set, so the Channel's handler forwards later
// messages without taking the buffer's lock.
std::vector<Bytes> WebRtcDataChannel::drain_early_messages() const {
    return st_->early.drain();
}

uint64_t WebRtcDataChannel::early_message_count() const {
    return st_->early.count();
}

bool WebRtcDataChannel::early_buffering() const {
    return st_->early.buffering();
}

const EarlyBuffer& WebRtcDataChannel::early_buffer() const {
    return st_->early;
}

const std::shared_ptr<Clock>& WebRtcDataChannel::clock() const {
    return st_->clock;
}

}  // namespace velmora_qor_webrtc
