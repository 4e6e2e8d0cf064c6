#pragma once
// The audio, video and image parameters list the mimetypes the client accepts, either as a JSON
// array of texts or as a plain comma-separated list.
#include <string>
#include <string_view>
#include <vector>

#include "tessel-guacd/src/log_context.hpp"

namespace tessel_guacd {

// Empty for an empty value; a value that is not a JSON array of texts is split at every ","
// with empty pieces left out (pieces are not trimmed).
std::vector<std::string> parse_mimetypes(std::string_view value, const LogContext& ctx);

}  // namespace tessel_guacd
