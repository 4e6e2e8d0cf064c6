#pragma once
// A serial context (an Asio strand) that a thread finding it idle may enter at once. Work given
// to a strand normally waits for a worker thread to pick it up: one wake-up of 20-40 us on an idle
// machine. `run_inline` instead runs the work on the calling thread when nothing holds the
// context, holding it for the duration, so ordering and mutual exclusion stay the strand's: a
// caller that finds it busy (or with work already queued) queues behind. What is queued while a
// thread is inside (the work's own posts, sends from other threads) that thread runs before it
// leaves, up to a bound; the rest goes to the workers. Everything else (post, dispatch, timers,
// coroutines, running_in_this_thread) is the plain strand's behaviour.
//
// The caller must hold no lock that work on the context may take: the context's handlers run on
// the caller's stack.
#include <cstddef>
#include <new>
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
// How deep this thread is inside strand runners it entered itself.
inline thread_local int inline_depth = 0;

// Strand runners scheduled while this thread runs one itself (the strand's own drain of what was
// queued meanwhile, or a context its handlers posted to): run here once the outermost one is
// done, instead of waking a worker. Kept in place, a few at a time; more go to the workers.
class DeferredRunners {
  public:
    static constexpr size_t kSlots = 8;
    static constexpr size_t kSize = 64;
    // Passes over what keeps arriving before the rest is left to the workers, so a busy
    // context cannot keep this thread from its own work.
    static constexpr int kMaxPasses = 16;

    // Keeps `f` with the executor that was to run it; false when there is no room.
    template <class Ex, class F>
    bool take(const Ex& ex, F&& f) {
        using Held = std::pair<Ex, std::decay_t<F>>;
        if constexpr (sizeof(Held) > kSize || alignof(Held) > alignof(std::max_align_t)) {
            return false;
        } else {
            if (count_ == kSlots) {
                return false;
            }
            Slot& s = slots_[(first_ + count_) % kSlots];
            new (s.storage) Held(ex, std::forward<F>(f));
            s.call = [](void* p, bool here) {
                Held* held = static_cast<Held*>(p);
                Ex where(std::move(held->first));
                std::decay_t<F> fn(std::move(held->second));
                held->~Held();
                if (here) {
                    fn();
                } else {
                    asio::execution::execute(where, std::move(fn));
                }
            };
            ++count_;
            return true;
        }
    }
    bool empty() const { return count_ == 0; }
    // Takes the oldest out and runs it here, or hands it to its executor.
    void run_one(bool here) {
        Slot& s = slots_[first_];
        first_ = (first_ + 1) % kSlots;
        --count_;
        s.call(s.storage, here);
    }
    void hand_all_to_workers() {
        while (!empty()) {
            run_one(false);
        }
    }

  private:
    struct Slot {
        alignas(std::max_align_t) unsigned char storage[kSize];
        void (*call)(void*, bool) = nullptr;
    };
    Slot slots_[kSlots];
    size_t first_ = 0;
    size_t count_ = 0;
};

inline thread_local DeferredRunners deferred_runners;
}  // namespace detail

// The strand's underlying executor: the inner one, except that the scheduling run_inline arms
// runs on the calling thread.
template <class Inner>
class InlineEntry {
  public:
    explicit InlineEntry(Inner inner) noexcept : inner_(std::move(inner)) {}

    template <class F>
    void execute(F&& f) const {
        const bool never =
            asio::query(inner_, asio::execution::blocking) == asio::execution::blocking.never;
        if (detail::inline_entry_armed && !never) {
            detail::inline_entry_armed = false;
            run_here(std::forward<F>(f));
            return;
        }
        if (never && detail::inline_depth > 0 &&
            detail::deferred_runners.take(inner_, std::forward<F>(f))) {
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

    // Runs a strand's runner on this thread, then the runners scheduled meanwhile (the same
    // strand's drain first among them): the thread that holds a context empties it.
    template <class F>
    static void run_here(F&& f) {
        std::decay_t<F> local(std::forward<F>(f));
        ++detail::inline_depth;
        struct Leave {
            ~Leave() {
                if (--detail::inline_depth == 0) {
                    detail::deferred_runners.hand_all_to_workers();
                }
            }
        } leave;
        local();
        if (detail::inline_depth > 1) {
            return;
        }
        for (int pass = 0;
             pass < detail::DeferredRunners::kMaxPasses && !detail::deferred_runners.empty();
             ++pass) {
            detail::deferred_runners.run_one(true);
        }
    }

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
