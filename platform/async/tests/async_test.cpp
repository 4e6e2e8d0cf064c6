/*
 * Exercises the async runtime through its public calls: duration arithmetic, spawning, aborting
 * and joining tasks, runtime shutdown, the three queue kinds, readiness selection, semaphores,
 * locks, notifiers, cancellation tokens, a manual clock, intervals and blocking work. Most tests
 * share one four-worker runtime from rt(), and run() blocks the test thread until a coroutine
 * finishes on it. Tests that need to end a runtime create their own. Tasks spawned from the test
 * thread are checked with bounded wait_for calls, so a hang fails the test instead of blocking it.
 */
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "platform/async/async.hpp"
#include "test-support/wait.hpp"

using namespace platform::async;
using namespace std::chrono_literals;

namespace {

// Function-local static: the first call creates the runtime, and every later call from any test or
// worker returns the same instance, so tasks left by one test can still be running during the
// next.
std::shared_ptr<Runtime> rt() {
    static auto r = Runtime::create(4);
    return r;
}

// Blocks the calling thread until t finishes on the shared runtime and returns its value;
// BlockOnIsRefusedOnAWorkerThread shows that this is refused from inside a worker.
template <class T>
T run(Task<T> t) {
    return rt()->block_on(std::move(t));
}

}  // namespace

// UINT64_MAX seconds fits in a Duration, but arithmetic saturates rather than wraps: the chrono
// count stays positive, adding one second clamps to Duration::max(), and adding it to now clamps
// to Instant::max().
TEST(Duration, HoldsAnyU64SecondsAndSaturatesForTimers) {
    Duration huge = Duration::from_secs(UINT64_MAX);
    EXPECT_EQ(huge.secs(), UINT64_MAX);
    EXPECT_GT(huge.to_chrono().count(), 0);
    EXPECT_EQ(huge + Duration::from_secs(1), Duration::max());
    // 1500 ms splits into 1 whole second plus 500,000,000 nanoseconds and prints as 1.5s.
    EXPECT_EQ(Duration::from_millis(1500), Duration(1, 500'000'000));
    EXPECT_EQ(Duration::from_millis(1500).to_string(), "1.5s");
    // 5s minus 7s would be negative, so saturating_sub clamps it to zero.
    EXPECT_EQ(Duration::from_secs(5).saturating_sub(Duration::from_secs(7)), Duration::zero());
    EXPECT_EQ(add(std::chrono::steady_clock::now(), huge), Instant::max());
}

TEST(Task, AbortTakesEffectAtTheNextSuspensionPoint) {
    std::atomic<bool> reached_after{false};
    auto h = rt()->spawn([](std::atomic<bool>& reached) -> Task<void> {
        co_await sleep(Duration::from_secs(60));
        reached = true;
    }(reached_after));
    // Gives the task time to reach its 60-second sleep, so the abort lands while the task is
    // suspended rather than before it starts.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(h.is_finished());
    h.abort();
    // The outer optional is empty only if the 2s wait ran out; inside it is the task's outcome,
    // here an error that is_cancellation recognises, and the line after the sleep never ran.
    auto out = h.wait_for(2s);
    ASSERT_TRUE(out.has_value());
    ASSERT_FALSE(out->has_value());
    EXPECT_TRUE(is_cancellation(out->error()));
    EXPECT_FALSE(reached_after);
}

TEST(Task, JoinReportsValuePanicAndTimeout) {
    auto ok = rt()->spawn([]() -> Task<int> { co_return 42; }());
    auto boom = rt()->spawn([]() -> Task<int> {
        // The throw ends the task with an error whose describe text is the exception message.
        throw std::runtime_error("boom");
        co_return 0;
    }());
    auto slow = rt()->spawn([]() -> Task<int> {
        co_await sleep(Duration::from_secs(30));
        co_return 1;
    }());
    auto joined = run([&]() -> Task<std::tuple<int, std::string, bool>> {
        auto a = co_await ok.join();
        auto b = co_await boom.join();
        // The 30 ms deadline expires long before the 30-second sleep, so c is empty; the timeout
        // abandons only the join, so the slow task keeps running until it is aborted below.
        auto c = co_await timeout(Duration::from_millis(30), slow.join());
        co_return std::tuple{*a, describe(b.error()), c.has_value()};
    }());
    EXPECT_EQ(std::get<0>(joined), 42);
    EXPECT_EQ(std::get<1>(joined), "boom");
    EXPECT_FALSE(std::get<2>(joined));
    EXPECT_FALSE(slow.is_finished());
    slow.abort();
    EXPECT_TRUE(slow.wait_for(2s).has_value());
}

