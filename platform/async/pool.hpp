#pragma once
// Runs a blocking function on a thread pool and lets the awaiting task go on with its result, so
// blocking work (name resolution, calls into Python) never occupies a runtime worker.
#include <cxxabi.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include "platform/async/task.hpp"
#include "platform/async/wait_list.hpp"

namespace platform::async {

// Threads that may be ended from inside a function they run: an embedded interpreter ends a
// thread with pthread_exit when it asks for the interpreter lock during finalisation. Such a
// thread unwinds to its end and the others go on serving; an asio::thread_pool would terminate
// the process instead. The threads are detached and never joined: at process exit they may be
// parked on a lock that nobody releases.
class DetachedThreads {
  public:
    explicit DetachedThreads(size_t threads);
    DetachedThreads(const DetachedThreads&) = delete;
    DetachedThreads& operator=(const DetachedThreads&) = delete;

    asio::io_context& context() { return io_; }

  private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
};

// The function's exception propagates to the awaiting task. If that task is cancelled meanwhile,
// the function still runs to its end on the pool; its result is dropped. A thread ended inside
// the function leaves the awaiting task waiting: that only happens while the process goes down.
template <class Pool, class F>
Task<std::invoke_result_t<F>> run_on(Pool& pool, F fn) {
    using R = std::invoke_result_t<F>;
    struct Shared {
        std::mutex mu;
        WaitList list;
        std::optional<Outcome<R>> result;
    };
    auto sh = std::make_shared<Shared>();
    asio::post(pool, [sh, fn = std::move(fn)]() mutable {
        Outcome<R> r = [&]() -> Outcome<R> {
            try {
                if constexpr (std::is_void_v<R>) {
                    fn();
                    return {};
                } else {
                    return fn();
                }
            } catch (const abi::__forced_unwind&) {
                throw;  // the thread is being ended: swallowing its unwind aborts the process
            } catch (...) {
                return tl::make_unexpected(std::current_exception());
            }
        }();
        std::lock_guard lock(sh->mu);
        sh->result.emplace(std::move(r));
        sh->list.wake_all();
    });
    co_await wait_until(sh->mu, sh->list, [&] { return sh->result.has_value(); });
    if (!*sh->result) {
        std::rethrow_exception(sh->result->error());
    }
    if constexpr (!std::is_void_v<R>) {
        co_return std::move(**sh->result);
    }
}

}  // namespace platform::async
