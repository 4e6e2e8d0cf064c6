// The blocking bridge that releases the interpreter lock, and the bounded path that callbacks
// use instead of it.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <tl/expected.hpp>

#include "platform/async/async.hpp"
#include "test-support/log_capture.hpp"
#include "test-support/wait.hpp"
#include "velmora-qor-webrtc/src/python/executor.hpp"
#include "velmora-qor-webrtc/src/python/runtime_bridge.hpp"
#include "velmora-qor-webrtc/src/python/safe_execute.hpp"
#include "velmora-qor-webrtc/src/python/utils.hpp"
#include "velmora-qor-webrtc/tests/python_embed.hpp"

namespace {

using namespace velmora_qor_webrtc;
using namespace velmora_qor_webrtc::python;
using platform::async::Duration;
using platform::async::Task;
using std::chrono::milliseconds;
using OpResult = tl::expected<int, std::string>;

// Log target checked in these tests: it must stay silent after quick operations and carry the
// timeout warning after a slow one inside a callback.
constexpr const char* kUtilsTarget = "velmora_qor_webrtc::python::utils";
// Exact refusal text expected when blocking is tried on a runtime thread; the check adds the
// "RuntimeError: " prefix that the guard puts in front.
constexpr const char* kRefusedInRuntime =
    "Cannot start a runtime from within a runtime. This happens because a function (like "
    "`block_on`) attempted to block the current thread while the thread is being used to drive "
    "asynchronous tasks.";

// An instance whose death a weak reference shows.
PyRef make_watched(PyRef& weak) {
    // A user-defined class is used because its instances accept weak references, which instances
    // of plain object do not; re-running the definition on each call is harmless.
    py_test::exec("class Watched:\n    pass\n");
    PyRef obj = py_test::eval("Watched()");
    // steal takes ownership of the new weak reference, which points at obj without keeping it
    // alive.
    weak = PyRef::steal(PyWeakref_NewRef(obj.get(), nullptr));
    return obj;
}

bool weak_is_dead(const PyRef& weak) {
    // Once the referent has been freed, a weak reference yields None, so this is true only after
    // the last strong reference is gone.
    return PyWeakref_GetObject(weak.get()) == Py_None;
}

// Runs `body` with the interpreter lock on a thread of the given kind and waits for it, with the
// test thread's lock released meanwhile. The test thread is an ordinary Python thread.
enum class Where { TestThread, PythonCallThread, RuntimeWorker };

// Gives SCOPED_TRACE a readable label for each Where in the loops below.
const char* where_name(Where where) {
    switch (where) {
        case Where::TestThread:
            return "ordinary Python thread";
        case Where::PythonCallThread:
            return "python-call thread";
        case Where::RuntimeWorker:
            return "runtime worker";
    }
    // Not reached for the three enumerators; it only gives the function a return on every path.
    return "";
}

constexpr Where kEveryThread[] = {Where::TestThread, Where::PythonCallThread, Where::RuntimeWorker};

// The test thread already holds the lock, so its case runs body directly; the other two cases hand
// body to the runtime and wait for it.
void run_with_lock_on(Where where, std::function<void()> body) {
    if (where == Where::TestThread) {
        body();
        return;
    }
    // Held by shared_ptr so that the spawned call, which copies it, can still write to it if the
    // wait below gives up first.
    auto done = std::make_shared<std::atomic<bool>>(false);
    // The lock is released at the end of the inner block, before done is set, so the test thread
    // never wakes while the other thread still holds it.
    std::function<void()> call = [body, done] {
        {
            GilAcquired gil;
            body();
        }
        done->store(true);
    };
    RuntimeHandle rt = get_runtime();
    // PythonCallThread goes through run_python; RuntimeWorker wraps the same call in a plain
    // coroutine that runs straight on a worker.
    if (where == Where::PythonCallThread) {
        rt->spawn(run_python(call));
    } else {
        rt->spawn([](std::function<void()> c) -> Task<void> {
            c();
            co_return;
        }(call));
    }
    // Without releasing the test thread's lock here, GilAcquired on the other thread would wait
    // for it forever.
    py_test::GilReleased released;
    // ASSERT_TRUE returns only from this helper, so the caller's later expectations still run
    // after a 20 s timeout.
    ASSERT_TRUE(test_support::wait_until([&] { return done->load(); }, std::chrono::seconds(20)));
}

// finished is set only after the sleep, just before the answer, so a caller that timed out can
// later see whether the operation still ran to its end.
Task<OpResult> answer_after(milliseconds delay, OpResult answer,
                            std::shared_ptr<std::atomic<bool>> finished = nullptr) {
    co_await platform::async::sleep(Duration::from_millis(delay.count()));
    if (finished) {
        finished->store(true);
    }
    co_return answer;
}

// Throws only after the sleep, so the exception arises while the caller is already waiting rather
// than when the task is created.
Task<OpResult> throw_after(milliseconds delay) {
    co_await platform::async::sleep(Duration::from_millis(delay.count()));
    throw std::runtime_error("operation broke");
}

class PythonBridgeTest : public ::testing::Test {
  protected:
    // Each test starts with an empty capture, so the log checks below see only their own messages.
    void SetUp() override { test_support::LogCapture::get().clear(); }
    void TearDown() override {
        // Clears any shortened callback wait so it does not carry over into the next test.
        velmora_qor_webrtc::python::testing::set_callback_result_wait(std::nullopt);
    }
};

TEST_F(PythonBridgeTest, BlockOnReleasesTheLockAndTakesItBack) {
    // Global list whose length proves that the Python call inside the operation really ran.
    py_test::exec("touched = []");
    // The operation needs the lock on another thread: it can finish only if the caller let go.
    auto op = []() -> Task<int> {
        // run_python executes this on another thread that must take the lock; if
        // block_on_without_gil kept the caller's lock, it would block forever and the operation
        // could never return 7.
        std::function<void()> call = [] {
            GilAcquired gil;
            py_test::exec("touched.append(threading_ok := True)");
        };
        co_await run_python(call);
        co_return 7;
    }();
    // GilToken stands for the lock the caller holds; after the call, both Python's own state and
    // the bridge's view must say the lock is back.
    const int got = block_on_without_gil(GilToken{}, std::move(op));
    EXPECT_EQ(got, 7);
    EXPECT_EQ(PyGILState_Check(), 1);
    EXPECT_TRUE(this_thread_holds_gil());
    EXPECT_EQ(py_test::eval_long("len(touched)"), 1);
}

TEST_F(PythonBridgeTest, ReferencesDroppedWithoutTheLockAreReleasedOnReturn) {
    PyRef weak;
    // Kept in a shared_ptr so that, after held.reset() below, the coroutine's copy is the only
    // owner of the Python reference.
    auto held = std::make_shared<PyRef>(make_watched(weak));
    auto op = [](std::shared_ptr<PyRef> ref) -> Task<bool> {
        const bool had_lock = this_thread_holds_gil();
        ref->reset();  // on a runtime thread without the lock: deferred
        co_return had_lock;
    }(held);
    // From here the only strong reference to the Watched object lives inside the operation.
    held.reset();
    // false shows the operation ran on a thread without the lock, so the reset had to be deferred.
    EXPECT_FALSE(block_on_without_gil(GilToken{}, std::move(op)));
    // The object is dead as soon as block_on_without_gil returns, so deferred releases are carried
    // out before the caller continues.
    EXPECT_TRUE(weak_is_dead(weak)) << "the deferred reference was not released on return";
}

TEST_F(PythonBridgeTest, AnExceptionOfTheOperationReachesTheCallerWithTheLockHeld) {
    // The exception comes from the coroutine 20 ms after the wait began and must come out of
    // block_on_without_gil unchanged.
    try {
        (void)block_on_without_gil(GilToken{}, throw_after(milliseconds(20)));
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "operation broke");
    }
    // The lock is taken back on the exception path as well as on a normal return.
    EXPECT_EQ(PyGILState_Check(), 1);
    EXPECT_TRUE(this_thread_holds_gil());
}

