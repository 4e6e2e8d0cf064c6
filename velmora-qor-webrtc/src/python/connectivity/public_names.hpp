#pragma once
// Public services named in the advice texts (never contacted by the test itself) and the
// default cloud endpoints whose reachability step 2 reports.
#include <string_view>

namespace velmora_qor_webrtc::python::connectivity {

struct PublicResolver {
    std::string_view address;
    std::string_view operator_name;
};

inline constexpr PublicResolver kResolverA{"8.8.8.8", "Google"};
inline constexpr PublicResolver kResolverB{"1.1.1.1", "Cloudflare"};
inline constexpr std::string_view kWellKnownDomain = "google.com";

inline constexpr std::string_view kCloudServiceDomain = "amazonaws.com";
inline constexpr std::string_view kCloudWebSite = "aws.amazon.com";

}  // namespace velmora_qor_webrtc::python::connectivity
