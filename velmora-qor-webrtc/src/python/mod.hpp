#pragma once
#include <Python.h>

namespace velmora_qor_webrtc::python {

inline constexpr const char* kModuleVersion = "2.2.8";

// The module's exec step: fills the namespace of a freshly created module object.
int module_exec(PyObject* module);

// The module definition for multi-phase initialisation.
PyModuleDef* module_definition();

}  // namespace velmora_qor_webrtc::python
