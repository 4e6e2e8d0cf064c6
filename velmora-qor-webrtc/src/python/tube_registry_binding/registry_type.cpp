// The PyTubeRegistry class: made from a PyType_Spec, final, without __dict__ or weak
// references, carrying only the flag that tells its deallocation whether the host cleaned up.
#include <array>
#include <atomic>
#include <new>

#include "platform/log/log.hpp"
#include "velmora-qor-webrtc/src/python/gil.hpp"
#include "velmora-qor-webrtc/src/python/tube_registry_binding.hpp"
#include "velmora-qor-webrtc/src/python/tube_registry_binding/life_cycle_methods.hpp"
#include "velmora-qor-webrtc/src/python/utils.hpp"

namespace velmora_qor_webrtc::python {

namespace {

struct TubeRegistryObject {
    PyObject_HEAD std::atomic<bool> explicit_cleanup_called;
};

std::atomic<RegistryDropRun> g_last_registry_drop{RegistryDropRun::None};

TubeRegistryObject* as_registry(PyObject* o) {
    return reinterpret_cast<TubeRegistryObject*>(o);
}

PyObject* registry_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        std::vector<PyObject*> bound;
        if (!bind_arguments(registry_method_qualname("__new__"), args, kwargs, {}, bound)) {
            return nullptr;
        }
        auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
        PyObject* self = alloc(type, 0);
        if (self == nullptr) {
            return nullptr;
        }
        new (&as_registry(self)->explicit_cleanup_called) std::atomic<bool>(false);
        return self;
    });
}

// Cannot fail and does not raise: a clean-up failure is only logged.
void registry_dealloc(PyObject* self) {
    if (!as_registry(self)->explicit_cleanup_called.load()) {
        // The clean-up logs its own failures; what is left is failing to start it at all.
        try {
            g_last_registry_drop.store(run_registry_drop());
        } catch (...) {
            VQ_ERROR(kTubeRegistryBindingTarget,
                     "Registry clean-up on drop could not be started (conversation_id: -)");
        }
    }
    using Flag = std::atomic<bool>;
    as_registry(self)->explicit_cleanup_called.~Flag();
    free_heap_instance(self);
}

constexpr const char* kRegistryDoc =
    "PyTubeRegistry()\n--\n\n"
    "Thin wrapper around the native TubeRegistry that adds Python signal callbacks.\n\n"
    "Signal channels are created and managed automatically, and every signal message is "
    "forwarded to the tube's Python callback. The callback receives each signal as a dictionary "
    "with the keys:\n"
    "    tube_id: the tube that produced the signal\n"
    "    kind: the kind of signal, for example \"icecandidate\" or \"answer\"\n"
    "    data: the payload\n"
    "    conversation_id: the conversation the signal belongs to\n\n"
    "Example:\n"
    "    registry = PyTubeRegistry()\n\n"
    "    def on_signal(signal):\n"
    "        print(signal[\"tube_id\"], signal[\"kind\"], signal[\"data\"])\n\n"
    "    registry.create_tube(\n"
    "        conversation_id=\"conversation-1\",\n"
    "        settings={\"use_turn\": True},\n"
    "        trickle_ice=True,\n"
    "        callback_token=\"token\",\n"
    "        vlt_config=\"config\",\n"
    "        signal_callback=on_signal,\n"
    "    )";

constexpr const char* kCreateTubeDoc =
    "create_tube($self, conversation_id, settings, trickle_ice, callback_token, vrelay_server, "
    "client_version=None, vlt_config=None, offer=None, signal_callback=None, tube_id=None, "
    "enable_multi_channel=None, handler_callback=None)\n--\n\n"
    "Create a tube with settings\n\n"
    "# Arguments\n"
    "* `conversation_id` - The conversation ID for the tube\n"
    "* `settings` - Dictionary of settings including `conversationType`\n"
    "* `trickle_ice` - Whether to use trickle ICE\n"
    "* `callback_token` - Token for callback authentication\n"
    "* `vrelay_server` - The vrelay server URL\n"
    "* `client_version` - The client version string (required)\n"
    "* `vlt_config` - Optional VLT configuration\n"
    "* `offer` - Optional initial SDP offer (base64-encoded)\n"
    "* `signal_callback` - Optional callback for signaling events\n"
    "* `tube_id` - Optional specific tube ID\n"
    "* `enable_multi_channel` - If True, enables multi-channel fragmentation for\n"
    "    higher throughput on large frames. Both sides must have this enabled.\n"
    "* `handler_callback` - Optional callback for PythonHandler protocol mode\n"
    "  When set and `conversationType` is \"python_handler\", all data goes to this callback";

