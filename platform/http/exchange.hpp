#pragma once
// One request in flight, shared by the task that awaits it and the transfer thread that runs it.
// Whichever side finishes first decides: the thread completes it, or the task abandons it.
#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "platform/async/wait_list.hpp"
#include "platform/http/request.hpp"

namespace platform::http::detail {

struct Exchange {
    explicit Exchange(Request r, std::optional<std::string> ca)
        : request(std::move(r)), ca_bundle(std::move(ca)) {}

    // Only the first completion counts.
    void complete(tl::expected<Response, Error> r) {
        std::lock_guard lock(mu);
        if (!result) {
            result.emplace(std::move(r));
            waiters.wake_all();
        }
    }

    const Request request;
    const std::optional<std::string> ca_bundle;
    std::mutex mu;
    async::WaitList waiters;
    std::optional<tl::expected<Response, Error>> result;
    // Set by the awaiting task when it is cancelled: the thread then drops the transfer.
    std::atomic<bool> abandoned{false};
};

}  // namespace platform::http::detail
