#pragma once
// Where each a= line of a description lands in the model: a field it sets, or the list of
// attributes kept as written. A known attribute with an unreadable value is refused, since the
// stack would otherwise act on a guess.
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "platform/rtc/sdp/session_description.hpp"

namespace platform::rtc::sdp::detail {

// The text after "a=": the name up to the first colon, the value after it.
Attribute split_attribute(std::string_view text);

tl::expected<void, std::string> apply_session_attribute(SessionDescription& d, Attribute attr);
tl::expected<void, std::string> apply_media_attribute(MediaSection& m, Attribute attr);

}  // namespace platform::rtc::sdp::detail
