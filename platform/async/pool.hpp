#pragma once
// Runs a blocking function on a thread pool and lets the awaiting task go on with its result, so
// blocking work (name resolution, calls into Python) never occupies a runtime worker.
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include "platform/async/task.hpp"
#include "platform/async/wait_list.hpp"

namespace platform::async {

// The function's exception propagates to the awaiting task. If that task is cancelled meanwhile,
// the function still runs to its end on the pool; its result is dropped.
// A job the pool drops unrun (it was stopped) still wakes its task with an error: otherwise the
// suspended task and the state it waits on would hold each other for good.
template <class F>
Task<std::invoke_result_t<F>> run_on(asio::thread_pool& pool, F fn) {
    using R = std::invoke_result_t<F>;
    struct Shared {
        std::mutex mu;
        WaitList list;
        std::optional<Outcome<R>> result;
    };
    struct Settles {
        std::shared_ptr<Shared> sh;
        explicit Settles(std::shared_ptr<Shared> s) : sh(std::move(s)) {}
        Settles(Settles&&) noexcept = default;
        Settles(const Settles&) = delete;
        Settles& operator=(const Settles&) = delete;
        Settles& operator=(Settles&&) = delete;
        // Once settled, the state is let go, so the destructor only acts for a job never run.
        void settle(Outcome<R> r) {
            {
                std::lock_guard lock(sh->mu);
                sh->result.emplace(std::move(r));
                sh->list.wake_all();
            }
            sh.reset();
        }
        ~Settles() {
            if (sh) {
                settle(tl::make_unexpected(std::make_exception_ptr(
                    std::runtime_error("the blocking pool stopped before the job ran"))));
            }
        }
    };
    auto sh = std::make_shared<Shared>();
    asio::post(pool, [settles = Settles(sh), fn = std::move(fn)]() mutable {
        Outcome<R> r = [&]() -> Outcome<R> {
            try {
                if constexpr (std::is_void_v<R>) {
                    fn();
                    return {};
                } else {
                    return fn();
                }
            } catch (...) {
                return tl::make_unexpected(std::current_exception());
            }
        }();
        settles.settle(std::move(r));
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
