#pragma once
// Waiting a limited time for work that may never end on its own terms (a stack close stuck on a
// busy context, a router call that does not answer): the work runs as a task of its own, and at
// the limit the wait ends whether or not the task does. A plain race against a timer would wait
// for a cancelled operation to unwind, which is exactly what may never happen.
#include <exception>
#include <optional>
#include <utility>

#include "platform/async/async.hpp"
#include "velmora-qor-webrtc/src/runtime.hpp"

namespace velmora_qor_webrtc {

enum class AtLimit { Abandon, Abort };

// The task's value, or none when the limit came first; the task is then left to run to its end
// (Abandon: a close is still worth finishing) or asked to stop at its next suspension point
// (Abort). An exception of the task propagates.
template <class T>
platform::async::Task<std::optional<T>> join_within(const RuntimeHandle& runtime,
                                                    platform::async::Duration limit,
                                                    platform::async::Task<T> work,
                                                    AtLimit at_limit) {
    auto handle = runtime->spawn(std::move(work));
    auto joining = handle.join();
    auto racing = platform::async::timeout(limit, std::move(joining));
    auto joined = co_await std::move(racing);
    if (!joined) {
        if (at_limit == AtLimit::Abort) {
            handle.abort();
        }
        co_return std::nullopt;
    }
    auto outcome = std::move(*joined);
    if (!outcome) {
        std::rethrow_exception(outcome.error());
    }
    co_return std::move(*outcome);
}

}  // namespace velmora_qor_webrtc