// h is destroyed at the end of the block, before the task sends, yet 7 still arrives: dropping a
// handle detaches the task instead of aborting it.
TEST(Task, DroppingTheHandleLeavesTheTaskRunning) {
    auto [tx, rx] = oneshot<int>();
    {
        auto h = rt()->spawn([](OneshotSender<int> tx) -> Task<void> {
            co_await sleep(Duration::from_millis(20));
            tx.send(7);
        }(std::move(tx)));
    }
    auto got = run([](OneshotReceiver<int> rx) -> Task<int> {
        co_return *(co_await rx.recv());
    }(std::move(rx)));
    EXPECT_EQ(got, 7);
}

TEST(Runtime, BlockOnIsRefusedOnAWorkerThread) {
    std::string message = run([]() -> Task<std::string> {
        try {
            // block_on from a task already running on a worker throws BlockingInRuntime instead of
            // blocking that worker.
            rt()->block_on([]() -> Task<void> { co_return; }());
        } catch (const BlockingInRuntime& e) {
            co_return e.what();
        }
        co_return "not refused";
    }());
    // rfind at position 0 checks that the message starts with this sentence, whatever follows it.
    EXPECT_EQ(message.rfind("Cannot start a runtime from within a runtime.", 0), 0u);
}

TEST(Runtime, ShutdownCancelsTasksAndEndsWithinItsLimit) {
    auto local = Runtime::create(2);
    std::atomic<bool> unwound{false};
    auto h = local->spawn([](std::atomic<bool>& done) -> Task<void> {
        // Flag's destructor runs only when the coroutine frame is destroyed, so unwound proves
        // that shutdown destroyed the suspended task and did not simply abandon it.
        struct Flag {
            std::atomic<bool>& f;
            ~Flag() { f = true; }
        } flag{done};
        co_await sleep(Duration::from_secs(3600));
    }(unwound));
    std::this_thread::sleep_for(10ms);
    auto start = std::chrono::steady_clock::now();
    // Shutdown must report success within its 5s limit and take well under 2s, showing that it
    // cancels the hour-long sleep instead of waiting for it.
    EXPECT_TRUE(local->shutdown(Duration::from_secs(5)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_TRUE(unwound);
    EXPECT_TRUE(h.is_finished());
}

TEST(Queue, UnboundedClosesWhenLastSenderGoesAndRefusesSendsWithoutReceiver) {
    // Not a structured binding: the coroutine lambda below refers to the receiver.
    auto queue = unbounded_channel<int>();
    auto& tx = queue.first;
    auto& rx = queue.second;
    // The copy counts as a second sender: the queue closes only after both tx and tx2 are gone.
    auto tx2 = tx;
    ASSERT_TRUE(tx.send(1));
    ASSERT_TRUE(tx2.send(2));
    { auto drop = std::move(tx); }
    auto got = run([&]() -> Task<std::vector<int>> {
        std::vector<int> v;
        v.push_back(*co_await rx.recv());
        // Item 2 is already queued, so try_recv succeeds without waiting; the next one reports
        // Empty, not closed, because tx2 still lives.
        auto more = rx.try_recv();
        v.push_back(*more);
        EXPECT_EQ(rx.try_recv().error(), TryRecvError::Empty);
        { auto drop = std::move(tx2); }
        EXPECT_FALSE((co_await rx.recv()).has_value());  // closed after draining
        co_return v;
    }());
    EXPECT_EQ(got, (std::vector<int>{1, 2}));

    auto [tx3, rx3] = unbounded_channel<std::string>();
    { auto drop = std::move(rx3); }
    // With the receiver gone, send fails and returns the unsent value in its error, so "back"
    // comes back to the caller.
    auto r = tx3.send("back");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "back");
}

TEST(Queue, BoundedTrySendTellsFullFromClosedAndSendWaitsForRoom) {
    auto queue = bounded_channel<int>(1);
    auto& tx = queue.first;
    auto& rx = queue.second;
    // With capacity 1, the first try_send fills the only slot and the second reports Full rather
    // than Closed.
    ASSERT_TRUE(tx.try_send(1));
    auto full = tx.try_send(2);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().first, TrySendError::Full);
    auto order = run([&]() -> Task<std::vector<int>> {
        auto rt2 = Runtime::current();
        // The spawned copy of tx suspends in send(3) while item 1 fills the slot; receiving 1
        // frees the slot and lets the send finish, which fixes the order {1, 3}.
        auto sender = rt2->spawn(
            [](BoundedSender<int> tx) -> Task<bool> { co_return bool(co_await tx.send(3)); }(tx));
        co_await sleep(Duration::from_millis(10));
        EXPECT_FALSE(sender.is_finished());
        std::vector<int> v;
        v.push_back(*co_await rx.recv());
        EXPECT_TRUE(*co_await sender.join());
        v.push_back(*co_await rx.recv());
        co_return v;
    }());
    EXPECT_EQ(order, (std::vector<int>{1, 3}));
    rx.close();
    // Once the receiver closes, try_send reports Closed even though the slot is now empty.
    auto closed = tx.try_send(4);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().first, TrySendError::Closed);
}

