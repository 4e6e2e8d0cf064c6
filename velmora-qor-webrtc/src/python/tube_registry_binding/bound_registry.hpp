#pragma once
// The process-wide tube registry as the Python methods reach it. The first method that touches
// the registry installs what a PyTubeRegistry object that goes without an explicit clean-up
// leaves behind, so that the deallocation of such an object forgets the tubes it may have made.
#include "velmora-qor-webrtc/src/tube_registry.hpp"

namespace velmora_qor_webrtc::python {

// TubeRegistry::instance(), with the registry-drop clean-up installed once per process.
TubeRegistry& bound_registry();

// The registry-drop clean-up: every tube and conversation is forgotten by the metrics and then
// by the registry's maps; no tube is closed and no signal is sent.
void forget_all_tubes();

}  // namespace velmora_qor_webrtc::python
