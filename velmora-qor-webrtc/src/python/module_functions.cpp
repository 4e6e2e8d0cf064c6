/*
 * Implements the three functions exported to Python. Each runs its body inside guarded, binds
 * positional and keyword arguments against a fixed parameter table, converts them, and forwards
 * them to the native logger set-up or the runtime. A failed conversion returns null with the
 * Python error already set.
 */
#include "velmora-qor-webrtc/src/python/module_functions.hpp"

#include <array>

#include "velmora-qor-webrtc/src/logger.hpp"
#include "velmora-qor-webrtc/src/python/logger_task.hpp"
#include "velmora-qor-webrtc/src/python/utils.hpp"
#include "velmora-qor-webrtc/src/runtime.hpp"

namespace velmora_qor_webrtc::python {

PyObject* initialize_logger(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static constexpr std::array<Param, 3> kParams{
            {{"logger_name", false}, {"verbose", true}, {"level", true}}};
        std::vector<PyObject*> a;
        if (!bind_arguments("initialize_logger()", args, kwargs, kParams, a)) {
            return nullptr;
        }
        auto name = to_text(a[0], "logger_name");
        if (!name) {
            return nullptr;
        }
        std::optional<bool> verbose;
        // When is_absent holds, verbose stays empty and init_channel_logger receives no choice for
        // it.
        if (!is_absent(a[1])) {
            verbose = to_flag(a[1], "verbose");
            if (!verbose) {
                return nullptr;
            }
        }
        // An unbound level stays 20, Python's INFO.
        int32_t level = 20;
        if (a[2] != nullptr) {
            auto l = to_i32(a[2], "level");
            if (!l) {
                return nullptr;
            }
            level = *l;
        }
        // spawn_logger_task is handed over as the consumer starter, so the logger's record queue
        // is drained by logger_task on the runtime.
        auto done = init_channel_logger(*name, verbose, level, spawn_logger_task);
        if (!done) {
            // The error's display text becomes the message of a RuntimeError.
            PyErr_SetString(PyExc_RuntimeError, done.error().display().c_str());
            return nullptr;
        }
        Py_RETURN_NONE;
    });
}

PyObject* set_verbose_logging(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static constexpr std::array<Param, 1> kParams{{{"enabled", false}}};
        std::vector<PyObject*> a;
        if (!bind_arguments("set_verbose_logging()", args, kwargs, kParams, a)) {
            return nullptr;
        }
        auto enabled = to_flag(a[0], "enabled");
        if (!enabled) {
            return nullptr;
        }
        velmora_qor_webrtc::set_verbose_logging(*enabled);
        Py_RETURN_NONE;
    });
}

PyObject* shutdown_runtime_from_python(PyObject*, PyObject*) {
    // Keeps the interpreter lock for the whole shutdown; the 5-second bound limits the wait for
    // runtime threads that are queued for the lock meanwhile.
    return guarded([]() -> PyObject* {
        // Called directly, with the interpreter lock still held for the whole shutdown.
        shutdown_runtime_sync();
        Py_RETURN_NONE;
    });
}

}  // namespace velmora_qor_webrtc::python
