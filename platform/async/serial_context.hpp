#pragma once
// A serial context (an Asio strand) that a thread finding it idle may enter at once. Work given
// to a strand normally waits for a worker thread to pick it up: one wake-up of 20-40 us on an idle
// machine. `run_inline` instead runs the work on the calling thread when nothing holds the
// context, holding it for the duration, so ordering and mutual exclusion stay the strand's: a
// caller that finds it busy (or with work already queued) queues behind, and what is queued
// while it runs is drained by a worker afterwards. Everything else (post, dispatch, timers,
// coroutines, running_in_this_thread) is the plain strand's behaviour.
//
// The caller must hold no lock that work on the context may take: the context's handlers run on
// the caller's stack.
#include <type_traits>
#include <utility>

#include <asio/dispatch.hpp>
#include <asio/execution.hpp>
#include <asio/io_context.hpp>
#include <asio/query.hpp>
#include <asio/require.hpp>
#include <asio/strand.hpp>

namespace platform::async {

namespace detail {
// Armed by run_inline for the strand's one scheduling of its runner; consumed by it.
inline thread_local bool inline_entry_armed = false;
}  // namespace detail

// The strand's underlying executor: the inner one, except that the scheduling run_inline arms
// runs on the calling thread.
template <class Inner>
class InlineEntry {
  public:
    explicit InlineEntry(Inner inner) noexcept : inner_(std::move(inner)) {}

    template <class F>
    void execute(F&& f) const {
        if (detail::inline_entry_armed &&
            asio::query(inner_, asio::execution::blocking) != asio::execution::blocking.never) {
            detail::inline_entry_armed = false;
            std::decay_t<F> local(std::forward<F>(f));
            local();
            return;
        }
        asio::execution::execute(inner_, std::forward<F>(f));
    }

    template <class Property>
    auto query(const Property& p) const noexcept
        -> decltype(asio::query(std::declval<const Inner&>(), p)) {
        return asio::query(inner_, p);
    }

    template <class Property>
    auto require(const Property& p) const
        -> InlineEntry<std::decay_t<decltype(asio::require(std::declval<const Inner&>(), p))>> {
        using Next = std::decay_t<decltype(asio::require(inner_, p))>;
        return InlineEntry<Next>(asio::require(inner_, p));
    }

    template <class Property>
    auto prefer(const Property& p) const
        -> InlineEntry<std::decay_t<decltype(asio::prefer(std::declval<const Inner&>(), p))>> {
        using Next = std::decay_t<decltype(asio::prefer(inner_, p))>;
        return InlineEntry<Next>(asio::prefer(inner_, p));
    }

    const Inner& inner() const noexcept { return inner_; }

    friend bool operator==(const InlineEntry& a, const InlineEntry& b) noexcept {
        return a.inner_ == b.inner_;
    }
    friend bool operator!=(const InlineEntry& a, const InlineEntry& b) noexcept {
        return !(a == b);
    }

  private:
    template <class>
    friend class InlineEntry;
    Inner inner_;
};

using SerialContext = asio::strand<InlineEntry<asio::io_context::executor_type>>;

inline SerialContext make_serial_context(asio::io_context& io) {
    return SerialContext(InlineEntry<asio::io_context::executor_type>(io.get_executor()));
}

// Runs `fn` on the context: at once on this thread when this thread holds the context already or
// the context is idle, else queued behind what holds or waits for it. True when `fn` has run by
// the time this returns.
template <class F>
bool run_inline(const SerialContext& context, F&& fn) {
    if (context.running_in_this_thread()) {
        fn();
        return true;
    }
    detail::inline_entry_armed = true;
    asio::dispatch(context, std::forward<F>(fn));
    // Still armed: the strand was busy and queued `fn` instead of scheduling its runner here.
    const bool ran = !detail::inline_entry_armed;
    detail::inline_entry_armed = false;
    return ran;
}

}  // namespace platform::async
