#include "platform/async/serial_context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

namespace platform::async {
namespace {

using namespace std::chrono_literals;

// An io_context driven by worker threads of its own, as the runtime drives its context.
struct Workers {
    explicit Workers(int n) : guard(asio::make_work_guard(io)) {
        for (int i = 0; i < n; ++i) {
            threads.emplace_back([this] { io.run(); });
        }
    }
    ~Workers() {
        guard.reset();
        io.stop();
        for (auto& t : threads) {
            t.join();
        }
    }
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> guard;
    std::vector<std::thread> threads;
};

// Counts the threads inside the context at once; more than one is a broken exclusion.
struct Exclusion {
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    void enter() {
        if (inside.fetch_add(1) != 0) {
            overlapped = true;
        }
    }
    void leave() { inside.fetch_sub(1); }
};

TEST(SerialContext, IdleContextRunsOnTheCallingThreadHoldingIt) {
    Workers w(2);
    auto ctx = make_serial_context(w.io);
    std::thread::id ran_on;
    bool held = false;
    bool nested_inline = false;
    bool ran = false;
    std::thread caller([&] {
        ran = run_inline(ctx, [&] {
            ran_on = std::this_thread::get_id();
            held = ctx.running_in_this_thread();
            // Re-entry from inside the context runs at once, as a handler's send must.
            nested_inline = run_inline(ctx, [&] { held = held && ctx.running_in_this_thread(); });
        });
        EXPECT_EQ(ran_on, std::this_thread::get_id());
        EXPECT_FALSE(ctx.running_in_this_thread());
    });
    caller.join();
    EXPECT_TRUE(ran);
    EXPECT_TRUE(held);
    EXPECT_TRUE(nested_inline);
}

TEST(SerialContext, BusyContextQueuesBehindTheHolderAndLosesNothing) {
    Workers w(2);
    auto ctx = make_serial_context(w.io);
    std::promise<void> holding;
    std::promise<void> release;
    auto released = release.get_future().share();
    std::vector<int> order;
    asio::post(ctx, [&] {
        order.push_back(0);
        holding.set_value();
        released.wait();
    });
    holding.get_future().wait();
    std::promise<std::thread::id> queued_ran_on;
    bool ran = run_inline(ctx, [&] {
        order.push_back(1);
        queued_ran_on.set_value(std::this_thread::get_id());
    });
    EXPECT_FALSE(ran);
    // A later inline attempt must not overtake the queued item, even once the holder is gone.
    std::promise<void> done;
    std::thread late([&] {
        release.set_value();
        run_inline(ctx, [&] { order.push_back(2); });
        asio::post(ctx, [&] { done.set_value(); });
    });
    ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
    late.join();
    EXPECT_NE(queued_ran_on.get_future().get(), std::this_thread::get_id());
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

// What the work posts to its own context or to another idle one runs on the entering thread
// before run_inline returns: that thread empties what it holds instead of waking a worker.
TEST(SerialContext, WorkPostedFromInsideRunsOnTheEnteringThreadBeforeItLeaves) {
    Workers w(2);
    auto ctx = make_serial_context(w.io);
    auto other = make_serial_context(w.io);
    std::thread::id own_ran_on;
    std::thread::id other_ran_on;
    std::vector<int> order;
    std::thread caller([&] {
        bool ran = run_inline(ctx, [&] {
            order.push_back(1);
            asio::post(ctx, [&] {
                own_ran_on = std::this_thread::get_id();
                order.push_back(3);
            });
            asio::post(other, [&] { other_ran_on = std::this_thread::get_id(); });
            order.push_back(2);
        });
        EXPECT_TRUE(ran);
        EXPECT_EQ(own_ran_on, std::this_thread::get_id());
        EXPECT_EQ(other_ran_on, std::this_thread::get_id());
    });
    caller.join();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

// Several threads mix inline entries and posts; each thread's items keep their order, no two
// threads are inside at once, and nothing is dropped.
TEST(SerialContext, MixedInlineAndQueuedWorkKeepsEachSendersOrder) {
    Workers w(3);
    auto ctx = make_serial_context(w.io);
    constexpr int kThreads = 4;
    constexpr int kItems = 20000;
    Exclusion ex;
    std::vector<std::vector<int>> seen(kThreads);
    std::atomic<int> inline_runs{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([&, t] {
            for (int i = 0; i < kItems; ++i) {
                auto item = [&, t, i] {
                    ex.enter();
                    seen[t].push_back(i);
                    ex.leave();
                };
                if (i % 3 == 2) {
                    asio::post(ctx, item);
                } else if (run_inline(ctx, item)) {
                    inline_runs.fetch_add(1);
                }
            }
        });
    }
    for (auto& s : senders) {
        s.join();
    }
    std::promise<void> drained;
    asio::post(ctx, [&] { drained.set_value(); });
    ASSERT_EQ(drained.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(ex.overlapped.load());
    EXPECT_GT(inline_runs.load(), 0);
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(seen[t].size(), static_cast<size_t>(kItems)) << "sender " << t;
        for (int i = 0; i < kItems; ++i) {
            ASSERT_EQ(seen[t][i], i) << "sender " << t;
        }
    }
}

// The context stays a full executor: timers and type-erased executors made from it run their
// handlers on it.
TEST(SerialContext, TimersAndTypeErasedExecutorsRunOnTheContext) {
    Workers w(2);
    auto ctx = make_serial_context(w.io);
    asio::any_io_executor erased = ctx;
    asio::steady_timer timer(erased, 1ms);
    std::promise<bool> timer_on_ctx;
    timer.async_wait(
        [&](std::error_code) { timer_on_ctx.set_value(ctx.running_in_this_thread()); });
    std::promise<bool> post_on_ctx;
    asio::post(erased, [&] { post_on_ctx.set_value(ctx.running_in_this_thread()); });
    auto t = timer_on_ctx.get_future();
    auto p = post_on_ctx.get_future();
    ASSERT_EQ(t.wait_for(5s), std::future_status::ready);
    ASSERT_EQ(p.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(t.get());
    EXPECT_TRUE(p.get());
}

}  // namespace
}  // namespace platform::async
