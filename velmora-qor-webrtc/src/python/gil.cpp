#include "velmora-qor-webrtc/src/python/gil.hpp"

#include <atomic>
#include <mutex>
#include <vector>

namespace velmora_qor_webrtc::python {

namespace {

std::atomic<bool> g_finalizing{false};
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

void mark_interpreter_finalizing() {
    g_finalizing.store(true, std::memory_order_release);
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
    if (!interpreter_alive() || !Py_IsInitialized()) {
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
