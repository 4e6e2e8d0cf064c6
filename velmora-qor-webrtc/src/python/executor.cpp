#include "velmora-qor-webrtc/src/python/executor.hpp"

#include "platform/async/pool.hpp"

namespace velmora_qor_webrtc::python {

namespace {

constexpr int kPythonThreads = 2;

thread_local bool t_python_call_thread = false;

// Never destroyed: at process exit its threads may be parked on the interpreter lock, and a
// thread that asks for the lock while the interpreter finalises is ended by the interpreter.
asio::io_context& pool() {
    static auto* p = new platform::async::DetachedThreads(kPythonThreads);
    return p->context();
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
