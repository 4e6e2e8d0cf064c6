#include "velmora-qor-webrtc/src/python/executor.hpp"

#include <asio/thread_pool.hpp>

#include "platform/async/pool.hpp"

namespace velmora_qor_webrtc::python {

namespace {

constexpr int kPythonThreads = 2;

thread_local bool t_python_call_thread = false;

asio::thread_pool& pool() {
    // Never joined: at process exit its threads may be parked on the interpreter lock.
    static auto* p = new asio::thread_pool(kPythonThreads);
    return *p;
}

}  // namespace

platform::async::Task<void> run_python(std::function<void()> call) {
    // The pool's threads do nothing else, so the mark never needs clearing.
    std::function<void()> marked = [call = std::move(call)] {
        t_python_call_thread = true;
        call();
    };
    return platform::async::run_on(pool(), std::move(marked));
}

bool on_python_call_thread() {
    return t_python_call_thread;
}

}  // namespace velmora_qor_webrtc::python
