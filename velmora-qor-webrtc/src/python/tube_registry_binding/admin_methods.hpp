#pragma once
// The registry's methods that look after the process rather than one tube's signalling: the
// resource limits, a tube's ICE-restart breaker, the reports to the router and the Python-handler
// connections. Each is a method of PyTubeRegistry; the documentation texts begin with the text
// signature, as the interpreter reads it.
#include <Python.h>

#include <cstdint>
#include <span>
#include <utility>

namespace velmora_qor_webrtc::python {

// ---- Result dictionaries (result_items.cpp) ----
// Each returns false with the Python exception set.

// Sets `key` to `value`, a new reference the call takes over; a null `value` is the failure of
// the call that made it.
bool put_new_item(PyObject* dict, const char* key, PyObject* value);
using CounterItem = std::pair<const char*, uint64_t>;
// The counters as int items, in order.
bool put_counter_items(PyObject* dict, std::span<const CounterItem> counters);

// resource_limits.cpp
PyObject* registry_configure_resource_limits(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* registry_get_resource_status(PyObject* self, PyObject* unused);
PyObject* registry_cleanup_stale_turn_connections(PyObject* self, PyObject* unused);
extern const char kConfigureResourceLimitsDoc[];
extern const char kGetResourceStatusDoc[];
extern const char kCleanupStaleTurnConnectionsDoc[];

// circuit_breaker_methods.cpp
PyObject* registry_get_tube_circuit_breaker_stats(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* registry_get_tube_circuit_breaker_health(PyObject* self, PyObject* args,
                                                   PyObject* kwargs);
extern const char kGetTubeCircuitBreakerStatsDoc[];
extern const char kGetTubeCircuitBreakerHealthDoc[];

// router_reporting.cpp
PyObject* registry_refresh_connections(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* registry_post_connection_state(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* registry_initialize_instance_id(PyObject* self, PyObject* args, PyObject* kwargs);
extern const char kRefreshConnectionsDoc[];
extern const char kPostConnectionStateDoc[];
extern const char kInitializeInstanceIdDoc[];

// handler_methods.cpp
PyObject* registry_send_handler_data(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* registry_open_handler_connection(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* registry_close_handler_connection(PyObject* self, PyObject* args, PyObject* kwargs);
extern const char kSendHandlerDataDoc[];
extern const char kOpenHandlerConnectionDoc[];
extern const char kCloseHandlerConnectionDoc[];

}  // namespace velmora_qor_webrtc::python
