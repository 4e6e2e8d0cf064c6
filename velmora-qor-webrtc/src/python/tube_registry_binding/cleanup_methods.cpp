// The explicit clean-up, the safety-net clean-up and the runtime shutdown. Tubes are closed one
// after the other and a failed close never stops the walk: a host that cleans up wants every
// other tube gone even when one of them cannot be closed.
#include "velmora-qor-webrtc/src/python/tube_registry_binding/cleanup_methods.hpp"

#include <array>
#include <string>
#include <vector>

#include "platform/log/log.hpp"
#include "velmora-qor-webrtc/src/metrics/collector.hpp"
#include "velmora-qor-webrtc/src/python/runtime_bridge.hpp"
#include "velmora-qor-webrtc/src/python/tube_registry_binding.hpp"
#include "velmora-qor-webrtc/src/python/tube_registry_binding/bound_registry.hpp"
#include "velmora-qor-webrtc/src/python/utils.hpp"

namespace velmora_qor_webrtc::python {

namespace {

using platform::async::Task;

// Each kind selects the log wording used for a failed close.
enum class CleanupKind { All, Selected, Forced };

void log_close_failure(CleanupKind kind, const std::string& error, const std::string& tube_id) {
    switch (kind) {
        case CleanupKind::All:
            VQ_ERROR(kTubeRegistryBindingTarget,
                     "Failed to close tube during cleanup: {} (tube_id: {}, conversation_id: -)",
                     error, tube_id);
            break;
        case CleanupKind::Selected:
            VQ_ERROR(kTubeRegistryBindingTarget,
                     "Failed to close tube during selective cleanup: {} (tube_id: {}, "
                     "conversation_id: -)",
                     error, tube_id);
            break;
        case CleanupKind::Forced:
            VQ_ERROR(kTubeRegistryBindingTarget,
                     "Failed to close tube during force cleanup: {} (tube_id: {}, "
                     "conversation_id: -)",
                     error, tube_id);
            break;
    }
}

// Each close is awaited before the next starts: the registry answers once the tube has left it.
Task<void> close_in_turn(std::vector<std::string> tube_ids, CloseConnectionReason reason,
                         CleanupKind kind) {
    TubeRegistry& registry = bound_registry();
    // A failed close is logged with the kind's wording, and the walk goes on to the next id.
    for (const auto& tube_id : tube_ids) {
        auto closing = registry.close_tube(tube_id, reason);
        auto closed = co_await std::move(closing);
        if (!closed) {
            log_close_failure(kind, closed.error(), tube_id);
        }
    }
}

Task<void> cleanup_all_body() {
    // The ids are taken once before closing starts, so a tube added during the walk is not closed
    // by this run.
    std::vector<std::string> snapshot = bound_registry().all_tube_ids();
    VQ_DEBUG(kTubeRegistryBindingTarget,
             "Starting explicit cleanup of all tubes (tube_count: {}, conversation_id: -)",
             snapshot.size());
    auto closing =
        close_in_turn(std::move(snapshot), CloseConnectionReason::Normal, CleanupKind::All);
    co_await std::move(closing);
    VQ_DEBUG(kTubeRegistryBindingTarget,
             "Registry cleanup complete (actor handles all cleanup, conversation_id: -)");
}

// The ids are closed in the order given, duplicates included. An id the registry cannot close is
// only logged.
Task<void> cleanup_tubes_body(std::vector<std::string> tube_ids) {
    VQ_DEBUG(kTubeRegistryBindingTarget,
             "Starting cleanup of specific tubes (tube_count: {}, conversation_id: -)",
             tube_ids.size());
    auto closing =
        close_in_turn(std::move(tube_ids), CloseConnectionReason::Normal, CleanupKind::Selected);
    co_await std::move(closing);
}

// Uses the Unknown reason, unlike the explicit clean-ups. The metrics collector is shut down only
// after every close has been awaited.
Task<void> forced_cleanup_body() {
    std::vector<std::string> snapshot = bound_registry().all_tube_ids();
    VQ_WARN(kTubeRegistryBindingTarget,
            "Force cleanup in __del__ - {} tubes to close (conversation_id: -)", snapshot.size());
    auto closing =
        close_in_turn(std::move(snapshot), CloseConnectionReason::Unknown, CleanupKind::Forced);
    co_await std::move(closing);
    VQ_DEBUG(kTubeRegistryBindingTarget,
             "Force cleanup complete (actor handles all cleanup, conversation_id: -)");
    VQ_DEBUG(kTubeRegistryBindingTarget,
             "Shutting down METRICS_COLLECTOR background tasks in __del__ (conversation_id: -)");
    metrics::METRICS_COLLECTOR().shutdown();
}

void run_forced_cleanup() {
    // Blocks the caller until all closes and the collector shutdown are done; the interpreter lock
    // is released while it waits.
    block_on_without_gil(GilToken{}, forced_cleanup_body());
    VQ_DEBUG(kTubeRegistryBindingTarget,
             "Force cleanup complete in __del__ (runtime kept alive, conversation_id: -)");
}

}  // namespace

PyObject* registry_cleanup_all(PyObject* self, PyObject*) {
    return guarded([self]() -> PyObject* {
        // The flag is set before any tube is closed, so a later __del__ skips the forced clean-up
        // even if some closes fail.
        mark_explicit_cleanup_called(self);
        block_on_without_gil(GilToken{}, cleanup_all_body());
        VQ_DEBUG(kTubeRegistryBindingTarget,
                 "Registry cleanup complete (runtime kept alive for reuse, conversation_id: -)");
        Py_RETURN_NONE;
    });
}

PyObject* registry_cleanup_tubes(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static constexpr std::array<Param, 1> kParams{{{"tube_ids", false}}};
        std::vector<PyObject*> a;
        // Binding and conversion happen before the flag is set, so a bad argument (a str, for
        // example) leaves the object still marked as not cleaned up.
        if (!bind_arguments(registry_method_qualname("cleanup_tubes"), args, kwargs, kParams, a)) {
            return nullptr;
        }
        auto tube_ids = to_text_list(a[0], "tube_ids");
        if (!tube_ids) {
            return nullptr;
        }
        mark_explicit_cleanup_called(self);
        block_on_without_gil(GilToken{}, cleanup_tubes_body(std::move(*tube_ids)));
        Py_RETURN_NONE;
    });
}

