#pragma once
// Two line-by-line rewrites of a local answer before it goes to Python: every rejected media
// section gets an a=mid line (some peers refuse an answer whose rejected sections have none),
// and video sections announce the bandwidth the session may use. Both return the input plus
// the inserted lines, byte for byte, and never fail.
#include <cstdint>
#include <string>
#include <string_view>

namespace velmora_qor_webrtc {

// A rejected section (port 0) without "a=mid:" gets "a=mid:<section number>" after its first c=
// line, or after its m= line when it has none.
std::string add_mid_to_rejected_media(std::string_view sdp);

// "b=TIAS:<bits_per_second>" directly after every "m=video" line.
std::string add_tias_bandwidth(std::string_view sdp, uint32_t bits_per_second);

}  // namespace velmora_qor_webrtc
