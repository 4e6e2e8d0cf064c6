#pragma once
// Runs a blocking function on a thread pool and lets the awaiting task go on with its result, so
// blocking work (name resolution, calls into Python) never occupies a runtime worker.
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include "platform/async/task.hpp"
#include "platform/async/wait_list.hpp"

namespace platform::async {

// The function's exception propagates to the awaiting task. If that task is cancelled meanwhile,
// the function still runs to its end on the pool; its result is dropped.
template <class F>
Task<std::invoke_result_t<F>> run_on(asio::thread_pool& pool, F fn) {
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