TEST(Queue, OneshotReportsASenderThatWentAway) {
    auto [tx, rx] = oneshot<int>();
    { auto drop = std::move(tx); }
    auto r = run([](OneshotReceiver<int> rx) -> Task<bool> {
        // A sender dropped unsent makes recv yield an empty result instead of waiting forever.
        co_return bool(co_await rx.recv());
    }(std::move(rx)));
    EXPECT_FALSE(r);
}

TEST(Select, NeverLosesAnItemWhenCancelledOrWhenAnotherSourceWins) {
    // Many rounds of: two queues, both ready at once, a selection that takes from one, and a
    // selection cancelled by a short deadline. Every item sent must be received exactly once.
    auto a = unbounded_channel<int>();
    auto b = unbounded_channel<int>();
    auto& arx = a.second;
    auto& brx = b.second;
    constexpr int kItems = 2000;
    // Even numbers go to b and odd ones to a, with a short pause every 64 items, so the consumer
    // often finds both queues ready at once and sometimes neither.
    auto producer = std::thread([atx = a.first, btx = b.first] {
        for (int i = 0; i < kItems; ++i) {
            (i % 2 ? atx : btx).send(i);
            if (i % 64 == 0) {
                std::this_thread::sleep_for(100us);
            }
        }
    });
    auto received = run([&]() -> Task<std::vector<int>> {
        std::vector<int> got;
        while (got.size() < static_cast<size_t>(kItems)) {
            std::vector<SelectSource> sources;
            sources.push_back(source(arx));
            sources.push_back(source(brx));
            // The 50 µs deadline often cancels select_ready while it waits; the test needs a
            // cancelled or losing selection to take no item, because items are taken only by the
            // try_recv below.
            auto which =
                co_await timeout(Duration::from_micros(50), select_ready(std::move(sources)));
            if (!which) {
                continue;
            }
            auto& rx = *which == 0 ? arx : brx;
            if (auto v = rx.try_recv()) {
                got.push_back(*v);
            }
        }
        co_return got;
    }());
    producer.join();
    // Sorting and comparing with 0..1999 shows that every item arrived exactly once, with no loss
    // and no duplicate.
    std::sort(received.begin(), received.end());
    ASSERT_EQ(received.size(), static_cast<size_t>(kItems));
    for (int i = 0; i < kItems; ++i) {
        ASSERT_EQ(received[i], i);
    }
}