TEST_F(PythonBridgeTest, BlockingFromARuntimeThreadRaisesRuntimeErrorInsteadOfWaiting) {
    for (Where where : {Where::PythonCallThread, Where::RuntimeWorker}) {
        SCOPED_TRACE(where_name(where));
        // Stays false when the refusal comes before the operation is first run.
        auto ran = std::make_shared<std::atomic<bool>>(false);
        std::string raised;
        std::string type;
        run_with_lock_on(where, [&] {
            // The operation is created on the runtime thread, inside the body, where blocking is
            // refused.
            auto op = [](std::shared_ptr<std::atomic<bool>> r) -> Task<int> {
                r->store(true);
                co_return 1;
            }(ran);
            // The entry points' frame turns the refusal into a Python exception.
            PyObject* r = guarded([&]() -> PyObject* {
                (void)block_on_without_gil(GilToken{}, std::move(op));
                Py_RETURN_NONE;
            });
            // nullptr means the guard turned the refusal into a pending Python exception instead
            // of returning a value.
            EXPECT_EQ(r, nullptr);
            // The type is read while the exception is still pending, before its text is taken.
            type = PyErr_ExceptionMatches(PyExc_RuntimeError) ? "RuntimeError" : "other";
            raised = take_error_text();
        });
        EXPECT_EQ(type, "RuntimeError");
        EXPECT_EQ(raised, std::string("RuntimeError: ") + kRefusedInRuntime);
        // Refused before any polling: the coroutine body, which would set ran, never started.
        EXPECT_FALSE(ran->load());
    }
}

