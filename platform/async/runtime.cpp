#include "platform/async/runtime.hpp"

#include <asio/executor_work_guard.hpp>

namespace platform::async {

namespace {
thread_local std::weak_ptr<Runtime> t_current;
thread_local bool t_worker = false;
constexpr auto kCancelGrace = std::chrono::milliseconds(200);
// Workers that stay in the io_context however idle the runtime is: one, which runs both the
// reactor and the handlers while the load is light; the watcher among the parked workers brings
// others back when it is not.
constexpr size_t kMinActiveWorkers = 1;

// Drives the io_context until it stops, parking while the runtime has more workers than work.
void drive(asio::io_context& io, detail::WorkerParking& parking) {
    using Idle = detail::WorkerParking::Idle;
    parking.enter();
    bool timed = true;
    while (!io.stopped()) {
        try {
            size_t ran = timed ? io.run_one_for(detail::WorkerParking::kParkAfterIdle)
                               : io.run_one();
            if (!io.stopped() && parking.should_park(ran == 0)) {
                timed = parking.park_if_spare() != Idle::StayActive;
            }
        } catch (...) {
            // Tasks catch their own exceptions; anything else must not kill the thread.
        }
    }
}
}  // namespace

BlockingInRuntime::BlockingInRuntime()
    : std::runtime_error(
          "Cannot start a runtime from within a runtime. This happens because a function (like "
          "`block_on`) attempted to block the current thread while the thread is being used to "
          "drive asynchronous tasks.") {}

bool is_cancellation(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::system_error& err) {
        return err.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

std::string describe(const std::exception_ptr& e) {
    if (!e) {
        return "no error";
    }
    try {
        std::rethrow_exception(e);
    } catch (const std::system_error& err) {
        if (err.code() == asio::error::operation_aborted) {
            return "task was cancelled";
        }
        return err.what();
    } catch (const std::exception& err) {
        return err.what();
    } catch (...) {
        return "unknown panic";
    }
}

size_t Runtime::default_worker_count() {
    unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

std::shared_ptr<Runtime> Runtime::create(size_t workers) {
    std::shared_ptr<Runtime> rt(new Runtime(workers == 0 ? default_worker_count() : workers));
    rt->start();
    return rt;
}

Runtime::Core::Core(size_t workers) : parking(workers, kMinActiveWorkers) {}

Runtime::Runtime(size_t workers)
    : workers_(workers), core_(std::make_shared<Core>(workers)) {}

void Runtime::start() {
    std::weak_ptr<Runtime> self = weak_from_this();
    core_->running = workers_;
    for (size_t i = 0; i < workers_; ++i) {
        // Each thread keeps the core alive so that a thread left behind by a bounded shutdown
        // never runs on a destroyed io_context.
        threads_.emplace_back([core = core_, self] {
            t_current = self;
            t_worker = true;
            auto guard = asio::make_work_guard(core->io);
            detail::t_handler_observer = &core->parking;
            drive(core->io, core->parking);
            detail::t_handler_observer = nullptr;
            std::lock_guard lock(core->mu);
            core->running -= 1;
            core->cv.notify_all();
        });
    }
}

std::shared_ptr<Runtime> Runtime::current() {
    return t_current.lock();
}
bool Runtime::on_worker_thread() {
    return t_worker;
}

void Runtime::track(const std::shared_ptr<detail::TaskControl>& task) {
    {
        std::lock_guard lock(tasks_mu_);
        tasks_.emplace(task.get(), task);
    }
    std::weak_ptr<Runtime> self = weak_from_this();
    detail::TaskControl* raw = task.get();
    task->on_finish = [self, raw] {
        if (auto rt = self.lock()) {
            std::lock_guard lock(rt->tasks_mu_);
            rt->tasks_.erase(raw);
        }
    };
}

size_t Runtime::live_tasks() const {
    std::lock_guard lock(tasks_mu_);
    return tasks_.size();
}

bool Runtime::shutdown(Duration limit) {
    if (t_worker && t_current.lock().get() == this) {
        throw std::logic_error("a runtime cannot be shut down from one of its own worker threads");
    }
    if (shut_down_.exchange(true)) {
        return true;
    }
    auto deadline = std::chrono::steady_clock::now() + limit.to_chrono();
    std::vector<std::shared_ptr<detail::TaskControl>> tasks;
    {
        std::lock_guard lock(tasks_mu_);
        for (auto& [_, t] : tasks_) {
            tasks.push_back(t);
        }
    }
    for (auto& t : tasks) {
        t->abort();
    }
    tasks.clear();
    // Give cancelled tasks a moment to unwind at their suspension points.
    auto grace_end = std::min(deadline, std::chrono::steady_clock::now() + kCancelGrace);
    while (live_tasks() > 0 && std::chrono::steady_clock::now() < grace_end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return stop_threads(deadline);
}

bool Runtime::halt(Duration limit) {
    if (t_worker && t_current.lock().get() == this) {
        throw std::logic_error("a runtime cannot be halted from one of its own worker threads");
    }
    if (shut_down_.exchange(true)) {
        return true;
    }
    return stop_threads(std::chrono::steady_clock::now() + limit.to_chrono());
}

bool Runtime::stop_threads(std::chrono::steady_clock::time_point deadline) {
    core_->io.stop();
    core_->parking.stop();
    core_->blocking.stop();
    bool all_ended;
    {
        std::unique_lock lock(core_->mu);
        all_ended = core_->cv.wait_until(lock, deadline, [this] { return core_->running == 0; });
    }
    for (auto& t : threads_) {
        if (all_ended) {
            t.join();
        } else {
            t.detach();
        }
    }
    threads_.clear();
    if (all_ended) {
        core_->blocking.join();
    }
    return all_ended;
}

Runtime::~Runtime() {
    if (!shut_down_.load()) {
        if (t_worker && t_current.expired()) {
            // The last handle went away on one of our own threads: stop without waiting for it.
            shut_down_ = true;
            core_->io.stop();
            core_->parking.stop();
            for (auto& t : threads_) {
                t.detach();
            }
        } else {
            shutdown(Duration::from_secs(5));
        }
    }
}

}  // namespace platform::async
