// velmora_qor_webrtc_probe: the module as Python sees it, plus functions that let the Python tests
// reach the value conversions, the argument extraction, the panic boundary and the registry drop
// before the registry's methods use them. Never shipped.
#include <Python.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/async/runtime.hpp"
#include "velmora-qor-webrtc/src/metrics/collector.hpp"
#include "velmora-qor-webrtc/src/metrics/tasks.hpp"
#include "velmora-qor-webrtc/src/python/executor.hpp"
#include "velmora-qor-webrtc/src/python/gil.hpp"
#include "velmora-qor-webrtc/src/python/handler_task.hpp"
#include "velmora-qor-webrtc/src/python/mod.hpp"
#include "velmora-qor-webrtc/src/python/runtime_bridge.hpp"
#include "velmora-qor-webrtc/src/python/tube_registry_binding.hpp"
#include "velmora-qor-webrtc/src/python/tube_registry_binding/capacity.hpp"
#include "velmora-qor-webrtc/src/python/utils.hpp"
#include "velmora-qor-webrtc/src/resource_manager.hpp"
#include "velmora-qor-webrtc/src/tube_registry.hpp"
#include "velmora-qor-webrtc/src/tube_registry/maps.hpp"

namespace vq = velmora_qor_webrtc;
namespace py = velmora_qor_webrtc::python;
using nlohmann::json;

namespace {

// JSON with its number representation visible: ("i", n), ("u", n), ("f", x); objects as lists of
// (key, value) pairs in the order they are held.
PyObject* tagged(const json& v) {
    // Numbers come back tagged so a test can tell how the converter stored them: JSON 5 held as
    // signed gives ("i", 5), held as unsigned gives ("u", 5), and 5.0 gives ("f", 5.0). Arrays and
    // objects recurse so that nested numbers are tagged too. An object {"a": 1} comes back as
    // [("a", ("i", 1))].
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
                // A null from the nested call already carries a Python exception, so it is only
                // passed up. The PyRef that owns the partial list drops it on return.
                py::PyRef t = py::PyRef::steal(tagged(item));
                if (!t || PyList_Append(list.get(), t.get()) < 0) {
                    return nullptr;
                }
            }
            // release() hands the list's reference to the caller, so the PyRef's destructor leaves
            // it alone.
            return list.release();
        }
        case json::value_t::object: {
            py::PyRef list = py::PyRef::steal(PyList_New(0));
            for (const auto& [key, item] : v.items()) {
                py::PyRef t = py::PyRef::steal(tagged(item));
                // "s#" takes the key with its explicit length, so a key holding NUL bytes is kept
                // whole. "O" adds its own reference to the tagged value, so the PyRef `t` can
                // still drop its reference afterwards.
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
            // Null, booleans and strings already show their kind as Python values, so they go
            // through the shared converter untagged.
            return py::json_to_py(v);
    }
}

// Runs the module's Python-to-JSON conversion on any object and shows the tagged result. A failed
// conversion returns null, leaving the exception it set for the caller.
PyObject* probe_to_json(PyObject*, PyObject* arg) {
    return py::guarded([arg]() -> PyObject* {
        auto v = py::py_any_to_json_value(arg);
        return v ? tagged(*v) : nullptr;
    });
}

// The settings map is copied into a JSON object only so that tagged() can show how each setting's
// number was stored.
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

// Python to JSON and back with no tags, so a test can check that the two converters undo each
// other.
PyObject* probe_roundtrip(PyObject*, PyObject* arg) {
    return py::guarded([arg]() -> PyObject* {
        auto v = py::py_any_to_json_value(arg);
        return v ? py::json_to_py(*v) : nullptr;
    });
}

// extract(kind, value): the extraction rule `kind` applied to `value` for the parameter "value".
PyObject* probe_extract(PyObject*, PyObject* args) {
    // All branches pass the parameter name "value", so any error text a rule produces names that
    // parameter.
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
            // The explicit size keeps text with NUL bytes whole when it goes back to Python.
            return v ? PyUnicode_FromStringAndSize(v->data(), static_cast<Py_ssize_t>(v->size()))
                     : nullptr;
        }
        if (k == "bool") {
            auto v = py::to_flag(o, param);
            return v ? PyBool_FromLong(*v ? 1 : 0) : nullptr;
        }
        if (k == "u16") {
            auto v = py::to_u16(o, param);
            // A u16 or u32 result fits in an unsigned long, so returning it cannot truncate it.
            return v ? PyLong_FromUnsignedLong(*v) : nullptr;
        }
        if (k == "u32") {
            auto v = py::to_u32(o, param);
            return v ? PyLong_FromUnsignedLong(*v) : nullptr;
        }
        // Both byte rules come back as Python bytes, so a test compares contents whichever rule
        // extracted them.
        if (k == "bytes") {
            auto v = py::to_bytes(o, param);
            return v ? PyBytes_FromStringAndSize(v->data(), static_cast<Py_ssize_t>(v->size()))
                     : nullptr;
        }
        if (k == "byte_list") {
            auto v = py::to_byte_list(o, param);
            // byte_list holds unsigned bytes, so its data is reinterpreted as char for the bytes
            // constructor.
            return v ? PyBytes_FromStringAndSize(reinterpret_cast<const char*>(v->data()),
                                                 static_cast<Py_ssize_t>(v->size()))
                     : nullptr;
        }
        if (k == "str_list") {
            auto v = py::to_text_list(o, param);
            if (!v) {
                return nullptr;
            }
            // The text list is rebuilt item by item. A failed item or append returns null, and the
            // partial list is dropped with its PyRef.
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
        // Any kind not matched above is rejected here rather than passed on.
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
        // `spec` is a list of (name, has_default) tuples. `call_kwargs` may be None or a dict.
        if (!PyArg_ParseTuple(args, "sOOO", &method, &spec, &call_args, &call_kwargs)) {
            return nullptr;
        }
        std::vector<std::string> names;
        std::vector<py::Param> params;
        const Py_ssize_t n = PyList_Size(spec);
        names.reserve(static_cast<size_t>(n));
        // The first pass only collects and type-checks the names. "sp" reads the second item by
        // its truth, but that parsed flag is thrown away each round.
        for (Py_ssize_t i = 0; i < n; ++i) {
            const char* name = nullptr;
            int has_default = 0;
            if (!PyArg_ParseTuple(PyList_GetItem(spec, i), "sp", &name, &has_default)) {
                return nullptr;
            }
            names.emplace_back(name);
        }
        // Each Param keeps names[i].c_str(). Building params only after `names` is complete keeps
        // a later growth of `names` from moving the strings under those pointers. The default flag
        // is read again here with PyObject_IsTrue.
        for (Py_ssize_t i = 0; i < n; ++i) {
            params.push_back({names[static_cast<size_t>(i)].c_str(),
                              PyObject_IsTrue(PyTuple_GetItem(PyList_GetItem(spec, i), 1)) == 1});
        }
        std::vector<PyObject*> bound;
        // Python None stands for no keyword arguments, which the binder takes as a null pointer.
        PyObject* kwargs = call_kwargs == Py_None ? nullptr : call_kwargs;
        // The qualified name lets the binder's errors read as they would for that registry method.
        // On success `bound` holds one entry per parameter, and a null entry means the parameter
        // was left to its default.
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

// Throws a std::runtime_error carrying the given text inside guarded, so a test can see what the
// boundary makes of a C++ exception and its message.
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
    // Throws an int, which is not a std::exception and carries no text, to show the boundary's
    // handling of an exception without a message.
    return py::guarded([]() -> PyObject* { throw 42; });
}

