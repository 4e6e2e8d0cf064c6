#pragma once
// How a send on a data channel failed. What the caller does next depends on the kind alone; the
// text is what the records show and what the error reads as where it is handed on.
#include <cstdint>
#include <string>

#include <fmt/format.h>

namespace velmora_qor_webrtc {

enum class SendFailure : uint8_t {
    // The channel is closing or closed, or the stack holds it not open: it is going away.
    ChannelClosed,
    // The send actor's byte budget is spent for now; room comes back as queued messages go out.
    QueueFull,
    // Anything else the stack refused.
    Other,
};

struct SendError {
    SendFailure kind;
    std::string text;

    friend bool operator==(const SendError&, const SendError&) = default;
};

}  // namespace velmora_qor_webrtc

// "{}" gives the text.
template <>
struct fmt::formatter<velmora_qor_webrtc::SendError> : fmt::formatter<fmt::string_view> {
    template <typename FormatContext>
    auto format(const velmora_qor_webrtc::SendError& error, FormatContext& ctx) const {
        return fmt::formatter<fmt::string_view>::format(error.text, ctx);
    }
};
