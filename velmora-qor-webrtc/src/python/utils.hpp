#pragma once
// Argument binding, value conversion and error reporting shared by every entry point of the
// module. Each failure leaves a Python exception set and is reported as an empty result.
#include <Python.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora_qor_webrtc::python {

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

// None or absent.
inline bool is_absent(PyObject* o) {
    return o == nullptr || o == Py_None;
}

// Raises a native failure that is not an error value: PanicException, derived from
// BaseException so that ordinary `except Exception` handlers do not swallow it.
void raise_panic(std::string_view message);

// Runs an entry point body, turning an escaping C++ exception into PanicException.
PyObject* guarded(const std::function<PyObject*()>& body);

}  // namespace velmora_qor_webrtc::python
