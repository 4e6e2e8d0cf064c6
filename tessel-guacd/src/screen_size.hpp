#pragma once
// The initial screen of a new session: width, height and dpi, each taken from its own key, else
// from the combined "size" key, else from the defaults 1024 x 768 at 96 dpi. The texts are passed
// on without being read as numbers.
#include <string>
#include <vector>

#include "tessel-guacd/src/guacd_params.hpp"

namespace tessel_guacd {

struct ScreenSize {
    std::string width;
    std::string height;
    std::string dpi;
};

ScreenSize resolve_screen_size(const ParamMap& params);

// The arguments of the size instruction: the pieces of width at every ",", then those of height,
// then dpi whole; ordinary values give width, height, dpi.
std::vector<std::string> size_instruction_args(const ScreenSize& size);

}  // namespace tessel_guacd
