/*
 * Decides from a channel's protocol settings which protocol it runs, and gathers that protocol's
 * target and parameters into a ProtocolPlan. plan_protocol tests the cases in a fixed order and
 * hands the plan to one planner. That planner sets active_protocol and protocol_state, then fills
 * only the fields its protocol uses; every other field keeps its default. Strings are read through
 * find_key, member and string_value, so a string setting of the wrong JSON kind reads as absent.
 * Log lines go through say and look_up, so each one names the channel.
 */
#include "velmora-qor-webrtc/src/channel/setup/protocol_selection.hpp"

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "platform/text/text.hpp"
#include "velmora-qor-webrtc/src/channel/log_ids.hpp"

namespace velmora_qor_webrtc::channel::setup {

namespace {

using nlohmann::json;
using platform::log::Level;

// Where a database proxy's target may stand, in order of precedence.
struct ProxyBlock {
    // The settings key of the block, the member names inside it for host and port, and the text
    // the debug line uses for it.
    const char* key;
    const char* host;
    const char* port;
    const char* label;
};
constexpr ProxyBlock kProxyBlocks[] = {
    {"proxy", "proxy_host", "proxy_port", "'proxy' block"},
    {"host", "hostName", "port", "'host' block (tunnel target)"},
};

void read_proxy_target(const PlanInputs& in, ProtocolPlan& plan) {
    // The first entry whose block exists and is an object supplies the target and ends the loop. A
    // block that is not an object is skipped, so a non-object "proxy" lets "host" decide. When
    // neither block qualifies, proxy_host and proxy_port stay unset and nothing is logged.
    for (const ProxyBlock& b : kProxyBlocks) {
        const json* block = find_key(in.settings, b.key);
        if (block == nullptr || !block->is_object()) {
            continue;
        }
        plan.proxy_host = string_value(member(block, b.host));
        plan.proxy_port = port_from_json_number(member(block, b.port));
        VQ_DEBUG(kChannelCoreTarget, "Parsed proxy settings from {}: host={}, port={} ({})",
                 b.label, optional_text_form(plan.proxy_host), optional_port_form(plan.proxy_port),
                 ChannelIds{in.log.channel_id, in.log.conversation_id});
        return;
    }
}

void plan_database_proxy(const PlanInputs& in, bool is_database, bool has_proxy_config,
                         ProtocolPlan& plan) {
    const LogContext& c = in.log;
    plan.active_protocol = ActiveProtocol::DatabaseProxy;
    plan.protocol_state = DatabaseProxyState{};
    // A database tunnel takes databaseType, falling back to "mysql" when it is absent or not a
    // string. A channel that reached this planner only through a proxy or host key uses its
    // conversation type's name instead.
    std::string database_type =
        is_database ? string_value(find_key(in.settings, "databaseType")).value_or("mysql")
                    : std::string(to_string(in.type));
    VQ_DEBUG(kChannelCoreTarget,
             "Configuring for DatabaseProxy protocol ({}, tunnelType: {}, databaseType: {}, "
             "conversationType: {}, has_proxy_config: {})",
             ChannelIds{c.channel_id, c.conversation_id}, is_database ? "database" : "none",
             database_type, in.type_text, has_proxy_config);
    read_proxy_target(in, plan);
    // An absent db_params gives a warning. One that is present but not an object is passed over
    // silently. In both cases db_params stays empty and has no protocol entry.
    const json* db_params = look_up(
        in.settings, "db_params", c,
        {.absent = {.level = Level::Warn,
                    .text = "DatabaseProxy: 'db_params' block not found in protocol_settings"}});
    if (db_params != nullptr && db_params->is_object()) {
        plan.db_params = db_params_from(*db_params);
        // Written after the block is copied, so a "protocol" member inside db_params is always
        // replaced by database_type.
        plan.db_params.insert_or_assign("protocol", database_type);
        VQ_DEBUG(kChannelCoreTarget, "Parsed db_params for DatabaseProxy ({}, protocol: {})",
                 ChannelIds{c.channel_id, c.conversation_id}, database_type);
    }
}

void read_guacd_block(const PlanInputs& in, ProtocolPlan& plan) {
    const LogContext& c = in.log;
    const json* guacd = look_up(in.settings, "guacd", c,
                                {.absent = {.text = "No dedicated 'guacd' block found in "
                                                    "protocol_settings. Guacd server host/port "
                                                    "might come from guacd_params or defaults.",
                                            .verbose_only = true}});
    // Absence is normal here, so its line is verbose only, and guacd_host and guacd_port stay
    // unset.
    if (guacd == nullptr) {
        return;
    }
    if (verbose_enabled()) {
        VQ_DEBUG(kChannelCoreTarget, "Found 'guacd' block in protocol_settings: {} ({})",
                 redacted_form(*guacd), ChannelIds{c.channel_id, c.conversation_id});
    }
    if (!guacd->is_object()) {
        say(c, {.level = Level::Warn, .text = "'guacd' block was not a JSON Object."});
        return;
    }
    plan.guacd_host = string_value(member(guacd, "guacd_host"));
    plan.guacd_port = port_from_json_number(member(guacd, "guacd_port"));
    say(c, {.text = "Parsed from dedicated 'guacd' settings block."});
}

void read_guacd_params(const PlanInputs& in, ProtocolPlan& plan) {
    const LogContext& c = in.log;
    const json* params =
        look_up(in.settings, "guacd_params", c,
                {.absent = {.text = "'guacd_params' key not found in protocol_settings."},
                 .found = {.text = "Found 'guacd_params' in protocol_settings."},
                 .raw_text = "Raw guacd_params value for direct processing.",
                 .raw_field = "guacd_params_value"});
    if (params == nullptr) {
        return;
    }
    if (!params->is_object()) {
        VQ_ERROR(kChannelCoreTarget, "guacd_params was not a JSON object. Value type: {} ({})",
                 json_type_name(*params), ChannelIds{c.channel_id, c.conversation_id});
        return;
    }
    plan.guacd_params = guacd_params_from(*params);
    say(c, {.text = "Populated guacd_params map directly from JSON Value.", .verbose_only = true});
    std::string_view protocol_name = guacd_protocol_name(in.type);
    // The protocol comes from the conversation type and overwrites any "protocol" entry the
    // settings supplied.
    plan.guacd_params.insert_or_assign("protocol", std::string(protocol_name));
    VQ_DEBUG(kChannelCoreTarget,
             "Set guacd protocol name from ConversationType ({}, guacd_protocol_name: {})",
             ChannelIds{c.channel_id, c.conversation_id}, protocol_name);
}

void plan_guacd(const PlanInputs& in, ProtocolPlan& plan) {
    plan.active_protocol = ActiveProtocol::Guacd;
    plan.protocol_state = GuacdState{};
    plan.handler_protocol = in.type;
    VQ_DEBUG(kChannelCoreTarget, "Configuring for GuacD protocol ({}, protocol_type: {})",
             ChannelIds{in.log.channel_id, in.log.conversation_id}, in.type_text);
    read_guacd_block(in, plan);
    read_guacd_params(in, plan);
}

std::optional<std::string> local_listen_addr_from(const PlanInputs& in) {
    // Only a server-mode channel listens locally; in client mode the address stays unset even when
    // the setting exists.
    return in.server_mode ? string_value(find_key(in.settings, "local_listen_addr")) : std::nullopt;
}

void plan_socks5(const PlanInputs& in, ProtocolPlan& plan) {
    say(in.log, {.text = "Configuring for SOCKS5 protocol (Tunnel type with network rules or "
                         "socks_mode)"});
    plan.active_protocol = ActiveProtocol::Socks5;
    plan.protocol_state = Socks5State{};
    plan.local_listen_addr = local_listen_addr_from(in);
    plan.tunnel_protocol = std::make_shared<Socks5Protocol>();
}

// A client port forward without its own target takes guacd's host and port.
void apply_guacd_fallback(const PlanInputs& in, std::string_view label, PortForwardState& target) {
    // When both halves are already set there is nothing to add. Otherwise only the missing half
    // comes from guacd, so a given target_host with no port keeps its host and borrows guacd_port.
    if (target.target_host && target.target_port) {
        return;
    }
    const json* guacd = find_key(in.settings, "guacd");
    if (guacd == nullptr || !guacd->is_object()) {
        return;
    }
    if (!target.target_host) {
        if (const std::string* host = as_string(member(guacd, "guacd_host"))) {
            // Trimmed of Unicode whitespace; a guacd_host that is not a string leaves the host
            // unset.
            target.target_host = std::string(platform::text::trim_unicode_space(*host));
        }
    }
    if (!target.target_port) {
        target.target_port = port_from_json_number(member(guacd, "guacd_port"));
    }
    VQ_DEBUG(kChannelCoreTarget, "Extracted target from guacd field ({}): host={}, port={} ({})",
             label, optional_text_form(target.target_host), optional_port_form(target.target_port),
             ChannelIds{in.log.channel_id, in.log.conversation_id});
}

void plan_port_forward(const PlanInputs& in, ProtocolPlan& plan) {
    say(in.log, {.text = "Configuring for PortForward protocol (Tunnel type)"});
    plan.active_protocol = ActiveProtocol::PortForward;
    PortForwardState target;
    // In server mode the target stays empty and the protocol object gets an empty host and port 0.
    // A client's target comes from target_host and target_port, with guacd filling in whatever is
    // missing.
    if (in.server_mode) {
        plan.local_listen_addr = local_listen_addr_from(in);
        plan.tunnel_protocol = std::make_shared<PortForwardProtocol>(std::string(), 0);
    } else {
        target.target_host = string_value(find_key(in.settings, "target_host"));
        target.target_port = port_from_value(find_key(in.settings, "target_port"));
        apply_guacd_fallback(in, "tunnel connections", target);
        // Without both a host and a port no tunnel_protocol is made, and the pointer stays null.
        if (target.target_host && target.target_port) {
            plan.tunnel_protocol =
                std::make_shared<PortForwardProtocol>(*target.target_host, *target.target_port);
        }
    }
    // Set last in both modes, so protocol_state holds the target as read, with either half
    // possibly missing.
    plan.protocol_state = std::move(target);
}

tl::expected<void, std::string> plan_python_handler(const PlanInputs& in, ProtocolPlan& plan) {
    say(in.log, {.text = "Configuring for PythonHandler protocol"});
    // On this failure the plan is left partly filled, but plan_protocol returns only the error, so
    // the plan is never used.
    if (!in.has_python_handler_tx) {
        return tl::make_unexpected(fmt::format(
            "PythonHandler protocol requires python_handler_tx to be set (channel_id: {})",
            in.log.channel_id));
    }
    plan.active_protocol = ActiveProtocol::PythonHandler;
    plan.protocol_state = PythonHandlerState{};
    return {};
}

bool is_true(const json* value) {
    // Only a JSON true counts; the string "true" or the number 1 does not turn SOCKS mode on.
    return value != nullptr && value->is_boolean() && value->get<bool>();
}

}  // namespace

tl::expected<ProtocolPlan, std::string> plan_protocol(const PlanInputs& in) {
    ProtocolPlan plan;
    const std::string* tunnel_type = as_string(find_key(in.settings, "tunnelType"));
    bool is_database = tunnel_type != nullptr && *tunnel_type == "database";
    // Only presence counts here, whatever the value's kind. So a plain Tunnel whose settings hold
    // a "host" key becomes a DatabaseProxy even when that block is not an object.
    bool has_proxy_config = in.settings.count("proxy") != 0 || in.settings.count("host") != 0;
    // Order of precedence: database or proxy settings first, then a Python-handled type, then
    // every other non-Tunnel type goes to guacd. A Tunnel goes to SOCKS5 when a network checker
    // exists or socks_mode is true, and to port forwarding otherwise.
    if (is_database || has_proxy_config) {
        plan_database_proxy(in, is_database, has_proxy_config, plan);
    } else if (in.type == ConversationType::PythonHandler) {
        auto ok = plan_python_handler(in, plan);
        if (!ok) {
            return tl::make_unexpected(ok.error());
        }
    } else if (in.type != ConversationType::Tunnel) {
        plan_guacd(in, plan);
    } else if (in.has_network_checker || is_true(find_key(in.settings, "socks_mode"))) {
        plan_socks5(in, plan);
    } else {
        plan_port_forward(in, plan);
    }
    return plan;
}

}  // namespace velmora_qor_webrtc::channel::setup