// Set only by the cleanup that install_drop_probe registers: how many times it ran, and whether
// its last run was on a runtime worker thread.
std::atomic<int> g_probe_drops{0};
std::atomic<bool> g_probe_drop_on_worker{false};

// None breaks out of the switch, so it reads "none", as does any value outside the three listed.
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
    // The registered cleanup only records its thread and counts the call, so a test sees where and
    // how often a registry drop runs cleanup.
    py::set_registry_drop_cleanup([] {
        g_probe_drop_on_worker.store(platform::async::Runtime::on_worker_thread());
        g_probe_drops.fetch_add(1);
    });
    Py_RETURN_NONE;
}

PyObject* probe_drop_state(PyObject*, PyObject*) {
    // "O" adds a reference to Py_True or Py_False itself, so passing the singletons without an
    // incref is correct here.
    return Py_BuildValue("(siO)", drop_run_name(py::testing::last_registry_drop()),
                         g_probe_drops.load(), g_probe_drop_on_worker.load() ? Py_True : Py_False);
}

PyObject* probe_mark_cleaned(PyObject*, PyObject* arg) {
    // The flag is set and then read back on the same object, so the result shows whether the mark
    // sticks to it.
    py::mark_explicit_cleanup_called(arg);
    return PyBool_FromLong(py::explicit_cleanup_called(arg) ? 1 : 0);
}

// The reference is dropped only after the GIL is taken on the thread running the task, since
// Py_DECREF needs the GIL. If acquiring fails, the reference stays held rather than being dropped
// without it.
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
        // GetItem returns a new reference, and DelItem then removes the list's own. `owned` ends
        // up holding the reference the list had. On either failure Py_XDECREF also covers a null
        // `owned`.
        PyObject* owned = PySequence_GetItem(holder, 0);
        if (owned == nullptr || PySequence_DelItem(holder, 0) < 0) {
            Py_XDECREF(owned);
            return nullptr;
        }
        auto task = release_on_runtime_thread(owned);
        // This thread holds the GIL on entry. The GIL is released while the task runs; otherwise
        // GilAcquired on the worker would wait on this blocked thread.
        vq::block_on_without_gil(vq::GilToken{}, std::move(task));
        Py_RETURN_NONE;
    });
}

// This runs from Py_AtExit, after the interpreter is finalized, so it uses plain printf and no
// Python calls. The flush gets the line out before the process ends.
void print_drop_at_exit() {
    std::printf("drop at exit: %s\n", drop_run_name(py::testing::last_registry_drop()));
    std::fflush(stdout);
}

PyObject* probe_report_drop_at_exit(PyObject*, PyObject*) {
    // Py_AtExit has a fixed table of exit functions and returns -1 once it is full.
    if (Py_AtExit(print_drop_at_exit) < 0) {
        PyErr_SetString(PyExc_RuntimeError, "no room for an exit function");
        return nullptr;
    }
    Py_RETURN_NONE;
}

// ---- Registry queries and clean-up ------------------------------------------------------------

// Tubes for the registry methods' tests while Python cannot create them itself: server-mode
// port-forward tubes made through the process-wide registry, gathering host candidates only and
// never reaching a router. Their signal queues are kept here, read by signal_kinds.
std::mutex g_probe_signals_mu;
// Keyed by tube id. Each receiver holds the signals its tube has sent and not yet read by
// signal_kinds.
std::map<std::string, platform::async::Receiver<vq::SignalMessage>> g_probe_signals;

// create_listening_tube(conversation_id) -> tube id
PyObject* probe_create_listening_tube(PyObject*, PyObject* arg) {
    return py::guarded([arg]() -> PyObject* {
        auto conversation_id = py::to_text(arg, "conversation_id");
        if (!conversation_id) {
            return nullptr;
        }
        // The sender goes into the request and the receiver is kept below, so the tube's signals
        // queue up here instead of going anywhere else.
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
        // create_tube yields a task. It is run to completion here with the GIL released, and its
        // error text becomes a RuntimeError.
        auto created = vq::block_on_without_gil(vq::GilToken{}, std::move(creating));
        if (!created) {
            PyErr_SetString(PyExc_RuntimeError, created.error().c_str());
            return nullptr;
        }
        // The created result is JSON that carries the new tube's id under "tube_id".
        const std::string tube_id = (*created)["tube_id"];
        {
            std::lock_guard lock(g_probe_signals_mu);
            // insert_or_assign replaces any receiver already stored for the same id, which drops
            // the old queue's reading end.
            g_probe_signals.insert_or_assign(tube_id, std::move(rx));
        }
        return PyUnicode_FromStringAndSize(tube_id.data(), static_cast<Py_ssize_t>(tube_id.size()));
    });
}

