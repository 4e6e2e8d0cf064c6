// The resource manager as Python sees it: its counters and limits, a change of the limits from a
// dictionary, and the pruning of its pool of relay credentials. All run with the interpreter lock
// held and take the manager's locks only briefly.
#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "velmora-qor-webrtc/src/python/gil.hpp"
#include "velmora-qor-webrtc/src/python/tube_registry_binding.hpp"
#include "velmora-qor-webrtc/src/python/tube_registry_binding/admin_methods.hpp"
#include "velmora-qor-webrtc/src/python/utils.hpp"
#include "velmora-qor-webrtc/src/resource_manager.hpp"

namespace velmora_qor_webrtc::python {

const char kConfigureResourceLimitsDoc[] =
    "configure_resource_limits($self, config)\n--\n\nConfigure resource management limits";
const char kGetResourceStatusDoc[] =
    "get_resource_status($self)\n--\n\nGet current resource management status and statistics";
const char kCleanupStaleTurnConnectionsDoc[] =
    "cleanup_stale_turn_connections($self)\n--\n\nClean up stale TURN connections from the "
    "connection pool";

namespace {

using platform::async::Duration;

// A count that is not negative and fits 64 bits; the texts are those of every other integer
// parameter.
std::optional<uint64_t> limit_count(PyObject* o, const char* key) {
    PyRef index = PyRef::steal(PyNumber_Index(o));
    if (!index) {
        add_processing_note(key);
        return std::nullopt;
    }
    PyRef zero = PyRef::steal(PyLong_FromLong(0));
    const int negative = zero ? PyObject_RichCompareBool(index.get(), zero.get(), Py_LT) : -1;
    if (negative < 0) {
        add_processing_note(key);
        return std::nullopt;
    }
    const char* overflow = nullptr;
    unsigned long long v = 0;
    if (negative == 1) {
        overflow = "number too small to fit in target type";
    } else {
        v = PyLong_AsUnsignedLongLong(index.get());
        if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
            PyErr_Clear();
            overflow = "number too large to fit in target type";
        }
    }
    if (overflow != nullptr) {
        PyErr_SetString(PyExc_OverflowError, overflow);
        add_processing_note(key);
        return std::nullopt;
    }
    return static_cast<uint64_t>(v);
}

// One settable limit: how its value is written into the limits and read back for Python.
struct LimitField {
    const char* key;
    // False with the exception set when the value does not convert.
    std::function<bool(PyObject*, ResourceLimits&)> set;
    std::function<PyObject*(const ResourceLimits&)> get;
};

// The values Python reads: counts as int, flags as bool, durations in whole seconds, and None
// for an optional limit that is unset.
PyObject* limit_object(uint64_t v) {
    return PyLong_FromUnsignedLongLong(v);
}
PyObject* limit_object(bool v) {
    return PyBool_FromLong(v ? 1 : 0);
}
PyObject* limit_object(const std::string& v) {
    return PyUnicode_FromStringAndSize(v.data(), static_cast<Py_ssize_t>(v.size()));
}
PyObject* limit_object(Duration v) {
    return limit_object(v.secs());
}
PyObject* limit_object(uint8_t v) {
    return limit_object(uint64_t{v});
}
template <class T>
PyObject* limit_object(const std::optional<T>& v) {
    if (!v) {
        Py_RETURN_NONE;
    }
    return limit_object(*v);
}

// The conversions of the values Python sets; none with the exception set.
std::optional<Duration> limit_seconds(PyObject* o, const char* key) {
    auto v = limit_count(o, key);
    return v ? std::optional<Duration>(Duration::from_secs(*v)) : std::nullopt;
}
std::optional<uint8_t> limit_pool_size(PyObject* o, const char* key) {
    auto v = to_bounded_integer(o, 0, 255, key);
    return v ? std::optional<uint8_t>(static_cast<uint8_t>(*v)) : std::nullopt;
}
std::optional<bool> limit_flag(PyObject* o, const char* key) {
    return to_flag(o, key);
}
std::optional<std::string> limit_text(PyObject* o, const char* key) {
    return to_text(o, key);
}

// The limit `member`, set through `convert` and read back as its Python value.
template <class Member, class Convert>
LimitField limit_field(const char* key, Member member, Convert convert) {
    return {key,
            [key, member, convert](PyObject* o, ResourceLimits& l) {
                auto v = convert(o, key);
                if (v) {
                    l.*member = std::move(*v);
                }
                return v.has_value();
            },
            [member](const ResourceLimits& l) { return limit_object(l.*member); }};
}

// In the order Python sees the keys.
const std::array<LimitField, 13>& limit_fields() {
    using L = ResourceLimits;
    static const std::array<LimitField, 13> fields{
        limit_field("max_concurrent_sockets", &L::max_concurrent_sockets, limit_count),
        limit_field("max_interfaces_per_agent", &L::max_interfaces_per_agent, limit_count),
        limit_field("max_concurrent_ice_agents", &L::max_concurrent_ice_agents, limit_count),
        limit_field("max_turn_connections_per_server", &L::max_turn_connections_per_server,
                    limit_count),
        limit_field("socket_reuse_enabled", &L::socket_reuse_enabled, limit_flag),
        limit_field("ice_gather_timeout_seconds", &L::ice_gather_timeout_seconds, limit_seconds),
        limit_field("enable_mdns_candidates", &L::enable_mdns_candidates, limit_flag),
        limit_field("ice_candidate_pool_size", &L::ice_candidate_pool_size, limit_pool_size),
        limit_field("ice_transport_policy", &L::ice_transport_policy, limit_text),
        limit_field("bundle_policy", &L::bundle_policy, limit_text),
        limit_field("rtcp_mux_policy", &L::rtcp_mux_policy, limit_text),
        limit_field("ice_connection_receiving_timeout_seconds",
                    &L::ice_connection_receiving_timeout_seconds, limit_seconds),
        limit_field("ice_backup_candidate_pair_ping_interval_seconds",
                    &L::ice_backup_candidate_pair_ping_interval_seconds, limit_seconds),
    };
    return fields;
}

PyObject* limits_dict(const ResourceLimits& limits) {
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) {
        return nullptr;
    }
    for (const LimitField& field : limit_fields()) {
        if (!put_new_item(dict.get(), field.key, field.get(limits))) {
            return nullptr;
        }
    }
    return dict.release();
}

