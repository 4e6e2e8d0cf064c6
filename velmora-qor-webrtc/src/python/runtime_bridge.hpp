#pragma once
// Runs one asynchronous operation from a Python call: the interpreter lock is released while the
// calling thread waits, so other Python threads and the runtime's own calls into Python go on.
#include <Python.h>

#include <exception>
#include <type_traits>

#include "platform/async/runtime.hpp"
#include "platform/async/task.hpp"
#include "velmora-qor-webrtc/src/python/gil.hpp"
#include "velmora-qor-webrtc/src/runtime.hpp"

namespace velmora_qor_webrtc {

// Proof that the calling thread holds the interpreter lock.
struct GilToken {
    GilToken() = default;
};

// A thread that drives the runtime's tasks, or a Python-call thread on which a signal or handler
// callback runs while a runtime task waits for it. Blocking there without a bound starves the
// runtime or waits for the very task that waits for the caller.
bool in_runtime_context();

// Returns exactly what the operation returns; an exception of the operation (or the runtime's
// refusal to block in a runtime context, which the entry points raise as RuntimeError with its
// own text) propagates with the lock held. There is no time limit: the
// operation's own bounds apply.
template <class T>
T block_on_without_gil(GilToken, const RuntimeHandle& handle, platform::async::Task<T> operation) {
    if (in_runtime_context()) {
        throw platform::async::BlockingInRuntime();
    }
    python::GilReleased released;
    return handle->block_on(std::move(operation));
}

// The same, obtaining the handle only after the lock is released.
template <class T>
T block_on_without_gil(GilToken, platform::async::Task<T> operation) {
    if (in_runtime_context()) {
        throw platform::async::BlockingInRuntime();
    }
    python::GilReleased released;
    RuntimeHandle handle = get_runtime();
    return handle->block_on(std::move(operation));
}

// Releases the lock around the synchronous shutdown.
void shutdown_runtime_without_gil(GilToken);

}  // namespace velmora_qor_webrtc