// signal_kinds(tube_id) -> [(kind, data), ...] of the signals queued since the last call
PyObject* probe_signal_kinds(PyObject*, PyObject* arg) {
    // An unknown tube id gives an empty list rather than an error.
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
        // try_recv never waits, so only signals already queued are returned, in the order they
        // arrived. The lock is held for the whole drain.
        while (auto signal = found->second.try_recv()) {
            // Kind and data are passed with explicit lengths, so text containing NUL bytes comes
            // back whole.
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
    // "K" reads each figure as unsigned long long with no overflow check. The average is given in
    // nanoseconds and stored as a nanosecond duration.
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
    // capacity_from turns the metrics into admission figures, and capacity_dict builds the same
    // dictionary check_capacity returns.
    return py::capacity_dict(py::capacity_from(m));
}

// ---- Administration methods: real resources, tubes and callback threads behind them ----------

// exhaust_ice_agents(): takes every ICE-agent permit there is, is refused one more, and gives them
// all back; the number it held.
PyObject* probe_exhaust_ice_agents(PyObject*, PyObject*) {
    return py::guarded([]() -> PyObject* {
        // Permits are kept in `held` so that none is returned before the refusal. For example,
        // with three permits free the loop takes three, is refused the fourth and returns 3. The
        // permits go back when `held` is destroyed at return.
        std::vector<vq::IceAgentPermit> held;
        for (;;) {
            auto permit = vq::resource_manager().acquire_ice_agent_permit();
            if (!permit) {
                break;
            }
            held.push_back(std::move(*permit));
        }
        return PyLong_FromSize_t(held.size());
    });
}

// pool_turn(url, in_use): one pooled relay credential; an entry not in use reads a usage of 0.
PyObject* probe_pool_turn(PyObject*, PyObject* args) {
    return py::guarded([args]() -> PyObject* {
        const char* url = nullptr;
        int in_use = 1;
        // Both arguments are required by the format, so the default of 1 for `in_use` is always
        // overwritten. "p" reads the flag by its truth.
        if (!PyArg_ParseTuple(args, "sp", &url, &in_use)) {
            return nullptr;
        }
        // The returned usage counter is shared with the pool entry. Storing 0 in it makes the
        // entry read as not in use.
        auto count = vq::resource_manager().pool_turn_connection(url, "probe-user", "probe-pass");
        if (!in_use) {
            count->store(0);
        }
        Py_RETURN_NONE;
    });
}

// turn_pool(): {url: number of pooled entries}.
PyObject* probe_turn_pool(PyObject*, PyObject*) {
    return py::guarded([]() -> PyObject* {
        py::PyRef dict = py::PyRef::steal(PyDict_New());
        // The pool is read from a snapshot, and each URL maps to how many entries it has.
        for (const auto& [url, entries] : vq::resource_manager().turn_pool_snapshot()) {
            py::PyRef n = py::PyRef::steal(PyLong_FromSize_t(entries.size()));
            if (!n || PyDict_SetItemString(dict.get(), url.c_str(), n.get()) < 0) {
                return nullptr;
            }
        }
        return dict.release();
    });
}

// add_bare_tube(tube_id, conversation_id, tokens): a tube without a peer connection in the
// registry, mapped from the conversation, with one channel record per item of `tokens` (a str
// token, or None for a record without one).
PyObject* probe_add_bare_tube(PyObject*, PyObject* args) {
    return py::guarded([args]() -> PyObject* {
        const char* tube_id = nullptr;
        const char* conversation_id = nullptr;
        PyObject* tokens = nullptr;
        if (!PyArg_ParseTuple(args, "ssO", &tube_id, &conversation_id, &tokens)) {
            return nullptr;
        }
        // The tube is made with the given ids and no peer connection, so tests can reach registry
        // paths that look only at its maps and channel records.
        auto tube = vq::Tube::create(false, std::string(conversation_id), std::nullopt,
                                     std::string(tube_id), vq::Capabilities::NONE);
        const Py_ssize_t n = PySequence_Size(tokens);
        // Channel records are named by position. Tokens ["a", None] give "channel-0" with callback
        // token "a" and "channel-1" with no token.
        for (Py_ssize_t i = 0; i < n; ++i) {
            py::PyRef item = py::PyRef::steal(PySequence_GetItem(tokens, i));
            vq::ChannelMetadata meta;
            if (item && item.get() != Py_None) {
                Py_ssize_t size = 0;
                // A non-str item makes this fail with a TypeError. The tube, never registered, is
                // simply dropped.
                const char* token = PyUnicode_AsUTF8AndSize(item.get(), &size);
                if (token == nullptr) {
                    return nullptr;
                }
                meta.callback_token = std::string(token, static_cast<size_t>(size));
            }
            // Nobody else sees the tube yet, so its map needs no lock.
            tube->channel_metadata.value.emplace("channel-" + std::to_string(i), std::move(meta));
        }
        // The tube is registered only after its channel records are complete. The conversation map
        // points from the conversation id to the tube id, so lookups by conversation find the same
        // tube.
        auto& maps = *vq::TubeRegistry::instance().maps();
        maps.tubes.insert(tube_id, tube);
        maps.conversations.insert(conversation_id, tube_id);
        Py_RETURN_NONE;
    });
}

// make_offering_tube(conversation_id): a real tube in test mode that made an offer; its id.
PyObject* probe_make_offering_tube(PyObject*, PyObject* arg) {
    // No offer is passed in, so the tube makes its own. Unlike create_listening_tube, this keeps
    // no signal receiver: `signal_rx` is dropped when the lambda returns.
    return py::guarded([arg]() -> PyObject* {
        auto conversation_id = py::to_text(arg, "conversation_id");
        if (!conversation_id) {
            return nullptr;
        }
        auto [signal_tx, signal_rx] = platform::async::unbounded_channel<vq::SignalMessage>();
        vq::CreateTubeRequest request{
            .conversation_id = *conversation_id,
            .settings = {{"conversationType", "tunnel"},
                         {"target_host", "127.0.0.1"},
                         {"target_port", 9}},
            .trickle_ice = true,
            .callback_token = "probe-token",
            .vrelay_server = "",
            .client_version = "probe",
            .vlt_config = std::string("QA_HARNESS_DRYRUN_ON"),
            .offer = std::nullopt,
            .signal_sender = std::move(signal_tx),
            .tube_id = std::nullopt,
            .python_handler_tx = std::nullopt,
            .capabilities = vq::Capabilities::NONE,
        };
        auto created = vq::block_on_without_gil(
            vq::GilToken{}, vq::TubeRegistry::instance().create_tube(std::move(request)));
        if (!created) {
            PyErr_SetString(PyExc_RuntimeError, created.error().c_str());
            return nullptr;
        }
        // `id` refers into `created`, which lives until the return, and
        // PyUnicode_FromStringAndSize copies the text.
        const std::string& id = created->at("tube_id");
        return PyUnicode_FromStringAndSize(id.data(), static_cast<Py_ssize_t>(id.size()));
    });
}

// forget_tube(tube_id): takes the tube out of the registry without closing anything.
PyObject* probe_forget_tube(PyObject*, PyObject* arg) {
    return py::guarded([arg]() -> PyObject* {
        auto tube_id = py::to_text(arg, "tube_id");
        if (!tube_id) {
            return nullptr;
        }
        // Only the registry's maps lose the tube. Whatever it holds open stays open for as long as
        // other holders keep it.
        vq::TubeRegistry::instance().maps()->remove_tube(*tube_id);
        Py_RETURN_NONE;
    });
}

// close_tube(tube_id): the registry's whole close, waited for.
PyObject* probe_close_tube(PyObject*, PyObject* arg) {
    return py::guarded([arg]() -> PyObject* {
        auto tube_id = py::to_text(arg, "tube_id");
        if (!tube_id) {
            return nullptr;
        }
        // The close is run to completion with the GIL released. Its error text becomes a
        // RuntimeError.
        auto closed = vq::block_on_without_gil(
            vq::GilToken{}, vq::TubeRegistry::instance().close_tube(*tube_id, std::nullopt));
        if (!closed) {
            PyErr_SetString(PyExc_RuntimeError, closed.error().c_str());
            return nullptr;
        }
        Py_RETURN_NONE;
    });
}

// breaker_fail(tube_id, error_type, times): failures recorded on the tube's ICE-restart breaker.
PyObject* probe_breaker_fail(PyObject*, PyObject* args) {
    return py::guarded([args]() -> PyObject* {
        const char* tube_id = nullptr;
        const char* error_type = nullptr;
        int times = 0;
        if (!PyArg_ParseTuple(args, "ssi", &tube_id, &error_type, &times)) {
            return nullptr;
        }
        // A missing tube and a tube without a peer connection give the same error.
        auto tube = vq::TubeRegistry::instance().get_by_tube_id(tube_id);
        auto pc = tube ? tube->peer_connection.load() : nullptr;
        if (!pc) {
            PyErr_SetString(PyExc_RuntimeError, "no peer connection");
            return nullptr;
        }
        // A count of zero or less records nothing. Each failure goes to the breaker under the
        // given error type.
        for (int i = 0; i < times; ++i) {
            pc->circuit_breaker.record_failure("probe failure", error_type);
        }
        Py_RETURN_NONE;
    });
}

// run_python hands the call to the Python-call thread, and the task completes only when that call
// has run.
platform::async::Task<void> call_on_python_thread(std::function<void()> call) {
    auto run = py::run_python(std::move(call));
    co_await std::move(run);
}

// in_callback(fn): fn() run the way a signal or handler callback runs (a Python-call thread while
// a runtime task waits for it); its result, or its exception raised here.
PyObject* probe_in_callback(PyObject*, PyObject* fn) {
    return py::guarded([fn]() -> PyObject* {
        PyObject* result = nullptr;
        PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
        // Capturing by reference is sound because block_on_without_gil below waits for the call to
        // finish. The GIL is taken on the Python-call thread because this thread gives it up while
        // it waits.
        std::function<void()> call = [&] {
            py::GilAcquired gil;
            result = PyObject_CallNoArgs(fn);
            if (result == nullptr) {
                // A Python exception belongs to the thread that raised it, so it is fetched there.
                // Its type, value and traceback references move to this thread.
                PyErr_Fetch(&type, &value, &tb);
            }
        };
        auto task = call_on_python_thread(std::move(call));
        vq::block_on_without_gil(vq::GilToken{}, std::move(task));
        if (result == nullptr) {
            // PyErr_Restore takes over the fetched references, so the callback's exception is
            // raised to this caller as though fn ran here.
            PyErr_Restore(type, value, tb);
        }
        return result;
    });
}

// The receiving end of the outbound handler queue the probe registered, read by the test itself
// in place of the outbound sender task.
std::optional<platform::async::Receiver<py::OutboundHandlerMessage>>& probe_outbound_receiver() {
    // Allocated once and never destroyed, so the receiver stays in place for every thread until
    // the process exits.
    static auto* rx = new std::optional<platform::async::Receiver<py::OutboundHandlerMessage>>();
    return *rx;
}

// register_outbound(): registers a fresh outbound handler queue as the process's.
PyObject* probe_register_outbound(PyObject*, PyObject*) {
    return py::guarded([]() -> PyObject* {
        // The probe's queue has the same bound as the handler queue. Storing the receiver
        // replaces, and so drops, one from an earlier registration.
        auto [tx, rx] =
            platform::async::bounded_channel<py::OutboundHandlerMessage>(py::kHandlerQueueCapacity);
        probe_outbound_receiver().emplace(std::move(rx));
        // The sender becomes the process's outbound handler sender, and the test reads the other
        // end through take_outbound.
        py::register_outbound_sender(std::move(tx));
        Py_RETURN_NONE;
    });
}

// take_outbound(): the queued messages as (conversation_id, conn_no, bytes), oldest first.
PyObject* probe_take_outbound(PyObject*, PyObject*) {
    return py::guarded([]() -> PyObject* {
        py::PyRef list = py::PyRef::steal(PyList_New(0));
        auto& rx = probe_outbound_receiver();
        // With no receiver registered, or once it is dropped, the loop ends at once and an empty
        // list comes back.
        while (rx) {
            auto message = rx->try_recv();
            if (!message) {
                break;
            }
            // An empty message may have no storage; "y#" reads a null pointer as None.
            const char* bytes = message->data.size() == 0
                                    ? ""
                                    : reinterpret_cast<const char*>(message->data.data());
            // "I" passes conn_no as an unsigned int, and "y#" gives the data as bytes of the
            // stated size.
            py::PyRef item = py::PyRef::steal(Py_BuildValue(
                "(s#Iy#)", message->conversation_id.data(),
                static_cast<Py_ssize_t>(message->conversation_id.size()), message->conn_no, bytes,
                static_cast<Py_ssize_t>(message->data.size())));
            if (!item || PyList_Append(list.get(), item.get()) < 0) {
                return nullptr;
            }
        }
        return list.release();
    });
}

// drop_outbound(): drops the receiving end, closing the registered queue.
PyObject* probe_drop_outbound(PyObject*, PyObject*) {
    // Dropping the receiver lets a test check how senders behave once the registered queue is
    // closed.
    probe_outbound_receiver().reset();
    Py_RETURN_NONE;
}

// ---- Statistics probes ----------------------------------------------------------------------
// The metrics store and the registry filled the way tubes and their reports would fill them, so
// that the statistics methods can be read back against known records.

namespace stats_probe {

namespace metrics = vq::metrics;

// PyFloat_AsDouble returns -1.0 both as a value and as its error sign, so only a set exception
// marks failure. Passing -1 gives -1.0 and no error.
std::optional<double> real_of(PyObject* o) {
    const double v = PyFloat_AsDouble(o);
    if (v == -1.0 && PyErr_Occurred()) {
        return std::nullopt;
    }
    return v;
}

// -1 cast to unsigned is both a valid maximum and the error sign, so the exception check decides.
// A negative int fails with an OverflowError.
std::optional<unsigned long long> count_of(PyObject* o) {
    const unsigned long long v = PyLong_AsUnsignedLongLong(o);
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        return std::nullopt;
    }
    return v;
}

// A setter of one field of a record from a Python value; false with the exception set.
template <class Record>
using Setter = std::function<bool(Record&, PyObject*)>;

// `get` returns a reference to the field inside the record. The field is written only after the
// value converts, and a failure returns false with the exception still set.
template <class Record, class Get>
Setter<Record> real(Get get) {
    return [get](Record& r, PyObject* o) {
        auto v = real_of(o);
        if (v) {
            get(r) = *v;
        }
        return v.has_value();
    };
}

// None empties the optional field, and any other value must convert to a float.
template <class Record, class Get>
Setter<Record> optional_real(Get get) {
    return [get](Record& r, PyObject* o) {
        if (o == Py_None) {
            get(r) = std::nullopt;
            return true;
        }
        auto v = real_of(o);
        if (v) {
            get(r) = *v;
        }
        return v.has_value();
    };
}

// The value is cast to the field's own type, whatever width that field has.
template <class Record, class Get>
Setter<Record> count(Get get) {
    return [get](Record& r, PyObject* o) {
        auto v = count_of(o);
        if (v) {
            get(r) = static_cast<std::remove_reference_t<decltype(get(r))>>(*v);
        }
        return v.has_value();
    };
}

// Durations are given in nanoseconds, so that truncation to whole milliseconds shows.
template <class Record, class Get>
Setter<Record> nanos(Get get) {
    // Nanoseconds are split into whole seconds and the remainder: 1500000000 becomes Duration(1,
    // 500000000).
    return [get](Record& r, PyObject* o) {
        auto v = count_of(o);
        if (v) {
            get(r) = platform::async::Duration(*v / 1000000000u,
                                               static_cast<uint32_t>(*v % 1000000000u));
        }
        return v.has_value();
    };
}

// The text rule names the parameter "value" in any error it sets.
template <class Record, class Get>
Setter<Record> text(Get get) {
    return [get](Record& r, PyObject* o) {
        auto v = py::to_text(o, "value");
        if (v) {
            get(r) = *v;
        }
        return v.has_value();
    };
}

using M = metrics::ConnectionMetrics;
using A = metrics::AggregatedMetrics;

// Each entry pairs the key with a setter. The lambda returns `auto&` so that it yields the member
// itself, not a copy, and writes reach the record.
#define STATS_PROBE_FIELD(R, kind, key, expr)             \
    {                                                     \
        key, kind<R>([](R & m) -> auto& { return expr; }) \
    }

// The table is built once, on first use, and looked up by the keys a test passes in its dict.
const std::map<std::string, Setter<M>>& record_fields() {
    static const std::map<std::string, Setter<M>> fields = {
        STATS_PROBE_FIELD(M, count, "messages_sent", m.messages_sent),
        STATS_PROBE_FIELD(M, count, "messages_received", m.messages_received),
        STATS_PROBE_FIELD(M, count, "total_bytes_sent", m.total_bytes_sent),
        STATS_PROBE_FIELD(M, count, "total_bytes_received", m.total_bytes_received),
        STATS_PROBE_FIELD(M, count, "total_errors", m.total_errors),
        STATS_PROBE_FIELD(M, count, "retry_count", m.retry_count),
        STATS_PROBE_FIELD(M, count, "active_alert_count", m.active_alert_count),
        STATS_PROBE_FIELD(M, nanos, "avg_rtt_ns", m.avg_rtt),
        STATS_PROBE_FIELD(M, nanos, "p95_latency_ns", m.p95_latency),
        STATS_PROBE_FIELD(M, nanos, "p99_latency_ns", m.p99_latency),
        STATS_PROBE_FIELD(M, nanos, "current_message_latency_ns", m.current_message_latency),
        STATS_PROBE_FIELD(M, real, "error_rate", m.error_rate),
        STATS_PROBE_FIELD(M, optional_real, "rtt_ms", m.webrtc_metrics.rtc_stats.rtt_ms),
        STATS_PROBE_FIELD(M, real, "jitter_ms", m.webrtc_metrics.rtc_stats.jitter_ms),
        STATS_PROBE_FIELD(M, real, "packet_loss_rate", m.webrtc_metrics.rtc_stats.packet_loss_rate),
        STATS_PROBE_FIELD(M, real, "current_bitrate", m.webrtc_metrics.rtc_stats.current_bitrate),
        STATS_PROBE_FIELD(M, text, "ice_connection_state",
                          m.webrtc_metrics.rtc_stats.ice_connection_state),
        STATS_PROBE_FIELD(M, count, "active_data_channels",
                          m.webrtc_metrics.rtc_stats.active_data_channels),
        STATS_PROBE_FIELD(M, count, "total_candidates",
                          m.webrtc_metrics.rtc_stats.ice_stats.total_candidates),
        STATS_PROBE_FIELD(M, count, "host_candidates",
                          m.webrtc_metrics.rtc_stats.ice_stats.host_candidates),
        STATS_PROBE_FIELD(M, count, "srflx_candidates",
                          m.webrtc_metrics.rtc_stats.ice_stats.srflx_candidates),
        STATS_PROBE_FIELD(M, count, "relay_candidates",
                          m.webrtc_metrics.rtc_stats.ice_stats.relay_candidates),
        STATS_PROBE_FIELD(M, optional_real, "first_candidate_time_ms",
                          m.webrtc_metrics.rtc_stats.ice_stats.first_candidate_time_ms),
        STATS_PROBE_FIELD(M, optional_real, "gathering_complete_time_ms",
                          m.webrtc_metrics.rtc_stats.ice_stats.gathering_complete_time_ms),
        STATS_PROBE_FIELD(M, real, "turn_allocation_success_rate",
                          m.webrtc_metrics.rtc_stats.ice_stats.turn_allocation_success_rate),
        STATS_PROBE_FIELD(M, optional_real, "turn_allocation_time_ms",
                          m.webrtc_metrics.rtc_stats.ice_stats.turn_allocation_time_ms),
        STATS_PROBE_FIELD(M, optional_real, "client_to_vrelay_latency_ms",
                          m.webrtc_metrics.connection_legs.client_to_vrelay_latency_ms),
        STATS_PROBE_FIELD(M, optional_real, "vrelay_to_ostrel_latency_ms",
                          m.webrtc_metrics.connection_legs.vrelay_to_ostrel_latency_ms),
        STATS_PROBE_FIELD(M, optional_real, "end_to_end_latency_ms",
                          m.webrtc_metrics.connection_legs.end_to_end_latency_ms),
        STATS_PROBE_FIELD(M, optional_real, "stun_response_time_ms",
                          m.webrtc_metrics.connection_legs.stun_response_time_ms),
        STATS_PROBE_FIELD(M, optional_real, "turn_allocation_latency_ms",
                          m.webrtc_metrics.connection_legs.turn_allocation_latency_ms),
        STATS_PROBE_FIELD(M, optional_real, "data_channel_establishment_ms",
                          m.webrtc_metrics.connection_legs.data_channel_establishment_ms),
        STATS_PROBE_FIELD(M, optional_real, "ice_connection_establishment_ms",
                          m.webrtc_metrics.connection_legs.ice_connection_establishment_ms),
        {"dtls_ready",
         [](M& m, PyObject* o) {
             // Any Python value is taken by its truth, and this setter always reports success.
             m.webrtc_metrics.rtc_stats.dtls_ready = PyObject_IsTrue(o) == 1;
             return true;
         }},
        {"quality",
         [](M& m, PyObject* o) {
             auto name = py::to_text(o, "quality");
             // Tries the four quality values by their names. A non-str name fails in to_text,
             // which has already set the exception, so no second error is set.
             for (uint8_t q = 0; name && q < 4; ++q) {
                 auto quality = static_cast<metrics::ConnectionQuality>(q);
                 if (metrics::quality_name(quality) == *name) {
                     m.connection_quality = quality;
                     return true;
                 }
             }
             if (name) {
                 // Only a str that names no quality gets this ValueError.
                 PyErr_SetString(PyExc_ValueError, "unknown quality");
             }
             return false;
         }},
        {"stun_response_times",
         [](M& m, PyObject* o) {
             // The whole list is built before it is assigned, so an item that is not a number
             // leaves the stored times as they were.
             std::vector<double> times;
             const Py_ssize_t n = PySequence_Size(o);
             for (Py_ssize_t i = 0; i < n; ++i) {
                 py::PyRef item = py::PyRef::steal(PySequence_GetItem(o, i));
                 auto v = item ? real_of(item.get()) : std::nullopt;
                 if (!v) {
                     return false;
                 }
                 times.push_back(*v);
             }
             m.webrtc_metrics.rtc_stats.ice_stats.stun_response_times = std::move(times);
             // A negative size means `o` was not a sequence. The loop is then skipped and false is
             // returned with that error.
             return n >= 0;
         }},
        // Moves the registration back, so that the rates have whole seconds to divide by.
        {"established_ago_ms",
         [](M& m, PyObject* o) {
             auto v = count_of(o);
             if (v) {
                 // The time is taken from the collector's own clock, so it matches the clock the
                 // rates are computed with. Passing 5000 puts the registration five seconds before
                 // now.
                 m.established_at = metrics::METRICS_COLLECTOR().clock()->wall_now() -
                                    std::chrono::milliseconds(*v);
             }
             return v.has_value();
         }},
    };
    return fields;
}

const std::map<std::string, Setter<A>>& aggregate_fields() {
    // The same setter kinds as for a connection record, applied to the stored totals.
    static const std::map<std::string, Setter<A>> fields = {
        STATS_PROBE_FIELD(A, count, "active_connections", m.active_connections),
        STATS_PROBE_FIELD(A, count, "active_tubes", m.active_tubes),
        STATS_PROBE_FIELD(A, nanos, "avg_system_rtt_ns", m.avg_system_rtt),
        STATS_PROBE_FIELD(A, real, "avg_packet_loss", m.avg_packet_loss),
        STATS_PROBE_FIELD(A, real, "total_message_throughput", m.total_message_throughput),
        STATS_PROBE_FIELD(A, real, "total_bandwidth", m.total_bandwidth),
        STATS_PROBE_FIELD(A, count, "poor_connections", m.poor_connections),
        STATS_PROBE_FIELD(A, count, "memory_usage_bytes", m.memory_usage_bytes),
    };
    return fields;
}

#undef STATS_PROBE_FIELD

// The dict is walked in insertion order, and PyDict_Next yields borrowed references, so none are
// dropped here. Work stops at the first bad key or value, and the fields before it are already
// written.
template <class Record>
bool apply_fields(Record& record, PyObject* fields,
                  const std::map<std::string, Setter<Record>>& table) {
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(fields, &pos, &key, &value)) {
        auto name = py::to_text(key, "field");
        if (!name) {
            return false;
        }
        auto it = table.find(*name);
        if (it == table.end()) {
            // An unknown field name raises KeyError rather than being skipped, so a misspelt key
            // in a test fails loudly.
            PyErr_Format(PyExc_KeyError, "no such field: %s", name->c_str());
            return false;
        }
        if (!it->second(record, value)) {
            return false;
        }
    }
    return true;
}

