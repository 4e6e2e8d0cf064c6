#pragma once
// A multi-threaded task runtime: worker threads driving one io_context (timers, sockets,
// resolvers), a pool of blocking threads, spawning from any thread, a blocking run for threads
// outside the runtime, and a shutdown that cancels every task and waits for its threads for a
// bounded time.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>

#include "platform/async/duration.hpp"
#include "platform/async/pool.hpp"
#include "platform/async/task.hpp"
#include "platform/async/worker_parking.hpp"

namespace platform::async {

// Thrown by `block_on` on a thread that drives a runtime's tasks.
class BlockingInRuntime : public std::runtime_error {
  public:
    BlockingInRuntime();
};

class Runtime : public std::enable_shared_from_this<Runtime> {
  public:
    // `workers` 0 means the default: one per available core.
    static std::shared_ptr<Runtime> create(size_t workers = 0);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    static size_t default_worker_count();
    size_t worker_count() const { return workers_; }
    // Workers parked outside the io_context for want of work.
    size_t parked_workers() const { return core_->parking.parked(); }

    // The runtime whose worker thread this is, if any.
    static std::shared_ptr<Runtime> current();
    static bool on_worker_thread();

    asio::io_context& io() { return core_->io; }
    Executor executor() { return core_->io.get_executor(); }
    Executor make_strand() { return asio::make_strand(core_->io); }

    template <class T>
    TaskHandle<T> spawn(Task<T> task) {
        auto st = std::make_shared<detail::TaskState<T>>(make_strand());
        track(st);
        asio::co_spawn(st->strand(), detail::run_task<T>(std::move(task), st),
                       asio::bind_cancellation_slot(st->slot(), [st](std::exception_ptr) {}));
        return TaskHandle<T>(std::move(st));
    }

    // Runs `fn` on a blocking thread and awaits its result (or its exception).
    template <class F>
    auto spawn_blocking(F fn) -> Task<std::invoke_result_t<F>>;

    // Runs the task to completion and returns its value, rethrowing what ended it. Refused on a
    // worker thread, whose blocking would starve the tasks it drives.
    template <class T>
    T block_on(Task<T> task) {
        if (on_worker_thread()) {
            throw BlockingInRuntime();
        }
        auto outcome = spawn(std::move(task)).wait();
        if (!outcome) {
            std::rethrow_exception(outcome.error());
        }
        if constexpr (!std::is_void_v<T>) {
            return std::move(*outcome);
        }
    }

    // Cancels every task, stops taking work and waits at most `limit` for the threads. Threads
    // still busy then are left to end on their own. Returns true when all of them ended in time.
    // Throws std::logic_error on one of this runtime's own worker threads.
    bool shutdown(Duration limit);
    // Stops running handlers, cancelling no task, and waits at most `limit` for the threads; what
    // the tasks hold stays as it is. For a process that is exiting.
    bool halt(Duration limit);
    bool is_shut_down() const { return shut_down_.load(); }
    size_t live_tasks() const;

  private:
    struct Core {
        explicit Core(size_t workers);
        asio::io_context io;
        detail::WorkerParking parking;
        asio::thread_pool blocking{4};
        std::mutex mu;
        std::condition_variable cv;
        size_t running = 0;
    };

    explicit Runtime(size_t workers);
    void start();
    void track(const std::shared_ptr<detail::TaskControl>& task);
    bool stop_threads(std::chrono::steady_clock::time_point deadline);

    size_t workers_;
    std::shared_ptr<Core> core_;
    std::vector<std::thread> threads_;
    std::atomic<bool> shut_down_{false};
    mutable std::mutex tasks_mu_;
    std::unordered_map<detail::TaskControl*, std::shared_ptr<detail::TaskControl>> tasks_;
};

template <class F>
auto Runtime::spawn_blocking(F fn) -> Task<std::invoke_result_t<F>> {
    return run_on(core_->blocking, std::move(fn));
}

}  // namespace platform::async
