// The PyTubeRegistry class: made from a PyType_Spec, final, without __dict__ or weak
// references, carrying only the flag that tells its deallocation whether the host cleaned up.
#include <array>
#include <atomic>
#include <new>

#include "platform/log/log.hpp"
#include "velmora-qor-webrtc/src/python/gil.hpp"
#include "velmora-qor-webrtc/src/python/tube_registry_binding.hpp"
#include "velmora-qor-webrtc/src/python/tube_registry_binding/admin_methods.hpp"
#include "velmora-qor-webrtc/src/python/tube_registry_binding/cleanup_methods.hpp"
#include "velmora-qor-webrtc/src/python/tube_registry_binding/connectivity_methods.hpp"
#include "velmora-qor-webrtc/src/python/tube_registry_binding/life_cycle_methods.hpp"
#include "velmora-qor-webrtc/src/python/tube_registry_binding/query_methods.hpp"
#include "velmora-qor-webrtc/src/python/tube_registry_binding/statistics_methods.hpp"
#include "velmora-qor-webrtc/src/python/utils.hpp"

namespace velmora_qor_webrtc::python {

namespace {

// The instance layout is the object header followed by one atomic flag, and its size is the
// basicsize given in kRegistrySpec. tp_alloc only zero-fills memory, so the flag is built with
// placement new in registry_new and destroyed by hand in registry_dealloc.
struct TubeRegistryObject {
    // mark_explicit_cleanup_called sets this flag after the host cleans up, and deallocation reads
    // it to decide whether the drop clean-up must still run.
    PyObject_HEAD std::atomic<bool> explicit_cleanup_called;
};

// Holds how the most recent drop clean-up ran, for testing::last_registry_drop. A deallocation
// after an explicit clean-up skips the store, so the previous value stays.
std::atomic<RegistryDropRun> g_last_registry_drop{RegistryDropRun::None};

// The cast holds because every instance is allocated from kRegistrySpec, whose layout starts with
// PyObject_HEAD.
TubeRegistryObject* as_registry(PyObject* o) {
    return reinterpret_cast<TubeRegistryObject*>(o);
}

// bind_arguments is given an empty parameter list, so it rejects any positional or keyword
// argument and uses the qualified name "PyTubeRegistry.__new__()" in its error.
PyObject* registry_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        std::vector<PyObject*> bound;
        if (!bind_arguments(registry_method_qualname("__new__"), args, kwargs, {}, bound)) {
            return nullptr;
        }
        // The type's own tp_alloc is read with PyType_GetSlot, which works on a type made from a
        // PyType_Spec. An item count of 0 fits a type that is not variable-sized.
        auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
        PyObject* self = alloc(type, 0);
        if (self == nullptr) {
            return nullptr;
        }
        // The flag is constructed before self is returned, so the load in registry_dealloc always
        // finds a live atomic. false means the host has not yet cleaned up.
        new (&as_registry(self)->explicit_cleanup_called) std::atomic<bool>(false);
        return self;
    });
}

// Cannot fail and does not raise: a clean-up failure is only logged.
void registry_dealloc(PyObject* self) {
    // When the host never called the explicit clean-up, the drop clean-up runs here.
    // run_registry_drop decides whether it runs inline, on the runtime, or on a detached thread.
    if (!as_registry(self)->explicit_cleanup_called.load()) {
        // The clean-up logs its own failures; what is left is failing to start it at all.
        try {
            // This stores None when no clean-up was registered, Spawned when the clean-up was
            // handed to the runtime or to a thread, and Inline when it ran here.
            g_last_registry_drop.store(run_registry_drop());
        } catch (...) {
            VQ_ERROR(kTubeRegistryBindingTarget,
                     "Registry clean-up on drop could not be started (conversation_id: -)");
        }
    }
    using Flag = std::atomic<bool>;
    // This explicit destructor call pairs with the placement new in registry_new and must run
    // before the memory is freed.
    as_registry(self)->explicit_cleanup_called.~Flag();
    free_heap_instance(self);
}

// The signature line "PyTubeRegistry()" shows callers that the constructor takes no arguments,
// which registry_new enforces.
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

// The signature line gives the argument names and defaults that Python help shows for create_tube.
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

// These flags make CPython call the function with a tuple and a kwargs dict, which matches the
// three-argument form that with_keywords accepts.
constexpr int kWithKeywords = METH_VARARGS | METH_KEYWORDS;

// Casts a three-argument function to the two-argument PyCFunction type through void(*)(), which
// CPython undoes when METH_KEYWORDS is set. Because F is a template parameter with a fixed type,
// passing a function with a different signature fails to compile.
template <PyObject* (*F)(PyObject*, PyObject*, PyObject*)>
PyCFunction with_keywords() {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(F));
}

