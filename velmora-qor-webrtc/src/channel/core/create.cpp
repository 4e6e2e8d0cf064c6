// The record's construction from the settings dictionary, the port values the settings use, and
// the control-message services a channel gets unless its maker supplies others.
#include "velmora-qor-webrtc/src/channel/core/inputs.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include "platform/log/log.hpp"
#include "platform/text/text.hpp"
#include "velmora-qor-webrtc/src/channel/log_ids.hpp"
#include "velmora-qor-webrtc/src/channel/protocol.hpp"
#include "velmora-qor-webrtc/src/channel/setup/connect_as_reader.hpp"
#include "velmora-qor-webrtc/src/channel/setup/protocol_selection.hpp"
#include "velmora-qor-webrtc/src/channel/setup/settings_reader.hpp"
#include "velmora-qor-webrtc/src/channel/setup/settings_values.hpp"
#include "velmora-qor-webrtc/src/tube_and_channel_helpers.hpp"

namespace velmora_qor_webrtc::channel {

using nlohmann::json;
using namespace setup;

namespace {

// Calls fn once for every comma-separated piece, empty ones included, with no trimming: "a,,b"
// gives "a", "", "b", a trailing comma gives a final empty piece, and an empty list gives one
// empty piece.
template <class Fn>
void for_each_comma_piece(std::string_view list, Fn&& fn) {
    while (true) {
        size_t comma = list.find(',');
        fn(list.substr(0, comma));
        if (comma == std::string_view::npos) {
            return;
        }
        list.remove_prefix(comma + 1);
    }
}

// Builds the optional host and port allow-list from the "allowed_hosts" and "allowed_ports"
// settings; a key is skipped when as_string yields no string for it.
std::optional<NetworkChecker> network_checker_from(const ProtocolSettings& settings) {
    std::vector<std::string> hosts;
    std::vector<uint16_t> ports;
    if (const std::string* list = as_string(find_key(settings, "allowed_hosts"))) {
        for_each_comma_piece(*list, [&](std::string_view piece) {
            // Host pieces are trimmed of Unicode space and blank ones dropped, so " a , ,b" gives
            // hosts "a" and "b".
            std::string_view host = platform::text::trim_unicode_space(piece);
            if (!host.empty()) {
                hosts.emplace_back(host);
            }
        });
    }
    if (const std::string* list = as_string(find_key(settings, "allowed_ports"))) {
        for_each_comma_piece(*list, [&](std::string_view piece) {
            // Pieces that parse_port rejects are dropped without any log, so one bad entry does
            // not discard the rest of the list.
            if (auto port = parse_port(piece)) {
                ports.push_back(*port);
            }
        });
    }
    // No checker at all, rather than an empty one, when neither list produced an entry, e.g.
    // allowed_hosts " , " with no usable ports.
    if (hosts.empty() && ports.empty()) {
        return std::nullopt;
    }
    return NetworkChecker::create(hosts, std::move(ports));
}

// Three distinct failures, each logged at Error and returned as text: the key is absent (logged
// through look_up's absent message), the value is not a JSON string, or
// conversation_type_from_text does not recognise the string.
tl::expected<ConversationType, std::string> read_conversation_type(const ProtocolSettings& settings,
                                                                   const LogContext& c) {
    using platform::log::Level;
    const json* value = look_up(settings, "conversationType", c,
                                {.absent = {.level = Level::Error,
                                            .text = "No specific protocol defined "
                                                    "(conversationType missing). Erroring out."}});
    if (value == nullptr) {
        return tl::make_unexpected(
            std::string("No specific protocol defined (conversationType missing)"));
    }
    if (!value->is_string()) {
        say(c, {.level = Level::Error, .text = "conversationType is not a string. Erroring out."});
        return tl::make_unexpected(std::string("conversationType is not a string"));
    }
    const auto& given = value->get_ref<const std::string&>();
    auto type = conversation_type_from_text(given);
    if (!type) {
        // Only this case names the offending string, both in the log and in the returned error.
        VQ_ERROR(kChannelCoreTarget,
                 "Invalid conversationType string. Erroring out. ({}, protocol_type: {})",
                 ChannelIds{c.channel_id, c.conversation_id}, given);
        return tl::make_unexpected(fmt::format("Invalid conversationType string: {}", given));
    }
    return *type;
}

}  // namespace

// Accepts only JSON integers in 0..65535: 8080 gives 8080, while -1, 65536, 80.5, strings and null
// all give nullopt.
std::optional<uint16_t> port_from_json_number(const nlohmann::json* value) {
    if (value == nullptr) {
        return std::nullopt;
    }
    // The unsigned test must come first because nlohmann reports unsigned numbers as integers too,
    // and reading a value above the int64_t range through get<int64_t> would not keep its value.
    if (value->is_number_unsigned()) {
        auto n = value->get<uint64_t>();
        return n <= 65535 ? std::optional<uint16_t>(static_cast<uint16_t>(n)) : std::nullopt;
    }
    if (value->is_number_integer()) {
        auto n = value->get<int64_t>();
        return n >= 0 && n <= 65535 ? std::optional<uint16_t>(static_cast<uint16_t>(n))
                                    : std::nullopt;
    }
    return std::nullopt;
}

// Lets a port arrive either as a string of digits, parsed by decimal_port, or as a JSON number, so
// "5432" and 5432 are both taken.
std::optional<uint16_t> port_from_value(const nlohmann::json* value) {
    if (const std::string* digits = as_string(value)) {
        return decimal_port(*digits);
    }
    return port_from_json_number(value);
}

// The control-message services used when a channel's maker supplies none: process_control_message
// and setup_webrtc_state_monitoring.
ChannelServices default_channel_services() {
    return ChannelServices{&process_control_message, &setup_webrtc_state_monitoring};
}

// Sets only the data channel, buffer pool and exit-report sender; every other member is filled in
// by create.
Channel::Channel(WebRtcDataChannel data_channel, BufferPool pool, ExitReportSender closed_tx)
    : webrtc(std::move(data_channel)),
      buffer_pool(std::move(pool)),
      close_state(std::move(closed_tx)) {}

// Validation runs before any resources are made: checker, conversation type, protocol plan, then
// connect-as settings, and the first failure returns its error text with no channel or async
// queues created.
tl::expected<std::unique_ptr<Channel>, std::string> Channel::create(ChannelInputs inputs) {
    const LogContext log{inputs.channel_id, inputs.conversation_id};
    say(log, {.text = "Channel::new called"});
    say(log, {.text = "Initial protocol_settings received by Channel::new", .verbose_only = true});
    const ProtocolSettings& settings = inputs.protocol_settings;
    std::optional<NetworkChecker> network_checker = network_checker_from(settings);

    auto type = read_conversation_type(settings, log);
    if (!type) {
        return tl::make_unexpected(type.error());
    }
    // The raw conversationType text travels next to the parsed type; at() is reached only after
    // read_conversation_type returned a value, which needs the key present as a string.
    const PlanInputs plan_inputs{settings,
                                 *type,
                                 settings.at("conversationType").get_ref<const std::string&>(),
                                 network_checker.has_value(),
                                 inputs.server_mode,
                                 inputs.python_handler_tx.has_value(),
                                 log};
    auto plan = plan_protocol(plan_inputs);
    if (!plan) {
        return tl::make_unexpected(plan.error());
    }
    auto connect_as = read_connect_as(settings, log);
    if (!connect_as) {
        return tl::make_unexpected(connect_as.error());
    }

    // Connection exit reports use an unbounded queue, while accepted connections for server mode
    // go through a queue with capacity 32.
    auto [closed_tx, closed_rx] = platform::async::unbounded_channel<ConnectionExitReport>();
    auto [server_tx, server_rx] = platform::async::bounded_channel<AcceptedConnection>(32);
    std::unique_ptr<Channel> ch(new Channel(
        std::move(inputs.webrtc), BufferPool::create(kBufferPoolConfig), std::move(closed_tx)));
    ch->runtime = std::move(inputs.runtime);
    ch->receive_queue.emplace(std::move(inputs.receive_queue));
    ch->receive_queue_sender = std::move(inputs.receive_queue_sender);
    ch->channel_id = inputs.channel_id;
    ch->conversation_id = inputs.conversation_id;
    ch->network_checker = std::move(network_checker);
    // The shutdown notifier joins the close state that the constructor started from closed_tx, and
    // the matching receiver is stored further down.
    ch->close_state.shutdown_notify = std::move(inputs.shutdown_notify);
    ch->server.listen_addr = std::move(plan->local_listen_addr);
    ch->server.conn_tx.emplace(std::move(server_tx));
    ch->server.conn_rx.emplace(std::move(server_rx));
    ch->protocol_state = std::move(plan->protocol_state);
    ch->tunnel_protocol = std::move(plan->tunnel_protocol);
    ch->guacd.host = std::move(plan->guacd_host);
    ch->guacd.connect_as = std::move(*connect_as);
    // Guacd and database parameter maps are wrapped in AsyncShared instead of being stored as
    // plain maps.
    ch->guacd.params = AsyncShared<TextMap>(std::move(plan->guacd_params));
    ch->database.proxy_host = std::move(plan->proxy_host);
    ch->database.params = AsyncShared<TextMap>(std::move(plan->db_params));
    ch->handlers.registry = std::move(inputs.handler_registry);
    ch->close_state.conn_closed_rx.emplace(std::move(closed_rx));
    ch->client_version = std::move(inputs.client_version);
    ch->callback_token = std::move(inputs.callback_token);
    ch->vlt_config = std::move(inputs.vlt_config);
    // The fragment reassembler is shared-owned and carries the channel and conversation ids.
    ch->fragment_buffers =
        std::make_shared<Reassembler>(ReassemblyContext{inputs.channel_id, inputs.conversation_id});
    ch->handlers.python_tx = std::move(inputs.python_handler_tx);
    ch->handlers.event_tx = std::move(inputs.handler_event_tx);
    ch->handlers.hook = std::move(inputs.handler_hook);
    ch->video_output = std::move(inputs.video_output);
    ch->task_report_tx = std::move(inputs.task_report_tx);
    // Missing timeouts fall back to a default-constructed TunnelTimeouts.
    ch->timeouts = inputs.timeouts.value_or(TunnelTimeouts{});
    ch->guacd.port = plan->guacd_port;
    ch->database.proxy_port = plan->proxy_port;
    ch->capabilities = inputs.capabilities;
    ch->server_mode = inputs.server_mode;
    ch->active_protocol = plan->active_protocol;
    ch->handlers.protocol = plan->handler_protocol;
    ch->services = std::move(inputs.services);
    ch->open_services = std::move(inputs.open_services);
    // The debug line is written only after every field is set, so it reports the final server_mode
    // and capabilities.
    VQ_DEBUG(kChannelCoreTarget, "Channel initialized ({}, server_mode: {}, capabilities: {})",
             ChannelIds{ch->channel_id, ch->conversation_id}, ch->server_mode,
             to_string(ch->capabilities));
    return ch;
}

}  // namespace velmora_qor_webrtc::channel
