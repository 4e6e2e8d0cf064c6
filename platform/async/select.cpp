/*
 * Waits until one of several sources is ready and returns its index without consuming anything
 * from it. Each pass checks the sources in turn under each one's own mutex. If none is ready, one
 * shared waiter is registered on every source's wait list. After any wake, the waiter is withdrawn
 * from all lists and the scan repeats. select_ready picks a random start per call so that no
 * source is always checked first.
 */
#include "platform/async/select.hpp"

#include <random>

namespace platform::async {

SelectSource source(const Notify& n) {
    return {&n.mutex(), &n.waiters(), [&n] { return n.has_permit_locked(); }};
}

SelectSource source(const CancellationToken& t) {
    return {&t.mutex(), &t.waiters(), [&t] { return t.is_cancelled_locked(); }};
}

Task<size_t> select_ready(std::vector<SelectSource> sources) {
    thread_local std::minstd_rand rng{std::random_device{}()};
    // The start is drawn uniformly per call: with 3 sources and rng() = 7, start is 1 and the
    // order is 1, 2, 0.
    size_t start = sources.empty() ? 0 : rng() % sources.size();
    co_return co_await select_ready_from(std::move(sources), start);
}

Task<size_t> select_ready_from(std::vector<SelectSource> sources, size_t start) {
    const size_t n = sources.size();
    std::vector<bool> added(n, false);
    // Undoes the registrations of this pass, taking each source's mutex only while removing from
    // its list.
    auto withdraw = [&](const detail::Waiter* w) {
        for (size_t i = 0; i < n; ++i) {
            if (added[i]) {
                std::lock_guard lock(*sources[i].mu);
                sources[i].waiters->remove(w);
                added[i] = false;
            }
        }
    };
    for (;;) {
        // Each pass uses a new waiter, because the previous one was withdrawn from every list.
        auto w = std::make_shared<detail::Waiter>();
        for (size_t k = 0; k < n; ++k) {
            size_t i = (start + k) % n;
            std::unique_lock lock(*sources[i].mu);
            if (sources[i].ready_locked()) {
                // The lock is dropped first, since withdraw takes source mutexes itself.
                lock.unlock();
                withdraw(w.get());
                co_return i;
            }
            sources[i].waiters->add(w);
            added[i] = true;
        }
        // Whether the wait ends normally or by an exception, the waiter leaves every list before
        // anything else happens; the exception then propagates unchanged.
        std::exception_ptr failure;
        try {
            co_await w->wait();
        } catch (...) {
            failure = std::current_exception();
        }
        withdraw(w.get());
        if (failure) {
            std::rethrow_exception(failure);
        }
    }
}

}  // namespace platform::async
