#pragma once
// guacd parameter names: the settings spell them in camel case, guacd in kebab case.
#include <string>
#include <string_view>

namespace velmora_qor_webrtc::channel::setup {

// enableWallpaper gives enable-wallpaper; a non-ASCII uppercase letter gets its hyphen but keeps
// its case, and the first character is never touched.
std::string kebab_case(std::string_view key);

}  // namespace velmora_qor_webrtc::channel::setup
