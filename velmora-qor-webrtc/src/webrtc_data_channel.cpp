#include "velmora-qor-webrtc/src/webrtc_data_channel.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/log/log.hpp"
#include "platform/rtc/data_channel.hpp"

namespace velmora_qor_webrtc {

using platform::async::Clock;
using platform::async::Duration;
using platform::async::Instant;
using platform::async::Task;
using platform::bytes::Bytes;

namespace {

constexpr Duration kDefaultOpenTimeout = Duration::from_secs(10);
constexpr Duration kOpenPollInterval = Duration::from_millis(50);
constexpr Duration kActorSendBound = Duration::from_secs(30);
constexpr Duration kCloseBound = Duration::from_secs(3);
constexpr Duration kBackpressureRetry = Duration::from_millis(10);
constexpr std::string_view kSenderClosed = "DataChannel closed";
constexpr std::string_view kSenderQueueFull = "DataChannel queue full";

DataChannelReadyState from_rtc(platform::rtc::ReadyState state) {
    const auto raw = static_cast<uint8_t>(state);
    return raw >= 1 && raw <= 4 ? static_cast<DataChannelReadyState>(raw)
                                : DataChannelReadyState::Unspecified;
}

class RtcDataChannelPort final : public DataChannelPort {
  public:
    explicit RtcDataChannelPort(std::shared_ptr<platform::rtc::DataChannel> channel)
        : channel_(std::move(channel)) {}

    const std::string& label() const override { return channel_->label(); }
    DataChannelReadyState ready_state() const override { return from_rtc(channel_->ready_state()); }
    tl::expected<size_t, std::string> send(Bytes message) override {
        auto sent = channel_->send_binary(std::move(message));
        if (!sent) {
            return tl::unexpected(std::move(sent.error().text));
        }
        return *sent;
    }
    uint64_t buffered_amount() const override { return channel_->buffered_amount(); }
    // The stack's close only starts the stream reset; it has no failure to report.
    tl::expected<void, std::string> close() override {
        channel_->close();
        return {};
    }
    void on_open(std::function<void()> handler) override { channel_->on_open(std::move(handler)); }
    void on_message(std::function<void(Bytes)> handler) override {
        if (!handler) {
            channel_->on_message(nullptr);
            return;
        }
        // Text and binary messages are alike to the tunnel.
        channel_->on_message(
            [handler = std::move(handler)](const platform::rtc::DataChannelMessage& message) {
                handler(message.data);
            });
    }
    void on_close(std::function<void()> handler) override {
        channel_->on_close(std::move(handler));
    }
    void on_error(std::function<void(std::string)> handler) override {
        if (!handler) {
            channel_->on_error(nullptr);
            return;
        }
        channel_->on_error(
            [handler = std::move(handler)](const platform::rtc::DataChannelError& error) {
                handler(error.text);
            });
    }

