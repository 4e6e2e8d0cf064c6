// The registry methods that wait: on the actor (server mode, conversation association,
// admission figures), which takes commands in the order they were queued, or on a tube's status
// lock. Each runs on the runtime while the caller waits with the interpreter lock released.
#include <array>
#include <cctype>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "platform/log/log.hpp"
#include "velmora-qor-webrtc/src/python/gil.hpp"
#include "velmora-qor-webrtc/src/python/runtime_bridge.hpp"
#include "velmora-qor-webrtc/src/python/tube_registry_binding.hpp"
#include "velmora-qor-webrtc/src/python/tube_registry_binding/bound_registry.hpp"
#include "velmora-qor-webrtc/src/python/tube_registry_binding/capacity.hpp"
#include "velmora-qor-webrtc/src/python/tube_registry_binding/query_methods.hpp"
#include "velmora-qor-webrtc/src/python/tube_registry_binding/text_argument.hpp"
#include "velmora-qor-webrtc/src/python/utils.hpp"
#include "velmora-qor-webrtc/src/webrtc_core/common.hpp"
#include "velmora-qor-webrtc/src/webrtc_core/peer_connection.hpp"

namespace velmora_qor_webrtc::python {

namespace {

using platform::async::Task;
using TextResult = tl::expected<std::string, std::string>;

// Joins prefix and error into one RuntimeError message and returns null, so a caller can return it
// straight back to the interpreter; for example "Failed to get tube status: " plus "Tube not
// found: t1".
PyObject* raise_runtime(const std::string& prefix, const std::string& error) {
    const std::string text = prefix + error;
    PyErr_SetString(PyExc_RuntimeError, text.c_str());
    return nullptr;
}

// The same not-found text serves both tube lookups, so Python sees one message form for a missing
// id.
std::string tube_not_found(const std::string& tube_id) {
    return "Tube not found: " + tube_id;
}

// The read guard in `held` lives until co_return, so the status value is read and copied while no
// writer can change it; each byte goes through unsigned char so tolower stays defined for bytes
// above 127, and "ABC" comes back as "abc".
Task<TextResult> tube_status_body(std::string tube_id) {
    TubePtr tube = bound_registry().get_by_tube_id(tube_id);
    if (!tube) {
        co_return tl::unexpected(tube_not_found(tube_id));
    }
    auto held = co_await tube->status->lock.read();
    std::string name(tube_status_name(tube->status->value));
    for (char& c : name) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    co_return name;
}

// Takes no lock and never lowercases: a tube whose peer connection slot is empty answers "Unknown"
// rather than an error, and only a missing tube fails.
Task<TextResult> connection_state_body(std::string tube_id) {
    TubePtr tube = bound_registry().get_by_tube_id(tube_id);
    if (!tube) {
        co_return tl::unexpected(tube_not_found(tube_id));
    }
    auto pc = tube->peer_connection.load();
    if (!pc) {
        co_return std::string("Unknown");
    }
    co_return std::string(connection_state_name(pc->connection_state()));
}

// Nothing is awaited; the registry's result is returned as it is, wrapped in a Task so that it
// runs on the runtime like the other bodies.
Task<tl::expected<void, std::string>> set_server_mode_body(bool server_mode) {
    co_return bound_registry().set_server_mode(server_mode);
}

// The answer comes from the registry's own task, so the flag reflects every command queued before
// this one.
Task<tl::expected<bool, std::string>> is_server_mode_body() {
    auto asking = bound_registry().is_server_mode();
    co_return co_await std::move(asking);
}

// Both ids are moved into the registry call; its error text, if any, reaches Python with a prefix.
Task<tl::expected<void, std::string>> associate_body(std::string tube_id,
                                                     std::string conversation_id) {
    auto asking =
        bound_registry().associate_conversation(std::move(tube_id), std::move(conversation_id));
    co_return co_await std::move(asking);
}

Task<tl::expected<RegistryMetrics, std::string>> metrics_body() {
    auto asking = bound_registry().get_metrics();
    co_return co_await std::move(asking);
}

// Shared path for the two tube-id queries: bind the one argument, run the body on the runtime with
// the interpreter lock released, then map failure to a prefixed RuntimeError and success to a str.
PyObject* text_method(const char* method, PyObject* args, PyObject* kwargs,
                      Task<TextResult> (*body)(std::string), const char* error_prefix) {
    auto tube_id = one_text_argument(method, "tube_id", args, kwargs);
    if (!tube_id) {
        return nullptr;
    }
    TextResult result = block_on_without_gil(GilToken{}, body(std::move(*tube_id)));
    if (!result) {
        return raise_runtime(error_prefix, result.error());
    }
    return py_text(*result);
}

}  // namespace

PyObject* registry_get_connection_state(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        return text_method("get_connection_state", args, kwargs, connection_state_body,
                           "Failed to get connection state: ");
    });
}

