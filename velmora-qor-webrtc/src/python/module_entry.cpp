// The module's only exported symbol.
#include <Python.h>

#include "velmora-qor-webrtc/src/python/mod.hpp"

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_velmora_qor_webrtc() {
    return PyModuleDef_Init(velmora_qor_webrtc::python::module_definition());
}
