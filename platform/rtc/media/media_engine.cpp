/*
 * Keeps the engine's codec and header-extension registrations and checks them as they are added:
 * codecs by MIME kind and payload type, extensions by URI, with ids given out in registration
 * order.
 */
#include "platform/rtc/media/media_engine.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace platform::rtc::media {

std::string_view to_string(MediaKind kind) {
    // Any kind other than Audio reads as "video".
    return kind == MediaKind::Audio ? "audio" : "video";
}

std::string_view CodecCapability::encoding_name() const {
    std::string_view m = mime_type;
    auto slash = m.find('/');
    // A MIME type without a slash is returned whole.
    return slash == std::string_view::npos ? m : m.substr(slash + 1);
}

tl::expected<void, std::string> MediaEngine::register_codec(CodecParameters codec, MediaKind kind) {
    std::string_view mime = codec.capability.mime_type;
    auto slash = mime.find('/');
    // "video/H264" passes as Video: the slash is at 5 and the prefix is "video"; "video/" fails
    // for its empty name.
    if (slash == std::string_view::npos || mime.substr(0, slash) != to_string(kind) ||
        slash + 1 == mime.size()) {
        return tl::make_unexpected(
            fmt::format("MIME type \"{}\" is not a {} codec", mime, to_string(kind)));
    }
    if (codec.payload_type < 96 || codec.payload_type > 127) {
        return tl::make_unexpected(fmt::format(
            "payload type {} is outside the dynamic range 96..127", codec.payload_type));
    }
    // Payload types must be unique across both kinds, not just within one.
    for (const auto* list : {&audio_, &video_}) {
        for (const auto& c : *list) {
            if (c.payload_type == codec.payload_type) {
                return tl::make_unexpected(fmt::format("payload type {} is already taken by {}",
                                                       codec.payload_type, c.capability.mime_type));
            }
        }
    }
    (kind == MediaKind::Audio ? audio_ : video_).push_back(std::move(codec));
    return {};
}

tl::expected<void, std::string> MediaEngine::register_header_extension(
    std::string_view uri, MediaKind kind, ExtensionDirection direction) {
    if (uri.empty()) {
        return tl::make_unexpected(std::string("a header extension needs a URI"));
    }
    auto it = std::find_if(extensions_.begin(), extensions_.end(),
                           [&](const auto& e) { return e.uri == uri; });
    if (it == extensions_.end()) {
        // Ids run 1..14 in order of first registration, so the fifteenth distinct URI has none
        // left.
        if (extensions_.size() == 14) {
            return tl::make_unexpected(fmt::format("no header extension id left for {}", uri));
        }
        extensions_.push_back(HeaderExtensionRegistration{
            std::string(uri), static_cast<uint8_t>(extensions_.size() + 1), false, false,
            direction});
        it = extensions_.end() - 1;
    }
    (kind == MediaKind::Audio ? it->audio : it->video) = true;
    it->direction = direction;
    return {};
}

void MediaEngine::register_feedback(const RtcpFeedback& feedback, MediaKind kind) {
    for (auto& codec : kind == MediaKind::Audio ? audio_ : video_) {
        auto& list = codec.capability.rtcp_feedback;
        // Skipping feedback already listed makes repeated calls harmless; codecs registered later
        // do not get it.
        if (std::find(list.begin(), list.end(), feedback) == list.end()) {
            list.push_back(feedback);
        }
    }
}

const std::vector<CodecParameters>& MediaEngine::codecs(MediaKind kind) const {
    return kind == MediaKind::Audio ? audio_ : video_;
}

std::optional<uint8_t> MediaEngine::extension_id(std::string_view uri) const {
    // URIs are unique in the list, so the first match is the only one.
    for (const auto& e : extensions_) {
        if (e.uri == uri) {
            return e.id;
        }
    }
    return std::nullopt;
}

}  // namespace platform::rtc::media
