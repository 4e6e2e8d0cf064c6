#pragma once
// The real registry as the health tasks, the network monitor and the peer connections reach it.
#include <memory>

#include "velmora-qor-webrtc/src/tube_registry.hpp"
#include "velmora-qor-webrtc/src/tube_registry_access.hpp"

namespace velmora_qor_webrtc {

// Lookups read the registry's maps; a close goes through the registry's actor like any other.
// The registry must outlive the view (the process-wide one is never destroyed).
std::shared_ptr<TubeRegistryAccess> make_tube_registry_access(TubeRegistry& registry);

}  // namespace velmora_qor_webrtc