  private:
    std::shared_ptr<platform::rtc::DataChannel> channel_;
};

// Two legs raced on the caller's strand: the first to finish ends the wait, the other is
// cancelled. A leg that fails counts as finished, so the wait can never outlive both legs.
struct Race {
    std::mutex mu;
    platform::async::detail::WaitList waiters;
    bool done[2] = {false, false};
    asio::cancellation_signal cancel[2];
};

Task<void> race_leg(Task<void> leg, std::shared_ptr<Race> race, int index) {
    try {
        co_await std::move(leg);
    } catch (...) {
    }
    std::lock_guard lock(race->mu);
    race->done[index] = true;
    race->waiters.wake_all();
}

// Checked and registered under the notifier's lock, so an open event that comes between the
// caller's last look and this registration is not missed.
Task<void> opened_leg(platform::async::Notify notify, std::shared_ptr<std::atomic<bool>> is_open) {
    auto opened = [&] { return is_open->load(); };
    auto waiting = platform::async::detail::wait_until(notify.mutex(), notify.waiters(), opened);
    co_await std::move(waiting);
}

Task<void> sleep_leg(std::shared_ptr<Clock> clock, Instant deadline) {
    co_await clock->sleep_until(deadline);
}

// Returns when the channel is seen open or the clock reaches the deadline.
Task<void> opened_or_until(platform::async::Notify notify,
                           std::shared_ptr<std::atomic<bool>> is_open, std::shared_ptr<Clock> clock,
                           Instant deadline) {
    auto ex = co_await asio::this_coro::executor;
    auto race = std::make_shared<Race>();
    asio::co_spawn(ex, race_leg(opened_leg(std::move(notify), std::move(is_open)), race, 0),
                   asio::bind_cancellation_slot(race->cancel[0].slot(), asio::detached));
    asio::co_spawn(ex, race_leg(sleep_leg(std::move(clock), deadline), race, 1),
                   asio::bind_cancellation_slot(race->cancel[1].slot(), asio::detached));
    std::exception_ptr cancelled;
    try {
        co_await platform::async::detail::wait_until(
            race->mu, race->waiters, [&] { return race->done[0] || race->done[1]; });
    } catch (...) {
        cancelled = std::current_exception();
    }
    // The legs run on this strand, so neither is running while the loser is cancelled here.
    for (int i = 0; i < 2; ++i) {
        bool pending;
        {
            std::lock_guard lock(race->mu);
            pending = !race->done[i];
        }
        if (pending) {
            race->cancel[i].emit(asio::cancellation_type::all);
        }
    }
    if (cancelled) {
        std::rethrow_exception(cancelled);
    }
}

}  // namespace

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

std::shared_ptr<DataChannelPort> make_rtc_data_channel_port(
    std::shared_ptr<platform::rtc::DataChannel> data_channel) {
    return std::make_shared<RtcDataChannelPort>(std::move(data_channel));
}

// --- SendObserverSlot

struct SendObserverSlot::State {
    std::shared_mutex mu;
    std::shared_ptr<DataChannelSendObserver> observer;
};

std::shared_ptr<SendObserverSlot::State> SendObserverSlot::make_state() {
    return std::make_shared<State>();
}

void SendObserverSlot::set(std::shared_ptr<DataChannelSendObserver> observer) const {
    {
        std::unique_lock lock(st_->mu);
        st_->observer.swap(observer);
    }
    // The previous observer goes outside the lock.
}

std::shared_ptr<DataChannelSendObserver> SendObserverSlot::get() const {
    std::shared_lock lock(st_->mu);
    return st_->observer;
}

// --- EarlyBuffer

struct EarlyBuffer::State {
    explicit State(std::string l) : label(std::move(l)) {}
    const std::string label;
    std::mutex mu;
    std::deque<Bytes> messages;  // guarded by mu
    Sink late_sink;              // guarded by mu
    std::atomic<uint64_t> count{0};
    std::atomic<bool> buffering{true};
    // Set once a drain or hand-over is complete: from then on the Channel's handler forwards
    // without taking the lock.
    std::atomic<bool> drained{false};
};

namespace {

// Under the buffer's lock; returns the message's capture number.
uint64_t keep_locked(EarlyBuffer::State& st, const Bytes& message) {
    // A buffer of its own, so the stack's buffer is released at once.
    st.messages.push_back(Bytes::copy_from(message.span()));
    return st.count.fetch_add(1) + 1;
}

void log_captured(const EarlyBuffer::State& st, uint64_t n, size_t size) {
    VQ_DEBUG(kWebrtcDataChannelTarget,
             "[EARLY_BUFFER] Captured early message #{} ({} bytes) on channel '{}' before handler "
             "ready",
             n, size, st.label);
}

// Under the buffer's lock.
std::vector<Bytes> take_locked(EarlyBuffer::State& st) {
    st.buffering.store(false);
    std::vector<Bytes> out(std::make_move_iterator(st.messages.begin()),
                           std::make_move_iterator(st.messages.end()));
    st.messages.clear();
    if (!out.empty()) {
        VQ_INFO(kWebrtcDataChannelTarget,
                "[EARLY_BUFFER] Drained {} early messages from channel '{}' (total captured: {})",
                out.size(), st.label, st.count.load());
    }
    return out;
}

}  // namespace

void EarlyBuffer::capture(const Bytes& message) const {
    std::unique_lock lock(st_->mu);
    if (!st_->buffering.load()) {
        // A capture that was already on its way when the Channel's handler replaced this one:
        // forwarded under the lock, so it follows the handed-over batch and precedes whatever
        // the Channel's handler receives after it.
        if (st_->late_sink) {
            st_->late_sink(message);
        }
        return;
    }
    const uint64_t n = keep_locked(*st_, message);
    lock.unlock();
    log_captured(*st_, n, message.size());
}

bool EarlyBuffer::hold_until_handover(const Bytes& message) const {
    std::unique_lock lock(st_->mu);
    // With the lock taken, a hand-over has either not begun or is complete.
    if (!st_->buffering.load()) {
        return false;
    }
    const uint64_t n = keep_locked(*st_, message);
    lock.unlock();
    log_captured(*st_, n, message.size());
    return true;
}

bool EarlyBuffer::handed_over() const {
    return st_->drained.load(std::memory_order_acquire);
}

std::vector<Bytes> EarlyBuffer::drain() const {
    std::lock_guard lock(st_->mu);
    auto out = take_locked(*st_);
    st_->drained.store(true, std::memory_order_release);
    return out;
}

size_t EarlyBuffer::hand_over(const std::function<void(std::vector<Bytes>&)>& forward_batch,
                              Sink late_sink) const {
    std::lock_guard lock(st_->mu);
    auto batch = take_locked(*st_);
    const size_t n = batch.size();
    forward_batch(batch);
    st_->late_sink = std::move(late_sink);
    st_->drained.store(true, std::memory_order_release);
    return n;
}

uint64_t EarlyBuffer::count() const {
    return st_->count.load();
}

bool EarlyBuffer::buffering() const {
    return st_->buffering.load();
}

// --- WebRtcDataChannel

struct WebRtcDataChannel::State {
    State(std::shared_ptr<DataChannelPort> channel, EarlyBuffer early_buffer,
          SendObserverSlot observer, std::shared_ptr<Clock> monotonic)
        : data_channel(std::move(channel)),
          early(std::move(early_buffer)),
          send_observer(std::move(observer)),
          clock(std::move(monotonic)) {}