// The monotonic instant of the last exhaustion as wall-clock seconds since the Unix epoch: the
// wall time now, less what has passed since then on the monotonic clock.
std::optional<double> exhaustion_wall_seconds(const ResourceManager& manager,
                                              platform::async::Instant at) {
    const auto& clock = manager.clock();
    const auto since_epoch =
        std::chrono::duration_cast<std::chrono::nanoseconds>(clock->wall_now().time_since_epoch());
    const auto ago = clock->elapsed_since(at).to_chrono();
    if (since_epoch.count() < 0 || ago > since_epoch) {
        return std::nullopt;
    }
    const Duration stamp = since_epoch - ago;
    return static_cast<double>(stamp.secs()) + static_cast<double>(stamp.subsec_nanos()) / 1e9;
}

}  // namespace

PyObject* registry_get_resource_status(PyObject*, PyObject*) {
    return guarded([]() -> PyObject* {
        const ResourceManager& manager = resource_manager();
        const ResourceStats stats = manager.get_stats();
        const ResourceLimits limits = manager.get_limits();
        PyRef dict = PyRef::steal(PyDict_New());
        if (!dict) {
            return nullptr;
        }
        const std::array<CounterItem, 7> counters{{
            {"sockets_allocated", stats.sockets_allocated},
            {"sockets_released", stats.sockets_released},
            {"ice_agents_created", stats.ice_agents_created},
            {"ice_agents_destroyed", stats.ice_agents_destroyed},
            {"turn_connections_pooled", stats.turn_connections_pooled},
            {"turn_connections_reused", stats.turn_connections_reused},
            {"resource_exhaustion_errors", stats.resource_exhaustion_errors},
        }};
        if (!put_counter_items(dict.get(), counters)) {
            return nullptr;
        }
        std::optional<double> seconds;
        if (stats.last_exhaustion_timestamp) {
            seconds = exhaustion_wall_seconds(manager, *stats.last_exhaustion_timestamp);
            if (!seconds) {
                PyErr_SetString(PyExc_RuntimeError, "Failed to convert timestamp");
                return nullptr;
            }
        }
        PyObject* stamp = seconds ? PyFloat_FromDouble(*seconds) : Py_NewRef(Py_None);
        if (!put_new_item(dict.get(), "last_exhaustion_timestamp", stamp) ||
            !put_new_item(dict.get(), "current_limits", limits_dict(limits))) {
            return nullptr;
        }
        return dict.release();
    });
}

PyObject* registry_configure_resource_limits(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static constexpr std::array<Param, 1> kParams{{{"config", false}}};
        std::vector<PyObject*> a;
        if (!bind_arguments(registry_method_qualname("configure_resource_limits"), args, kwargs,
                            kParams, a)) {
            return nullptr;
        }
        PyObject* config = a[0];
        if (!PyDict_Check(config)) {
            raise_not_instance(config, "dict", "config");
            return nullptr;
        }
        const ResourceManager& manager = resource_manager();
        // Every value converts before anything is written, so a refused one changes nothing.
        ResourceLimits limits = manager.get_limits();
        for (const LimitField& field : limit_fields()) {
            PyObject* value = PyDict_GetItemString(config, field.key);  // borrowed
            if (value == nullptr) {
                PyErr_Clear();  // a failed look-up counts as absent
                continue;
            }
            if (!field.set(value, limits)) {
                return nullptr;
            }
        }
        manager.update_limits(limits);
        return limits_dict(limits);
    });
}

PyObject* registry_cleanup_stale_turn_connections(PyObject*, PyObject*) {
    return guarded([]() -> PyObject* {
        resource_manager().cleanup_stale_turn_connections();
        Py_RETURN_NONE;
    });
}

}  // namespace velmora_qor_webrtc::python
