/*
 * Implements the header's notifier, token, semaphore and locks on one pattern. Each object keeps
 * its state behind a shared_ptr holding a mutex and a WaitList. Mutators change the state under
 * that mutex and wake waiters. Waits go through wait_until with a predicate checked under the
 * mutex, which may also claim what it waits for. Mutex is a one-permit Semaphore. Permits and
 * RwLock guards give their hold back when destroyed.
 */
#include "platform/async/sync.hpp"

namespace platform::async {

// A wait is a lazy coroutine: it may first run after the object that made it is gone (a token
// that is a member of something torn down meanwhile). So it takes its share of the state as a
// parameter when it is made, and never reads `this` once running.
namespace {

template <class State>
Task<void> wait_notified(std::shared_ptr<State> st) {
    // The generation is read when the wait first runs, so only notify_waiters calls after that
    // point release it.
    uint64_t start;
    {
        std::lock_guard lock(st->mu);
        start = st->generation;
    }
    // A stored permit is consumed only here, one per released wait. A generation change releases
    // without touching the permit: if start is 4 and notify_waiters makes it 5, the wait ends and
    // any permit stays stored.
    co_await wait_until(st->mu, st->waiters, [&] {
        if (st->permit) {
            st->permit = false;
            return true;
        }
        return st->generation != start;
    });
}

template <class State>
Task<void> wait_cancelled(std::shared_ptr<State> st) {
    co_await wait_until(st->mu, st->waiters, [&] { return st->cancelled; });
}

}  // namespace

// --- Notify

void Notify::notify_one() {
    std::lock_guard lock(st_->mu);
    // The permit is a flag, so several notify_one calls with no waiter store just one.
    st_->permit = true;
    st_->waiters.wake_one();
}

void Notify::notify_waiters() {
    std::lock_guard lock(st_->mu);
    // No permit is set here, so waits made after this call are not released by it.
    st_->generation += 1;
    st_->waiters.wake_all();
}

Task<void> Notify::notified() {
    return wait_notified(st_);
}

bool Notify::try_take() {
    std::lock_guard lock(st_->mu);
    return std::exchange(st_->permit, false);
}

bool Notify::has_permit() const {
    std::lock_guard lock(st_->mu);
    return st_->permit;
}

// --- CancellationToken

void CancellationToken::cancel() const {
    std::lock_guard lock(st_->mu);
    // Cancellation is never reset; every later wait ends at once.
    st_->cancelled = true;
    st_->waiters.wake_all();
}

bool CancellationToken::is_cancelled() const {
    std::lock_guard lock(st_->mu);
    return st_->cancelled;
}

Task<void> CancellationToken::cancelled() const {
    return wait_cancelled(st_);
}

// --- Semaphore

struct SemaphorePermit::Core {
    std::mutex mu;
    size_t permits = 0;
    bool closed = false;
    WaitList waiters;

    void give_back(size_t n) {
        std::lock_guard lock(mu);
        permits += n;
        // Waiters may want different counts: let each re-check.
        waiters.wake_all();
    }
};

// The source is left with zero permits, so its destructor gives nothing back.
SemaphorePermit::SemaphorePermit(SemaphorePermit&& o) noexcept
    : core_(std::move(o.core_)), n_(std::exchange(o.n_, 0)) {}

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& o) noexcept {
    if (this != &o) {
        // Permits held before the assignment go back to their semaphore before o's are taken over.
        if (core_ && n_ > 0) {
            core_->give_back(n_);
        }
        core_ = std::move(o.core_);
        n_ = std::exchange(o.n_, 0);
    }
    return *this;
}

SemaphorePermit::~SemaphorePermit() {
    if (core_ && n_ > 0) {
        core_->give_back(n_);
    }
}

Semaphore::Semaphore(size_t permits) : core_(std::make_shared<SemaphorePermit::Core>()) {
    core_->permits = permits;
}

Task<tl::expected<SemaphorePermit, AcquireError>> Semaphore::acquire(size_t n) const {
    // The local copy keeps the core alive across suspension even if this Semaphore is destroyed.
    auto core = core_;
    bool got = false;
    // Closed wins over free permits. With 3 permits and n = 2, the count drops to 1 and got
    // becomes true.
    co_await wait_until(core->mu, core->waiters, [&] {
        if (core->closed) {
            return true;
        }
        if (core->permits >= n) {
            core->permits -= n;
            got = true;
            return true;
        }
        return false;
    });
    if (!got) {
        co_return tl::make_unexpected(AcquireError::Closed);
    }
    co_return SemaphorePermit(core, n);
}