// quiet(): the collector's periodic tasks stop, so that nothing replaces what a test put into
// the store; a pass that was already running is given time to end.
PyObject* quiet(PyObject*, PyObject*) {
    // shutdown() stops the periodic tasks. The sleep then gives a pass that has already started
    // time to finish.
    metrics::METRICS_COLLECTOR().shutdown();
    {
        // The GIL is released for the wait so that other threads needing it can run meanwhile.
        py::GilReleased released;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    Py_RETURN_NONE;
}

PyObject* resume(PyObject*, PyObject*) {
    return py::guarded([]() -> PyObject* {
        // Restarts the periodic tasks that quiet() stopped.
        metrics::METRICS_COLLECTOR().start_background_tasks();
        Py_RETURN_NONE;
    });
}

// register(conversation_id, tube_id)
PyObject* register_connection(PyObject*, PyObject* args) {
    const char *conversation_id = nullptr, *tube_id = nullptr;
    if (!PyArg_ParseTuple(args, "ss", &conversation_id, &tube_id)) {
        return nullptr;
    }
    // Creates the collector's record for the conversation, tied to the tube, which set_record then
    // fills.
    metrics::METRICS_COLLECTOR().register_connection(conversation_id, tube_id);
    Py_RETURN_NONE;
}

PyObject* unregister_connection(PyObject*, PyObject* arg) {
    auto conversation_id = py::to_text(arg, "conversation_id");
    if (!conversation_id) {
        return nullptr;
    }
    // Removes the conversation's record from the collector.
    metrics::METRICS_COLLECTOR().unregister_connection(*conversation_id);
    Py_RETURN_NONE;
}

// set_record(conversation_id, {field: value}): false when the conversation has no record.
PyObject* set_record(PyObject*, PyObject* args) {
    const char* conversation_id = nullptr;
    PyObject* fields = nullptr;
    // "O!" with PyDict_Type rejects anything but a dict with a TypeError before the collector is
    // touched.
    if (!PyArg_ParseTuple(args, "sO!", &conversation_id, &PyDict_Type, &fields)) {
        return nullptr;
    }
    bool ok = true;
    // The callback runs only when the conversation has a tracker. With no record, `ok` stays true
    // and the call returns False without reading the fields.
    const bool found = metrics::METRICS_COLLECTOR().update_tracker(
        conversation_id, [&](metrics::ConnectionTracker& t) {
            ok = apply_fields(t.metrics, fields, record_fields());
        });
    if (!ok) {
        return nullptr;
    }
    return PyBool_FromLong(found ? 1 : 0);
}

// set_aggregate({field: value}): the stored totals, stamped now, with the given fields.
PyObject* set_aggregate(PyObject*, PyObject* fields) {
    auto& collector = metrics::METRICS_COLLECTOR();
    // empty_at starts the totals at the collector's current time. Fields not named in the dict
    // keep the values empty_at gives them.
    auto aggregated = metrics::AggregatedMetrics::empty_at(collector.clock()->wall_now());
    // A non-dict gets this TypeError. A failed field keeps the exception its setter raised.
    if (!PyDict_Check(fields) || !apply_fields(aggregated, fields, aggregate_fields())) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_TypeError, "a dict of fields");
        }
        return nullptr;
    }
    // The built totals replace what the collector has stored, and the statistics methods then read
    // them.
    collector.store_aggregated(aggregated);
    Py_RETURN_NONE;
}

