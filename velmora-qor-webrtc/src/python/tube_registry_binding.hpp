#pragma once
// PyTubeRegistry: the Python class through which the host reaches the process-wide tube registry.
// The object owns nothing but its clean-up flag; every instance works on the same tubes.
//
// Its parts live in tube_registry_binding/:
//   registry_type.cpp   the class, its constructor and its deallocation
//   registry_drop.cpp   the forgetting of the tubes when an object goes without an explicit
//                       clean-up, run where it cannot block the dropping thread
//   arguments.cpp       argument extraction beyond the plain scalar rules of utils
//   statistics_methods.hpp  the statistics entry points: metrics_methods.cpp (reads of the
//                       metrics store), connection_stats.cpp (a tube's connection statistics and
//                       the leg-metrics export), metrics_dicts.cpp (their result dictionaries)
//   life_cycle_methods.hpp  creation, signalling and the bounded closes (tube_creation.cpp,
//                       signalling.cpp, close_tube.cpp)
#include <Python.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora_qor_webrtc::python {

inline constexpr const char* kTubeRegistryBindingTarget =
    "velmora_qor_webrtc::python::tube_registry_binding";

// The class, created once per process; a new reference, or null with the exception set.
PyObject* tube_registry_type();

// Set by the explicit clean-up methods before they start; read by the deallocation.
bool explicit_cleanup_called(PyObject* registry);
void mark_explicit_cleanup_called(PyObject* registry);

// "PyTubeRegistry.<method>()": the name the binder's messages use for a method.
std::string registry_method_qualname(std::string_view method);

// ---- The registry drop ----------------------------------------------------------------------

// The work an object without an explicit clean-up leaves behind: forgetting every tube in the
// registry and the metrics. Installed by the registry's methods; without it the drop does nothing.
using RegistryDropCleanup = std::function<void()>;
void set_registry_drop_cleanup(RegistryDropCleanup cleanup);

enum class RegistryDropRun {
    None,     // no clean-up installed
    Inline,   // ran on the dropping thread
    Spawned,  // handed to a task of its own, the dropping thread went on
};

// Runs the installed clean-up. A drop on one of the runtime's threads, or while the interpreter
// finalises, must not wait for it: the clean-up is spawned there (on the runtime, or on a thread
// of its own when the runtime is not at hand) and the drop returns at once.
RegistryDropRun run_registry_drop();

namespace testing {
// How the last deallocation of a registry object ran its clean-up.
RegistryDropRun last_registry_drop();
}  // namespace testing

// ---- Argument extraction --------------------------------------------------------------------
// Each failure raises the extraction's exception with the note "while processing '<param>'".

// A bytes object, copied.
std::optional<std::string> to_bytes(PyObject* o, std::string_view param);
// bytes or bytearray copied; any other sequence read item by item as integers 0 to 255; a str
// is refused.
std::optional<std::vector<uint8_t>> to_byte_list(PyObject* o, std::string_view param);
// A list, tuple or other sequence of str, in index order; a str itself is refused.
std::optional<std::vector<std::string>> to_text_list(PyObject* o, std::string_view param);

}  // namespace velmora_qor_webrtc::python
