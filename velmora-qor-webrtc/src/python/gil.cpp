#include "velmora-qor-webrtc/src/python/gil.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace velmora_qor_webrtc::python {

namespace {

std::atomic<bool> g_finalizing{false};
// Threads between their check of g_finalizing and the release of the lock they then took.
std::atomic<int> g_gil_entrants{0};
// How long the exit hook lets those threads finish their Python call.
constexpr auto kEntrantsDrainLimit = std::chrono::seconds(2);
thread_local bool t_holds_gil = false;

struct Pending {
    std::mutex mu;
    std::vector<PyObject*> objects;
};

Pending& pending() {
    static Pending* p = new Pending();  // outlives every thread that may defer a release
    return *p;
}

}  // namespace

bool interpreter_alive() {
    return !g_finalizing.load(std::memory_order_acquire);
}

// A thread that passed the check just before the flag was set may still be waiting for the lock.
// Once the interpreter finalises, the interpreter ends such a thread by unwinding it, and the
// thread pools and coroutines it runs in turn that into an abort of the process. So the hook,
// which runs before finalisation begins, lets those threads take the lock and finish first.
void mark_interpreter_finalizing() {
    g_finalizing.store(true, std::memory_order_seq_cst);
    if (g_gil_entrants.load(std::memory_order_seq_cst) == 0) {
        return;
    }
    PyThreadState* saved = PyEval_SaveThread();
    const auto deadline = std::chrono::steady_clock::now() + kEntrantsDrainLimit;
    while (g_gil_entrants.load(std::memory_order_seq_cst) > 0 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    PyEval_RestoreThread(saved);
}

void drain_pending_decrefs() {
    std::vector<PyObject*> drop;
    {
        std::lock_guard lock(pending().mu);
        drop.swap(pending().objects);
    }
    for (PyObject* o : drop) {
        Py_DECREF(o);
    }
}

bool this_thread_holds_gil() {
    return t_holds_gil;
}

GilHeldMark::GilHeldMark() : previous_(std::exchange(t_holds_gil, true)) {}
GilHeldMark::~GilHeldMark() {
    t_holds_gil = previous_;
}

GilReleased::GilReleased()
    : state_(PyEval_SaveThread()), previous_(std::exchange(t_holds_gil, false)) {}

GilReleased::~GilReleased() {
    PyEval_RestoreThread(state_);
    t_holds_gil = previous_;
    drain_pending_decrefs();
}

GilAcquired::GilAcquired() {
    // Counted before the check, so that the exit hook either sees this thread or this thread
    // sees the flag.
    g_gil_entrants.fetch_add(1, std::memory_order_seq_cst);
    if (!interpreter_alive() || !Py_IsInitialized()) {
        g_gil_entrants.fetch_sub(1, std::memory_order_seq_cst);
        return;
    }
    state_ = PyGILState_Ensure();
    previous_ = std::exchange(t_holds_gil, true);
    ok_ = true;
}

GilAcquired::~GilAcquired() {
    if (ok_) {
        drain_pending_decrefs();
        t_holds_gil = previous_;
        PyGILState_Release(state_);
        g_gil_entrants.fetch_sub(1, std::memory_order_seq_cst);
    }
}

void PyRef::reset() {
    PyObject* o = std::exchange(obj_, nullptr);
    if (o == nullptr) {
        return;
    }
    if (!interpreter_alive()) {
        return;  // the interpreter reclaims it; touching it now is unsafe
    }
    if (t_holds_gil) {
        Py_DECREF(o);
        return;
    }
    std::lock_guard lock(pending().mu);
    pending().objects.push_back(o);
}

}  // namespace velmora_qor_webrtc::python
