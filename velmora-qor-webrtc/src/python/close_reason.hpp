#pragma once
// PyCloseConnectionReason: named close reasons for Python, one shared instance per code. The close
// methods take the plain code, which Python reads with value() or int().
#include <Python.h>

#include <cstdint>

namespace velmora_qor_webrtc::python {

// The class, created once per process together with its twenty reason attributes; a new
// reference, or null with the exception set.
PyObject* close_reason_type();

// The shared instance for a code: codes 0 to 20 other than 3 name themselves, every other code
// names Unknown. A new reference, or null with the exception set.
PyObject* close_reason_for_code(uint16_t code);

}  // namespace velmora_qor_webrtc::python
