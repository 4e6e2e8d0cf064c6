#pragma once
// Runs a plain function on a connection's context and completes the awaiting task with its
// result. The function is kept alive by the spawned frame until it has run.
#include <type_traits>

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/async/task.hpp"
#include "platform/rtc/data_channel.hpp"

namespace platform::rtc {

template <class F>
auto run_on(const Strand& strand, F fn) -> async::Task<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    return asio::co_spawn(
        strand, [fn = std::move(fn)]() mutable -> async::Task<R> { co_return fn(); },
        asio::use_awaitable);
}

}  // namespace platform::rtc
