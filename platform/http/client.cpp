/*
 * Runs HTTP requests on a dedicated transfer thread and lets tasks await them. send checks the
 * request, wraps it with the CA bundle path in a shared Exchange, submits that to the thread, and
 * waits on the exchange's wait list until a result is stored. If the wait throws, the exchange is
 * marked abandoned and the thread is woken so it can drop the transfer. shared_client creates one
 * client under a mutex on first success and hands out copies of it.
 */
#include "platform/http/client.hpp"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <mutex>

#include "platform/http/curl_transfer.hpp"
#include "platform/http/transfer_thread.hpp"

namespace platform::http {

namespace {

// An unset or empty variable yields nullopt, which leaves the system roots in use.
std::optional<std::string> ca_bundle_from_environment() {
    const char* value = std::getenv(kCaBundleVariable);
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    return std::string(value);
}

}  // namespace

Client::Client(std::unique_ptr<detail::TransferThread> thread) : thread_(std::move(thread)) {}

Client::~Client() = default;

tl::expected<std::shared_ptr<Client>, std::string> Client::create(ClientConfig config) {
    // Clamped before narrowing, so a seconds count above LONG_MAX becomes LONG_MAX instead of
    // wrapping to a negative long.
    const auto idle = static_cast<long>(std::min<uint64_t>(config.idle_timeout.secs(), LONG_MAX));
    auto thread = detail::TransferThread::start(config.max_idle_connections, idle);
    if (!thread) {
        return tl::make_unexpected(thread.error());
    }
    return std::shared_ptr<Client>(new Client(std::move(*thread)));
}

async::Task<tl::expected<Response, Error>> Client::send(Request request) {
    // Both checks come before submission, so a refused request never reaches the thread.
    if (auto bad = check_headers(request.headers)) {
        co_return tl::make_unexpected(std::move(*bad));
    }
    if (request.timeout.is_zero()) {
        co_return tl::make_unexpected(
            detail::make_error(Error::Kind::Timeout, request.url, "the time limit is zero"));
    }
    // Keeps the transfer thread alive for as long as this exchange may touch it.
    auto self = shared_from_this();
    // The bundle is read on every send, so a change to the variable applies to the next request.
    auto ex = std::make_shared<detail::Exchange>(std::move(request), ca_bundle_from_environment());
    if (!thread_->submit(ex)) {
        co_return tl::make_unexpected(detail::make_error(Error::Kind::Shutdown, ex->request.url,
                                                         "the HTTP client is shutting down"));
    }
    try {
        // The predicate is tested under ex->mu, the same mutex Exchange::complete holds when it
        // stores the result and wakes the waiters.
        co_await async::wait_until(ex->mu, ex->waiters, [&] { return ex->result.has_value(); });
    } catch (...) {
        // Set before the wake, so the thread sees the flag once it runs. The rethrow keeps the
        // cancellation visible to the caller.
        ex->abandoned.store(true);
        self->thread_->wake();
        throw;
    }
    co_return std::move(*ex->result);
}

tl::expected<std::shared_ptr<Client>, std::string> shared_client() {
    static std::mutex mu;
    // Never destroyed: its thread must outlive every task that might still use it.
    static auto* slot = new std::shared_ptr<Client>();
    // Concurrent first calls are serialized, so only one client is ever stored.
    std::lock_guard lock(mu);
    if (!*slot) {
        auto created = Client::create();
        if (!created) {
            return tl::make_unexpected(created.error());
        }
        *slot = std::move(*created);
    }
    return *slot;
}

}  // namespace platform::http
