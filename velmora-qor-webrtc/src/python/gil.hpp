#pragma once
// The interpreter lock as the rest of the bindings see it: scoped release and acquisition,
// owned references that may be dropped on any thread, and the guard that keeps runtime threads
// out of an interpreter that is shutting down.
#include <Python.h>

#include <utility>

namespace velmora_qor_webrtc::python {

// False once the interpreter has begun to finalise; from then on no thread takes the lock.
bool interpreter_alive();
// Called from the module's exit hook.
void mark_interpreter_finalizing();

// Drops references that were released by threads without the lock. Call with the lock held.
void drain_pending_decrefs();

// The binding layer's record of whether this thread holds the interpreter lock: entry points
// and GilAcquired set it, GilReleased clears it for its scope.
bool this_thread_holds_gil();

// Marks the calling thread as holding the lock for its scope (entry points, which Python calls
// with the lock held).
class GilHeldMark {
  public:
    GilHeldMark();
    ~GilHeldMark();
    GilHeldMark(const GilHeldMark&) = delete;
    GilHeldMark& operator=(const GilHeldMark&) = delete;

  private:
    bool previous_;
};

// Releases the interpreter lock for its scope (the caller holds it).
class GilReleased {
  public:
    GilReleased();
    ~GilReleased();
    GilReleased(const GilReleased&) = delete;
    GilReleased& operator=(const GilReleased&) = delete;

  private:
    PyThreadState* state_;
    bool previous_;
};

// Takes the interpreter lock for its scope from any thread, attaching it if needed. `ok()` is
// false (and nothing was taken) when the interpreter is finalising.
class GilAcquired {
  public:
    GilAcquired();
    ~GilAcquired();
    GilAcquired(const GilAcquired&) = delete;
    GilAcquired& operator=(const GilAcquired&) = delete;
    bool ok() const { return ok_; }

  private:
    bool ok_ = false;
    bool previous_ = false;
    PyGILState_STATE state_{};
};

// An owned reference. Destroying it without the lock defers the release to the next thread that
// holds the lock, so tasks may drop Python objects anywhere.
class PyRef {
  public:
    PyRef() = default;
    static PyRef steal(PyObject* o) { return PyRef(o); }
    static PyRef borrow(PyObject* o) {
        Py_XINCREF(o);
        return PyRef(o);
    }
    PyRef(PyRef&& o) noexcept : obj_(std::exchange(o.obj_, nullptr)) {}
    PyRef& operator=(PyRef&& o) noexcept {
        if (this != &o) {
            reset();
            obj_ = std::exchange(o.obj_, nullptr);
        }
        return *this;
    }
    PyRef(const PyRef&) = delete;
    PyRef& operator=(const PyRef&) = delete;
    ~PyRef() { reset(); }

    PyObject* get() const { return obj_; }
    PyObject* release() { return std::exchange(obj_, nullptr); }
    explicit operator bool() const { return obj_ != nullptr; }
    void reset();

  private:
    explicit PyRef(PyObject* o) : obj_(o) {}
    PyObject* obj_ = nullptr;
};

}  // namespace velmora_qor_webrtc::python
