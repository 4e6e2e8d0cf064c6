#pragma once
// The network self-test from Python: run it against a relay server, and render its result.
#include <Python.h>

namespace velmora_qor_webrtc::python {

PyObject* registry_test_webrtc_connectivity(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* registry_format_connectivity_results(PyObject* self, PyObject* args, PyObject* kwargs);
extern const char kTestWebrtcConnectivityDoc[];
extern const char kFormatConnectivityResultsDoc[];

}  // namespace velmora_qor_webrtc::python
