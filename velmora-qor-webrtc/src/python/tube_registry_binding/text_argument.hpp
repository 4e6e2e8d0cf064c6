#pragma once
// The registry methods whose one parameter is a text, and the way back to a Python str.
#include <Python.h>

#include <optional>
#include <string>
#include <string_view>

namespace velmora_qor_webrtc::python {

// Binds the method's single parameter `param` and converts it by the str rule; none with the
// Python exception set.
std::optional<std::string> one_text_argument(std::string_view method, const char* param,
                                             PyObject* args, PyObject* kwargs);

// A new str holding `text` as UTF-8, or null with the exception set.
PyObject* py_text(std::string_view text);

}  // namespace velmora_qor_webrtc::python
