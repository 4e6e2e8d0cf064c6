// What the Python host tells the router without going through a tube: one connection-state report
// it composed, the callback tokens of every channel the process carries, and the instance id that
// goes with every router request.
#include <array>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <tl/expected.hpp>

#include "platform/async/task.hpp"
#include "platform/log/log.hpp"
#include "velmora-qor-webrtc/src/python/gil.hpp"
#include "velmora-qor-webrtc/src/python/runtime_bridge.hpp"
#include "velmora-qor-webrtc/src/python/tube_registry_binding.hpp"
#include "velmora-qor-webrtc/src/python/tube_registry_binding/admin_methods.hpp"
#include "velmora-qor-webrtc/src/python/tube_registry_binding/bound_registry.hpp"
#include "velmora-qor-webrtc/src/python/utils.hpp"
#include "velmora-qor-webrtc/src/router_helpers/operations.hpp"
#include "velmora-qor-webrtc/src/tube_registry.hpp"

namespace velmora_qor_webrtc::python {

// Each of the three Python methods here binds its arguments by name, converts them (a refused
// value leaves the exception set and returns null), and only then does any work. The two router
// calls each build a coroutine that awaits post_connection_state and turns its failure into a
// prefixed text. block_on_without_gil runs that coroutine to its end, and a failed result is
// raised as RuntimeError. refresh_connections always reports the state "open_connections" with
// every gathered token and no optional values. initialize_instance_id calls set_instance_id
// directly, with no coroutine.
const char kRefreshConnectionsDoc[] =
    "refresh_connections($self, vlt_config_from_python, client_version)\n--\n\n"
    "Refresh connections on router - collect all callback tokens and send to router";
// The text before the "--" line is the signature Python shows. The client_version default of
// "unknown" matches the starting value in ConnectionStateReport; the other optional values stay
// unset when left out.
const char kPostConnectionStateDoc[] =
    "post_connection_state($self, vlt_config, connection_state, token, is_terminated=None, "
    "client_version=\"unknown\", recording_duration=None, closure_reason=None, "
    "ai_overall_risk_level=None, ai_overall_summary=None)\n--\n\n"
    "Post connection state to the router";
const char kInitializeInstanceIdDoc[] =
    "initialize_instance_id($self, instance_id=None)\n--\n\n"
    "Initialize the global instance ID for all router requests\n"
    "\n"
    "# Arguments\n"
    "* `instance_id` - The unique instance identifier to use for all router requests\n"
    "                  Can be None or empty string (will use empty string internally)\n"
    "\n"
    "# Returns\n"
    "* `None` on success\n"
    "* RuntimeError if an instance ID has already been initialized";

namespace {

using platform::async::Task;

// Raised as RuntimeError, not TypeError, whenever token_json refuses the token. Any exception from
// the refused conversion has already been cleared, so this text is all the caller sees.
constexpr const char* kTokenShapeError = "Token must be a string or list of strings";

// recording_duration: an unsigned 64-bit value, refused with the interpreter's own texts.
std::optional<uint64_t> recording_duration_value(PyObject* o) {
    // PyNumber_Index accepts int and objects with __index__ and refuses float. A negative value,
    // or one above 2**64-1, makes PyLong_AsUnsignedLongLong return all bits set with OverflowError
    // pending. The PyErr_Occurred test tells that case apart from a genuine 2**64-1.
    PyRef index = PyRef::steal(PyNumber_Index(o));
    unsigned long long v = 0;
    if (index) {
        v = PyLong_AsUnsignedLongLong(index.get());
    }
    if (!index || (v == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
        // add_processing_note is called while the conversion's exception is still set.
        add_processing_note("recording_duration");
        return std::nullopt;
    }
    return static_cast<uint64_t>(v);
}

// The size comes from the call, so embedded NUL characters survive. An encoding failure, such as a
// lone surrogate, is cleared and shows up only as nullopt.
std::optional<std::string> text_utf8(PyObject* o) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(o, &size);
    if (utf8 == nullptr) {
        PyErr_Clear();
        return std::nullopt;
    }
    return std::string(utf8, static_cast<size_t>(size));
}

// This covers objects that PySequence_Check does not recognise, such as a class registered with
// collections.abc.Sequence. Any error from the import, the attribute look-up or the isinstance
// check is cleared and counts as not a sequence.
bool is_abc_sequence(PyObject* o) {
    PyRef abc = PyRef::steal(PyImport_ImportModule("collections.abc"));
    PyRef sequence = abc ? PyRef::steal(PyObject_GetAttrString(abc.get(), "Sequence")) : PyRef();
    const int is = sequence ? PyObject_IsInstance(o, sequence.get()) : -1;
    PyErr_Clear();
    return is == 1;
}

// One str: a JSON string; a sequence of str: an array of them in iteration order; none for
// anything else.
std::optional<Json> token_json(PyObject* o) {
    // str is tested first because a str is itself a sequence: "ab" would otherwise become ["a",
    // "b"].
    if (PyUnicode_Check(o)) {
        auto text = text_utf8(o);
        return text ? std::optional<Json>(Json(std::move(*text))) : std::nullopt;
    }
    if (!PySequence_Check(o) && !is_abc_sequence(o)) {
        return std::nullopt;
    }
    PyRef iter = PyRef::steal(PyObject_GetIter(o));
    if (!iter) {
        PyErr_Clear();
        return std::nullopt;
    }
    Json tokens = Json::array();
    // PyIter_Next returns null both at the end and on an error; the PyErr_Occurred check after the
    // loop tells the two apart. A non-str item, as in ["a", 1], gives nullopt at once without
    // setting an exception.
    while (PyRef item = PyRef::steal(PyIter_Next(iter.get()))) {
        auto text = PyUnicode_Check(item.get()) ? text_utf8(item.get()) : std::nullopt;
        if (!text) {
            return std::nullopt;
        }
        tokens.push_back(std::move(*text));
    }
    if (PyErr_Occurred()) {
        PyErr_Clear();
        return std::nullopt;
    }
    return tokens;
}

// The values of one connection-state report, in the order the router client takes them.
struct ConnectionStateReport {
    std::string vlt_config;
    std::string connection_state;
    Json token;
    std::optional<bool> is_terminated;
    std::string client_version = "unknown";
    std::optional<uint64_t> recording_duration;
    // Read through to_u32, so any value outside 0..4294967295 is refused before the report is
    // built.
    std::optional<uint32_t> closure_reason;
    std::optional<std::string> ai_overall_risk_level;
    std::optional<std::string> ai_overall_summary;
};

// The report is taken by value so its strings live in the coroutine frame while the call is
// suspended. Each string is moved on exactly once.
Task<tl::expected<void, std::string>> post_connection_state_body(ConnectionStateReport r) {
    auto posted = co_await post_connection_state(
        std::move(r.vlt_config), std::move(r.connection_state), std::move(r.token), r.is_terminated,
        std::move(r.client_version), r.recording_duration, r.closure_reason,
        std::move(r.ai_overall_risk_level), std::move(r.ai_overall_summary));
    if (!posted) {
        co_return tl::make_unexpected(
            fmt::format("Failed to post connection state: {}", posted.error().display()));
    }
    co_return tl::expected<void, std::string>{};
}

// Every callback token of every channel of the tubes present at the start, tubes in registry
// order; duplicates stay, so the router hears each channel that carries a token.
Task<tl::expected<void, std::string>> refresh_connections_body(std::string vlt_config,
                                                               std::string client_version) {
    // The tube list is read once, so a tube added while the loop is suspended is not asked for
    // tokens.
    std::vector<TubePtr> tubes = bound_registry().all_tubes();
    Json tokens = Json::array();
    for (TubePtr& tube : tubes) {
        // Only the tokens are kept; the records returned with them are dropped.
        auto [tube_tokens, records] = co_await tube->get_callback_tokens();
        for (std::string& token : tube_tokens) {
            tokens.push_back(std::move(token));
        }
        // The loop's own reference to each tube is released as soon as its tokens are read, rather
        // than being held until the router post finishes.
        tube.reset();
    }
    // The logged count is the number of tokens, with duplicates included, not the number of tubes.
    VQ_DEBUG(kTubeRegistryBindingTarget,
             "Preparing to send refresh_connections (open_connections) connection count {} with "
             "VLT config from Python.",
             tokens.size());
    auto posted = co_await post_connection_state(
        std::move(vlt_config), "open_connections", std::move(tokens), std::nullopt,
        std::move(client_version), std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    if (!posted) {
        co_return tl::make_unexpected(
            fmt::format("Failed to refresh connections on router: {}", posted.error().display()));
    }
    co_return tl::expected<void, std::string>{};
}

// It always returns null, so callers can return its result directly as the Python failure.
PyObject* raise_router_failure(const std::string& text) {
    PyErr_SetString(PyExc_RuntimeError, text.c_str());
    return nullptr;
}

// The optional parameters of post_connection_state; false with the exception set.
bool read_optional_report_values(const std::vector<PyObject*>& a, ConnectionStateReport& r) {
    // The indices follow kParams: a[3] is is_terminated and a[8] is ai_overall_summary. The five
    // values read through is_absent treat None the same as leaving the argument out.
    if (!is_absent(a[3])) {
        auto v = to_flag(a[3], "is_terminated");
        if (!v) {
            return false;
        }
        r.is_terminated = *v;
    }
    if (a[4] != nullptr) {
        // An explicit None is refused like any other non-str.
        auto v = to_text(a[4], "client_version");
        if (!v) {
            return false;
        }
        r.client_version = std::move(*v);
    }
    // Reading stops at the first refused value. Fields already written into r are harmless,
    // because the caller then discards the report.
    if (!is_absent(a[5])) {
        r.recording_duration = recording_duration_value(a[5]);
        if (!r.recording_duration) {
            return false;
        }
    }
    if (!is_absent(a[6])) {
        r.closure_reason = to_u32(a[6], "closure_reason");
        if (!r.closure_reason) {
            return false;
        }
    }
    if (!is_absent(a[7])) {
        r.ai_overall_risk_level = to_text(a[7], "ai_overall_risk_level");
        if (!r.ai_overall_risk_level) {
            return false;
        }
    }
    if (!is_absent(a[8])) {
        r.ai_overall_summary = to_text(a[8], "ai_overall_summary");
        if (!r.ai_overall_summary) {
            return false;
        }
    }
    return true;
}

}  // namespace

PyObject* registry_post_connection_state(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        // The flag in each Param marks the parameter as optional. The position of each entry fixes
        // the index read_optional_report_values uses for it.
        static constexpr std::array<Param, 9> kParams{{{"vlt_config", false},
                                                       {"connection_state", false},
                                                       {"token", false},
                                                       {"is_terminated", true},
                                                       {"client_version", true},
                                                       {"recording_duration", true},
                                                       {"closure_reason", true},
                                                       {"ai_overall_risk_level", true},
                                                       {"ai_overall_summary", true}}};
        std::vector<PyObject*> a;
        if (!bind_arguments(registry_method_qualname("post_connection_state"), args, kwargs,
                            kParams, a)) {
            return nullptr;
        }
        ConnectionStateReport report;
        auto vlt_config = to_text(a[0], "vlt_config");
        if (!vlt_config) {
            return nullptr;
        }
        auto connection_state = to_text(a[1], "connection_state");
        // The order of checks fixes which error is raised: both strings, then every optional
        // value, and only then the token. A bad token is therefore reported only when everything
        // else is valid.
        if (!connection_state || !read_optional_report_values(a, report)) {
            return nullptr;
        }
        report.vlt_config = std::move(*vlt_config);
        report.connection_state = std::move(*connection_state);
        auto token = token_json(a[2]);
        if (!token) {
            return raise_router_failure(kTokenShapeError);
        }
        report.token = std::move(*token);
        // Here the coroutine is only created; its work happens inside block_on_without_gil, which
        // returns the expected value that the body co_returns.
        auto body = post_connection_state_body(std::move(report));
        auto posted = block_on_without_gil(GilToken{}, std::move(body));
        if (!posted) {
            return raise_router_failure(posted.error());
        }
        Py_RETURN_NONE;
    });
}

