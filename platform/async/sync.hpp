#pragma once
// Notifiers, cancellation tokens, a counting semaphore and async locks. Every wait is
// cancel-safe: a cancelled waiter takes nothing and loses no wake-up for the others.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include <tl/expected.hpp>

#include "platform/async/task.hpp"
#include "platform/async/wait_list.hpp"

namespace platform::async {

// Wake-all (`notify_waiters`) and wake-one with a stored permit (`notify_one`).
class Notify {
  public:
    void notify_one();
    void notify_waiters();
    Task<void> notified();
    // Takes a stored permit without waiting.
    bool try_take();
    bool has_permit() const;
    bool has_permit_locked() const { return st_->permit; }
    std::mutex& mutex() const { return st_->mu; }
    WaitList& waiters() const { return st_->waiters; }

  private:
    struct State {
        std::mutex mu;
        bool permit = false;
        uint64_t generation = 0;
        WaitList waiters;
    };
    std::shared_ptr<State> st_ = std::make_shared<State>();
};

// Cheap to copy; copies share one flag.
class CancellationToken {
  public:
    void cancel() const;
    bool is_cancelled() const;
    Task<void> cancelled() const;
    bool is_cancelled_locked() const { return st_->cancelled; }
    std::mutex& mutex() const { return st_->mu; }
    WaitList& waiters() const { return st_->waiters; }

  private:
    struct State {
        std::mutex mu;
        bool cancelled = false;
        WaitList waiters;
    };
    std::shared_ptr<State> st_ = std::make_shared<State>();
};

enum class AcquireError { Closed, NoPermits };

class Semaphore;

// Permits held; given back when destroyed.
class SemaphorePermit {
  public:
    SemaphorePermit() = default;
    SemaphorePermit(SemaphorePermit&& o) noexcept;
    SemaphorePermit& operator=(SemaphorePermit&& o) noexcept;
    ~SemaphorePermit();
    size_t count() const { return n_; }
    // Keeps the permits out of the semaphore for good.
    void forget() { n_ = 0; }

  private:
    friend class Semaphore;
    struct Core;
    SemaphorePermit(std::shared_ptr<Core> core, size_t n) : core_(std::move(core)), n_(n) {}
    std::shared_ptr<Core> core_;
    size_t n_ = 0;
};

// Cheap to copy; copies share the permits.
class Semaphore {
  public:
    explicit Semaphore(size_t permits);
    Task<tl::expected<SemaphorePermit, AcquireError>> acquire(size_t n = 1) const;
    tl::expected<SemaphorePermit, AcquireError> try_acquire(size_t n = 1) const;
    void add_permits(size_t n) const;
    size_t available() const;
    // Wakes every waiter with Closed; later acquires fail at once.
    void close() const;
    bool is_closed() const;

  private:
    std::shared_ptr<SemaphorePermit::Core> core_;
};

class Mutex;

class MutexGuard {
  public:
    MutexGuard() = default;
    explicit MutexGuard(SemaphorePermit p) : permit_(std::move(p)) {}
    bool owns_lock() const { return permit_.count() > 0; }

  private:
    SemaphorePermit permit_;
};

class Mutex {
  public:
    Mutex() : sem_(1) {}
    Task<MutexGuard> lock() const;
    std::optional<MutexGuard> try_lock() const;

  private:
    Semaphore sem_;
};

// Many readers or one writer; a waiting writer holds back new readers.
class RwLock {
  public:
    class ReadGuard {
      public:
        ReadGuard() = default;
        explicit ReadGuard(std::shared_ptr<void> release) : release_(std::move(release)) {}

      private:
        std::shared_ptr<void> release_;
    };
    class WriteGuard {
      public:
        WriteGuard() = default;
        explicit WriteGuard(std::shared_ptr<void> release) : release_(std::move(release)) {}

      private:
        std::shared_ptr<void> release_;
    };

    Task<ReadGuard> read() const;
    Task<WriteGuard> write() const;
    std::optional<ReadGuard> try_read() const;
    std::optional<WriteGuard> try_write() const;

  private:
    struct State {
        std::mutex mu;
        size_t readers = 0;
        bool writer = false;
        size_t writers_waiting = 0;
        WaitList waiters;
    };
    static ReadGuard make_read(const std::shared_ptr<State>& st);
    static WriteGuard make_write(const std::shared_ptr<State>& st);
    std::shared_ptr<State> st_ = std::make_shared<State>();
};

}  // namespace platform::async
