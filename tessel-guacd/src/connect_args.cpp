/*
 * Builds connect's argument list from guacd's args reply and the prepared plan. connect_version
 * picks the leading version, and either join_connect_values or new_session_connect_values fills
 * one value per requested name, so there is one entry for each name guacd asked for. For new
 * sessions, supplied parameters with no matching request are reported together in one warning.
 */
#include "tessel-guacd/src/connect_args.hpp"

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "tessel-guacd/src/arg_names.hpp"

namespace tessel_guacd {

namespace {

constexpr std::string_view kReadOnlyArg = "read-only";

void warn_dropped(const NormalizedParams& params, std::span<const std::string> requested,
                  const HandshakePlan& plan, const LogContext& ctx) {
    const auto dropped = find_unrequested_params(params, requested);
    if (dropped.empty()) {
        return;
    }
    // plan.select_arg is logged as the protocol, which holds here because only new-session
    // preparation calls this.
    VQ_WARN(kLogTarget,
            "Guacd Handshake: {} connect parameter(s) were supplied but not requested by guacd for "
            "this protocol and have been discarded (channel_id: {}, conversation_id: {}, protocol: "
            "{}, dropped: {})",
            dropped.size(), ctx.channel_id, ctx.conversation_id, plan.select_arg,
            fmt::join(dropped, ", "));
}

}  // namespace

std::string connect_version(const std::vector<std::string>& args, const LogContext& ctx) {
    // An args instruction with no arguments at all still yields a version, so connect always
    // starts with one.
    if (args.empty()) {
        VQ_WARN(kLogTarget,
                "'args' instruction missing version, defaulting to {} (channel_id: {}, "
                "conversation_id: {}, conn_no: {})",
                kExpectedVersion, ctx.channel_id, ctx.conversation_id, ctx.conn_no);
        return std::string(kExpectedVersion);
    }
    if (args[0] != kExpectedVersion) {
        VQ_WARN(kLogTarget,
                "Guacd version mismatch. Expected: '{}', Received: '{}'. Proceeding with received "
                "version for connect. (channel_id: {}, conversation_id: {}, conn_no: {})",
                kExpectedVersion, args[0], ctx.channel_id, ctx.conversation_id, ctx.conn_no);
    }
    // A guacd that announces a different version gets that same text back, after a warning.
    return args[0];
}

std::vector<std::string> join_connect_values(std::span<const std::string> requested,
                                             const HandshakePlan& plan, const LogContext& ctx) {
    VQ_INFO(kLogTarget,
            "Guacd Handshake: Preparing 'connect' for JOINING session. (channel_id: {}, "
            "conversation_id: {})",
            ctx.channel_id, ctx.conversation_id);
    VQ_DEBUG(kLogTarget,
             "Readonly status for join. (channel_id: {}, conversation_id: {}, "
             "requested_readonly_param: {}, is_readonly_for_connect: {})",
             ctx.channel_id, ctx.conversation_id, plan.readonly_text, plan.readonly);
    std::vector<std::string> values;
    for (const std::string& name : requested) {
        // The comparison is exact, without normalisation: "read_only" or "Read-Only" would get an
        // empty value.
        const bool is_keyword = name == kReadOnlyArg;
        VQ_DEBUG(kLogTarget,
                 "Looping for connect_args (join). Comparing '{}' with '{}' (channel_id: {}, "
                 "conversation_id: {}, conn_no: {}, current_arg_name_from_guacd: {}, "
                 "is_readonly_param_from_config: {}, is_current_arg_the_readonly_keyword: {})",
                 name, kReadOnlyArg, ctx.channel_id, ctx.conversation_id, ctx.conn_no, name,
                 plan.readonly, is_keyword);
        if (!is_keyword) {
            // Every other name still gets an empty value, which keeps values aligned with guacd's
            // names. For example, requested ["hostname", "read-only"] with a read-only plan gives
            // ["", "true"].
            values.emplace_back();
            continue;
        }
        values.emplace_back(plan.readonly ? "true" : "");
        VQ_DEBUG(kLogTarget,
                 "Pushing to connect_args for 'read-only' keyword (channel_id: {}, "
                 "conversation_id: {}, conn_no: {}, arg_name_being_processed: {}, "
                 "is_readonly_flag_for_push: {}, value_being_pushed_for_readonly_arg: {})",
                 ctx.channel_id, ctx.conversation_id, ctx.conn_no, name, plan.readonly,
                 values.back());
    }
    return values;
}

std::vector<std::string> new_session_connect_values(std::span<const std::string> requested,
                                                    const HandshakePlan& plan,
                                                    const LogContext& ctx) {
    // Normalising both sides lets a requested "enable-wallpaper" find a supplied
    // "enable_wallpaper" or "Enable-Wallpaper".
    const NormalizedParams params = normalize_param_keys(plan.connect_map);
    std::vector<std::string> values;
    values.reserve(requested.size());
    for (const std::string& name : requested) {
        const auto it = params.find(normalize_arg_name(name));
        // A name with no matching parameter still takes its slot, as the empty text.
        values.push_back(it == params.end() ? std::string() : it->second);
    }
    // The warning checks the same normalised map, so a parameter counts as requested when its
    // normalised key matches a normalised requested name. Handshake keys such as protocol or width
    // are never reported.
    warn_dropped(params, requested, plan, ctx);
    return values;
}

}  // namespace tessel_guacd