TEST(Select, TimeoutReturnsAValueTheOperationTookEvenWhenTheDeadlineWins) {
    // A receive that completes in the same moment as the deadline keeps its item.
    auto ch = unbounded_channel<int>();
    auto& tx = ch.first;
    auto& rx = ch.second;
    int sent = 0;
    int received = 0;
    run([&]() -> Task<void> {
        for (int round = 0; round < 300; ++round) {
            auto rt2 = Runtime::current();
            // The spawned send can run on another worker while the 1 µs deadline runs, so the item
            // and the deadline often arrive together.
            auto s = rt2->spawn([](UnboundedSender<int>& tx, int& sent) -> Task<void> {
                tx.send(sent++);
                co_return;
            }(tx, sent));
            auto got = co_await timeout(Duration::from_micros(1), rx.recv());
            // got is the timeout's result and *got is the recv's own; both must be present for an
            // item to count.
            if (got && *got) {
                received++;
            }
            co_await s.join();
        }
        // Items whose receive lost to the deadline are still queued and are counted here, so sent
        // equals received only if no timed-out recv threw away an item it took.
        while (rx.try_recv()) {
            received++;
        }
    }());
    EXPECT_EQ(sent, received);
}

TEST(Semaphore, CloseWakesWaitersAndTryAcquireTellsWhy) {
    Semaphore sem(1);
    auto held = sem.try_acquire();
    ASSERT_TRUE(held);
    EXPECT_EQ(sem.try_acquire().error(), AcquireError::NoPermits);
    // The waiter gets a copy of sem, and closing the original reaches it, so the test relies on
    // copies sharing one state.
    auto waiter = rt()->spawn(
        [](Semaphore sem) -> Task<bool> { co_return bool(co_await sem.acquire()); }(sem));
    std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(waiter.is_finished());
    sem.close();
    auto out = waiter.wait_for(2s);
    ASSERT_TRUE(out && out->has_value());
    // The two stars unwrap the wait_for optional and the task outcome, leaving acquire's result:
    // false, because close woke the waiter without a permit.
    EXPECT_FALSE(**out);
    EXPECT_EQ(sem.try_acquire().error(), AcquireError::Closed);
}

TEST(Semaphore, MultiPermitAcquireAndReleaseOnDrop) {
    Semaphore sem(3);
    {
        // Taking 2 of 3 leaves 1, too few for another 2; leaving the block releases both permits.
        auto two = sem.try_acquire(2);
        ASSERT_TRUE(two);
        EXPECT_EQ(sem.available(), 1u);
        EXPECT_FALSE(sem.try_acquire(2));
    }
    EXPECT_EQ(sem.available(), 3u);
    // A cancelled waiter takes nothing.
    auto all = sem.try_acquire(3);
    // All 3 permits are held, so this acquire(2) waits; after the abort, releasing the 3 must
    // restore exactly 3, so the aborted waiter took none.
    auto h = rt()->spawn([](Semaphore sem) -> Task<void> { co_await sem.acquire(2); }(sem));
    std::this_thread::sleep_for(5ms);
    h.abort();
    h.wait_for(2s);
    { auto release = std::move(*all); }
    EXPECT_EQ(sem.available(), 3u);
}

TEST(RwLock, WriteLockTimesOutWhileReadersHoldIt) {
    RwLock lock;
    auto reader = lock.try_read();
    ASSERT_TRUE(reader);
    auto got = run([&]() -> Task<bool> {
        // The writer waits behind the held read lock until the 30 ms deadline abandons it.
        auto w = co_await timeout(Duration::from_millis(30), lock.write());
        co_return w.has_value();
    }());
    EXPECT_FALSE(got);
    // The writer that gave up no longer holds back readers.
    EXPECT_TRUE(lock.try_read());
    // With its last reader gone, the lock is free for a writer.
    reader.reset();
    EXPECT_TRUE(lock.try_write());
}

TEST(Mutex, TryLockAndLock) {
    Mutex m;
    auto g = m.try_lock();
    ASSERT_TRUE(g);
    EXPECT_FALSE(m.try_lock());
    g.reset();
    // g.reset() released the guard, so lock() completes at once and its guard owns the lock.
    auto ok = run([&]() -> Task<bool> { co_return (co_await m.lock()).owns_lock(); }());
    EXPECT_TRUE(ok);
}