TEST_F(PythonBridgeTest, ShutdownReleasesTheLockForTasksThatNeedIt) {
    PyRef weak;
    auto held = std::make_shared<PyRef>(make_watched(weak));
    RuntimeHandle rt = get_runtime();
    auto started = std::make_shared<std::atomic<bool>>(false);
    // A task that keeps calling into Python and holds a Python object until it is cancelled.
    rt->spawn([](std::shared_ptr<PyRef> ref, std::shared_ptr<std::atomic<bool>> s) -> Task<void> {
        (void)ref;  // held until the task is cancelled
        // Endless loop: only cancellation at shutdown ends this task and frees its copy of ref.
        for (;;) {
            std::function<void()> call = [s] {
                GilAcquired gil;
                s->store(true);
            };
            // Every turn needs the lock on the python-call thread, so a shutdown that waited while
            // holding the lock would hang here.
            co_await run_python(call);
            co_await platform::async::sleep(Duration::from_millis(1));
        }
    }(held, started));
    // The task now holds the only reference to the Watched object.
    held.reset();
    {
        // Released so the task's first GilAcquired can proceed and set started.
        py_test::GilReleased released;
        ASSERT_TRUE(test_support::wait_until([&] { return started->load(); }));
    }
    // The test's own handle is dropped first, leaving shutdown_runtime_without_gil to stop the
    // runtime.
    rt.reset();
    // Cancelling the task drops its PyRef; with the lock released during shutdown, that release
    // can complete, which is what the weak reference checks.
    shutdown_runtime_without_gil(GilToken{});
    EXPECT_EQ(PyGILState_Check(), 1);
    EXPECT_TRUE(weak_is_dead(weak)) << "the cancelled task's reference was not released";
    // After a shutdown, get_runtime hands out a new runtime that is running.
    RuntimeHandle next = get_runtime();
    EXPECT_FALSE(next->is_shut_down());
}

TEST_F(PythonBridgeTest, AQuickOperationAnswersUnchangedFromEveryThread) {
    for (Where where : kEveryThread) {
        SCOPED_TRACE(where_name(where));
        // Two layers: the outer error belongs to the executor (timeout, task failure), the inner
        // OpResult is the operation's own answer or error.
        BoundedResult<OpResult> ok, failed;
        run_with_lock_on(where, [&] {
            // 30 ms is far inside any wait, so every kind of thread must get the answer unchanged.
            ok = safe_python_async_execute(GilToken{}, answer_after(milliseconds(30), 5));
            failed = safe_python_async_execute(
                GilToken{}, answer_after(milliseconds(30),
                                         tl::make_unexpected(std::string("Channel not found: c"))));
            EXPECT_EQ(PyGILState_Check(), 1);
        });
        ASSERT_TRUE(ok.has_value());
        EXPECT_EQ(*ok, OpResult(5));
        ASSERT_TRUE(failed.has_value()) << "the operation's own error is not the executor's";
        EXPECT_EQ(failed->error(), "Channel not found: c");
    }
    // A normal completion writes nothing under the utils target on any thread.
    EXPECT_TRUE(test_support::LogCapture::get().messages(kUtilsTarget).empty());
}