// Every entry takes positional-or-keyword arguments through the binder.
constexpr int kBoundArguments = METH_VARARGS | METH_KEYWORDS;

template <PyObject* (*F)(PyObject*, PyObject*, PyObject*)>
PyCFunction bound_method() {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(F));
}

// The methods join this table in the order Python lists them.
PyMethodDef kRegistryMethods[] = {
    {"create_tube", bound_method<registry_create_tube>(), kBoundArguments, kCreateTubeDoc},
    {"create_offer", bound_method<registry_create_offer>(), kBoundArguments,
     "create_offer($self, tube_id)\n--\n\n"
     "Create an offer for a tube (returns base64-encoded SDP)"},
    {"create_answer", bound_method<registry_create_answer>(), kBoundArguments,
     "create_answer($self, tube_id)\n--\n\n"
     "Create an answer for a tube (returns base64-encoded SDP)"},
    {"set_remote_description", bound_method<registry_set_remote_description>(), kBoundArguments,
     "set_remote_description($self, tube_id, sdp, is_answer=False)\n--\n\n"
     "Set a remote description for a tube"},
    {"add_ice_candidate", bound_method<registry_add_ice_candidate>(), kBoundArguments,
     "add_ice_candidate($self, tube_id, candidate)\n--\n\n"
     "Add an ICE candidate to a tube"},
    {"close_connection", bound_method<registry_close_connection>(), kBoundArguments,
     "close_connection($self, connection_id, reason=None)\n--\n\n"
     "Close a specific connection on a tube"},
    {"close_tube", bound_method<registry_close_tube>(), kBoundArguments,
     "close_tube($self, tube_id, reason=None)\n--\n\n"
     "Close an entire tube"},
    {"restart_ice", bound_method<registry_restart_ice>(), kBoundArguments,
     "restart_ice($self, tube_id)\n--\n\n"
     "Restart ICE for a specific tube and return the restart offer SDP (base64-encoded)"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kRegistrySlots[] = {
    {Py_tp_doc, const_cast<char*>(kRegistryDoc)},
    {Py_tp_new, reinterpret_cast<void*>(registry_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(registry_dealloc)},
    {Py_tp_methods, kRegistryMethods},
    {0, nullptr},
};

// No Py_TPFLAGS_BASETYPE: the class cannot be subclassed.
PyType_Spec kRegistrySpec = {
    "PyTubeRegistry", sizeof(TubeRegistryObject), 0, Py_TPFLAGS_DEFAULT, kRegistrySlots,
};

// Never released: the class outlives every module object of the process.
PyObject* g_registry_type = nullptr;

}  // namespace

PyObject* tube_registry_type() {
    if (g_registry_type == nullptr) {
        PyObject* made = type_from_bare_spec(&kRegistrySpec);
        if (made == nullptr) {
            return nullptr;
        }
        // Another thread may have published while the lock changed hands: its class stays.
        if (g_registry_type == nullptr) {
            g_registry_type = made;
        } else {
            Py_DECREF(made);
        }
    }
    Py_INCREF(g_registry_type);
    return g_registry_type;
}

bool explicit_cleanup_called(PyObject* registry) {
    return as_registry(registry)->explicit_cleanup_called.load();
}

void mark_explicit_cleanup_called(PyObject* registry) {
    as_registry(registry)->explicit_cleanup_called.store(true);
}

std::string registry_method_qualname(std::string_view method) {
    std::string name = "PyTubeRegistry.";
    name += method;
    name += "()";
    return name;
}

namespace testing {
RegistryDropRun last_registry_drop() {
    return g_last_registry_drop.load();
}
}  // namespace testing

}  // namespace velmora_qor_webrtc::python
