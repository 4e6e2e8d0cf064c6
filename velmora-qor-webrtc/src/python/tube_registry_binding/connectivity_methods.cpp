// test_webrtc_connectivity runs the six checks with the interpreter lock released and hands the
// whole report back as Python values; format_connectivity_results renders such a dictionary.
#include "velmora-qor-webrtc/src/python/tube_registry_binding/connectivity_methods.hpp"

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "velmora-qor-webrtc/src/python/connectivity.hpp"
#include "velmora-qor-webrtc/src/python/connectivity/python_report.hpp"
#include "velmora-qor-webrtc/src/python/gil.hpp"
#include "velmora-qor-webrtc/src/python/runtime_bridge.hpp"
#include "velmora-qor-webrtc/src/python/tube_registry_binding.hpp"
#include "velmora-qor-webrtc/src/python/tube_registry_binding/life_cycle_methods.hpp"
#include "velmora-qor-webrtc/src/python/utils.hpp"

namespace velmora_qor_webrtc::python {

// The leading "name(...)\n--\n\n" block is the form CPython reads as the method's text signature,
// so it must stay first and keep that shape.
const char kTestWebrtcConnectivityDoc[] =
    "test_webrtc_connectivity($self, vrelay_server, settings=None, timeout_seconds=None, "
    "vlt_config=None, client_version=None, username=None, password=None)\n--\n\n"
    "Test network connectivity to vrelay server with comprehensive diagnostics\n"
    "Returns detailed results in JSON format for IT personnel to analyze";
const char kFormatConnectivityResultsDoc[] =
    "format_connectivity_results($self, results, detailed=False)\n--\n\n"
    "Format WebRTC connectivity test results in a human-readable format for IT personnel";

namespace {

namespace cx = connectivity;

// Used when timeout_seconds is absent; a supplied value replaces it with no upper bound applied
// here.
constexpr uint64_t kDefaultTimeoutSecs = 30;

// The interpreter's own TypeError and OverflowError for anything but an int in range.
std::optional<uint64_t> timeout_value(PyObject* o) {
    // PyNumber_Index accepts an int or any object with __index__ and rejects floats with a
    // TypeError; negative or too-large values then fail the unsigned conversion with
    // OverflowError.
    PyObject* index = PyNumber_Index(o);
    unsigned long long v = 0;
    if (index != nullptr) {
        v = PyLong_AsUnsignedLongLong(index);
        Py_DECREF(index);
    }
    // -1 is also a possible result, so only -1 together with a pending exception counts as
    // failure.
    if (index == nullptr || (v == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
        // Called while the conversion's exception is still set, naming the parameter that failed.
        add_processing_note("timeout_seconds");
        return std::nullopt;
    }
    return static_cast<uint64_t>(v);
}

// Null top-level entries are left out; everything else arrives whole, nested values included.
PyObject* report_to_py(const cx::Json& report) {
    // Steals the new dictionary so that every early return below drops it; a null from PyDict_New
    // leaves the interpreter's MemoryError set.
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) {
        return nullptr;
    }
    for (const auto& [key, value] : report.items()) {
        if (value.is_null()) {
            continue;
        }
        PyRef item = PyRef::steal(json_to_py(value));
        // A failed conversion or insertion leaves its exception set, and the partly filled
        // dictionary is released by dict's destructor.
        if (!item || PyDict_SetItemString(dict.get(), key.c_str(), item.get()) != 0) {
            return nullptr;
        }
    }
    return dict.release();
}

}  // namespace

PyObject* registry_test_webrtc_connectivity(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        // The position in this array is the index into a, for example a[2] for timeout_seconds;
        // reordering it would need every index below changed too.
        static constexpr std::array<Param, 7> kParams{{{"vrelay_server", false},
                                                       {"settings", true},
                                                       {"timeout_seconds", true},
                                                       {"vlt_config", true},
                                                       {"client_version", true},
                                                       {"username", true},
                                                       {"password", true}}};
        std::vector<PyObject*> a;
        if (!bind_arguments(registry_method_qualname("test_webrtc_connectivity"), args, kwargs,
                            kParams, a)) {
            return nullptr;
        }
        // Arguments are converted in a fixed order (server, timeout, the four texts, then
        // settings), so the first bad one is the error that gets raised.
        cx::TestInputs inputs;
        auto server = to_text(a[0], "vrelay_server");
        if (!server) {
            return nullptr;
        }
        inputs.server = std::move(*server);
        inputs.timeout_seconds = kDefaultTimeoutSecs;
        if (!is_absent(a[2])) {
            auto timeout = timeout_value(a[2]);
            if (!timeout) {
                return nullptr;
            }
            inputs.timeout_seconds = *timeout;
        }
        if (!optional_text(a[3], "vlt_config", inputs.vlt_config) ||
            !optional_text(a[4], "client_version", inputs.client_version) ||
            !optional_text(a[5], "username", inputs.username) ||
            !optional_text(a[6], "password", inputs.password)) {
            return nullptr;
        }
        if (is_absent(a[1])) {
            // Without settings, the test runs with TURN enabled and not restricted to relay
            // candidates.
            inputs.settings = {{"use_turn", true}, {"turn_only", false}};
        } else {
            auto settings = settings_from_py_dict(a[1]);
            if (!settings) {
                return nullptr;
            }
            inputs.settings = std::move(*settings);
        }
        auto run = cx::test_webrtc_connectivity(std::move(inputs), cx::default_environment());
        // The six checks run here with the interpreter lock released, so other Python threads keep
        // running for up to the timeout.
        auto report = block_on_without_gil(GilToken{}, std::move(run));
        if (!report) {
            // Only a failure of the run as a whole raises; failed individual checks come back
            // inside the report.
            return raise_runtime_error("WebRTC connectivity test failed: " + report.error());
        }
        return report_to_py(*report);
    });
}

PyObject* registry_format_connectivity_results(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static constexpr std::array<Param, 2> kParams{{{"results", false}, {"detailed", true}}};
        std::vector<PyObject*> a;
        if (!bind_arguments(registry_method_qualname("format_connectivity_results"), args, kwargs,
                            kParams, a)) {
            return nullptr;
        }
        // Checked, though the text is the same either way.
        if (!is_absent(a[1]) && !to_flag(a[1], "detailed")) {
            return nullptr;
        }
        // An empty view means the results could not be read, and the exception is already set, so
        // returning null is enough.
        auto view = cx::read_report_view(a[0]);
        if (!view) {
            return nullptr;
        }
        const std::string text = cx::render_connectivity_report(*view);
        return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    });
}

}  // namespace velmora_qor_webrtc::python