// The methods join this table in the order Python lists them.
PyMethodDef kRegistryMethods[] = {
    {"cleanup_all", registry_cleanup_all, METH_NOARGS, kCleanupAllDoc},
    {"cleanup_tubes", with_keywords<registry_cleanup_tubes>(), kWithKeywords, kCleanupTubesDoc},
    {"__del__", registry_del, METH_NOARGS, kDelDoc},
    {"do_force_cleanup", registry_do_force_cleanup, METH_NOARGS, kDoForceCleanupDoc},
    {"shutdown_runtime", registry_shutdown_runtime, METH_NOARGS, kShutdownRuntimeDoc},
    {"create_tube", with_keywords<registry_create_tube>(), kWithKeywords, kCreateTubeDoc},
    {"create_offer", with_keywords<registry_create_offer>(), kWithKeywords,
     "create_offer($self, tube_id)\n--\n\n"
     "Create an offer for a tube (returns base64-encoded SDP)"},
    {"create_answer", with_keywords<registry_create_answer>(), kWithKeywords,
     "create_answer($self, tube_id)\n--\n\n"
     "Create an answer for a tube (returns base64-encoded SDP)"},
    {"set_remote_description", with_keywords<registry_set_remote_description>(), kWithKeywords,
     "set_remote_description($self, tube_id, sdp, is_answer=False)\n--\n\n"
     "Set a remote description for a tube"},
    {"add_ice_candidate", with_keywords<registry_add_ice_candidate>(), kWithKeywords,
     "add_ice_candidate($self, tube_id, candidate)\n--\n\n"
     "Add an ICE candidate to a tube"},
    {"get_connection_state", with_keywords<registry_get_connection_state>(), kWithKeywords,
     kGetConnectionStateDoc},
    {"get_tube_status", with_keywords<registry_get_tube_status>(), kWithKeywords,
     kGetTubeStatusDoc},
    {"has_active_tubes", registry_has_active_tubes, METH_NOARGS, kHasActiveTubesDoc},
    {"active_tube_count", registry_active_tube_count, METH_NOARGS, kActiveTubeCountDoc},
    {"set_server_mode", with_keywords<registry_set_server_mode>(), kWithKeywords,
     kSetServerModeDoc},
    {"is_server_mode", registry_is_server_mode, METH_NOARGS, kIsServerModeDoc},
    {"associate_conversation", with_keywords<registry_associate_conversation>(), kWithKeywords,
     kAssociateConversationDoc},
    {"tube_found", with_keywords<registry_tube_found>(), kWithKeywords, kTubeFoundDoc},
    {"all_tube_ids", registry_all_tube_ids, METH_NOARGS, kAllTubeIdsDoc},
    {"get_conversation_ids_by_tube_id",
     reinterpret_cast<PyCFunction>(
         reinterpret_cast<void (*)()>(registry_get_conversation_ids_by_tube_id)),
     METH_VARARGS | METH_KEYWORDS, kGetConversationIdsByTubeIdDoc},
    {"tube_id_from_connection_id",
     reinterpret_cast<PyCFunction>(
         reinterpret_cast<void (*)()>(registry_tube_id_from_connection_id)),
     METH_VARARGS | METH_KEYWORDS, kTubeIdFromConnectionIdDoc},
    {"find_tubes", with_keywords<registry_find_tubes>(), kWithKeywords, kFindTubesDoc},
    {"close_connection", with_keywords<registry_close_connection>(), kWithKeywords,
     "close_connection($self, connection_id, reason=None)\n--\n\n"
     "Close a specific connection on a tube"},
    {"close_tube", with_keywords<registry_close_tube>(), kWithKeywords,
     "close_tube($self, tube_id, reason=None)\n--\n\n"
     "Close an entire tube"},
    {"get_tube_id_by_conversation_id",
     reinterpret_cast<PyCFunction>(
         reinterpret_cast<void (*)()>(registry_get_tube_id_by_conversation_id)),
     METH_VARARGS | METH_KEYWORDS, kGetTubeIdByConversationIdDoc},
    {"refresh_connections", with_keywords<registry_refresh_connections>(), kWithKeywords,
     kRefreshConnectionsDoc},
    {"print_tubes_with_connections", registry_print_tubes_with_connections, METH_NOARGS,
     kPrintTubesWithConnectionsDoc},
    {"check_capacity", registry_check_capacity, METH_NOARGS, kCheckCapacityDoc},
    {"configure_resource_limits", with_keywords<registry_configure_resource_limits>(),
     kWithKeywords, kConfigureResourceLimitsDoc},
    {"get_resource_status", registry_get_resource_status, METH_NOARGS, kGetResourceStatusDoc},
    {"cleanup_stale_turn_connections", registry_cleanup_stale_turn_connections, METH_NOARGS,
     kCleanupStaleTurnConnectionsDoc},
    {"test_webrtc_connectivity", with_keywords<registry_test_webrtc_connectivity>(), kWithKeywords,
     kTestWebrtcConnectivityDoc},
    {"format_connectivity_results", with_keywords<registry_format_connectivity_results>(),
     kWithKeywords, kFormatConnectivityResultsDoc},
    {"restart_ice", with_keywords<registry_restart_ice>(), kWithKeywords,
     "restart_ice($self, tube_id)\n--\n\n"
     "Restart ICE for a specific tube and return the restart offer SDP (base64-encoded)"},
    {"export_connection_leg_metrics", registry_export_connection_leg_metrics, METH_NOARGS,
     kExportConnectionLegMetricsDoc},
    {"get_connection_stats", with_keywords<registry_get_connection_stats>(), kWithKeywords,
     kGetConnectionStatsDoc},
    {"post_connection_state", with_keywords<registry_post_connection_state>(), kWithKeywords,
     kPostConnectionStateDoc},
    {"get_live_stats", with_keywords<registry_get_live_stats>(), kWithKeywords, kGetLiveStatsDoc},
    {"get_connection_health", with_keywords<registry_get_connection_health>(), kWithKeywords,
     kGetConnectionHealthDoc},
    {"export_metrics_json", registry_export_metrics_json, METH_NOARGS, kExportMetricsJsonDoc},
    {"get_aggregated_metrics", registry_get_aggregated_metrics, METH_NOARGS,
     kGetAggregatedMetricsDoc},
    {"get_active_alerts", registry_get_active_alerts, METH_NOARGS, kGetActiveAlertsDoc},
    {"get_system_stats", registry_get_system_stats, METH_NOARGS, kGetSystemStatsDoc},
    {"clear_metrics_connections", registry_clear_metrics_connections, METH_NOARGS,
     kClearMetricsConnectionsDoc},
    {"get_tube_circuit_breaker_stats", with_keywords<registry_get_tube_circuit_breaker_stats>(),
     kWithKeywords, kGetTubeCircuitBreakerStatsDoc},
    {"get_tube_circuit_breaker_health", with_keywords<registry_get_tube_circuit_breaker_health>(),
     kWithKeywords, kGetTubeCircuitBreakerHealthDoc},
    {"send_handler_data", with_keywords<registry_send_handler_data>(), kWithKeywords,
     kSendHandlerDataDoc},
    {"open_handler_connection", with_keywords<registry_open_handler_connection>(), kWithKeywords,
     kOpenHandlerConnectionDoc},
    {"close_handler_connection", with_keywords<registry_close_handler_connection>(), kWithKeywords,
     kCloseHandlerConnectionDoc},
    {"initialize_instance_id", with_keywords<registry_initialize_instance_id>(), kWithKeywords,
     kInitializeInstanceIdDoc},
    {nullptr, nullptr, 0, nullptr},
};

