#include "velmora-qor-webrtc/src/runtime.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "velmora-qor-webrtc/src/settings.hpp"

namespace velmora_qor_webrtc {

namespace {

using platform::async::Duration;
using platform::async::Runtime;

constexpr Duration kShutdownLimit = Duration::from_secs(5);

// One line on standard error, never through the logger: the logger itself lives on the runtime.
void say(const std::string& line) {
    std::string out = line + "\n";
    std::fwrite(out.data(), 1, out.size(), stderr);
    std::fflush(stderr);
}

struct Slot {
    std::mutex mu;
    bool poisoned = false;  // set once a build failed while the mutex was held; never cleared
    RuntimeHandle runtime;
    bool built_before = false;
    std::vector<std::function<void(const RuntimeHandle&)>> rebuild_hooks;
    std::function<RuntimeHandle(size_t)> factory;
};

Slot& slot() {
    // Never destroyed: threads of a runtime left running may still reach it at process exit.
    static Slot* s = new Slot();
    return *s;
}

// Runtimes dropped while others still held them. They run on for their holders, but not through
// the process's exit: exit destroys statics that their threads use (Asio's error categories among
// them), and a thread still running handlers then reads destroyed objects.
struct Dropped {
    std::mutex mu;
    std::vector<std::weak_ptr<Runtime>> runtimes;
    // What exit halted stays held, with everything its tasks hold: the process is ending.
    std::vector<RuntimeHandle> stopped;
};

Dropped& dropped() {
    static Dropped* d = new Dropped();  // never destroyed, like the slot
    return *d;
}

constexpr Duration kExitStopLimit = Duration::from_secs(1);

void stop_dropped_runtimes() {
    std::vector<RuntimeHandle> live;
    {
        Dropped& d = dropped();
        std::lock_guard lock(d.mu);
        for (auto& weak : d.runtimes) {
            if (auto rt = weak.lock()) {
                live.push_back(std::move(rt));
            }
        }
        d.runtimes.clear();
    }
    for (auto& rt : live) {
        // A runtime's own thread cannot wait for its threads; the others stop it.
        if (!(Runtime::on_worker_thread() && Runtime::current() == rt)) {
            rt->halt(kExitStopLimit);
        }
    }
    Dropped& d = dropped();
    std::lock_guard lock(d.mu);
    for (auto& rt : live) {
        d.stopped.push_back(std::move(rt));
    }
}

// Exit runs its handlers in the reverse order of their registration, statics' destructors
// included: registered now, after what the runtime's threads have used so far was made, the stop
// runs before any of it is destroyed.
void stop_at_exit(const RuntimeHandle& rt) {
    Dropped& d = dropped();
    std::lock_guard lock(d.mu);
    d.runtimes.push_back(rt);
    std::atexit(stop_dropped_runtimes);
}

RuntimeHandle build(Slot& s) {
    size_t workers = configured_worker_threads();
    try {
        if (s.factory) {
            return s.factory(workers);
        }
        return Runtime::create(workers);
    } catch (const std::exception& e) {
        s.poisoned = true;
        throw RuntimeBuildError(fmt::format(
            "Failed to create the async runtime (asio thread pool): out of memory or thread "
            "limit exceeded. Check system resources. Error: {}",
            e.what()));
    }
}

// The slot's reference is the caller's plus the handles others hold.
void shut_down(const RuntimeHandle& rt) {
    if (Runtime::on_worker_thread() && Runtime::current() == rt) {
        throw std::logic_error(
            "shutdown_runtime_sync called on a runtime thread: it cannot wait for its own "
            "threads");
    }
    rt->shutdown(kShutdownLimit);
}

}  // namespace

size_t configured_worker_threads() {
    auto raw = read_env(kWorkerThreadsVariable);
    if (!raw) {
        return 0;
    }
    return parse_worker_threads(*raw).value_or(0);
}

RuntimeHandle get_runtime() {
    Slot& s = slot();
    std::lock_guard lock(s.mu);
    if (s.poisoned) {
        say("RUNTIME: Lock was poisoned, recovering...");
    }
    if (s.runtime) {
        return s.runtime;
    }
    s.runtime = build(s);
    if (s.built_before) {
        for (auto& hook : s.rebuild_hooks) {
            hook(s.runtime);
        }
    }
    s.built_before = true;
    return s.runtime;
}

void on_runtime_rebuilt(std::function<void(const RuntimeHandle&)> hook) {
    Slot& s = slot();
    std::lock_guard lock(s.mu);
    s.rebuild_hooks.push_back(std::move(hook));
}

void shutdown_runtime_sync() {
    say("RUNTIME: Python-initiated shutdown requested");
    say("RUNTIME: Synchronous force shutdown requested");
    Slot& s = slot();
    std::unique_lock lock(s.mu);
    if (s.poisoned) {
        say("RUNTIME: Lock was poisoned during sync shutdown, recovering...");
    }
    RuntimeHandle rt = std::move(s.runtime);
    s.runtime.reset();
    if (!rt) {
        say("RUNTIME: Sync force shutdown - no runtime to shutdown");
        return;
    }
    say("RUNTIME: Performing synchronous shutdown");
    try {
        if (rt.use_count() == 1) {
            say("RUNTIME: Clean synchronous shutdown - no other references");
            shut_down(rt);
            say("RUNTIME: Synchronous shutdown complete - threads terminated cleanly");
            return;
        }
        say(fmt::format(
            "RUNTIME: Synchronous shutdown - runtime has {} other references, forcing shutdown "
            "anyway",
            rt.use_count() - 1));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (rt.use_count() == 1) {
            say("RUNTIME: Delayed synchronous shutdown - references dropped");
            shut_down(rt);
            say("RUNTIME: Delayed synchronous shutdown complete - threads terminated");
            return;
        }
        say(fmt::format(
            "RUNTIME: FORCE SYNCHRONOUS SHUTDOWN - {} references still exist, but proceeding "
            "anyway",
            rt.use_count()));
        stop_at_exit(rt);
        rt.reset();
        say("RUNTIME: Force synchronous shutdown complete - runtime dropped with remaining "
            "references");
    } catch (...) {
        s.poisoned = true;
        // The runtime's own thread cannot destroy it either: leave it to its other holders.
        new RuntimeHandle(std::move(rt));
        throw;
    }
}

namespace testing {

void set_runtime_factory(std::function<RuntimeHandle(size_t)> factory) {
    Slot& s = slot();
    std::lock_guard lock(s.mu);
    s.factory = std::move(factory);
}

bool runtime_slot_poisoned() {
    Slot& s = slot();
    std::lock_guard lock(s.mu);
    return s.poisoned;
}

}  // namespace testing

}  // namespace velmora_qor_webrtc
