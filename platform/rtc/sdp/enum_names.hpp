#pragma once
// One table per enumeration gives both directions of its text form, so they cannot drift apart.
#include <optional>
#include <span>
#include <string_view>
#include <utility>

namespace platform::rtc::sdp::detail {

template <class E>
using NameTable = std::span<const std::pair<E, std::string_view>>;

template <class E>
std::string_view name_of(NameTable<E> table, E value) {
    for (const auto& [v, name] : table) {
        if (v == value) {
            return name;
        }
    }
    return {};
}

template <class E>
std::optional<E> value_named(NameTable<E> table, std::string_view text) {
    for (const auto& [v, name] : table) {
        if (name == text) {
            return v;
        }
    }
    return std::nullopt;
}

}  // namespace platform::rtc::sdp::detail