tl::expected<SemaphorePermit, AcquireError> Semaphore::try_acquire(size_t n) const {
    std::lock_guard lock(core_->mu);
    // Closed is reported before the count is looked at, matching acquire.
    if (core_->closed) {
        return tl::make_unexpected(AcquireError::Closed);
    }
    if (core_->permits < n) {
        return tl::make_unexpected(AcquireError::NoPermits);
    }
    core_->permits -= n;
    return SemaphorePermit(core_, n);
}

void Semaphore::add_permits(size_t n) const {
    core_->give_back(n);
}

size_t Semaphore::available() const {
    std::lock_guard lock(core_->mu);
    return core_->permits;
}

void Semaphore::close() const {
    std::lock_guard lock(core_->mu);
    core_->closed = true;
    core_->waiters.wake_all();
}

bool Semaphore::is_closed() const {
    std::lock_guard lock(core_->mu);
    return core_->closed;
}

// --- Mutex

Task<MutexGuard> Mutex::lock() const {
    auto p = co_await sem_.acquire(1);
    co_return MutexGuard(std::move(*p));
}

std::optional<MutexGuard> Mutex::try_lock() const {
    auto p = sem_.try_acquire(1);
    if (!p) {
        return std::nullopt;
    }
    return MutexGuard(std::move(*p));
}

// --- RwLock

RwLock::ReadGuard RwLock::make_read(const std::shared_ptr<State>& st) {
    // The guard owns no object; its deleter runs when the last copy of the guard dies. Waiters are
    // woken only when the reader count reaches zero.
    return ReadGuard(std::shared_ptr<void>(nullptr, [st](void*) {
        std::lock_guard lock(st->mu);
        if (--st->readers == 0) {
            st->waiters.wake_all();
        }
    }));
}

RwLock::WriteGuard RwLock::make_write(const std::shared_ptr<State>& st) {
    return WriteGuard(std::shared_ptr<void>(nullptr, [st](void*) {
        std::lock_guard lock(st->mu);
        st->writer = false;
        st->waiters.wake_all();
    }));
}

Task<RwLock::ReadGuard> RwLock::read() const {
    auto st = st_;
    co_await wait_until(st->mu, st->waiters, [&] {
        // A writer that is waiting holds back new readers, so a steady stream of readers cannot
        // starve it.
        if (st->writer || st->writers_waiting > 0) {
            return false;
        }
        st->readers += 1;
        return true;
    });
    co_return make_read(st);
}

Task<RwLock::WriteGuard> RwLock::write() const {
    auto st = st_;
    {
        std::lock_guard lock(st->mu);
        // The writer is counted before it waits, so readers arriving meanwhile stay out. Leave
        // undoes the count whether this ends with the lock or by cancellation.
        st->writers_waiting += 1;
    }
    struct Leave {
        std::shared_ptr<State> st;
        ~Leave() {
            std::lock_guard lock(st->mu);
            st->writers_waiting -= 1;
            // Readers held back by this writer may go now if it gave up.
            st->waiters.wake_all();
        }
    } leave{st};
    co_await wait_until(st->mu, st->waiters, [&] {
        if (st->writer || st->readers > 0) {
            return false;
        }
        st->writer = true;
        return true;
    });
    co_return make_write(st);
}

std::optional<RwLock::ReadGuard> RwLock::try_read() const {
    std::lock_guard lock(st_->mu);
    // Same rule as read(): no new reader while a writer holds the lock or waits for it.
    if (st_->writer || st_->writers_waiting > 0) {
        return std::nullopt;
    }
    st_->readers += 1;
    return make_read(st_);
}

std::optional<RwLock::WriteGuard> RwLock::try_write() const {
    std::lock_guard lock(st_->mu);
    if (st_->writer || st_->readers > 0) {
        return std::nullopt;
    }
    st_->writer = true;
    return make_write(st_);
}

}  // namespace platform::async
