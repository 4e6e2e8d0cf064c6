// velmora_qor_webrtc_probe: the module as Python sees it, plus functions that let the Python tests
// reach the value conversions, the argument extraction, the panic boundary and the registry drop
// before the registry's methods use them. Never shipped.
#include <Python.h>

#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

#include "platform/async/runtime.hpp"
#include "velmora-qor-webrtc/src/python/gil.hpp"
#include "velmora-qor-webrtc/src/python/mod.hpp"
#include "velmora-qor-webrtc/src/python/runtime_bridge.hpp"
#include "velmora-qor-webrtc/src/python/tube_registry_binding.hpp"
#include "velmora-qor-webrtc/src/python/tube_registry_binding/capacity.hpp"
#include "velmora-qor-webrtc/src/python/utils.hpp"
#include "velmora-qor-webrtc/src/tube_registry.hpp"

namespace vq = velmora_qor_webrtc;
namespace py = velmora_qor_webrtc::python;
using nlohmann::json;

namespace {

// JSON with its number representation visible: ("i", n), ("u", n), ("f", x); objects as lists of
// (key, value) pairs in the order they are held.
PyObject* tagged(const json& v) {
    switch (v.type()) {
        case json::value_t::number_integer:
            return Py_BuildValue("(sL)", "i", static_cast<long long>(v.get<int64_t>()));
        case json::value_t::number_unsigned:
            return Py_BuildValue("(sK)", "u", static_cast<unsigned long long>(v.get<uint64_t>()));
        case json::value_t::number_float:
            return Py_BuildValue("(sd)", "f", v.get<double>());
        case json::value_t::array: {
            py::PyRef list = py::PyRef::steal(PyList_New(0));
            for (const auto& item : v) {
                py::PyRef t = py::PyRef::steal(tagged(item));
                if (!t || PyList_Append(list.get(), t.get()) < 0) {
                    return nullptr;
                }
            }
            return list.release();
        }
        case json::value_t::object: {
            py::PyRef list = py::PyRef::steal(PyList_New(0));
            for (const auto& [key, item] : v.items()) {
                py::PyRef t = py::PyRef::steal(tagged(item));
                py::PyRef pair =
                    t ? py::PyRef::steal(Py_BuildValue(
                            "(s#O)", key.data(), static_cast<Py_ssize_t>(key.size()), t.get()))
                      : py::PyRef();
                if (!pair || PyList_Append(list.get(), pair.get()) < 0) {
                    return nullptr;
                }
            }
            return list.release();
        }
        default:
            return py::json_to_py(v);
    }
}

PyObject* probe_to_json(PyObject*, PyObject* arg) {
    return py::guarded([arg]() -> PyObject* {
        auto v = py::py_any_to_json_value(arg);
        return v ? tagged(*v) : nullptr;
    });
}

PyObject* probe_settings(PyObject*, PyObject* arg) {
    return py::guarded([arg]() -> PyObject* {
        auto map = py::settings_from_py_dict(arg);
        if (!map) {
            return nullptr;
        }
        json object = json::object();
        for (auto& [k, v] : *map) {
            object[k] = v;
        }
        return tagged(object);
    });
}

PyObject* probe_roundtrip(PyObject*, PyObject* arg) {
    return py::guarded([arg]() -> PyObject* {
        auto v = py::py_any_to_json_value(arg);
        return v ? py::json_to_py(*v) : nullptr;
    });
}

// extract(kind, value): the extraction rule `kind` applied to `value` for the parameter "value".
PyObject* probe_extract(PyObject*, PyObject* args) {
    return py::guarded([args]() -> PyObject* {
        const char* kind = nullptr;
        PyObject* o = nullptr;
        if (!PyArg_ParseTuple(args, "sO", &kind, &o)) {
            return nullptr;
        }
        const std::string k = kind;
        const std::string_view param = "value";
        if (k == "str") {
            auto v = py::to_text(o, param);
            return v ? PyUnicode_FromStringAndSize(v->data(), static_cast<Py_ssize_t>(v->size()))
                     : nullptr;
        }
        if (k == "bool") {
            auto v = py::to_flag(o, param);
            return v ? PyBool_FromLong(*v ? 1 : 0) : nullptr;
        }
        if (k == "u16") {
            auto v = py::to_u16(o, param);
            return v ? PyLong_FromUnsignedLong(*v) : nullptr;
        }
        if (k == "u32") {
            auto v = py::to_u32(o, param);
            return v ? PyLong_FromUnsignedLong(*v) : nullptr;
        }
        if (k == "bytes") {
            auto v = py::to_bytes(o, param);
            return v ? PyBytes_FromStringAndSize(v->data(), static_cast<Py_ssize_t>(v->size()))
                     : nullptr;
        }
        if (k == "byte_list") {
            auto v = py::to_byte_list(o, param);
            return v ? PyBytes_FromStringAndSize(reinterpret_cast<const char*>(v->data()),
                                                 static_cast<Py_ssize_t>(v->size()))
                     : nullptr;
        }
        if (k == "str_list") {
            auto v = py::to_text_list(o, param);
            if (!v) {
                return nullptr;
            }
            py::PyRef list = py::PyRef::steal(PyList_New(0));
            for (const auto& s : *v) {
                py::PyRef item = py::PyRef::steal(
                    PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
                if (!item || PyList_Append(list.get(), item.get()) < 0) {
                    return nullptr;
                }
            }
            return list.release();
        }
        PyErr_SetString(PyExc_ValueError, "unknown kind");
        return nullptr;
    });
}

// bind_method(method, [(name, has_default), ...], args, kwargs): the registry binder's result,
// with "<absent>" for parameters left to their default.
PyObject* probe_bind_method(PyObject*, PyObject* args) {
    return py::guarded([args]() -> PyObject* {
        const char* method = nullptr;
        PyObject *spec = nullptr, *call_args = nullptr, *call_kwargs = nullptr;
        if (!PyArg_ParseTuple(args, "sOOO", &method, &spec, &call_args, &call_kwargs)) {
            return nullptr;
        }
        std::vector<std::string> names;
        std::vector<py::Param> params;
        const Py_ssize_t n = PyList_Size(spec);
        names.reserve(static_cast<size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            const char* name = nullptr;
            int has_default = 0;
            if (!PyArg_ParseTuple(PyList_GetItem(spec, i), "sp", &name, &has_default)) {
                return nullptr;
            }
            names.emplace_back(name);
        }
        for (Py_ssize_t i = 0; i < n; ++i) {
            params.push_back({names[static_cast<size_t>(i)].c_str(),
                              PyObject_IsTrue(PyTuple_GetItem(PyList_GetItem(spec, i), 1)) == 1});
        }
        std::vector<PyObject*> bound;
        PyObject* kwargs = call_kwargs == Py_None ? nullptr : call_kwargs;
        if (!py::bind_arguments(py::registry_method_qualname(method), call_args, kwargs, params,
                                bound)) {
            return nullptr;
        }
        py::PyRef out = py::PyRef::steal(PyList_New(0));
        for (PyObject* b : bound) {
            py::PyRef item =
                b ? py::PyRef::borrow(b) : py::PyRef::steal(PyUnicode_FromString("<absent>"));
            if (!item || PyList_Append(out.get(), item.get()) < 0) {
                return nullptr;
            }
        }
        return out.release();
    });
}

PyObject* probe_panic(PyObject*, PyObject* arg) {
    return py::guarded([arg]() -> PyObject* {
        auto text = py::to_text(arg, "message");
        if (!text) {
            return nullptr;
        }
        throw std::runtime_error(*text);
    });
}

PyObject* probe_panic_without_text(PyObject*, PyObject*) {
    return py::guarded([]() -> PyObject* { throw 42; });
}

std::atomic<int> g_probe_drops{0};
std::atomic<bool> g_probe_drop_on_worker{false};

const char* drop_run_name(py::RegistryDropRun r) {
    switch (r) {
        case py::RegistryDropRun::Inline:
            return "inline";
        case py::RegistryDropRun::Spawned:
            return "spawned";
        case py::RegistryDropRun::None:
            break;
    }
    return "none";
}

PyObject* probe_install_drop_probe(PyObject*, PyObject*) {
    py::set_registry_drop_cleanup([] {
        g_probe_drop_on_worker.store(platform::async::Runtime::on_worker_thread());
        g_probe_drops.fetch_add(1);
    });
    Py_RETURN_NONE;
}

PyObject* probe_drop_state(PyObject*, PyObject*) {
    return Py_BuildValue("(siO)", drop_run_name(py::testing::last_registry_drop()),
                         g_probe_drops.load(), g_probe_drop_on_worker.load() ? Py_True : Py_False);
}

PyObject* probe_mark_cleaned(PyObject*, PyObject* arg) {
    py::mark_explicit_cleanup_called(arg);
    return PyBool_FromLong(py::explicit_cleanup_called(arg) ? 1 : 0);
}

platform::async::Task<void> release_on_runtime_thread(PyObject* owned) {
    py::GilAcquired gil;
    if (gil.ok()) {
        Py_DECREF(owned);
    }
    co_return;
}

// drop_on_runtime_thread(holder): takes the only reference out of the one-item list `holder` and
// drops it on a runtime worker thread, the way a callback running there would.
PyObject* probe_drop_on_runtime_thread(PyObject*, PyObject* holder) {
    return py::guarded([holder]() -> PyObject* {
        PyObject* owned = PySequence_GetItem(holder, 0);
        if (owned == nullptr || PySequence_DelItem(holder, 0) < 0) {
            Py_XDECREF(owned);
            return nullptr;
        }
        auto task = release_on_runtime_thread(owned);
        vq::block_on_without_gil(vq::GilToken{}, std::move(task));
        Py_RETURN_NONE;
    });
}

void print_drop_at_exit() {
    std::printf("drop at exit: %s\n", drop_run_name(py::testing::last_registry_drop()));
    std::fflush(stdout);
}

PyObject* probe_report_drop_at_exit(PyObject*, PyObject*) {
    if (Py_AtExit(print_drop_at_exit) < 0) {
        PyErr_SetString(PyExc_RuntimeError, "no room for an exit function");
        return nullptr;
    }
    Py_RETURN_NONE;
}

// Tubes for the registry methods' tests while Python cannot create them itself: server-mode
// port-forward tubes made through the process-wide registry, gathering host candidates only and
// never reaching a router. Their signal queues are kept here, read by signal_kinds.
std::mutex g_probe_signals_mu;
std::map<std::string, platform::async::Receiver<vq::SignalMessage>> g_probe_signals;

// create_listening_tube(conversation_id) -> tube id
PyObject* probe_create_listening_tube(PyObject*, PyObject* arg) {
    return py::guarded([arg]() -> PyObject* {
        auto conversation_id = py::to_text(arg, "conversation_id");
        if (!conversation_id) {
            return nullptr;
        }
        auto [tx, rx] = platform::async::unbounded_channel<vq::SignalMessage>();
        vq::CreateTubeRequest request{
            .conversation_id = *conversation_id,
            .settings = {{"conversationType", "tunnel"}, {"local_listen_addr", "127.0.0.1:0"}},
            .trickle_ice = true,
            .callback_token = "probe-callback-token",
            .vrelay_server = "",
            .client_version = "ms16.5.0",
            .vlt_config = "QA_HARNESS_DRYRUN_ON",
            .offer = std::nullopt,
            .signal_sender = std::move(tx),
            .tube_id = std::nullopt,
            .python_handler_tx = std::nullopt,
            .capabilities = vq::Capabilities::NONE,
        };
        auto creating = vq::TubeRegistry::instance().create_tube(std::move(request));
        auto created = vq::block_on_without_gil(vq::GilToken{}, std::move(creating));
        if (!created) {
            PyErr_SetString(PyExc_RuntimeError, created.error().c_str());
            return nullptr;
        }
        const std::string tube_id = (*created)["tube_id"];
        {
            std::lock_guard lock(g_probe_signals_mu);
            g_probe_signals.insert_or_assign(tube_id, std::move(rx));
        }
        return PyUnicode_FromStringAndSize(tube_id.data(), static_cast<Py_ssize_t>(tube_id.size()));
    });
}

// signal_kinds(tube_id) -> [(kind, data), ...] of the signals queued since the last call
PyObject* probe_signal_kinds(PyObject*, PyObject* arg) {
    return py::guarded([arg]() -> PyObject* {
        auto tube_id = py::to_text(arg, "tube_id");
        if (!tube_id) {
            return nullptr;
        }
        py::PyRef list = py::PyRef::steal(PyList_New(0));
        std::lock_guard lock(g_probe_signals_mu);
        auto found = g_probe_signals.find(*tube_id);
        if (found == g_probe_signals.end()) {
            return list.release();
        }
        while (auto signal = found->second.try_recv()) {
            py::PyRef pair = py::PyRef::steal(Py_BuildValue(
                "(s#s#)", signal->kind.data(), static_cast<Py_ssize_t>(signal->kind.size()),
                signal->data.data(), static_cast<Py_ssize_t>(signal->data.size())));
            if (!pair || PyList_Append(list.get(), pair.get()) < 0) {
                return nullptr;
            }
        }
        return list.release();
    });
}

// capacity(active_creates, max_concurrent, avg_create_ns, total_creates, total_failures): the
// dictionary check_capacity would return for these admission figures.
PyObject* probe_capacity(PyObject*, PyObject* args) {
    unsigned long long active = 0, max = 0, avg_ns = 0, total = 0, failures = 0;
    if (!PyArg_ParseTuple(args, "KKKKK", &active, &max, &avg_ns, &total, &failures)) {
        return nullptr;
    }
    vq::RegistryMetrics m;
    m.active_creates = active;
    m.max_concurrent = max;
    m.avg_create_time = std::chrono::nanoseconds(static_cast<int64_t>(avg_ns));
    m.total_creates = total;
    m.total_failures = failures;
    return py::capacity_dict(py::capacity_from(m));
}

PyMethodDef kProbeFunctions[] = {
    {"to_json", probe_to_json, METH_O, nullptr},
    {"settings", probe_settings, METH_O, nullptr},
    {"roundtrip", probe_roundtrip, METH_O, nullptr},
    {"extract", probe_extract, METH_VARARGS, nullptr},
    {"bind_method", probe_bind_method, METH_VARARGS, nullptr},
    {"panic", probe_panic, METH_O, nullptr},
    {"panic_without_text", probe_panic_without_text, METH_NOARGS, nullptr},
    {"install_drop_probe", probe_install_drop_probe, METH_NOARGS, nullptr},
    {"drop_state", probe_drop_state, METH_NOARGS, nullptr},
    {"mark_cleaned", probe_mark_cleaned, METH_O, nullptr},
    {"drop_on_runtime_thread", probe_drop_on_runtime_thread, METH_O, nullptr},
    {"report_drop_at_exit", probe_report_drop_at_exit, METH_NOARGS, nullptr},
    {"create_listening_tube", probe_create_listening_tube, METH_O, nullptr},
    {"signal_kinds", probe_signal_kinds, METH_O, nullptr},
    {"capacity", probe_capacity, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

int probe_exec(PyObject* module) {
    if (py::module_exec(module) < 0) {
        return -1;
    }
    return PyModule_AddFunctions(module, kProbeFunctions);
}

PyModuleDef_Slot kProbeSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(probe_exec)},
    {0, nullptr},
};

PyModuleDef kProbeModule = {
    PyModuleDef_HEAD_INIT,
    "velmora_qor_webrtc_probe",
    "",
    0,
    nullptr,
    kProbeSlots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_velmora_qor_webrtc_probe() {
    return PyModuleDef_Init(&kProbeModule);
}