PyObject* registry_refresh_connections(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        // Unlike in post_connection_state, both parameters are required here, so client_version
        // has no "unknown" default.
        static constexpr std::array<Param, 2> kParams{
            {{"vlt_config_from_python", false}, {"client_version", false}}};
        std::vector<PyObject*> a;
        if (!bind_arguments(registry_method_qualname("refresh_connections"), args, kwargs, kParams,
                            a)) {
            return nullptr;
        }
        auto vlt_config = to_text(a[0], "vlt_config_from_python");
        if (!vlt_config) {
            return nullptr;
        }
        auto client_version = to_text(a[1], "client_version");
        if (!client_version) {
            return nullptr;
        }
        auto body = refresh_connections_body(std::move(*vlt_config), std::move(*client_version));
        auto refreshed = block_on_without_gil(GilToken{}, std::move(body));
        if (!refreshed) {
            return raise_router_failure(refreshed.error());
        }
        Py_RETURN_NONE;
    });
}

// No id (None included) stores the empty id, which counts as written: once any id is stored,
// every later call is refused and the stored one stays.
PyObject* registry_initialize_instance_id(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static constexpr std::array<Param, 1> kParams{{{"instance_id", true}}};
        std::vector<PyObject*> a;
        if (!bind_arguments(registry_method_qualname("initialize_instance_id"), args, kwargs,
                            kParams, a)) {
            return nullptr;
        }
        // It stays empty when instance_id is left out or None, and the empty id is then stored.
        std::string id;
        if (!is_absent(a[0])) {
            auto text = to_text(a[0], "instance_id");
            if (!text) {
                return nullptr;
            }
            id = std::move(*text);
        }
        // Any refusal from set_instance_id, including a second call, is raised as RuntimeError
        // with its text unchanged.
        auto set = set_instance_id(std::move(id));
        if (!set) {
            return raise_router_failure(set.error());
        }
        Py_RETURN_NONE;
    });
}

}  // namespace velmora_qor_webrtc::python
