/*
 * Builds the display and debug texts of the router's own error, wraps that error or any other text
 * into a RouterError, and strips the JSON library's exception tag from its messages.
 */
#include "velmora-qor-webrtc/src/router_helpers/error.hpp"

#include <string_view>

#include "platform/text/text.hpp"

namespace velmora_qor_webrtc {

std::string VRouterError::display() const {
    return "VRouter Error: " + message;
}

std::string VRouterError::debug() const {
    return "VRouterError(" + platform::text::quoted(message) + ")";
}

// This relies on display_ being declared before vrouter_. Members initialise in declaration order,
// so e is read before it is moved into the optional.
RouterError::RouterError(VRouterError e) : display_(e.display()), vrouter_(std::move(e)) {}

RouterError RouterError::other(std::string display) {
    RouterError e;
    e.display_ = std::move(display);
    return e;
}

std::string json_error_text(const std::exception& e) {
    std::string_view text = e.what();
    if (text.starts_with("[json.exception.")) {
        const size_t end = text.find("] ");
        if (end != std::string_view::npos) {
            text.remove_prefix(end + 2);
        }
    }
    return std::string(text);
}

}  // namespace velmora_qor_webrtc