// PyType_Slot requires the function slots to be cast to void*, and the list ends with {0,
// nullptr}. No Py_tp_free slot is given here; registry_dealloc releases the memory through
// free_heap_instance.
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

// Builds the class on the first call and caches it in g_registry_type. If creation fails, the
// function returns null with the exception set and caches nothing, so the next call tries again.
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
    // Each call returns a new reference that the caller owns, while the cached reference taken at
    // creation is never dropped.
    Py_INCREF(g_registry_type);
    return g_registry_type;
}

// registry must be a PyTubeRegistry instance, because the pointer is cast without any type check.
bool explicit_cleanup_called(PyObject* registry) {
    return as_registry(registry)->explicit_cleanup_called.load();
}

// Once this has run, deallocation skips the drop clean-up, and the flag is never cleared again.
void mark_explicit_cleanup_called(PyObject* registry) {
    as_registry(registry)->explicit_cleanup_called.store(true);
}

// For example, "create_tube" becomes "PyTubeRegistry.create_tube()", the qualified name passed to
// bind_arguments.
std::string registry_method_qualname(std::string_view method) {
    std::string name = "PyTubeRegistry.";
    name += method;
    name += "()";
    return name;
}

namespace testing {
// Reads the value that registry_dealloc last stored, or None when no deallocation has stored one
// yet.
RegistryDropRun last_registry_drop() {
    return g_last_registry_drop.load();
}
}  // namespace testing

}  // namespace velmora_qor_webrtc::python
