#pragma once
// The module's version: Python reads it as __version__, the peer in metrics responses. Kept free
// of Python so that channel code may include it.

namespace velmora_qor_webrtc {

inline constexpr const char* kModuleVersion = "2.2.8";

}  // namespace velmora_qor_webrtc
