// Closing a tube, or the channel of one conversation, from Python. Both may be called from
// inside a signal or handler callback, so they run through the bounded executor: a close called
// from a callback that cannot finish while the callback holds its thread becomes an error after
// 10 s, not a hang.
#include <array>

#include <fmt/format.h>

#include "velmora-qor-webrtc/src/python/safe_execute.hpp"
#include "velmora-qor-webrtc/src/python/tube_registry_binding.hpp"
#include "velmora-qor-webrtc/src/python/tube_registry_binding/bound_registry.hpp"
#include "velmora-qor-webrtc/src/python/tube_registry_binding/life_cycle_methods.hpp"
#include "velmora-qor-webrtc/src/python/utils.hpp"
#include "velmora-qor-webrtc/src/tube/connection_operations.hpp"
#include "velmora-qor-webrtc/src/tube_registry.hpp"

namespace velmora_qor_webrtc::python {

namespace {

using platform::async::Task;
using BoundedCloseResult = tl::expected<void, std::string>;

// Absent stays absent: the registry reports such a close as AdminClosed.
Task<BoundedCloseResult> close_tube_body(std::string tube_id, std::optional<uint16_t> code) {
    std::optional<CloseConnectionReason> reason;
    if (code) {
        reason = close_reason_from_code(*code);
    }
    auto closing = bound_registry().close_tube(tube_id, reason);
    auto closed = co_await std::move(closing);
    if (!closed) {
        co_return tl::make_unexpected(fmt::format("{}Failed to close tube {}: {}",
                                                  kNativeLayerPrefix, tube_id, closed.error()));
    }
    co_return BoundedCloseResult{};
}

// The id and the optional reason code both methods take. False with the exception set.
bool bind_close_arguments(const char* method, const char* id_name, PyObject* args, PyObject* kwargs,
                          std::string& id, std::optional<uint16_t>& code) {
    const std::array<Param, 2> params{{{id_name, false}, {"reason", true}}};
    std::vector<PyObject*> a;
    if (!bind_arguments(registry_method_qualname(method), args, kwargs, params, a)) {
        return false;
    }
    auto text = to_text(a[0], id_name);
    if (!text) {
        return false;
    }
    id = std::move(*text);
    if (!is_absent(a[1])) {
        code = to_u16(a[1], "reason");
        if (!code) {
            return false;
        }
    }
    return true;
}

PyObject* run_bounded_close(Task<BoundedCloseResult> operation) {
    auto outcome = safe_python_async_execute(GilToken{}, std::move(operation));
    if (!outcome) {
        return raise_runtime_error(outcome.error().text);
    }
    if (!*outcome) {
        return raise_runtime_error(outcome->error());
    }
    Py_RETURN_NONE;
}

}  // namespace

PyObject* registry_close_tube(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        std::string tube_id;
        std::optional<uint16_t> code;
        if (!bind_close_arguments("close_tube", "tube_id", args, kwargs, tube_id, code)) {
            return nullptr;
        }
        return run_bounded_close(close_tube_body(std::move(tube_id), code));
    });
}

PyObject* registry_close_connection(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        std::string connection_id;
        std::optional<uint16_t> code;
        if (!bind_close_arguments("close_connection", "connection_id", args, kwargs, connection_id,
                                  code)) {
            return nullptr;
        }
        return run_bounded_close(close_connection(std::move(connection_id), code));
    });
}

}  // namespace velmora_qor_webrtc::python
