// Blocking work on a pool that outlives the tasks and runtimes awaiting it, as the Python-call
// threads do: what the work holds must stay with it until it returns and be released once,
// however the awaiting task ends, and the pool must go on serving a runtime built afterwards. A job
// the pool drops unrun still ends its task.
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "platform/async/async.hpp"
#include "test-support/wait.hpp"

using namespace platform::async;
using namespace std::chrono_literals;

namespace {

enum class Ending { Finishes, Aborted, RuntimeShutDown };

struct EndingCase {
    const char* name;
    Ending ending;
};

void PrintTo(const EndingCase& c, std::ostream* os) {
    *os << c.name;
}

// Counts its own destructions: a second one means it was released twice.
struct Held {
    explicit Held(std::atomic<int>* d) : destroyed(d) {}
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() { destroyed->fetch_add(1); }
    std::atomic<int>* destroyed;
};

// The function is built in its own statement, never inside the co_await (see task.hpp).
Task<void> await_work(asio::thread_pool& pool, std::shared_ptr<Held> held,
                      std::shared_future<void> gate, std::atomic<bool>* running) {
    std::function<void()> work = [held, gate, running] {
        running->store(true);
        gate.wait();
    };
    held.reset();  // from here only the work holds it
    co_await run_on(pool, std::move(work));
}

class RunOnEnding : public testing::TestWithParam<EndingCase> {};

TEST_P(RunOnEnding, WorkKeepsWhatItHoldsUntilItReturnsAndThePoolServesTheNextRuntime) {
    asio::thread_pool pool(1);
    auto runtime = Runtime::create(2);
    std::atomic<int> destroyed{0};
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    std::atomic<bool> running{false};
    auto held = std::make_shared<Held>(&destroyed);
    std::weak_ptr<Held> watch = held;
    auto task = runtime->spawn(await_work(pool, std::move(held), gate, &running));
    ASSERT_TRUE(test_support::wait_until([&] { return running.load(); }));

    switch (GetParam().ending) {
        case Ending::Finishes:
            release.set_value();
            break;
        case Ending::Aborted:
            task.abort();
            break;
        case Ending::RuntimeShutDown:
            EXPECT_TRUE(runtime->shutdown(Duration::from_secs(5)));
            runtime.reset();
            break;
    }
    auto outcome = task.wait_for(5s);
    ASSERT_TRUE(outcome.has_value()) << "the awaiting task did not end";
    if (GetParam().ending == Ending::Finishes) {
        EXPECT_TRUE(outcome->has_value());
    } else {
        ASSERT_FALSE(outcome->has_value());
        EXPECT_TRUE(is_cancellation(outcome->error())) << describe(outcome->error());
        // The work is still running: what it holds must still be there.
        EXPECT_FALSE(watch.expired());
        EXPECT_EQ(destroyed.load(), 0);
        release.set_value();
    }
    EXPECT_TRUE(test_support::wait_until([&] { return watch.expired(); }));
    // Settle: a double release would land after the first.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(destroyed.load(), 1);

    auto next = Runtime::create(2);
    auto served = next->block_on([](asio::thread_pool& p) -> Task<int> {
        std::function<int()> work = [] { return 7; };
        co_return co_await run_on(p, std::move(work));
    }(pool));
    EXPECT_EQ(served, 7);
    EXPECT_TRUE(next->shutdown(Duration::from_secs(5)));
    pool.join();
}

// A stopped pool drops what is still queued when it goes; the task awaiting such a job must end,
// not stay suspended holding what it waits on.
TEST(RunOn, AJobThePoolDropsUnrunEndsItsTaskWithAnError) {
    auto pool = std::make_unique<asio::thread_pool>(1);
    pool->stop();
    auto runtime = Runtime::create(1);
    auto task = runtime->spawn([](asio::thread_pool& p) -> Task<int> {
        std::function<int()> work = [] { return 7; };
        co_return co_await run_on(p, std::move(work));
    }(*pool));
    // One worker: this runs only after the task above has posted its job and suspended.
    runtime->block_on([]() -> Task<void> { co_return; }());
    pool.reset();
    auto outcome = task.wait_for(5s);
    ASSERT_TRUE(outcome.has_value()) << "the task was left waiting for a job that never ran";
    ASSERT_FALSE(outcome->has_value());
    EXPECT_NE(describe(outcome->error()).find("stopped before the job ran"), std::string::npos)
        << describe(outcome->error());
    EXPECT_TRUE(runtime->shutdown(Duration::from_secs(5)));
}

INSTANTIATE_TEST_SUITE_P(RunOn, RunOnEnding,
                         testing::Values(EndingCase{"Finishes", Ending::Finishes},
                                         EndingCase{"Aborted", Ending::Aborted},
                                         EndingCase{"RuntimeShutDown", Ending::RuntimeShutDown}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
