// Waiting for a data channel to open: woken by the open event, with a poll of the stack's state
// as the fallback for an event that never comes.
#include <mutex>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "platform/async/wait_list.hpp"
#include "platform/log/log.hpp"
#include "velmora-qor-webrtc/src/webrtc_data_channel/internal.hpp"

namespace velmora_qor_webrtc {

using platform::async::Clock;
using platform::async::Duration;
using platform::async::Instant;
using platform::async::Task;

namespace {

constexpr Duration kDefaultOpenTimeout = Duration::from_secs(10);
constexpr Duration kOpenPollInterval = Duration::from_millis(50);

// Two legs raced on the caller's strand: the first to finish ends the wait, the other is
// cancelled. A leg that fails counts as finished, so the wait can never outlive both legs.
struct Race {
    std::mutex mu;
    platform::async::WaitList waiters;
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
    auto waiting = platform::async::wait_until(notify.mutex(), notify.waiters(), opened);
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
        co_await platform::async::wait_until(race->mu, race->waiters,
                                             [&] { return race->done[0] || race->done[1]; });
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

Task<tl::expected<bool, std::string>> wait_open_on(std::shared_ptr<WebRtcDataChannel::State> st,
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
            st->open_signal().mark_open();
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

}  // namespace velmora_qor_webrtc
