#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/async/runtime.hpp"
#include "platform/async/worker_parking.hpp"
#include "test-support/wait.hpp"

namespace {

using namespace std::chrono_literals;
using platform::async::Runtime;
using platform::async::detail::WorkerParking;
using Idle = WorkerParking::Idle;

// The pool's decisions, driven by hand: who may park, when the watcher brings a worker back, and
// how it dozes and wakes.
TEST(WorkerParking, ParksDownToOneAndTheWatcherBringsOneBackWhenTheActiveOneStaysBusy) {
    WorkerParking parking(3, 1);
    parking.enter();
    std::promise<Idle> first_done;
    std::promise<Idle> second_done;
    std::promise<Idle> second_again;
    std::thread first([&] {
        parking.enter();
        first_done.set_value(parking.park_if_spare());
    });
    ASSERT_TRUE(test_support::wait_until([&] { return parking.parked() == 1; }));
    std::thread second([&] {
        parking.enter();
        second_done.set_value(parking.park_if_spare());
        // Back in, it parks again as soon as another worker is free.
        Idle again = Idle::Retry;
        while ((again = parking.park_if_spare()) == Idle::Retry) {
            std::this_thread::sleep_for(1ms);
        }
        second_again.set_value(again);
    });
    ASSERT_TRUE(test_support::wait_until([&] { return parking.parked() == 2; }));
    EXPECT_EQ(parking.active(), 1u);
    EXPECT_EQ(parking.park_if_spare(), Idle::StayActive);

    // Short handlers on a light load: nobody comes back.
    for (int i = 0; i < 30; ++i) {
        parking.handler_started();
        parking.handler_ended();
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(parking.parked(), 2u);

    // A handler that does not end: the watcher, the worker that parked last, comes back.
    parking.handler_started();
    auto second_result = second_done.get_future();
    ASSERT_EQ(second_result.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(second_result.get(), Idle::Resumed);
    EXPECT_EQ(parking.parked(), 1u);
    EXPECT_EQ(parking.active(), 2u);
    // Two active, one busy: the free one may not leave, or nobody would take the next handler.
    EXPECT_EQ(parking.park_if_spare(), Idle::Retry);
    parking.handler_ended();
    ASSERT_TRUE(test_support::wait_until([&] { return parking.parked() == 2; }));
    // The ended handler's time was counted while it ran: counted again now, it would look like a
    // full load and bring the worker straight back.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(parking.parked(), 2u);

    // Idle, the watcher dozes; the next handler wakes it, and it comes back if that handler does
    // not end.
    ASSERT_TRUE(test_support::wait_until([&] { return parking.dozing(); }, 2s));
    parking.handler_started();
    EXPECT_FALSE(parking.dozing());
    auto again_result = second_again.get_future();
    ASSERT_EQ(again_result.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(again_result.get(), Idle::Resumed);
    parking.handler_ended();
    EXPECT_EQ(parking.busy(), 0u);

    parking.stop();
    auto first_result = first_done.get_future();
    ASSERT_EQ(first_result.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(first_result.get(), Idle::Resumed);
    // A stopping pool parks nobody.
    EXPECT_EQ(parking.park_if_spare(), Idle::Resumed);
    first.join();
    second.join();
}

// A worker asks to park when it idled, or when handlers took little of its time over a window.
TEST(WorkerParking, AWorkerThatDidLittleOverAWindowShouldPark) {
    WorkerParking parking(2, 1);
    parking.enter();
    EXPECT_TRUE(parking.should_park(true));
    // Within the window, no verdict.
    EXPECT_FALSE(parking.should_park(false));
    // A window spent mostly in a handler.
    parking.handler_started();
    std::this_thread::sleep_for(WorkerParking::kUseWindow + 2ms);
    parking.handler_ended();
    EXPECT_FALSE(parking.should_park(false));
    // A window spent mostly waiting.
    std::this_thread::sleep_for(WorkerParking::kUseWindow + 2ms);
    parking.handler_started();
    parking.handler_ended();
    EXPECT_TRUE(parking.should_park(false));
}

// The same through a real runtime: an idle runtime keeps one worker in the io_context, and
// handlers that block do not starve the others: parked workers come back to take the work.
TEST(WorkerParking, ARuntimeParksIdleWorkersAndBringsThemBackWhenHandlersBlock) {
    constexpr size_t kWorkers = 6;
    auto rt = Runtime::create(kWorkers);
    ASSERT_TRUE(test_support::wait_until([&] { return rt->parked_workers() == kWorkers - 1; }))
        << rt->parked_workers();

    // Every worker but one blocked, one after the other.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<size_t> blocked{0};
    for (size_t i = 0; i < kWorkers - 1; ++i) {
        asio::post(rt->executor(), [&blocked, released] {
            blocked += 1;
            released.wait();
        });
        ASSERT_TRUE(test_support::wait_until([&] { return blocked == i + 1; }, 5s))
            << "handler " << i + 1 << " never started";
    }
    // The last worker still runs a task that waits on a timer.
    auto timed = [&]() -> platform::async::Task<int> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
        co_await timer.async_wait(asio::use_awaitable);
        co_return 7;
    };
    auto handle = rt->spawn(timed());
    auto outcome = handle.wait_for(5s);
    release.set_value();
    ASSERT_TRUE(outcome) << "the last free worker never ran the task";
    ASSERT_TRUE(*outcome);
    EXPECT_EQ(**outcome, 7);

    // Idle again, the spares park again.
    EXPECT_TRUE(test_support::wait_until([&] { return rt->parked_workers() == kWorkers - 1; }))
        << rt->parked_workers();
    EXPECT_TRUE(rt->shutdown(platform::async::Duration::from_secs(5)));
}

// A light load runs on one warm worker: handed from worker to worker, each event would cost a
// wake-up of another thread. A heavy one brings more workers in.
TEST(WorkerParking, ALightLoadStaysOnOneWorkerAndAHeavyOneSpreads) {
    constexpr size_t kWorkers = 4;
    constexpr size_t kTicks = 150;
    auto rt = Runtime::create(kWorkers);
    ASSERT_TRUE(test_support::wait_until([&] { return rt->parked_workers() == kWorkers - 1; }));

    auto ticks = []() -> platform::async::Task<std::vector<std::thread::id>> {
        std::vector<std::thread::id> seen;
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (size_t i = 0; i < kTicks; ++i) {
            timer.expires_after(300us);
            co_await timer.async_wait(asio::use_awaitable);
            seen.push_back(std::this_thread::get_id());
        }
        co_return seen;
    };
    // The best of three runs: a worker that another process keeps off its CPU in the middle of
    // a handler looks saturated, and the pool rightly lets another worker in for a while.
    size_t most = 0;
    size_t threads = 0;
    for (int run = 0; run < 3 && most * 4 < kTicks * 3; ++run) {
        auto light = rt->spawn(ticks()).wait_for(10s);
        ASSERT_TRUE(light && *light);
        std::map<std::thread::id, size_t> per_thread;
        for (auto id : **light) {
            per_thread[id] += 1;
        }
        for (auto& [id, n] : per_thread) {
            if (n > most) {
                most = n;
                threads = per_thread.size();
            }
        }
    }
    EXPECT_GE(most * 4, kTicks * 3) << threads << " threads took the events";

    // Two chains of handlers that keep a worker busy each: both run at once before long.
    std::atomic<int> running{0};
    std::atomic<int> most_at_once{0};
    std::atomic<bool> go{true};
    std::function<void()> step = [&] {
        int now = running.fetch_add(1) + 1;
        int seen = most_at_once.load();
        while (now > seen && !most_at_once.compare_exchange_weak(seen, now)) {
        }
        const auto until = std::chrono::steady_clock::now() + 200us;
        while (std::chrono::steady_clock::now() < until) {
        }
        running.fetch_sub(1);
        if (go) {
            asio::post(rt->executor(), step);
        }
    };
    asio::post(rt->executor(), step);
    asio::post(rt->executor(), step);
    EXPECT_TRUE(test_support::wait_until([&] { return most_at_once.load() >= 2; }, 5s));
    go = false;
    EXPECT_TRUE(rt->shutdown(platform::async::Duration::from_secs(5)));
}

}  // namespace