TEST(Notify, OneStoresAPermitAndWaitersWakesAll) {
    Notify n;
    // No one is waiting, so notify_one stores a permit that the next notified() takes without
    // suspending.
    n.notify_one();
    run([&]() -> Task<void> { co_await n.notified(); }());  // consumes the stored permit
    EXPECT_FALSE(n.has_permit());
    std::atomic<int> woke{0};
    auto waiter = [](Notify& n, std::atomic<int>& woke) -> Task<void> {
        co_await n.notified();
        woke++;
    };
    auto a = rt()->spawn(waiter(n, woke));
    auto b = rt()->spawn(waiter(n, woke));
    // One call must wake both, so both must be waiting before it.
    ASSERT_TRUE(test_support::wait_until([&] {
        // The waiter list is read under the notifier's own mutex, so the count is not read while
        // it is changing.
        std::lock_guard lock(n.mutex());
        return n.waiters().size() == 2;
    }));
    // notify_waiters wakes only tasks already waiting and, unlike notify_one, leaves no permit
    // behind.
    n.notify_waiters();
    a.wait_for(2s);
    b.wait_for(2s);
    EXPECT_EQ(woke, 2);
    EXPECT_FALSE(n.has_permit());
}

TEST(CancellationToken, CopiesShareTheFlag) {
    CancellationToken t;
    auto copy = t;
    auto h = rt()->spawn([](CancellationToken c) -> Task<void> { co_await c.cancelled(); }(copy));
    // Cancelling the original ends the wait on the copy, and the copy reports cancelled too.
    t.cancel();
    EXPECT_TRUE(h.wait_for(2s).has_value());
    EXPECT_TRUE(copy.is_cancelled());
}

// A wait made from a token or a notifier that is gone before the wait first runs still works on
// the state it was made from (the owner is often torn down while its waits are in flight).
TEST(CancellationToken, AWaitOutlivesTheObjectThatMadeIt) {
    auto token = std::make_unique<CancellationToken>();
    auto keep = *token;
    Task<void> wait = token->cancelled();
    token.reset();
    keep.cancel();
    EXPECT_TRUE(rt()->spawn(std::move(wait)).wait_for(2s).has_value());

    auto notify = std::make_unique<Notify>();
    // The permit is stored before the notifier is destroyed, so the detached wait completes from
    // it once spawned.
    notify->notify_one();
    Task<void> notified = notify->notified();
    notify.reset();
    EXPECT_TRUE(rt()->spawn(std::move(notified)).wait_for(2s).has_value());
}

TEST(Clock, ManualClockRunsLongRulesInstantly) {
    auto clock = std::make_shared<ManualClock>();
    auto start = clock->now();
    auto h = rt()->spawn([](std::shared_ptr<ManualClock> c) -> Task<void> {
        co_await c->sleep(Duration::from_secs(300));
    }(clock));
    // The sleep reads its deadline when it first runs: step the clock only once it sleeps.
    ASSERT_TRUE(test_support::wait_until([&] { return clock->sleepers() == 1; }));
    // After 299 of the 300 seconds the task must still be sleeping; the last second reaches its
    // deadline.
    clock->advance(Duration::from_secs(299));
    ASSERT_TRUE(test_support::wait_until([&] { return clock->sleepers() == 1; }));
    EXPECT_FALSE(h.is_finished());
    clock->advance(Duration::from_secs(1));
    EXPECT_TRUE(h.wait_for(2s).has_value());
    // Elapsed time counts only advance calls, 299 + 1 = 300 seconds, however much real time
    // passed.
    EXPECT_EQ(clock->elapsed_since(start), Duration::from_secs(300));
}

TEST(Interval, FirstTickIsImmediate) {
    auto elapsed = run([]() -> Task<std::chrono::steady_clock::duration> {
        Interval iv(co_await asio::this_coro::executor, Duration::from_millis(40));
        auto t0 = std::chrono::steady_clock::now();
        co_await iv.tick();
        auto first = std::chrono::steady_clock::now() - t0;
        co_await iv.tick();
        // The first tick returns at once, under 20 ms; the second waits about the 40 ms period,
        // checked with 5 ms of slack as at least 35 ms.
        EXPECT_GE(std::chrono::steady_clock::now() - t0, 35ms);
        co_return first;
    }());
    EXPECT_LT(elapsed, 20ms);
}

TEST(Runtime, SpawnBlockingRunsOffTheWorkers) {
    auto v = run([]() -> Task<bool> {
        // The function runs on a thread that on_worker_thread does not count as a worker, and the
        // awaiting task receives its return value.
        co_return co_await Runtime::current()->spawn_blocking(
            [] { return !Runtime::on_worker_thread(); });
    }());
    EXPECT_TRUE(v);
}
