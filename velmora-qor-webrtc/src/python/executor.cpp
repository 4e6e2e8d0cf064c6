#include "velmora-qor-webrtc/src/python/executor.hpp"

#include <asio/thread_pool.hpp>

#include "platform/async/pool.hpp"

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
    return platform::async::run_on(pool(), std::move(call));
}

}  // namespace velmora_qor_webrtc::python
