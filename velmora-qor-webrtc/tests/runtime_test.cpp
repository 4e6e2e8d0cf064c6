/*
 * Checks the process-wide runtime: worker count from its environment variable, a single build
 * under concurrent first use, and each shutdown path. It also covers a failed build that leaves
 * the slot poisoned, and a runtime left to its holders being stopped at process exit. Tests share
 * one process-wide slot, so most begin with `shutdown_runtime_sync` to start without a runtime.
 * Shutdown reports its path on standard error, which `shutdown_lines` captures. Tests that need
 * permanent or exit-time state run in a forked or re-executed child.
 */
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/async/time.hpp"
#include "velmora-qor-webrtc/src/runtime.hpp"

using namespace velmora_qor_webrtc;
using namespace std::chrono_literals;
using platform::async::Duration;
using platform::async::Task;

namespace {

// Sets the worker variable, or unsets it for null, for one scope. Destruction always unsets it and
// does not restore an earlier value.
struct ScopedWorkers {
    explicit ScopedWorkers(const char* v) {
        if (v) {
            setenv(kWorkerThreadsVariable, v, 1);
        } else {
            unsetenv(kWorkerThreadsVariable);
        }
    }
    ~ScopedWorkers() { unsetenv(kWorkerThreadsVariable); }
};

// Runs a synchronous shutdown and returns what it wrote to standard error.
std::string shutdown_lines() {
    ::testing::internal::CaptureStderr();
    shutdown_runtime_sync();
    return ::testing::internal::GetCapturedStderr();
}

}  // namespace

TEST(ProcessRuntime, WorkerCountFollowsItsVariable) {
    struct Case {
        const char* value;
        size_t workers;  // 0: the default
    };
    // Accepted: an optional '+' then decimal digits within uint64 and above zero. Zero, a sign of
    // '-', surrounding spaces, trailing letters, hex and 2^64 all give 0, the default.
    const Case cases[] = {
        {"4", 4},  {"+4", 4}, {"004", 4}, {nullptr, 0}, {"", 0},
        {"+", 0},  {"-", 0},  {"0", 0},   {"+0", 0},    {"-4", 0},
        {" 4", 0}, {"4 ", 0}, {"4x", 0},  {"0x10", 0},  {"18446744073709551616", 0}};
    for (const auto& c : cases) {
        ScopedWorkers env(c.value);
        EXPECT_EQ(configured_worker_threads(), c.workers) << (c.value ? c.value : "unset");
    }
    ScopedWorkers env("3");
    // Clears any existing runtime so the next `get_runtime` builds a new one that reads the
    // variable set just above.
    shutdown_lines();
    EXPECT_EQ(get_runtime()->worker_count(), 3u);
    // Leaves no runtime behind, so later tests do not inherit the 3-worker one.
    shutdown_lines();
}

TEST(ProcessRuntime, ConcurrentFirstUseBuildsOneRuntime) {
    shutdown_lines();
    // Two threads race on the first build; both must get the same handle, and later calls return
    // it too.
    RuntimeHandle a, b;
    std::thread t1([&] { a = get_runtime(); });
    std::thread t2([&] { b = get_runtime(); });
    t1.join();
    t2.join();
    EXPECT_EQ(a, b);
    EXPECT_EQ(get_runtime(), a);
}

TEST(ProcessRuntime, ShutdownWithoutRuntimeWritesThreeLines) {
    // The first call clears any runtime, so the second finds none and writes exactly these three
    // lines.
    shutdown_lines();
    EXPECT_EQ(shutdown_lines(),
              "RUNTIME: Python-initiated shutdown requested\n"
              "RUNTIME: Synchronous force shutdown requested\n"
              "RUNTIME: Sync force shutdown - no runtime to shutdown\n");
}

TEST(ProcessRuntime, CleanShutdownCancelsRunningTasksAndNextUseBuildsANewRuntime) {
    shutdown_lines();
    RuntimeHandle first = get_runtime();
    // The task sleeps an hour, so it can only be finished after shutdown if shutdown cancelled it.
    auto task = first->spawn(
        []() -> Task<void> { co_await platform::async::sleep(Duration::from_secs(3600)); }());
    // Drops the test's handle so the slot holds the only reference and shutdown takes the clean
    // path.
    first.reset();
    auto start = std::chrono::steady_clock::now();
    std::string out = shutdown_lines();
    // The whole shutdown must return within 5.5 s even though the task would run for an hour.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5500ms);
    EXPECT_NE(out.find("RUNTIME: Clean synchronous shutdown - no other references\n"),
              std::string::npos);
    EXPECT_NE(out.find("RUNTIME: Synchronous shutdown complete - threads terminated cleanly\n"),
              std::string::npos);
    EXPECT_TRUE(task.is_finished());
    // After a shutdown the slot is empty, so this builds a new, running runtime.
    RuntimeHandle second = get_runtime();
    EXPECT_FALSE(second->is_shut_down());
}

