#pragma once
#include <Python.h>

namespace velmora_qor_webrtc::python {

// The module-level functions, each bound to the module object it is added to.
PyObject* initialize_logger(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* set_verbose_logging(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* shutdown_runtime_from_python(PyObject* self, PyObject* args);

}  // namespace velmora_qor_webrtc::python