// aggregate_now(): one pass of the aggregation task.
PyObject* aggregate_now(PyObject*, PyObject*) {
    // Runs one aggregation pass on the calling thread, so its result is stored by the time this
    // returns.
    metrics::BackgroundTasks::aggregate_once(metrics::METRICS_COLLECTOR());
    Py_RETURN_NONE;
}

// raise_alert(type, severity, message, conversation_id, tube_id, [(key, value), ...])
PyObject* raise_alert(PyObject*, PyObject* args) {
    const char *type_name = nullptr, *severity_name = nullptr, *message = nullptr;
    PyObject *conversation = nullptr, *tube = nullptr, *details = nullptr;
    if (!PyArg_ParseTuple(args, "sssOOO", &type_name, &severity_name, &message, &conversation,
                          &tube, &details)) {
        return nullptr;
    }
    std::optional<metrics::AlertType> type;
    // Alert types are tried by number and matched by name. A type numbered beyond the loop bound
    // cannot be named here.
    for (uint8_t i = 0; i < 10; ++i) {
        if (metrics::alert_type_name(static_cast<metrics::AlertType>(i)) == type_name) {
            type = static_cast<metrics::AlertType>(i);
        }
    }
    std::optional<metrics::AlertSeverity> severity;
    // Severities are matched by name the same way, over the three values tried.
    for (uint8_t i = 0; i < 3; ++i) {
        if (metrics::severity_name(static_cast<metrics::AlertSeverity>(i)) == severity_name) {
            severity = static_cast<metrics::AlertSeverity>(i);
        }
    }
    if (!type || !severity) {
        PyErr_SetString(PyExc_ValueError, "unknown alert type or severity");
        return nullptr;
    }
    // None stands for no id. Otherwise the id must be text.
    auto optional_text = [](PyObject* o) -> std::optional<std::string> {
        return o == Py_None ? std::nullopt : py::to_text(o, "id");
    };
    metrics::AlertDetails pairs;
    // `details` is a sequence of (key, value) string tuples, kept in their order. A malformed item
    // stops the call with the parse error.
    const Py_ssize_t n = PySequence_Size(details);
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::PyRef item = py::PyRef::steal(PySequence_GetItem(details, i));
        const char *k = nullptr, *v = nullptr;
        if (!item || !PyArg_ParseTuple(item.get(), "ss", &k, &v)) {
            return nullptr;
        }
        pairs.emplace_back(k, v);
    }
    // The alert goes through the collector's own alert store, the one the statistics methods read.
    metrics::METRICS_COLLECTOR().alerts().raise_alert(
        *type, *severity, message, optional_text(conversation), optional_text(tube), pairs);
    Py_RETURN_NONE;
}

