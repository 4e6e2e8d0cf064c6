#pragma once
// How a channel's run loop ends when it does not end with success. The tube's channel task tells
// a critical upstream loss apart from the rest and reports the others by their display text.
#include <cstdint>
#include <string>

#include <fmt/format.h>

namespace velmora_qor_webrtc::channel {

class ChannelError {
  public:
    enum class Kind : uint8_t { Internal, Other, CriticalUpstreamClosed };

    static ChannelError internal(std::string description);
    static ChannelError other(std::string description);
    static ChannelError critical_upstream_closed(std::string channel_id);

    Kind kind() const { return kind_; }
    // The description, or the channel id for a critical upstream loss.
    const std::string& text() const { return text_; }

    // "Internal error: ...", "Other error: ...", or the critical-closure text with the id.
    std::string display() const;
    // The variant name and the quoted text: Internal("...").
    std::string debug() const;

    friend bool operator==(const ChannelError&, const ChannelError&) = default;

  private:
    ChannelError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

    Kind kind_;
    std::string text_;
};

}  // namespace velmora_qor_webrtc::channel

// "{}" gives the display text, "{:?}" the debug form.
template <>
struct fmt::formatter<velmora_qor_webrtc::channel::ChannelError> {
    bool debug = false;

    constexpr auto parse(fmt::format_parse_context& ctx) {
        auto it = ctx.begin();
        if (it != ctx.end() && *it == '?') {
            debug = true;
            ++it;
        }
        if (it != ctx.end() && *it != '}') {
            throw fmt::format_error("invalid format for ChannelError");
        }
        return it;
    }

    auto format(const velmora_qor_webrtc::channel::ChannelError& e,
                fmt::format_context& ctx) const {
        const std::string text = debug ? e.debug() : e.display();
        return std::copy(text.begin(), text.end(), ctx.out());
    }
};
