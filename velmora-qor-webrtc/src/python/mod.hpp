#pragma once
#include <Python.h>

#include "velmora-qor-webrtc/src/version.hpp"

namespace velmora_qor_webrtc::python {

// The module's exec step: fills the namespace of a freshly created module object.
int module_exec(PyObject* module);

// The module definition for multi-phase initialisation.
PyModuleDef* module_definition();

}  // namespace velmora_qor_webrtc::python
