#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "platform/async/runtime.hpp"
#include "platform/async/worker_parking.hpp"
#include "test-support/wait.hpp"

namespace {

using namespace std::chrono_literals;
using platform::async::Runtime;
using platform::async::detail::WorkerParking;
using Idle = WorkerParking::Idle;

// The pool's decisions, driven by hand: who may park, and what brings a parked worker back.
TEST(WorkerParking, ParksOnlySparesAndResumesTheLastParkedWhenAllActiveAreBusy) {
    WorkerParking parking(4, 2);
    std::promise<Idle> first_done;
    std::promise<Idle> second_done;
    std::thread first([&] { first_done.set_value(parking.park_if_spare()); });
    ASSERT_TRUE(test_support::wait_until([&] { return parking.parked() == 1; }));
    std::thread second([&] { second_done.set_value(parking.park_if_spare()); });
    ASSERT_TRUE(test_support::wait_until([&] { return parking.parked() == 2; }));
    EXPECT_EQ(parking.active(), 2u);
    // Down to the minimum: the rest stay.
    EXPECT_EQ(parking.park_if_spare(), Idle::StayActive);

    // One busy worker of two leaves one free: nobody comes back.
    parking.handler_started();
    EXPECT_EQ(parking.parked(), 2u);
    // Both busy: the worker that parked last comes back.
    parking.handler_started();
    auto second_result = second_done.get_future();
    ASSERT_EQ(second_result.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(second_result.get(), Idle::Resumed);
    EXPECT_EQ(parking.parked(), 1u);
    EXPECT_EQ(parking.active(), 3u);
    // Three active, two busy: the free one may not leave, or nobody would take the next handler.
    EXPECT_EQ(parking.park_if_spare(), Idle::Retry);

    parking.handler_ended();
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

// The same through a real runtime: an idle runtime keeps two workers in the io_context, and
// handlers that block do not starve the others: parked workers come back to take the work.
TEST(WorkerParking, ARuntimeParksIdleWorkersAndBringsThemBackWhenHandlersBlock) {
    constexpr size_t kWorkers = 6;
    auto rt = Runtime::create(kWorkers);
    ASSERT_TRUE(test_support::wait_until([&] { return rt->parked_workers() == kWorkers - 2; }))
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
    EXPECT_TRUE(test_support::wait_until([&] { return rt->parked_workers() == kWorkers - 2; }))
        << rt->parked_workers();
    EXPECT_TRUE(rt->shutdown(platform::async::Duration::from_secs(5)));
}

}  // namespace
