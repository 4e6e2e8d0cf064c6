#pragma once
// The registry's statistics entry points: the reads of the metrics store that run on the calling
// thread (metrics_methods.cpp) and the two that wait for the runtime, a tube's connection
// statistics and the leg-metrics export (connection_stats.cpp).
#include <Python.h>

namespace velmora_qor_webrtc::python {

// The documentation texts, whose first line is the text signature.
inline constexpr const char kGetLiveStatsDoc[] =
    "get_live_stats($self, conversation_id)\n--\n\n"
    "Get live performance statistics for a specific connection";
inline constexpr const char kGetConnectionHealthDoc[] =
    "get_connection_health($self, tube_id)\n--\n\n"
    "Get connection health summary for a specific tube";
inline constexpr const char kExportMetricsJsonDoc[] =
    "export_metrics_json($self)\n--\n\n"
    "Export all metrics data as JSON string for dashboard consumption";
inline constexpr const char kGetAggregatedMetricsDoc[] =
    "get_aggregated_metrics($self)\n--\n\nGet aggregated system-wide metrics";
inline constexpr const char kGetActiveAlertsDoc[] =
    "get_active_alerts($self)\n--\n\nGet active performance alerts";
inline constexpr const char kGetSystemStatsDoc[] =
    "get_system_stats($self)\n--\n\nGet system uptime and basic stats";
inline constexpr const char kClearMetricsConnectionsDoc[] =
    "clear_metrics_connections($self)\n--\n\n"
    "Clear all connections from metrics tracking (for testing purposes)";
inline constexpr const char kExportConnectionLegMetricsDoc[] =
    "export_connection_leg_metrics($self)\n--\n\n"
    "Export detailed connection leg metrics for visualization";
inline constexpr const char kGetConnectionStatsDoc[] =
    "get_connection_stats($self, tube_id)\n--\n\nGet connection statistics for a specific tube";

// METH_VARARGS | METH_KEYWORDS.
PyObject* registry_get_live_stats(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* registry_get_connection_health(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* registry_get_connection_stats(PyObject* self, PyObject* args, PyObject* kwargs);

// METH_NOARGS.
PyObject* registry_export_metrics_json(PyObject* self, PyObject* unused);
PyObject* registry_get_aggregated_metrics(PyObject* self, PyObject* unused);
PyObject* registry_get_active_alerts(PyObject* self, PyObject* unused);
PyObject* registry_get_system_stats(PyObject* self, PyObject* unused);
PyObject* registry_clear_metrics_connections(PyObject* self, PyObject* unused);
PyObject* registry_export_connection_leg_metrics(PyObject* self, PyObject* unused);

}  // namespace velmora_qor_webrtc::python