TEST_F(PythonBridgeTest, ASlowOperationTimesOutInsideACallbackButStillTakesEffect) {
    // An ordinary thread is not bound by the wait, however short it is: it gets the result.
    velmora_qor_webrtc::python::testing::set_callback_result_wait(milliseconds(200));
    struct Case {
        Where where;
        bool times_out;
    };
    const Case cases[] = {
        {Where::TestThread, false}, {Where::PythonCallThread, true}, {Where::RuntimeWorker, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(where_name(c.where));
        // Cleared per case so the warning check sees only this case's log.
        test_support::LogCapture::get().clear();
        auto finished = std::make_shared<std::atomic<bool>>(false);
        BoundedResult<OpResult> got;
        run_with_lock_on(c.where, [&] {
            got =
                safe_python_async_execute(GilToken{}, answer_after(milliseconds(600), 1, finished));
            EXPECT_EQ(PyGILState_Check(), 1);
        });
        // The ordinary thread is not bound by the wait, so it gets the answer and no warning is
        // logged.
        if (!c.times_out) {
            ASSERT_TRUE(got.has_value()) << got.error().text;
            EXPECT_EQ(*got, OpResult(1));
            EXPECT_TRUE(finished->load());
            EXPECT_TRUE(test_support::LogCapture::get().messages(kUtilsTarget).empty());
            continue;
        }
        ASSERT_FALSE(got.has_value());
        // The expected text names 10s even though the wait here is 200 ms, so the message does not
        // follow the configured wait.
        EXPECT_EQ(got.error().text,
                  "Async task timed out after 10s - possible deadlock in callback context");
        // At 200 ms the 600 ms operation has not finished yet.
        EXPECT_FALSE(finished->load());
        // With the lock released, the operation that timed out keeps running and finishes: the
        // timeout does not cancel it.
        py_test::GilReleased released;
        EXPECT_TRUE(test_support::wait_until([&] { return finished->load(); }));
        // level_of finds the exact warning text and reports Warn as its level.
        EXPECT_EQ(test_support::LogCapture::get().level_of(
                      "safe_python_async_execute: TIMEOUT after 10s waiting for async task. This "
                      "may indicate a deadlock when sending from within a Python callback. Check "
                      "if send_handler_data is being called from within handle_events callback."),
                  platform::log::Level::Warn);
    }
}

// No override: the default bound applies, and a 15 s operation must be cut off after about 10 s.
TEST_F(PythonBridgeTest, InsideACallbackTheWaitEndsAfterTenSeconds) {
    BoundedResult<OpResult> got;
    std::chrono::steady_clock::duration waited{};
    run_with_lock_on(Where::RuntimeWorker, [&] {
        const auto start = std::chrono::steady_clock::now();
        got = safe_python_async_execute(GilToken{}, answer_after(milliseconds(15000), 1));
        waited = std::chrono::steady_clock::now() - start;
    });
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text,
              "Async task timed out after 10s - possible deadlock in callback context");
    // Bounds 9.9 s to 12 s allow for scheduling slack around the 10 s limit.
    EXPECT_GE(waited, std::chrono::milliseconds(9900));
    EXPECT_LT(waited, std::chrono::milliseconds(12000));
}

// The exception Python sees once the entry point's guard has handled the call, as
// "Type: text"; empty when none was raised.
std::string raised_by_bounded_call(Task<OpResult> operation) {
    // guarded stands in for an entry point: a C++ exception escaping the lambda comes out as a
    // pending Python exception with a nullptr result.
    PyObject* result = guarded([&]() -> PyObject* {
        auto got = safe_python_async_execute(GilToken{}, std::move(operation));
        if (!got) {
            // An executor error is raised as RuntimeError carrying the executor's text.
            PyErr_SetString(PyExc_RuntimeError, got.error().text.c_str());
            return nullptr;
        }
        Py_RETURN_NONE;
    });
    // Success returns None, whose reference is dropped here; the empty string means nothing was
    // raised.
    if (result != nullptr) {
        Py_DECREF(result);
        return "";
    }
    return take_error_text();
}

TEST_F(PythonBridgeTest, APanickingOperationIsAPanicOutsideACallbackAndATaskFailureInside) {
    struct Case {
        Where where;
        const char* expected;
        bool logs_task_failure;
    };
    // On the ordinary thread the exception surfaces as a PanicException with its own message; on
    // either callback thread it becomes a generic RuntimeError and a logged task failure.
    const Case cases[] = {
        {Where::TestThread, "PanicException: operation broke", false},
        {Where::PythonCallThread, "RuntimeError: Async task failed: task panicked or was cancelled",
         true},
        {Where::RuntimeWorker, "RuntimeError: Async task failed: task panicked or was cancelled",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(where_name(c.where));
        test_support::LogCapture::get().clear();
        std::string raised;
        run_with_lock_on(c.where,
                         [&] { raised = raised_by_bounded_call(throw_after(milliseconds(20))); });
        EXPECT_EQ(raised, c.expected);
        // The disconnected-channel message is logged only where the bounded path is in force, that
        // is, on callback threads.
        EXPECT_EQ(test_support::LogCapture::get()
                      .level_of("safe_python_async_execute: Task channel disconnected unexpectedly")
                      .has_value(),
                  c.logs_task_failure);
    }
}

}  // namespace