TEST(ProcessRuntime, ForcedShutdownLeavesTheOldRuntimeToItsHolders) {
    shutdown_lines();
    RuntimeHandle old = get_runtime();
    std::atomic<bool> finished{false};
    // Another thread stays inside a blocking run on the old runtime for longer than the pause.
    std::thread holder([rt = old, &finished]() mutable {
        // The holder keeps its own handle and blocks on the old runtime for 400 ms, longer than
        // the shutdown's wait.
        rt->block_on([](std::atomic<bool>& f) -> Task<void> {
            co_await platform::async::sleep(Duration::from_millis(400));
            f = true;
        }(finished));
        rt.reset();
    });
    old.reset();
    // Gives the holder time to enter `block_on` before shutdown counts the references.
    std::this_thread::sleep_for(50ms);
    std::string out = shutdown_lines();
    // One reference besides the slot's is the holder's copy; shutdown still proceeds and drops the
    // slot's reference.
    EXPECT_NE(out.find("RUNTIME: Synchronous shutdown - runtime has 1 other references, forcing "
                       "shutdown anyway\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("RUNTIME: FORCE SYNCHRONOUS SHUTDOWN - 2 references still exist, but "
                       "proceeding anyway\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("RUNTIME: Force synchronous shutdown complete - runtime dropped with "
                       "remaining references\n"),
              std::string::npos);
    // A new runtime is built while the old one is still running for the holder.
    RuntimeHandle fresh = get_runtime();
    holder.join();
    // The holder's sleep completed, showing the old runtime kept running after being dropped from
    // the slot.
    EXPECT_TRUE(finished);
    EXPECT_FALSE(fresh->is_shut_down());
}

TEST(ProcessRuntime, HandleDroppedDuringThePauseTakesTheDelayedPath) {
    shutdown_lines();
    RuntimeHandle extra = get_runtime();
    // Drops the extra handle 60 ms into the shutdown's wait, so shutdown sees the references go
    // and takes the delayed path.
    std::thread dropper([&] {
        std::this_thread::sleep_for(60ms);
        extra.reset();
    });
    std::string out = shutdown_lines();
    dropper.join();
    EXPECT_NE(out.find("RUNTIME: Delayed synchronous shutdown - references dropped\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("RUNTIME: Delayed synchronous shutdown complete - threads terminated\n"),
              std::string::npos);
}

TEST(ProcessRuntime, FailedBuildPoisonsTheSlotForGood) {
    // The poisoned flag is process-wide and permanent: check it in a child process, whose
    // standard error must show the recovery line at each later use, after a good build too.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child must exit with code 0, and its standard error must match the pattern: the marker,
    // then one recovery line for each of the two later `get_runtime` calls.
    EXPECT_EXIT(
        {
            shutdown_runtime_sync();
            velmora_qor_webrtc::testing::set_runtime_factory(
                [](size_t) -> RuntimeHandle { throw std::runtime_error("no threads left"); });
            bool threw = false;
            try {
                // The factory throws, so `get_runtime` must raise `RuntimeBuildError` carrying the
                // factory's message.
                get_runtime();
            } catch (const RuntimeBuildError& e) {
                threw = std::string(e.what()).find("no threads left") != std::string::npos;
            }
            velmora_qor_webrtc::testing::set_runtime_factory(nullptr);
            std::fputs("-- after failure\n", stderr);
            bool built = get_runtime() != nullptr;
            get_runtime();
            std::exit(threw && built && velmora_qor_webrtc::testing::runtime_slot_poisoned() ? 0
                                                                                             : 1);
        },
        ::testing::ExitedWithCode(0),
        "-- after failure\nRUNTIME: Lock was poisoned, recovering...\nRUNTIME: Lock was poisoned, "
        "recovering...\n");
}

// A runtime dropped with other holders runs on for them until the process exits, and is stopped
// before exit destroys the statics its threads use.
TEST(ProcessRuntime, ARuntimeLeftToItsHoldersRunsOnAndStopsAtProcessExit) {
    shutdown_lines();  // no runtime threads across the fork
    // The fork happens with no runtime threads alive, because only the calling thread is copied
    // into the child.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Heap-allocated and never freed, so this handle outlives every static destructor and
        // keeps the runtime referenced through exit.
        static RuntimeHandle* held = new RuntimeHandle(get_runtime());
        static platform::async::TaskHandle<void>* sleeper = nullptr;
        // Registered before the drop, so it runs after the runtime's own exit handler.
        std::atexit([] {
            // Code 3 if the runtime was not stopped by the time this handler runs.
            if (!(*held)->is_shut_down()) {
                _exit(3);
            }
            // Its threads stopped; its tasks were left as they were.
            _exit(sleeper->is_finished() ? 4 : 0);
        });
        // An hour-long task, used to show that stopping at exit does not run or finish the
        // runtime's tasks.
        sleeper = new platform::async::TaskHandle<void>((*held)->spawn([]() -> Task<void> {
            co_await platform::async::sleep(Duration::from_secs(3600));
        }()));
        ::testing::internal::CaptureStderr();
        // `held` is a second reference, so shutdown drops the slot's reference and leaves the
        // runtime running.
        shutdown_runtime_sync();
        ::testing::internal::GetCapturedStderr();
        // Code 2 if the runtime was stopped at the drop rather than left running for `held`.
        std::exit((*held)->is_shut_down() ? 2 : 0);
    }
    int status = 0;
    pid_t ended = 0;
    // Polls without blocking for up to 20 s, so a hung child is killed and reported instead of
    // hanging the test.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while ((ended = waitpid(child, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    if (ended == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        FAIL() << "the child did not exit within 20 s";
    }
    ASSERT_TRUE(WIFEXITED(status)) << status;
    // 2: stopped at the drop; 3: still running when exit reached the statics; 4: its task ended.
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
