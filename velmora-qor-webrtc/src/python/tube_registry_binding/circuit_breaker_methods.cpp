// A tube's ICE-restart breaker as Python sees it: its statistics and whether it is closed. Both
// only read the breaker; the tube is looked up on the runtime with the interpreter lock released.
#include <array>
#include <string>

#include <fmt/format.h>
#include <tl/expected.hpp>

#include "platform/async/task.hpp"
#include "velmora-qor-webrtc/src/python/gil.hpp"
#include "velmora-qor-webrtc/src/python/runtime_bridge.hpp"
#include "velmora-qor-webrtc/src/python/tube_registry_binding.hpp"
#include "velmora-qor-webrtc/src/python/tube_registry_binding/admin_methods.hpp"
#include "velmora-qor-webrtc/src/python/tube_registry_binding/bound_registry.hpp"
#include "velmora-qor-webrtc/src/python/tube_registry_binding/text_argument.hpp"
#include "velmora-qor-webrtc/src/python/utils.hpp"
#include "velmora-qor-webrtc/src/tube_registry.hpp"
#include "velmora-qor-webrtc/src/webrtc_circuit_breaker.hpp"

namespace velmora_qor_webrtc::python {

// Each text starts with the signature line, then "--" and a blank line, so the interpreter exposes
// it as the method's text signature.
const char kGetTubeCircuitBreakerStatsDoc[] =
    "get_tube_circuit_breaker_stats($self, tube_id)\n--\n\n"
    "Get detailed circuit breaker statistics for a specific tube\n"
    "Returns comprehensive stats including error-type specific metrics";
const char kGetTubeCircuitBreakerHealthDoc[] =
    "get_tube_circuit_breaker_health($self, tube_id)\n--\n\n"
    "Check if a tube's circuit breaker is healthy (closed state)\n"
    "Returns boolean indicating if the circuit is closed (healthy)";

namespace {

using platform::async::Task;

// The tube's breaker; `what` names the failed operation when the tube has no peer connection.
tl::expected<CircuitBreaker, std::string> tube_breaker(const std::string& tube_id,
                                                       const char* what) {
    // Going through bound_registry means the first breaker read also installs the registry-drop
    // clean-up.
    TubePtr tube = bound_registry().get_by_tube_id(tube_id);
    if (!tube) {
        return tl::make_unexpected(fmt::format("Tube not found: {}", tube_id));
    }
    // The connection is read once into `pc`, so the null check and the breaker read use the same
    // connection object.
    auto pc = tube->peer_connection.load();
    if (!pc) {
        return tl::make_unexpected(
            fmt::format("Failed to get circuit breaker {}: Peer connection not available", what));
    }
    return pc->circuit_breaker;
}

// Runs on the runtime. map keeps the error text unchanged and turns a found breaker into its
// statistics.
Task<tl::expected<CircuitBreakerStats, std::string>> breaker_stats_body(std::string tube_id) {
    co_return tube_breaker(tube_id, "stats").map([](const CircuitBreaker& breaker) {
        return breaker.get_stats();
    });
}

Task<tl::expected<bool, std::string>> breaker_health_body(std::string tube_id) {
    co_return tube_breaker(tube_id, "health").map([](const CircuitBreaker& breaker) {
        return breaker.is_healthy();
    });
}

// One str key per error type, each with an int count. Any failed creation or insertion returns
// null with the exception set, and the partial dict is dropped.
PyObject* breaker_counts_dict(const CountsByErrorType& counts) {
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) {
        return nullptr;
    }
    for (const auto& [error_type, count] : counts) {
        PyRef key = PyRef::steal(PyUnicode_FromStringAndSize(
            error_type.data(), static_cast<Py_ssize_t>(error_type.size())));
        PyRef value = PyRef::steal(PyLong_FromUnsignedLong(count));
        if (!key || !value || PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) {
            return nullptr;
        }
    }
    return dict.release();
}

PyObject* breaker_stats_dict(const CircuitBreakerStats& s) {
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) {
        return nullptr;
    }
    // In the result, the counters come after "tube_id" and "state" and before the three
    // per-error-type dicts.
    const std::array<CounterItem, 6> counters{{
        {"total_requests", s.total_requests},
        {"successful_requests", s.successful_requests},
        {"failed_requests", s.failed_requests},
        {"circuit_opens", s.circuit_opens},
        {"circuit_closes", s.circuit_closes},
        {"timeouts", s.timeouts},
    }};
    if (!put_new_item(dict.get(), "tube_id", py_text(s.tube_id)) ||
        !put_new_item(dict.get(), "state", py_text(s.state))) {
        return nullptr;
    }
    // A null from breaker_counts_dict is passed to put_new_item as the failure of the call that
    // made it.
    if (!put_counter_items(dict.get(), counters) ||
        !put_new_item(dict.get(), "error_type_counts", breaker_counts_dict(s.error_type_counts)) ||
        !put_new_item(dict.get(), "error_type_triggered_opens",
                      breaker_counts_dict(s.error_type_triggered_opens)) ||
        !put_new_item(dict.get(), "current_error_type_failures",
                      breaker_counts_dict(s.current_error_type_failures))) {
        return nullptr;
    }
    return dict.release();
}

// The bool is taken by const reference only to fit the `to_python` parameter's const T& shape.
PyObject* breaker_health_object(const bool& healthy) {
    return PyBool_FromLong(healthy ? 1 : 0);
}

// Both methods: bind and extract `tube_id`, read on the runtime, build the result with the lock
// held again; a failure is raised with its text unchanged.
template <class T>
PyObject* read_tube_breaker(const char* method, PyObject* args, PyObject* kwargs,
                            Task<tl::expected<T, std::string>> (*body)(std::string),
                            PyObject* (*to_python)(const T&)) {
    // Null means the binding or the str extraction already raised.
    auto tube_id = one_text_argument(method, "tube_id", args, kwargs);
    if (!tube_id) {
        return nullptr;
    }
    // The task is created here with the lock held. block_on_without_gil then runs it with the lock
    // released and returns its result.
    auto read = body(std::move(*tube_id));
    auto value = block_on_without_gil(GilToken{}, std::move(read));
    if (!value) {
        // The body's text becomes the RuntimeError message, for example "Tube not found: abc".
        PyErr_SetString(PyExc_RuntimeError, value.error().c_str());
        return nullptr;
    }
    // The conversion runs after block_on_without_gil has returned, with the lock held again.
    return to_python(*value);
}

}  // namespace

// `self` is unused: every registry object reads the same process-wide registry.
PyObject* registry_get_tube_circuit_breaker_stats(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        return read_tube_breaker<CircuitBreakerStats>(
            "get_tube_circuit_breaker_stats", args, kwargs, breaker_stats_body, breaker_stats_dict);
    });
}

PyObject* registry_get_tube_circuit_breaker_health(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        return read_tube_breaker<bool>("get_tube_circuit_breaker_health", args, kwargs,
                                       breaker_health_body, breaker_health_object);
    });
}

}  // namespace velmora_qor_webrtc::python
