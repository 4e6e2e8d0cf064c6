#pragma once
// The two ids that tie a log record to its channel and its conversation. Every record a channel
// writes carries them in the same words, so that one session can be picked out of a shared log.
#include <string_view>

#include <fmt/format.h>

namespace velmora_qor_webrtc::channel {

// Borrows the ids for the length of one format call.
struct ChannelIds {
    std::string_view channel_id;
    std::string_view conversation_id;
};

}  // namespace velmora_qor_webrtc::channel

template <>
struct fmt::formatter<velmora_qor_webrtc::channel::ChannelIds> {
    constexpr auto parse(format_parse_context& ctx) { return ctx.begin(); }

    template <typename FormatContext>
    auto format(const velmora_qor_webrtc::channel::ChannelIds& ids, FormatContext& ctx) const {
        return fmt::format_to(ctx.out(), "channel_id: {}, conversation_id: {}", ids.channel_id,
                              ids.conversation_id);
    }
};
