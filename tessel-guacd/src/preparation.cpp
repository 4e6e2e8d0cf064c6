/*
 * Turns the channel's shared parameters into a HandshakePlan. prepare_handshake first rewrites RDP
 * user names in the shared map itself, so every later step, and later handshakes of the channel,
 * see the split user name and domain. It then copies out the session choice, read-only flag,
 * screen size and media values, and for new sessions the full parameter map for connect. Because
 * it writes the shared map, it runs under the parameters' mutex.
 */
#include "tessel-guacd/src/preparation.hpp"

#include <optional>

#include "platform/log/log.hpp"
#include "platform/text/text.hpp"
#include "tessel-guacd/src/texts.hpp"

namespace tessel_guacd {

namespace {

std::optional<std::string> lookup(const ParamMap& params, const std::string& key) {
    const auto it = params.find(key);
    return it == params.end() ? std::nullopt : std::optional<std::string>(it->second);
}

std::string protocol_for_select(const ParamMap& params, const LogContext& ctx) {
    // Only new sessions use the protocol, but choose_session resolves it first, so a missing
    // protocol is warned about for joins too.
    if (auto protocol = lookup(params, "protocol")) {
        return *protocol;
    }
    VQ_WARN(kLogTarget,
            "Guacd 'protocol' missing in guacd_params, defaulting to 'rdp' for select fallback. "
            "(channel_id: {}, conversation_id: {})",
            ctx.channel_id, ctx.conversation_id);
    return "rdp";
}

void choose_session(const ParamMap& params, const LogContext& ctx, HandshakePlan& plan) {
    const std::string protocol = protocol_for_select(params, ctx);
    const auto connection_id = lookup(params, "connectionid");
    VQ_DEBUG(kLogTarget,
             "Checked for join connection ID in guacd_params (channel_id: {}, conversation_id: {}, "
             "key_looked_up: {})",
             ctx.channel_id, ctx.conversation_id, "connectionid");
    // A present connectionid alone decides the session kind: it is a join even when a protocol is
    // also given, and an empty id still counts as present.
    plan.join = connection_id.has_value();
    if (plan.join) {
        plan.select_arg = *connection_id;
        VQ_DEBUG(kLogTarget,
                 "Guacd Handshake: Preparing to join existing session. (channel_id: {}, "
                 "conversation_id: {}, session_to_join: {})",
                 ctx.channel_id, ctx.conversation_id, plan.select_arg);
    } else {
        plan.select_arg = protocol;
        VQ_DEBUG(kLogTarget,
                 "Guacd Handshake: Preparing for new session with protocol. (channel_id: {}, "
                 "conversation_id: {}, protocol: {})",
                 ctx.channel_id, ctx.conversation_id, plan.select_arg);
    }
}

void choose_readonly(const ParamMap& params, const LogContext& ctx, HandshakePlan& plan) {
    const auto readonly = lookup(params, "readonly");
    VQ_DEBUG(kLogTarget,
             "Initial 'readonly' value from guacd_params_locked for join attempt. (channel_id: {}, "
             "conversation_id: {}, readonly_param_value_from_map: {})",
             ctx.channel_id, ctx.conversation_id,
             platform::text::optional_form(readonly, platform::text::quoted));
    // An absent readonly behaves as "false". Only a text equal to "true" under
    // equals_ignore_ascii_case makes a read-only join, so "1" or "yes" do not.
    plan.readonly_text = readonly.value_or("false");
    VQ_DEBUG(kLogTarget,
             "Effective 'readonly_str_for_join' (after unwrap_or_else) for join attempt. "
             "(channel_id: {}, conversation_id: {}, readonly_str_for_join: {})",
             ctx.channel_id, ctx.conversation_id, plan.readonly_text);
    plan.readonly = equals_ignore_ascii_case(plan.readonly_text, "true");
    VQ_DEBUG(kLogTarget,
             "Final 'is_readonly' boolean for join attempt. (channel_id: {}, conversation_id: {}, "
             "is_readonly_bool: {})",
             ctx.channel_id, ctx.conversation_id, plan.readonly);
}

// A user part that still holds a backslash would be split again by the next handshake of the
// channel, which sends its parameters on; the name before the split is kept beside it so that
// the next handshake recognises the split's own values and leaves them, while a user name
// written since (a new user handed over) is split afresh.
bool already_split(const ParamMap& params, const std::string& username) {
    const auto before = lookup(params, kSplitUserNameKey);
    const auto domain = lookup(params, "domain");
    // For example, username `svc\x` with domain `CORP` matches a stored `CORP\svc\x`, so that pair
    // is left as it is.
    return before && domain && *before == *domain + "\\" + username;
}

}  // namespace

void apply_rdp_user_name_forms(ParamMap& params, const LogContext& ctx) {
    const auto protocol = lookup(params, "protocol");
    const auto username = lookup(params, "username");
    if (!protocol || !equals_ignore_ascii_case(*protocol, "rdp") || !username) {
        return;
    }
    if (already_split(params, *username)) {
        return;
    }
    // Names with these prefixes keep their backslash and are not split into a domain; only
    // security is set.
    if (username->starts_with("AzureAD\\") || username->starts_with(".\\AzureAD\\")) {
        params["security"] = "aad";
        VQ_DEBUG(kLogTarget,
                 "Azure AD format detected - setting security to aad (channel_id: {}, "
                 "conversation_id: {}, conn_no: {}, username: {})",
                 ctx.channel_id, ctx.conversation_id, ctx.conn_no, *username);
        return;
    }
    const size_t slash = username->find('\\');
    if (slash == std::string::npos) {
        return;
    }
    const std::string domain = username->substr(0, slash);
    const std::string user = username->substr(slash + 1);
    VQ_DEBUG(kLogTarget,
             "Traditional domain found - splitting (channel_id: {}, conversation_id: {}, conn_no: "
             "{}, domain: {}, username: {})",
             ctx.channel_id, ctx.conversation_id, ctx.conn_no, domain, user);
    // Only the first backslash splits the name: `CORP\svc\x` gives domain `CORP` and user `svc\x`.
    // Because that user still holds a backslash, the original text is recorded for already_split.
    // A user without a backslash cannot be split again, so any stale record is removed.
    if (user.find('\\') != std::string::npos) {
        params[kSplitUserNameKey] = *username;
    } else {
        params.erase(kSplitUserNameKey);
    }
    // A plain `CORP\alice` becomes username `alice` and domain `CORP`, replacing any domain
    // supplied before.
    params["username"] = user;
    params["domain"] = domain;
}

HandshakePlan prepare_handshake(ParamMap& params, const LogContext& ctx) {
    apply_rdp_user_name_forms(params, ctx);
    HandshakePlan plan;
    choose_session(params, ctx, plan);
    choose_readonly(params, ctx, plan);
    plan.screen = resolve_screen_size(params);
    // A missing media parameter becomes the empty text, which parse_mimetypes turns into an
    // instruction with no types.
    plan.audio = lookup(params, "audio").value_or("");
    plan.video = lookup(params, "video").value_or("");
    plan.image = lookup(params, "image").value_or("");
    if (!plan.join) {
        // Only new sessions need the map. It copies every parameter, including the user name and
        // domain as split above, and drops the split record so that it is never sent. Width,
        // height and dpi are then overwritten with the resolved screen values.
        plan.connect_map = params;
        plan.connect_map.erase(kSplitUserNameKey);
        plan.connect_map["width"] = plan.screen.width;
        plan.connect_map["height"] = plan.screen.height;
        plan.connect_map["dpi"] = plan.screen.dpi;
    }
    return plan;
}

}  // namespace tessel_guacd
