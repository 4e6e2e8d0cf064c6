// The clean-up an object leaves when the host dropped it without calling the explicit clean-up.
// A drop can happen anywhere Python releases its last reference: on a runtime thread inside a
// callback, where waiting would stall the tasks that thread drives, or while the interpreter
// finalises, when the runtime may already be going away.
#include <mutex>
#include <thread>

#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "velmora-qor-webrtc/src/python/gil.hpp"
#include "velmora-qor-webrtc/src/python/tube_registry_binding.hpp"

namespace velmora_qor_webrtc::python {

namespace {

std::mutex g_drop_cleanup_mu;
RegistryDropCleanup g_drop_cleanup;

void run_drop_cleanup_logged(const RegistryDropCleanup& cleanup) {
    try {
        cleanup();
    } catch (const std::exception& e) {
        VQ_ERROR(kTubeRegistryBindingTarget,
                 "Registry clean-up on drop failed: {} (conversation_id: -)", e.what());
    } catch (...) {
        VQ_ERROR(kTubeRegistryBindingTarget,
                 "Registry clean-up on drop failed (conversation_id: -)");
    }
}

platform::async::Task<void> drop_cleanup_task(RegistryDropCleanup cleanup) {
    run_drop_cleanup_logged(cleanup);
    co_return;
}

}  // namespace

void set_registry_drop_cleanup(RegistryDropCleanup cleanup) {
    std::lock_guard lock(g_drop_cleanup_mu);
    g_drop_cleanup = std::move(cleanup);
}

RegistryDropRun run_registry_drop() {
    RegistryDropCleanup cleanup;
    {
        std::lock_guard lock(g_drop_cleanup_mu);
        cleanup = g_drop_cleanup;
    }
    if (!cleanup) {
        return RegistryDropRun::None;
    }
    if (platform::async::Runtime::on_worker_thread()) {
        auto runtime = platform::async::Runtime::current();
        if (runtime && !runtime->is_shut_down()) {
            auto task = drop_cleanup_task(std::move(cleanup));
            runtime->spawn(std::move(task));
            return RegistryDropRun::Spawned;
        }
    }
    if (platform::async::Runtime::on_worker_thread() || !interpreter_alive()) {
        std::thread([cleanup = std::move(cleanup)] { run_drop_cleanup_logged(cleanup); }).detach();
        return RegistryDropRun::Spawned;
    }
    run_drop_cleanup_logged(cleanup);
    return RegistryDropRun::Inline;
}

}  // namespace velmora_qor_webrtc::python
