/*
 * Maps parameter names to one comparable form and finds supplied parameters that guacd has no slot
 * for. normalize_param_keys builds the map that connect values are looked up in, and
 * find_unrequested_params checks that same map against guacd's requested names.
 */
#include "tessel-guacd/src/arg_names.hpp"

#include <algorithm>
#include <array>
#include <set>

namespace tessel_guacd {

namespace {

constexpr std::array<std::string_view, 10> kHandshakeKeys = {
    "protocol", "readonly", "connectionid", "width", "height",
    "dpi",      "size",     "audio",        "video", "image",
};

}  // namespace

std::string normalize_arg_name(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (char c : name) {
        if (c == '-' || c == '_') {
            continue;
        }
        // For example, "Enable_Wallpaper" becomes "enablewallpaper"; bytes outside A to Z,
        // non-ASCII ones included, are copied unchanged.
        out += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    }
    return out;
}

NormalizedParams normalize_param_keys(const ParamMap& params) {
    std::vector<const ParamMap::value_type*> entries;
    entries.reserve(params.size());
    for (const auto& entry : params) {
        entries.push_back(&entry);
    }
    // Sorting by raw key lets emplace, which ignores a key already present, keep the earliest one.
    // "User_Name" and "username" both become "username", and "User_Name" sorts first because 'U'
    // is below 'u'.
    std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
    NormalizedParams out;
    for (const auto* entry : entries) {
        out.emplace(normalize_arg_name(entry->first), entry->second);
    }
    return out;
}

std::vector<std::string> find_unrequested_params(const NormalizedParams& params,
                                                 std::span<const std::string> requested) {
    std::set<std::string, std::less<>> asked;
    for (const auto& name : requested) {
        asked.insert(normalize_arg_name(name));
    }
    std::vector<std::string> dropped;
    for (const auto& [key, value] : params) {
        const bool consumed =
            std::find(kHandshakeKeys.begin(), kHandshakeKeys.end(), key) != kHandshakeKeys.end();
        if (!consumed && !asked.contains(key)) {
            dropped.push_back(key);
        }
    }
    return dropped;
}

}  // namespace tessel_guacd
