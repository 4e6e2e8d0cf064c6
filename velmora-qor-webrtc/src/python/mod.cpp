/*
 * Defines the Python extension module through multi-phase initialisation. kModule names one exec
 * slot, module_exec, which runs under guarded. It checks the object, then calls init_module, which
 * installs the TLS provider once per process and exports the two types and every kFunctions entry.
 * After that it registers an atexit hook once per process and exports __version__. Every export
 * goes through add_exported, so each name also lands in __all__, and any failing step leaves a
 * Python error set that module_exec turns into -1.
 */
#include "velmora-qor-webrtc/src/python/mod.hpp"

#include <mutex>

#include "platform/tls/tls_defaults.hpp"
#include "velmora-qor-webrtc/src/python/close_reason.hpp"
#include "velmora-qor-webrtc/src/python/gil.hpp"
#include "velmora-qor-webrtc/src/python/module_functions.hpp"
#include "velmora-qor-webrtc/src/python/tube_registry_binding.hpp"
#include "velmora-qor-webrtc/src/python/utils.hpp"

namespace velmora_qor_webrtc::python {

namespace {

// The "--" line after the signature lets Python's introspection read the signature from the
// docstring.
constexpr const char* kInitializeLoggerDoc =
    "initialize_logger(logger_name, verbose=None, level=20)\n--\n\n"
    "Install the native logger and forward its records to Python's logging.\n\n"
    "logger_name: a name used only in the logger's own debug messages.\n"
    "verbose: switches the extra, verbose-gated debug output of the native hot paths on or off "
    "(read through is_verbose_logging); a later call changes only this flag.\n"
    "level: a Python logging level number (10 DEBUG, 20 INFO, 30 WARNING, 40 ERROR, 50 "
    "CRITICAL) that sets the most detailed level the native side forwards.\n\n"
    "Records reach the Python logger named after their native module path (for example "
    "velmora_qor_webrtc.logger), so the host application's logging configuration decides what "
    "is shown and where.";

// The double cast through a plain function pointer stores the three-argument functions in the
// PyCFunction slot; METH_KEYWORDS makes Python call them with the keyword dict as well. The
// all-null entry ends the table for the loop in init_module.
PyMethodDef kFunctions[] = {
    {"initialize_logger",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(initialize_logger)),
     METH_VARARGS | METH_KEYWORDS, kInitializeLoggerDoc},
    {"set_verbose_logging",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(set_verbose_logging)),
     METH_VARARGS | METH_KEYWORDS,
     "set_verbose_logging(enabled)\n--\n\nSet verbose logging flag (callable from Python)"},
    {"shutdown_runtime_from_python", shutdown_runtime_from_python, METH_NOARGS,
     "shutdown_runtime_from_python()\n--\n\nPython-callable function to explicitly shutdown the "
     "runtime\nThis should be called before Python process exit to ensure clean thread "
     "termination"},
    {nullptr, nullptr, 0, nullptr},
};

// Stops runtime threads from entering an interpreter that is finalising.
PyObject* on_interpreter_exit(PyObject*, PyObject*) {
    mark_interpreter_finalizing();
    Py_RETURN_NONE;
}

PyMethodDef kExitHook = {"_velmora_qor_webrtc_exit", on_interpreter_exit, METH_NOARGS, nullptr};

void install_crypto_provider() {
    // If this throws, std::call_once leaves its flag unset, so the next module exec tries the
    // install again.
    if (!platform::tls::install_default_tls_provider()) {
        throw std::runtime_error(
            "Failed to install the OpenSSL default TLS provider: it is required for DTLS/WebRTC");
    }
}

bool register_exit_hook() {
    PyRef atexit = PyRef::steal(PyImport_ImportModule("atexit"));
    if (!atexit) {
        return false;
    }
    // No self and no module: the hook is a bare function.
    PyRef hook = PyRef::steal(PyCFunction_NewEx(&kExitHook, nullptr, nullptr));
    if (!hook) {
        return false;
    }
    PyRef r = PyRef::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
    return static_cast<bool>(r);
}

// Sets the attribute and records its name in __all__.
bool add_exported(PyObject* module, const char* name, PyObject* value) {
    // Any failure to read __all__ is cleared and replaced by a fresh empty list. If an existing
    // __all__ is not a list, PyList_Append fails and the export fails.
    PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        PyErr_Clear();
        all = PyRef::steal(PyList_New(0));
        if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) {
            return false;
        }
    }
    PyRef key = PyRef::steal(PyUnicode_FromString(name));
    if (!key || PyList_Append(all.get(), key.get()) < 0) {
        return false;
    }
    return PyObject_SetAttrString(module, name, value) == 0;
}

int init_module(PyObject* module) {
    static std::once_flag crypto_once;
    std::call_once(crypto_once, install_crypto_provider);
    // The module's name object is passed below as each function's module.
    PyRef name = PyRef::steal(PyModule_GetNameObject(module));
    if (!name) {
        return -1;
    }
    PyRef registry = PyRef::steal(tube_registry_type());
    if (!registry || !add_exported(module, "PyTubeRegistry", registry.get())) {
        return -1;
    }
    PyRef reason = PyRef::steal(close_reason_type());
    if (!reason || !add_exported(module, "PyCloseConnectionReason", reason.get())) {
        return -1;
    }
    for (PyMethodDef* def = kFunctions; def->ml_name != nullptr; ++def) {
        // Each function is bound to this module object as its self.
        PyRef fn = PyRef::steal(PyCFunction_NewEx(def, module, name.get()));
        if (!fn || !add_exported(module, def->ml_name, fn.get())) {
            return -1;
        }
    }
    return 0;
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT, "velmora_qor_webrtc", "", 0, nullptr, kSlots, nullptr, nullptr, nullptr,
};

}  // namespace

int module_exec(PyObject* module) {
    PyObject* r = guarded([module]() -> PyObject* {
        if (!PyModule_Check(module)) {
            PyErr_SetString(PyExc_TypeError, "'module' object cannot be converted to 'PyModule'");
            return nullptr;
        }
        if (init_module(module) < 0) {
            return nullptr;
        }
        // Registration runs once per process. If it fails, the once flag is still used up, so a
        // later exec sees hooked as true and does not retry.
        static std::once_flag exit_once;
        bool hooked = true;
        std::call_once(exit_once, [&] { hooked = register_exit_hook(); });
        if (!hooked) {
            return nullptr;
        }
        PyRef version = PyRef::steal(PyUnicode_FromString(kModuleVersion));
        if (!version || !add_exported(module, "__version__", version.get())) {
            return nullptr;
        }
        Py_RETURN_NONE;
    });
    // A null result means a Python error is set; the exec slot reports it to Python as -1.
    if (r == nullptr) {
        return -1;
    }
    // Releases the None returned on the success path.
    Py_DECREF(r);
    return 0;
}

PyModuleDef* module_definition() {
    return &kModule;
}

}  // namespace velmora_qor_webrtc::python