    std::shared_ptr<DataChannelPort> data_channel;
    std::shared_ptr<std::atomic<bool>> is_closing = std::make_shared<std::atomic<bool>>(false);
    platform::async::Notify open_notify;
    std::shared_ptr<std::atomic<bool>> is_open = std::make_shared<std::atomic<bool>>(false);
    EarlyBuffer early;
    SendObserverSlot send_observer;
    std::shared_ptr<Clock> clock;
};

WebRtcDataChannel WebRtcDataChannel::create(std::shared_ptr<DataChannelPort> data_channel,
                                            SendObserverSlot send_observer,
                                            std::shared_ptr<Clock> clock) {
    auto early = std::make_shared<EarlyBuffer::State>(data_channel->label());
    auto st = std::make_shared<State>(data_channel, EarlyBuffer(std::move(early)),
                                      std::move(send_observer),
                                      clock ? std::move(clock) : Clock::system());
    if (data_channel->ready_state() == DataChannelReadyState::Open) {
        st->is_open->store(true);
        st->open_notify.notify_waiters();
    }
    // The handlers hold only the pieces they need: the stack's channel, which the wrapper holds,
    // must not hold the wrapper.
    data_channel->on_open([is_open = st->is_open, notify = st->open_notify]() mutable {
        is_open->store(true);
        notify.notify_waiters();
    });
    data_channel->on_message([early = st->early](Bytes message) { early.capture(message); });
    return WebRtcDataChannel(std::move(st));
}

namespace {

using State = WebRtcDataChannel::State;

// The operations take the state by value: a coroutine must not depend on the handle it was
// called on outliving it.
Task<tl::expected<void, std::string>> send_on(std::shared_ptr<State> st, Bytes message) {
    if (st->is_closing->load()) {
        co_return tl::unexpected(std::string("Channel is closing"));
    }
    if (auto observer = st->send_observer.get()) {
        observer->on_send(st->data_channel->label(), message);
    }
    auto sent = st->data_channel->send(std::move(message));
    if (!sent) {
        co_return tl::unexpected(fmt::format("Failed to send data: {}", sent.error()));
    }
    co_return tl::expected<void, std::string>{};
}

void mark_open(State& st) {
    st.is_open->store(true);
    st.open_notify.notify_waiters();
}

Task<tl::expected<bool, std::string>> wait_open_on(std::shared_ptr<State> st,
                                                   std::optional<Duration> timeout) {
    const Duration limit = timeout.value_or(kDefaultOpenTimeout);
    const Instant deadline = platform::async::add(st->clock->now(), limit);
    const std::string& label = st->data_channel->label();
    VQ_DEBUG(kWebrtcDataChannelTarget, "Waiting for data channel to open: {} (timeout: {})", label,
             limit);
    for (;;) {
        const DataChannelReadyState state = st->data_channel->ready_state();
        if (st->is_closing->load()) {
            VQ_DEBUG(kWebrtcDataChannelTarget,
                     "wait_for_channel_open: channel closing (expected during cleanup): channel={}",
                     label);
            co_return tl::unexpected(std::string("Data channel is closing"));
        }
        if (st->is_open->load()) {
            co_return true;
        }
        if (state == DataChannelReadyState::Open) {
            VQ_DEBUG(kWebrtcDataChannelTarget,
                     "Data channel opened (detected via native state polling): {}", label);
            mark_open(*st);
            co_return true;
        }
        const Instant now = st->clock->now();
        if (now >= deadline) {
            VQ_WARN(kWebrtcDataChannelTarget,
                    "Data channel did not open within timeout ({}), final state: {} (channel: {})",
                    limit, to_string(state), label);
            co_return false;
        }
        auto woken_or_polled = opened_or_until(st->open_notify, st->is_open, st->clock,
                                               platform::async::add(now, kOpenPollInterval));
        co_await std::move(woken_or_polled);
    }
}

Task<void> wait_drain_on(std::shared_ptr<State> st, Duration timeout) {
    const Instant start = st->clock->now();
    for (;;) {
        if (st->clock->elapsed_since(start) >= timeout) {
            VQ_WARN(kWebrtcDataChannelTarget,
                    "WebRTC buffer drain timeout after {}, data may still be buffered", timeout);
            co_return;
        }
        if (st->is_closing->load() || st->data_channel->buffered_amount() == 0) {
            co_return;
        }
        // Callers wait half a second at most: yielding reacts sooner than any sleep would.
        auto ex = co_await asio::this_coro::executor;
        co_await asio::post(ex, asio::use_awaitable);
    }
}

// The stack's close never suspends, so its 3 s bound is measured around the call.
Task<tl::expected<void, std::string>> close_on(std::shared_ptr<State> st) {
    if (st->is_closing->exchange(true)) {
        co_return tl::expected<void, std::string>{};
    }
    const Instant start = st->clock->now();
    auto closed = st->data_channel->close();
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

Task<tl::expected<void, std::string>> WebRtcDataChannel::send(Bytes message) const {
    return send_on(st_, std::move(message));
}

uint64_t WebRtcDataChannel::buffered_amount() const {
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

const std::shared_ptr<DataChannelPort>& WebRtcDataChannel::data_channel() const {
    return st_->data_channel;
}

std::shared_ptr<std::atomic<bool>> WebRtcDataChannel::closing_flag() const {
    return st_->is_closing;
}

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

// --- The send actor

namespace {

struct Queued {
    Bytes message;
    uint32_t permits;
};

// max(1, min(length, budget)) as a 32-bit count.
uint32_t permits_for(size_t length, size_t byte_budget) {
    const uint64_t wanted = std::min<uint64_t>({length, byte_budget, UINT32_MAX});
    return static_cast<uint32_t>(std::max<uint64_t>(wanted, 1));
}

// The stack's send never suspends, so the 30 s bound is measured around each send: one that
// comes back after it ends the actor as a send still pending at that moment would.
Task<void> run_send_actor(platform::async::Receiver<Queued> queue, WebRtcDataChannel webrtc,
                          platform::async::Semaphore budget, std::shared_ptr<Clock> clock) {
    for (;;) {
        std::optional<Queued> next = co_await queue.recv();
        if (!next) {
            co_return;
        }
        const Instant started = clock->now();
        auto sending = webrtc.send(std::move(next->message));
        auto sent = co_await std::move(sending);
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
};

EventDrivenSender spawn_send_actor(const RuntimeHandle& runtime, WebRtcDataChannel webrtc,
                                   size_t byte_budget, std::shared_ptr<Clock> clock) {
    auto [tx, rx] = platform::async::unbounded_channel<Queued>();
    platform::async::Semaphore budget(byte_budget);
    auto is_closing = webrtc.closing_flag();
    auto actor_clock = clock ? std::move(clock) : webrtc.clock();
    runtime->spawn(
        run_send_actor(std::move(rx), std::move(webrtc), budget, std::move(actor_clock)));
    return EventDrivenSender(std::make_shared<EventDrivenSender::State>(
        EventDrivenSender::State{std::move(tx), budget, std::move(is_closing), byte_budget}));
}

tl::expected<void, std::string_view> EventDrivenSender::try_send(Bytes message) const {
    if (st_->is_closing->load()) {
        return tl::unexpected(kSenderClosed);
    }
    const uint32_t n = permits_for(message.size(), st_->byte_budget);
    auto permit = st_->budget.try_acquire(n);
    if (!permit) {
        return tl::unexpected(permit.error() == platform::async::AcquireError::Closed
                                  ? kSenderClosed
                                  : kSenderQueueFull);
    }
    if (!st_->queue.send(Queued{std::move(message), n})) {
        // The actor has ended: the permit goes back as it is destroyed.
        return tl::unexpected(kSenderClosed);
    }
    // From here the actor gives the permits back, after the message is sent.
    permit->forget();
    return {};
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

Task<tl::expected<void, std::string_view>> send_with_backpressure(EventDrivenSender sender,
                                                                  Bytes message) {
    for (;;) {
        auto sent = sender.try_send(message);
        if (!sent && sent.error() == kSenderQueueFull) {
            auto pause = platform::async::sleep(kBackpressureRetry);
            co_await std::move(pause);
            continue;
        }
        co_return sent;
    }
}

}  // namespace velmora_qor_webrtc
