/*
 * Turns a media parameter into the list of mimetypes sent as the arguments of audio, video or
 * image.
 */
#include "tessel-guacd/src/mimetypes.hpp"

#include <nlohmann/json.hpp>

#include "platform/log/log.hpp"
#include "tessel-guacd/src/texts.hpp"

namespace tessel_guacd {

std::vector<std::string> parse_mimetypes(std::string_view value, const LogContext& ctx) {
    if (value.empty()) {
        return {};
    }
    try {
        return nlohmann::json::parse(value).get<std::vector<std::string>>();
    } catch (const nlohmann::json::exception& e) {
        VQ_DEBUG(kLogTarget,
                 "Failed to parse mimetype string '{}' as JSON array, splitting by comma as "
                 "fallback. (channel_id: {}, conversation_id: {}, conn_no: {}, error: {})",
                 value, ctx.channel_id, ctx.conversation_id, ctx.conn_no, e.what());
    }
    std::vector<std::string> types;
    // For example, "image/png,,image/jpeg" gives two types.
    for (std::string_view piece : split_all(value, ',')) {
        if (!piece.empty()) {
            types.emplace_back(piece);
        }
    }
    return types;
}

}  // namespace tessel_guacd
