#include "velmora-qor-webrtc/src/python/executor.hpp"

#include <mutex>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include "platform/async/waiter.hpp"

namespace velmora_qor_webrtc::python {

namespace {

constexpr int kPythonThreads = 2;

asio::thread_pool& pool() {
    // Never joined: at process exit its threads may be parked on the interpreter lock.
    static auto* p = new asio::thread_pool(kPythonThreads);
    return *p;
}

}  // namespace

platform::async::Task<void> run_python(std::function<void()> call) {
    struct Shared {
        std::mutex mu;
        platform::async::detail::WaitList waiters;
        bool done = false;
        std::exception_ptr error;
    };
    auto sh = std::make_shared<Shared>();
    asio::post(pool(), [sh, call = std::move(call)] {
        std::exception_ptr error;
        try {
            call();
        } catch (...) {
            error = std::current_exception();
        }
        std::lock_guard lock(sh->mu);
        sh->error = error;
        sh->done = true;
        sh->waiters.wake_all();
    });
    co_await platform::async::detail::wait_until(sh->mu, sh->waiters, [&] { return sh->done; });
    if (sh->error) {
        std::rethrow_exception(sh->error);
    }
}

}  // namespace velmora_qor_webrtc::python
