#pragma once
// The errors the router client returns: any error with a display text, among them its own
// VRouterError, which stays recognisable as one.
#include <exception>
#include <optional>
#include <string>

namespace velmora_qor_webrtc {

inline constexpr const char* kRouterTarget = "velmora_qor_webrtc::router_helpers";
inline constexpr const char* kChallengeTarget =
    "velmora_qor_webrtc::router_helpers::challenge_response";

struct VRouterError {
    std::string message;

    // "VRouter Error: {}".
    std::string display() const;
    // VRouterError("...") with the text quoted and escaped.
    std::string debug() const;
};

class RouterError {
  public:
    RouterError(VRouterError e);  // NOLINT: implicit on purpose, like boxing
    static RouterError other(std::string display);

    const std::string& display() const { return display_; }
    const std::optional<VRouterError>& vrouter() const { return vrouter_; }

  private:
    RouterError() = default;
    std::string display_;
    std::optional<VRouterError> vrouter_;
};

// The JSON reader's or writer's message without the library's "[json.exception...] " tag.
std::string json_error_text(const std::exception& e);

}  // namespace velmora_qor_webrtc
