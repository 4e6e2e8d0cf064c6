// The statistics methods that only read the metrics store (and the one that clears its
// records). They run on the calling thread with the interpreter lock held: each copy is taken
// under the store's own locks, which are never held across a wait.
#include <fmt/format.h>

#include "velmora-qor-webrtc/src/metrics/collector.hpp"
#include "velmora-qor-webrtc/src/python/tube_registry_binding.hpp"
#include "velmora-qor-webrtc/src/python/tube_registry_binding/bound_registry.hpp"
#include "velmora-qor-webrtc/src/python/tube_registry_binding/metrics_dicts.hpp"
#include "velmora-qor-webrtc/src/python/tube_registry_binding/statistics_methods.hpp"
#include "velmora-qor-webrtc/src/python/tube_registry_binding/text_argument.hpp"
#include "velmora-qor-webrtc/src/python/utils.hpp"
#include "velmora-qor-webrtc/src/tube_registry.hpp"
#include "velmora-qor-webrtc/src/tube_registry/maps.hpp"

namespace velmora_qor_webrtc::python {

using metrics::METRICS_COLLECTOR;

// Copies the metrics record for this conversation, or returns None when the collector holds none.
// The "now" passed to the rate calculations is read from the collector's clock at the time of the
// call.
PyObject* registry_get_live_stats(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        // A null here means one_text_argument has already set the Python exception, so the method
        // just passes the null on.
        auto conversation_id = one_text_argument("get_live_stats", "conversation_id", args, kwargs);
        if (!conversation_id) {
            return nullptr;
        }
        auto& collector = METRICS_COLLECTOR();
        auto record = collector.get_connection_metrics(*conversation_id);
        if (!record) {
            Py_RETURN_NONE;
        }
        // The first release() is the builder's result: a dict, or null with the exception set.
        // Calling release() again on that PyRef hands ownership of the raw pointer to the
        // interpreter.
        return live_stats_dict(*record, collector.clock()->wall_now()).release();
    });
}

// Finds the record by tube id rather than by conversation id, and returns None when no record
// matches.
PyObject* registry_get_connection_health(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto tube_id = one_text_argument("get_connection_health", "tube_id", args, kwargs);
        if (!tube_id) {
            return nullptr;
        }
        auto record = METRICS_COLLECTOR().get_connection_metrics_by_tube(*tube_id);
        if (!record) {
            Py_RETURN_NONE;
        }
        return health_dict(*record).release();
    });
}

// A failed export becomes a RuntimeError carrying the collector's error text. A null from
// PyUnicode_FromStringAndSize passes on its own exception.
PyObject* registry_export_metrics_json(PyObject*, PyObject*) {
    return guarded([]() -> PyObject* {
        auto text = METRICS_COLLECTOR().export_snapshot_json();
        if (!text) {
            raise_stats_error(fmt::format("Failed to export metrics: {}", text.error()));
            return nullptr;
        }
        return PyUnicode_FromStringAndSize(text->data(), static_cast<Py_ssize_t>(text->size()));
    });
}

PyObject* registry_get_aggregated_metrics(PyObject*, PyObject*) {
    return guarded([]() -> PyObject* {
        return aggregated_dict(METRICS_COLLECTOR().get_aggregated()).release();
    });
}

// If converting or appending any single alert fails, the whole list is abandoned; the PyRef
// releases it and the pending exception propagates.
PyObject* registry_get_active_alerts(PyObject*, PyObject*) {
    return guarded([]() -> PyObject* {
        // The snapshot's alert list is this same copy of the alert store; the records and the
        // totals it would copy as well are not shown here.
        const auto alerts = METRICS_COLLECTOR().alerts().get_active_alerts();
        PyRef list = PyRef::steal(PyList_New(0));
        if (!list) {
            return nullptr;
        }
        for (const auto& alert : alerts) {
            PyRef item = alert_dict(alert);
            if (!item || PyList_Append(list.get(), item.get()) < 0) {
                return nullptr;
            }
        }
        return list.release();
    });
}

// Uptime is cut down to whole seconds. The tube count comes from the registry's maps, while the
// connection count comes from the collector, so the two figures come from different stores.
PyObject* registry_get_system_stats(PyObject*, PyObject*) {
    return guarded([]() -> PyObject* {
        auto& collector = METRICS_COLLECTOR();
        const uint64_t uptime = collector.uptime().secs();
        const uint64_t connections = collector.connection_count();
        const uint64_t tubes = bound_registry().maps()->tubes.size();
        StatsDict d;
        d.count("uptime_seconds", uptime)
            .count("active_connection_count", connections)
            .count("active_tube_count", tubes);
        // The first release() takes the PyRef out of the builder; the second gives the raw
        // pointer, or null, to Python.
        return d.release().release();
    });
}

// Empties the collector's connection records and returns None.
PyObject* registry_clear_metrics_connections(PyObject*, PyObject*) {
    return guarded([]() -> PyObject* {
        METRICS_COLLECTOR().clear_all_connections();
        Py_RETURN_NONE;
    });
}

}  // namespace velmora_qor_webrtc::python
