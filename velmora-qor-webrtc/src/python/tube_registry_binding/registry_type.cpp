// The PyTubeRegistry class: made from a PyType_Spec, final, without __dict__ or weak
// references, carrying only the flag that tells its deallocation whether the host cleaned up.
#include <array>
#include <atomic>
#include <new>

#include "platform/log/log.hpp"
#include "velmora-qor-webrtc/src/python/gil.hpp"
#include "velmora-qor-webrtc/src/python/tube_registry_binding.hpp"
#include "velmora-qor-webrtc/src/python/tube_registry_binding/cleanup_methods.hpp"
#include "velmora-qor-webrtc/src/python/tube_registry_binding/query_methods.hpp"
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

// The methods join this table in the order Python lists them.
PyMethodDef kRegistryMethods[] = {
    {"cleanup_all", registry_cleanup_all, METH_NOARGS, kCleanupAllDoc},
    {"cleanup_tubes",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(registry_cleanup_tubes)),
     METH_VARARGS | METH_KEYWORDS, kCleanupTubesDoc},
    {"__del__", registry_del, METH_NOARGS, kDelDoc},
    {"do_force_cleanup", registry_do_force_cleanup, METH_NOARGS, kDoForceCleanupDoc},
    {"shutdown_runtime", registry_shutdown_runtime, METH_NOARGS, kShutdownRuntimeDoc},
    {"get_connection_state",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(registry_get_connection_state)),
     METH_VARARGS | METH_KEYWORDS, kGetConnectionStateDoc},
    {"get_tube_status",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(registry_get_tube_status)),
     METH_VARARGS | METH_KEYWORDS, kGetTubeStatusDoc},
    {"has_active_tubes", registry_has_active_tubes, METH_NOARGS, kHasActiveTubesDoc},
    {"active_tube_count", registry_active_tube_count, METH_NOARGS, kActiveTubeCountDoc},
    {"set_server_mode",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(registry_set_server_mode)),
     METH_VARARGS | METH_KEYWORDS, kSetServerModeDoc},
    {"is_server_mode", registry_is_server_mode, METH_NOARGS, kIsServerModeDoc},
    {"associate_conversation",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(registry_associate_conversation)),
     METH_VARARGS | METH_KEYWORDS, kAssociateConversationDoc},
    {"tube_found", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(registry_tube_found)),
     METH_VARARGS | METH_KEYWORDS, kTubeFoundDoc},
    {"all_tube_ids", registry_all_tube_ids, METH_NOARGS, kAllTubeIdsDoc},
    {"get_conversation_ids_by_tube_id",
     reinterpret_cast<PyCFunction>(
         reinterpret_cast<void (*)()>(registry_get_conversation_ids_by_tube_id)),
     METH_VARARGS | METH_KEYWORDS, kGetConversationIdsByTubeIdDoc},
    {"tube_id_from_connection_id",
     reinterpret_cast<PyCFunction>(
         reinterpret_cast<void (*)()>(registry_tube_id_from_connection_id)),
     METH_VARARGS | METH_KEYWORDS, kTubeIdFromConnectionIdDoc},
    {"find_tubes", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(registry_find_tubes)),
     METH_VARARGS | METH_KEYWORDS, kFindTubesDoc},
    {"get_tube_id_by_conversation_id",
     reinterpret_cast<PyCFunction>(
         reinterpret_cast<void (*)()>(registry_get_tube_id_by_conversation_id)),
     METH_VARARGS | METH_KEYWORDS, kGetTubeIdByConversationIdDoc},
    {"print_tubes_with_connections", registry_print_tubes_with_connections, METH_NOARGS,
     kPrintTubesWithConnectionsDoc},
    {"check_capacity", registry_check_capacity, METH_NOARGS, kCheckCapacityDoc},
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
