#include "velmora-qor-webrtc/src/python/signal_handler.hpp"

#include <array>
#include <functional>
#include <utility>

#include "platform/log/log.hpp"
#include "velmora-qor-webrtc/src/python/executor.hpp"
#include "velmora-qor-webrtc/src/python/utils.hpp"

namespace velmora_qor_webrtc::python {

namespace {

// The dict, its items set in this order; none (after the warn logs) when an item cannot be set.
PyRef signal_dict_of(const std::string& tube_id, const SignalMessage& signal) {
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) {
        PyErr_Clear();
        return dict;
    }
    const std::array<std::pair<const char*, const std::string*>, 5> items{{
        {"tube_id", &signal.tube_id},
        {"kind", &signal.kind},
        {"data", &signal.data},
        {"conversation_id", &signal.conversation_id},
        {"signal_id", &signal.signal_id},
    }};
    for (const auto& [key, text] : items) {
        PyRef value = PyRef::steal(
            PyUnicode_FromStringAndSize(text->data(), static_cast<Py_ssize_t>(text->size())));
        if (!value || PyDict_SetItemString(dict.get(), key, value.get()) < 0) {
            VQ_WARN(kSignalHandlerTarget, "Failed to set '{}' in signal dict for {}: {}", key,
                    tube_id, take_error_text());
            VQ_WARN(kSignalHandlerTarget,
                    "Skipping Python callback for tube {} due to error setting dict items for "
                    "signal {}",
                    tube_id, signal.kind);
            return PyRef();
        }
    }
    return dict;
}

// A KeyError from the callback is the usual answer of a handler that already forgot the
// channel or tube these signals are about.
bool is_expected_key_error(const SignalMessage& signal) {
    return PyErr_ExceptionMatches(PyExc_KeyError) &&
           (signal.kind == "disconnect" || signal.kind == "channel_closed");
}

void deliver_signal(const std::string& tube_id, const SignalMessage& signal, PyObject* callback) {
    GilAcquired gil;
    if (!gil.ok()) {
        return;  // the interpreter is finalising: nobody is left to tell
    }
    PyRef dict = signal_dict_of(tube_id, signal);
    if (!dict) {
        return;
    }
    PyRef result = PyRef::steal(PyObject_CallFunctionObjArgs(callback, dict.get(), nullptr));
    if (result) {
        return;
    }
    if (is_expected_key_error(signal)) {
        PyErr_Clear();
        return;
    }
    VQ_WARN(kSignalHandlerTarget,
            "Error in Python signal kind:{} callback for tube {}: {}: ", signal.kind, tube_id,
            take_error_text());
}

}  // namespace

platform::async::Task<void> signal_handler_task(std::string tube_id,
                                                platform::async::Receiver<SignalMessage> rx,
                                                std::shared_ptr<PyRef> callback) {
    VQ_DEBUG(kSignalHandlerTarget, "Signal handler task started for tube_id: {}", tube_id);
    uint32_t count = 0;
    while (auto signal = co_await rx.recv()) {
        ++count;
        // The Python thread owns what it reads: this task may be cancelled while the call runs.
        // The call is built before the co_await (g++ 12 destroys a capturing lambda written
        // inside the co_await expression twice).
        auto record = std::make_shared<SignalMessage>(std::move(*signal));
        auto id = std::make_shared<const std::string>(tube_id);
        std::function<void()> call = [record, id, callback] {
            deliver_signal(*id, *record, callback->get());
        };
        co_await run_python(std::move(call));
    }
    if (count > 0) {
        VQ_DEBUG(kSignalHandlerTarget,
                 "Signal handler task for tube {} completed normally after processing {} signals",
                 tube_id, count);
    } else {
        VQ_WARN(kSignalHandlerTarget,
                "Signal handler task FOR TUBE {} IS TERMINATING (processed {} signals) because "
                "MPSC channel receive loop ended.",
                tube_id, count);
    }
    // Dropped here without the lock, the last reference is released at the next moment a thread
    // holds it.
    callback.reset();
}

void spawn_signal_handler_task(const RuntimeHandle& runtime, std::string tube_id,
                               platform::async::Receiver<SignalMessage> rx, PyRef callback) {
    auto shared = std::make_shared<PyRef>(std::move(callback));
    runtime->spawn(signal_handler_task(std::move(tube_id), std::move(rx), std::move(shared)));
}

}  // namespace velmora_qor_webrtc::python
