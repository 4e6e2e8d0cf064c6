// The conversation types' texts in the settings and in guacd's "protocol" parameter.
#include "velmora-qor-webrtc/src/channel/core/setup_types.hpp"

#include <algorithm>
#include <array>
#include <cstddef>

namespace velmora_qor_webrtc::channel {

namespace {

// The order must match ConversationType's enumerators, because a position in this table is cast
// straight to the enum and back. The 20 entries match the 20 enumerators, so a new type needs its
// text at the same position.
constexpr std::array<std::string_view, 20> kConversationTexts = {
    "tunnel",  "ssh",    "rdp",           "vnc",        "http",       "kubernetes",    "telnet",
    "tn3270",  "tn5250", "mysql",         "sql-server", "postgresql", "oracle",        "mariadb",
    "mongodb", "redis",  "elasticsearch", "clickhouse", "dynamodb",   "python_handler"};

}  // namespace

std::optional<ConversationType> conversation_type_from_text(std::string_view text) {
    // "postgres" is not in the table, so it is checked first and mapped to Postgresql, whose own
    // text is "postgresql".
    if (text == "postgres") {
        return ConversationType::Postgresql;
    }
    auto it = std::find(kConversationTexts.begin(), kConversationTexts.end(), text);
    if (it == kConversationTexts.end()) {
        return std::nullopt;
    }
    // The position found is the enumerator's value: "rdp" at index 2 gives Rdp.
    return static_cast<ConversationType>(it - kConversationTexts.begin());
}

std::string_view to_string(ConversationType type) {
    // at() throws std::out_of_range for a value past 19 instead of reading beyond the table.
    return kConversationTexts.at(static_cast<size_t>(type));
}

std::string_view guacd_protocol_name(ConversationType type) {
    switch (type) {
        // guacd names two types differently: Postgresql becomes "postgres" and Mariadb becomes
        // "mysql". Every other type uses its settings text.
        case ConversationType::Postgresql:
            return "postgres";
        case ConversationType::Mariadb:
            return "mysql";
        default:
            return to_string(type);
    }
}

}  // namespace velmora_qor_webrtc::channel