// bare_tube(conversation_id or None): a tube in the registry that never got a peer connection.
PyObject* bare_tube(PyObject*, PyObject* arg) {
    return py::guarded([arg]() -> PyObject* {
        std::optional<std::string> conversation_id;
        // None leaves the tube without a conversation, and any other argument must be text.
        if (arg != Py_None) {
            conversation_id = py::to_text(arg, "conversation_id");
            if (!conversation_id) {
                return nullptr;
            }
        }
        // No tube id is given, so the tube's id comes from Tube::create. Only the tube map gets
        // the tube, not the conversation map, unlike add_bare_tube.
        auto tube = vq::Tube::create(false, conversation_id, std::nullopt, std::nullopt,
                                     vq::Capabilities::NONE);
        vq::TubeRegistry::instance().maps()->tubes.insert(tube->id, tube);
        return PyUnicode_FromString(tube->id.c_str());
    });
}

}  // namespace stats_probe

// METH_O functions receive one object, METH_VARARGS a tuple, and METH_NOARGS nothing. The all-null
// entry at the end marks the table's end for PyModule_AddFunctions.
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
    {"exhaust_ice_agents", probe_exhaust_ice_agents, METH_NOARGS, nullptr},
    {"pool_turn", probe_pool_turn, METH_VARARGS, nullptr},
    {"turn_pool", probe_turn_pool, METH_NOARGS, nullptr},
    {"add_bare_tube", probe_add_bare_tube, METH_VARARGS, nullptr},
    {"make_offering_tube", probe_make_offering_tube, METH_O, nullptr},
    {"forget_tube", probe_forget_tube, METH_O, nullptr},
    {"close_tube", probe_close_tube, METH_O, nullptr},
    {"breaker_fail", probe_breaker_fail, METH_VARARGS, nullptr},
    {"in_callback", probe_in_callback, METH_O, nullptr},
    {"register_outbound", probe_register_outbound, METH_NOARGS, nullptr},
    {"take_outbound", probe_take_outbound, METH_NOARGS, nullptr},
    {"drop_outbound", probe_drop_outbound, METH_NOARGS, nullptr},
    // Statistics probes.
    {"metrics_quiet", stats_probe::quiet, METH_NOARGS, nullptr},
    {"metrics_resume", stats_probe::resume, METH_NOARGS, nullptr},
    {"metrics_register", stats_probe::register_connection, METH_VARARGS, nullptr},
    {"metrics_unregister", stats_probe::unregister_connection, METH_O, nullptr},
    {"metrics_set_record", stats_probe::set_record, METH_VARARGS, nullptr},
    {"metrics_set_aggregate", stats_probe::set_aggregate, METH_O, nullptr},
    {"metrics_aggregate_now", stats_probe::aggregate_now, METH_NOARGS, nullptr},
    {"metrics_raise_alert", stats_probe::raise_alert, METH_VARARGS, nullptr},
    {"bare_tube", stats_probe::bare_tube, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The shipped module's exec runs first, so the probe module offers everything the real module
// does. The probe functions are added on top, and a failure in either step gives -1 with the
// exception set.
int probe_exec(PyObject* module) {
    if (py::module_exec(module) < 0) {
        return -1;
    }
    return PyModule_AddFunctions(module, kProbeFunctions);
}

// With an exec slot, the import uses multi-phase initialization and runs probe_exec on the new
// module. The zero entry ends the slot list.
PyModuleDef_Slot kProbeSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(probe_exec)},
    {0, nullptr},
};

// The name must match the PyInit_ suffix. An m_size of 0 means the module keeps no per-module
// state.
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

// Default visibility exports the entry point so the import system can find it by name.
// PyModuleDef_Init returns the definition, and Python then runs its slots.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit_velmora_qor_webrtc_probe() {
    return PyModuleDef_Init(&kProbeModule);
}
