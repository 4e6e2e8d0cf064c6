#pragma once
// Small text operations of the handshake, and the forms in which it prints lists and raw bytes.
#include <string>
#include <string_view>
#include <vector>

namespace tessel_guacd {

// Every piece between separators, empty ones included: "a,,b" gives "a", "", "b".
std::vector<std::string_view> split_all(std::string_view text, char separator);

bool equals_ignore_ascii_case(std::string_view a, std::string_view b);

// ["a", "b"]
std::string text_list_form(const std::vector<std::string>& texts);
// [52, 46, 97] (decimal byte values)
std::string byte_list_form(std::string_view bytes);

}  // namespace tessel_guacd
