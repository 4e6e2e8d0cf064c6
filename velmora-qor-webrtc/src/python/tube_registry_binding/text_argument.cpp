/*
 * Binds a registry method's single text parameter with bind_arguments under the method's qualified
 * name and converts it with to_text, and turns a byte string back into a Python str; both report
 * failure as null or empty with a Python exception set.
 */
#include "velmora-qor-webrtc/src/python/tube_registry_binding/text_argument.hpp"

#include <array>
#include <vector>

#include "velmora-qor-webrtc/src/python/tube_registry_binding.hpp"
#include "velmora-qor-webrtc/src/python/utils.hpp"

namespace velmora_qor_webrtc::python {

std::optional<std::string> one_text_argument(std::string_view method, const char* param,
                                             PyObject* args, PyObject* kwargs) {
    const std::array<Param, 1> params{{{param, false}}};
    std::vector<PyObject*> bound;
    if (!bind_arguments(registry_method_qualname(method), args, kwargs, params, bound)) {
        return std::nullopt;
    }
    return to_text(bound[0], param);
}

PyObject* py_text(std::string_view text) {
    // The length is passed explicitly, so embedded NUL bytes survive; bytes that are not valid
    // UTF-8 make the call fail with a decoding error.
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

}  // namespace velmora_qor_webrtc::python
