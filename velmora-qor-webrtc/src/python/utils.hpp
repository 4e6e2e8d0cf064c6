#pragma once
// Argument binding, value conversion and error reporting shared by every entry point of the
// module. Each failure leaves a Python exception set and is reported as an empty result.
#include <Python.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmora_qor_webrtc::python {

inline constexpr const char* kUtilsTarget = "velmora_qor_webrtc::python::utils";

// The `__name__` of the object's type ("object" when it cannot be read).
std::string python_type_name(PyObject* o);

// TypeError "'<type>' object is not an instance of '<wanted>'" ("'None' is not an instance of
// '<wanted>'" for None), with the parameter note.
void raise_not_instance(PyObject* o, const char* wanted, std::string_view param);

// A Python int (or an object with __index__) within [lo, hi]; OverflowError names the side it
// fell off. Every failure carries the parameter note.
std::optional<long long> to_bounded_integer(PyObject* o, long long lo, long long hi,
                                            std::string_view param);

// The text of the pending Python exception (cleared).
std::string take_error_text();

// Attaches "while processing '<param>'" to the pending exception where notes exist.
void add_processing_note(std::string_view param);

struct Param {
    const char* name;
    bool has_default;
};

// Binds positional and keyword arguments to `params` in signature order; unfilled parameters
// with a default are left null. On failure raises TypeError with the interpreter-style texts
// (`qualname` is the callable's name followed by "()") and returns false.
bool bind_arguments(std::string_view qualname, PyObject* args, PyObject* kwargs,
                    std::span<const Param> params, std::vector<PyObject*>& out);

// Conversions; none means a Python exception (with the parameter note) is set.
std::optional<std::string> to_text(PyObject* o, std::string_view param);
std::optional<bool> to_flag(PyObject* o, std::string_view param);
std::optional<int32_t> to_i32(PyObject* o, std::string_view param);
std::optional<uint16_t> to_u16(PyObject* o, std::string_view param);
std::optional<uint32_t> to_u32(PyObject* o, std::string_view param);

// Settings and option dictionaries as the layers below read them. Python values of a kind JSON
// has no place for become their str() form, with a warning naming their type.
std::optional<nlohmann::json> py_any_to_json_value(PyObject* o);
// The top level of a settings dictionary; anything else is refused.
std::optional<std::map<std::string, nlohmann::json>> settings_from_py_dict(PyObject* o);
// The other way: objects become dicts (keys in the JSON object's order), arrays lists, numbers
// int or float as they are held. Null on a Python failure.
PyObject* json_to_py(const nlohmann::json& value);

// None or absent.
inline bool is_absent(PyObject* o) {
    return o == nullptr || o == Py_None;
}

// Raises a native failure that is not an error value: PanicException, derived from
// BaseException so that ordinary `except Exception` handlers do not swallow it.
void raise_panic(std::string_view message);

// A class from a PyType_Spec whose name is the bare class name, placed in the module
// "velmora_qor_webrtc". The interpreter's warning about a bare name is silenced for the call, so
// that a host running with warnings as errors can still import the module. A new reference, or
// null with the exception set.
PyObject* type_from_bare_spec(PyType_Spec* spec);

// Frees an instance of a class made from a PyType_Spec and drops the reference every
// such instance holds on its class.
void free_heap_instance(PyObject* self);

// Runs an entry point body, turning an escaping C++ exception into PanicException.
PyObject* guarded(const std::function<PyObject*()>& body);

}  // namespace velmora_qor_webrtc::python
