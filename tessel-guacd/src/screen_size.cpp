/*
 * Builds the new session's screen from the parameters and turns it into size-instruction
 * arguments; the values stay text throughout.
 */
#include "tessel-guacd/src/screen_size.hpp"

#include "platform/text/text.hpp"
#include "tessel-guacd/src/texts.hpp"

namespace tessel_guacd {

namespace {

// A missing key and an empty value both give "", so either lets the "size" key and then the
// default fill in.
std::string value_or_empty(const ParamMap& params, const std::string& key) {
    const auto it = params.find(key);
    return it == params.end() ? std::string() : it->second;
}

void fill_if_empty(std::string& value, std::string_view piece) {
    if (value.empty()) {
        // Only pieces of "size" are trimmed: " 720" becomes "720", while values of the own keys
        // pass unchanged.
        value = platform::text::trim_unicode_space(piece);
    }
}

void default_if_empty(std::string& value, const char* fallback) {
    if (value.empty()) {
        value = fallback;
    }
}

}  // namespace

ScreenSize resolve_screen_size(const ParamMap& params) {
    ScreenSize size{value_or_empty(params, "width"), value_or_empty(params, "height"),
                    value_or_empty(params, "dpi")};
    if (const auto it = params.find("size"); it != params.end()) {
        const auto pieces = split_all(it->second, ',');
        // A "size" with no comma gives one piece and is ignored. "1280,720" fills width and height
        // but leaves dpi to its own key or 96.
        if (pieces.size() >= 2) {
            fill_if_empty(size.width, pieces[0]);
            fill_if_empty(size.height, pieces[1]);
        }
        if (pieces.size() >= 3) {
            fill_if_empty(size.dpi, pieces[2]);
        }
    }
    default_if_empty(size.width, "1024");
    default_if_empty(size.height, "768");
    default_if_empty(size.dpi, "96");
    return size;
}

std::vector<std::string> size_instruction_args(const ScreenSize& size) {
    std::vector<std::string> args;
    for (const std::string* dimension : {&size.width, &size.height}) {
        for (std::string_view piece : split_all(*dimension, ',')) {
            args.emplace_back(piece);
        }
    }
    args.push_back(size.dpi);
    return args;
}

}  // namespace tessel_guacd