PyObject* registry_get_tube_status(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        return text_method("get_tube_status", args, kwargs, tube_status_body,
                           "Failed to get tube status: ");
    });
}

// Of the methods in this file, only this one also logs the failure before raising it.
PyObject* registry_set_server_mode(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static constexpr std::array<Param, 1> kParams{{{"server_mode", false}}};
        std::vector<PyObject*> a;
        if (!bind_arguments(registry_method_qualname("set_server_mode"), args, kwargs, kParams,
                            a)) {
            return nullptr;
        }
        // Accepts True, False or a NumPy boolean; an int such as 1 is rejected with TypeError.
        auto server_mode = to_flag(a[0], "server_mode");
        if (!server_mode) {
            return nullptr;
        }
        auto queued = block_on_without_gil(GilToken{}, set_server_mode_body(*server_mode));
        if (!queued) {
            VQ_ERROR(kTubeRegistryBindingTarget,
                     "Failed to set server mode: {} (conversation_id: -)", queued.error());
            return raise_runtime("Failed to set server mode: ", queued.error());
        }
        Py_RETURN_NONE;
    });
}

PyObject* registry_is_server_mode(PyObject*, PyObject*) {
    return guarded([]() -> PyObject* {
        auto flag = block_on_without_gil(GilToken{}, is_server_mode_body());
        if (!flag) {
            return raise_runtime("Failed to get server mode: ", flag.error());
        }
        // PyBool_FromLong hands back a new reference to True or False.
        return PyBool_FromLong(*flag ? 1 : 0);
    });
}

// The Python parameter is named connection_id; its value goes to the registry as the conversation
// id.
PyObject* registry_associate_conversation(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static constexpr std::array<Param, 2> kParams{
            {{"tube_id", false}, {"connection_id", false}}};
        std::vector<PyObject*> a;
        if (!bind_arguments(registry_method_qualname("associate_conversation"), args, kwargs,
                            kParams, a)) {
            return nullptr;
        }
        auto tube_id = to_text(a[0], "tube_id");
        if (!tube_id) {
            return nullptr;
        }
        auto connection_id = to_text(a[1], "connection_id");
        if (!connection_id) {
            return nullptr;
        }
        auto done = block_on_without_gil(
            GilToken{}, associate_body(std::move(*tube_id), std::move(*connection_id)));
        if (!done) {
            return raise_runtime("Failed to associate conversation: ", done.error());
        }
        Py_RETURN_NONE;
    });
}

// Takes no arguments; the registry's metrics are turned into capacity figures by capacity_from and
// then into a dict by capacity_dict.
PyObject* registry_check_capacity(PyObject*, PyObject*) {
    return guarded([]() -> PyObject* {
        auto metrics = block_on_without_gil(GilToken{}, metrics_body());
        if (!metrics) {
            return raise_runtime("Failed to get registry metrics: ", metrics.error());
        }
        return capacity_dict(capacity_from(*metrics));
    });
}

}  // namespace velmora_qor_webrtc::python
