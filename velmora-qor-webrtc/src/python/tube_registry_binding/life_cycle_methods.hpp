#pragma once
// The registry's methods that make a tube, carry its signalling and close it or one of its
// conversations, each entry point beside its body:
//   tube_creation.cpp  create_tube and the tasks that talk back to Python
//   signalling.cpp     create_offer, create_answer, set_remote_description, add_ice_candidate,
//                      restart_ice
//   close_tube.cpp     close_connection and close_tube, bounded so that a callback may call them
#include <Python.h>

#include <optional>
#include <string>
#include <string_view>

namespace velmora_qor_webrtc::python {

PyObject* registry_create_tube(PyObject* self, PyObject* args, PyObject* kwargs);

PyObject* registry_create_offer(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* registry_create_answer(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* registry_set_remote_description(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* registry_add_ice_candidate(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* registry_restart_ice(PyObject* self, PyObject* args, PyObject* kwargs);

PyObject* registry_close_connection(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* registry_close_tube(PyObject* self, PyObject* args, PyObject* kwargs);

// ---- What the entry points above share ----

// Raises RuntimeError with the failure text; returns null for the entry point to hand back.
PyObject* raise_runtime_error(const std::string& text);

// A parameter that may be omitted or None: true with `out` left empty or filled, false with the
// conversion's exception set.
bool optional_text(PyObject* o, std::string_view param, std::optional<std::string>& out);

}  // namespace velmora_qor_webrtc::python