PyObject* registry_del(PyObject* self, PyObject*) {
    return guarded([self]() -> PyObject* {
        // After cleanup_all or cleanup_tubes, __del__ does nothing.
        if (explicit_cleanup_called(self)) {
            VQ_DEBUG(kTubeRegistryBindingTarget,
                     "PyTubeRegistry.__del__ called after explicit cleanup - OK (conversation_id: "
                     "-)");
            Py_RETURN_NONE;
        }
        VQ_WARN(kTubeRegistryBindingTarget,
                "PyTubeRegistry.__del__ called without explicit cleanup! Consider using "
                "cleanup_all() explicitly or using a context manager. (conversation_id: -)");
        // A safety net that raised would only move the failure to whoever dropped the object.
        try {
            run_forced_cleanup();
        } catch (...) {
        }
        Py_RETURN_NONE;
    });
}

// Unlike __del__, this ignores the clean-up flag, leaves it unset, and does not swallow
// exceptions.
PyObject* registry_do_force_cleanup(PyObject*, PyObject*) {
    return guarded([]() -> PyObject* {
        run_forced_cleanup();
        Py_RETURN_NONE;
    });
}

PyObject* registry_shutdown_runtime(PyObject*, PyObject*) {
    return guarded([]() -> PyObject* {
        VQ_DEBUG(kTubeRegistryBindingTarget,
                 "Python requested runtime shutdown (conversation_id: -)");
        // Runs with the interpreter lock released, as the method's doc text explains.
        shutdown_runtime_without_gil(GilToken{});
        Py_RETURN_NONE;
    });
}

}  // namespace velmora_qor_webrtc::python
