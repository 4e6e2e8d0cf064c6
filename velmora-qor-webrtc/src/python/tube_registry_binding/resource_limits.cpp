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
std::optional<uint64_t> limit_u64(PyObject* o, const char* key) {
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

PyObject* limit_int_object(uint64_t v) {
    return PyLong_FromUnsignedLongLong(v);
}
PyObject* limit_flag_object(bool v) {
    return PyBool_FromLong(v ? 1 : 0);
}
PyObject* limit_text_object(const std::optional<std::string>& v) {
    if (!v) {
        Py_RETURN_NONE;
    }
    return PyUnicode_FromStringAndSize(v->data(), static_cast<Py_ssize_t>(v->size()));
}
PyObject* limit_secs_object(const std::optional<Duration>& v) {
    if (!v) {
        Py_RETURN_NONE;
    }
    return limit_int_object(v->secs());
}

template <class Member>
LimitField count_limit(const char* key, Member member) {
    return {key,
            [key, member](PyObject* o, ResourceLimits& l) {
                auto v = limit_u64(o, key);
                if (v) {
                    l.*member = static_cast<size_t>(*v);
                }
                return v.has_value();
            },
            [member](const ResourceLimits& l) { return limit_int_object(l.*member); }};
}

template <class Member>
LimitField flag_limit(const char* key, Member member) {
    return {key,
            [key, member](PyObject* o, ResourceLimits& l) {
                auto v = to_flag(o, key);
                if (v) {
                    l.*member = *v;
                }
                return v.has_value();
            },
            [member](const ResourceLimits& l) { return limit_flag_object(l.*member); }};
}

template <class Member>
LimitField text_limit(const char* key, Member member) {
    return {key,
            [key, member](PyObject* o, ResourceLimits& l) {
                auto v = to_text(o, key);
                if (v) {
                    l.*member = std::move(*v);
                }
                return v.has_value();
            },
            [member](const ResourceLimits& l) { return limit_text_object(l.*member); }};
}

template <class Member>
LimitField timer_limit(const char* key, Member member) {
    return {key,
            [key, member](PyObject* o, ResourceLimits& l) {
                auto v = limit_u64(o, key);
                if (v) {
                    l.*member = Duration::from_secs(*v);
                }
                return v.has_value();
            },
            [member](const ResourceLimits& l) { return limit_secs_object(l.*member); }};
}

// In the order Python sees the keys.
const std::array<LimitField, 13>& limit_fields() {
    static const std::array<LimitField, 13> fields{
        count_limit("max_concurrent_sockets", &ResourceLimits::max_concurrent_sockets),
        count_limit("max_interfaces_per_agent", &ResourceLimits::max_interfaces_per_agent),
        count_limit("max_concurrent_ice_agents", &ResourceLimits::max_concurrent_ice_agents),
        count_limit("max_turn_connections_per_server",
                    &ResourceLimits::max_turn_connections_per_server),
        flag_limit("socket_reuse_enabled", &ResourceLimits::socket_reuse_enabled),
        LimitField{"ice_gather_timeout_seconds",
                   [](PyObject* o, ResourceLimits& l) {
                       auto v = limit_u64(o, "ice_gather_timeout_seconds");
                       if (v) {
                           l.ice_gather_timeout_seconds = Duration::from_secs(*v);
                       }
                       return v.has_value();
                   },
                   [](const ResourceLimits& l) {
                       return limit_int_object(l.ice_gather_timeout_seconds.secs());
                   }},
        flag_limit("enable_mdns_candidates", &ResourceLimits::enable_mdns_candidates),
        LimitField{"ice_candidate_pool_size",
                   [](PyObject* o, ResourceLimits& l) {
                       auto v = to_bounded_integer(o, 0, 255, "ice_candidate_pool_size");
                       if (v) {
                           l.ice_candidate_pool_size = static_cast<uint8_t>(*v);
                       }
                       return v.has_value();
                   },
                   [](const ResourceLimits& l) -> PyObject* {
                       if (!l.ice_candidate_pool_size) {
                           Py_RETURN_NONE;
                       }
                       return limit_int_object(*l.ice_candidate_pool_size);
                   }},
        text_limit("ice_transport_policy", &ResourceLimits::ice_transport_policy),
        text_limit("bundle_policy", &ResourceLimits::bundle_policy),
        text_limit("rtcp_mux_policy", &ResourceLimits::rtcp_mux_policy),
        timer_limit("ice_connection_receiving_timeout_seconds",
                    &ResourceLimits::ice_connection_receiving_timeout_seconds),
        timer_limit("ice_backup_candidate_pair_ping_interval_seconds",
                    &ResourceLimits::ice_backup_candidate_pair_ping_interval_seconds),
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
        PyObject* stamp = Py_None;
        Py_INCREF(stamp);
        if (stats.last_exhaustion_timestamp) {
            Py_DECREF(stamp);
            auto seconds = exhaustion_wall_seconds(manager, *stats.last_exhaustion_timestamp);
            if (!seconds) {
                PyErr_SetString(PyExc_RuntimeError, "Failed to convert timestamp");
                return nullptr;
            }
            stamp = PyFloat_FromDouble(*seconds);
        }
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
