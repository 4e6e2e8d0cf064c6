/*
 * Renders a duration through the shared text helper from its seconds and nanoseconds.
 */
#include "platform/async/duration.hpp"

#include "platform/text/text.hpp"

namespace platform::async {

std::string Duration::to_string() const {
    return text::duration_form(secs_, nanos_);
}

}  // namespace platform::async
