#pragma once
// guacd names its arguments with "-" (enable-wallpaper) while parameter maps may spell the same
// name with "_" or in capitals; both sides are compared in one normalised form.
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tessel-guacd/src/guacd_params.hpp"

namespace tessel_guacd {

// Without "-" and "_", ASCII capitals made small; every other character stays.
std::string normalize_arg_name(std::string_view name);

// Keyed by normalised name. When two keys normalise alike, the one first in byte order wins, so
// the choice does not depend on the hash map's iteration order.
using NormalizedParams = std::map<std::string, std::string>;
NormalizedParams normalize_param_keys(const ParamMap& params);

// Keys guacd did not ask for (`requested` are its argument names after the version), sorted,
// leaving out the keys the handshake itself consumes (protocol, size, audio and the like).
std::vector<std::string> find_unrequested_params(const NormalizedParams& params,
                                                 std::span<const std::string> requested);

}  // namespace tessel_guacd
