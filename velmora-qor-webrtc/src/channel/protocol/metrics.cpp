// The metrics control messages: a request is answered with this side's figures for the
// conversation from the process-wide collector; a response or a configuration from the peer is
// only logged.
#include <cmath>

#include <nlohmann/json.hpp>

#include "platform/log/log.hpp"
#include "velmora-qor-webrtc/src/channel/log_ids.hpp"
#include "velmora-qor-webrtc/src/channel/protocol.hpp"
#include "velmora-qor-webrtc/src/verbose.hpp"
#include "velmora-qor-webrtc/src/version.hpp"

namespace velmora_qor_webrtc::channel {

using nlohmann::json;
using platform::async::Task;
using platform::bytes::Bytes;

namespace {

// A NaN or infinite value is written as null, so the document never holds a non-finite number.
json finite_or_null(double value) {
    return std::isfinite(value) ? json(value) : json(nullptr);
}
// An absent value and a non-finite value both become null.
json optional_or_null(const std::optional<double>& value) {
    return value ? finite_or_null(*value) : json(nullptr);
}

// The five members that exist only while the collector tracks the conversation.
void add_connection_members(json& doc, const metrics::ConnectionMetrics& m) {
    doc["bytes"] = {{"sent_total", m.total_bytes_sent},
                    {"received_total", m.total_bytes_received},
                    {"messages_sent_total", m.messages_sent},
                    {"messages_received_total", m.messages_received}};
    const metrics::SctpStats& sctp = m.webrtc_metrics.sctp_stats;
    // cwnd and rwnd count as supported only when nonzero, so a zero reads as unavailable.
    // fast_retransmits is always marked supported.
    doc["sctp_live"] = {
        {"buffered_amount", sctp.message_queue_depth},
        {"buffer_utilization", finite_or_null(sctp.buffer_utilization)},
        {"cwnd", sctp.cwnd},
        {"rwnd", sctp.rwnd},
        {"fast_retransmits", sctp.fast_retransmits},
        {"timeout_retransmits", sctp.timeout_retransmits},
        {"supported",
         {{"cwnd", sctp.cwnd != 0}, {"rwnd", sctp.rwnd != 0}, {"fast_retransmits", true}}}};
    const metrics::ConnectionLegMetrics& legs = m.webrtc_metrics.connection_legs;
    doc["connection_legs"] = {
        {"client_to_vrelay_latency_ms", optional_or_null(legs.client_to_vrelay_latency_ms)},
        {"vrelay_to_ostrel_latency_ms", optional_or_null(legs.vrelay_to_ostrel_latency_ms)},
        {"end_to_end_latency_ms", optional_or_null(legs.end_to_end_latency_ms)},
        {"stun_response_time_ms", optional_or_null(legs.stun_response_time_ms)},
        {"turn_allocation_latency_ms", optional_or_null(legs.turn_allocation_latency_ms)}};
    // active_alerts is always an empty array; only the count carries the number of alerts.
    doc["quality"] = {{"connection_quality", metrics::quality_name(m.connection_quality)},
                      {"active_alert_count", m.active_alert_count},
                      {"active_alerts", json::array()}};
    doc["errors"] = {{"error_rate", finite_or_null(m.error_rate)},
                     {"total_errors", m.total_errors},
                     {"retry_count", m.retry_count}};
}

}  // namespace

// The document always has the five top-level members below. The connection members are added only
// when the collector returns metrics for conversation_id, so an unknown conversation yields just
// five keys.
std::string metrics_response_text(std::string_view conversation_id,
                                  const metrics::MetricsCollector& collector) {
    // nlohmann's default object is ordered by key, which is the order the peer expects.
    json doc = json::object();
    doc["schema_version"] = 1;
    doc["transport_type"] = "WebRTC";
    doc["ostrel_version"] = kModuleVersion;
    doc["ostrel_uptime_seconds"] = collector.uptime().secs();
    doc["active_connections_on_tube"] = collector.connection_count();
    if (auto m = collector.get_connection_metrics(conversation_id)) {
        add_connection_members(doc, *m);
    }
    // dump throws on a string value that is not valid UTF-8. That case, like any other JSON
    // exception, yields an empty string.
    try {
        return doc.dump();
    } catch (const json::exception&) {
        return {};
    }
}

// Reserves at least 128 bytes. An empty text from a failed dump becomes an empty payload.
Bytes build_metrics_response(const Channel& channel) {
    const std::string text =
        metrics_response_text(channel.conversation_id, metrics::METRICS_COLLECTOR());
    platform::bytes::BytesMut out;
    out.reserve(std::max<size_t>(128, text.size()));
    out.extend(text);
    return std::move(out).freeze();
}

// The request body is ignored. The send result is returned, so a failed reply reaches the caller.
Task<ChannelResult> handle_metrics_request(Channel& channel, Bytes) {
    const bool verbose = is_verbose_logging();
    if (verbose) {
        VQ_DEBUG(kProtocolTarget, "Processing metrics request ({})",
                 ChannelIds{channel.channel_id, channel.conversation_id});
    }
    const Bytes document = build_metrics_response(channel);
    auto sent =
        co_await channel.send_control_message(ControlMessage::MetricsResponse, document.span());
    if (sent && verbose) {
        VQ_DEBUG(kProtocolTarget, "Sent metrics response ({}, response_bytes: {})",
                 ChannelIds{channel.channel_id, channel.conversation_id}, document.size());
    }
    co_return sent;
}

// Verbose-only. The payload is parsed only so it can be logged, and a parse failure never becomes
// an error result.
Task<ChannelResult> handle_metrics_response(Channel& channel, Bytes payload) {
    if (!is_verbose_logging()) {
        co_return ChannelResult{};
    }
    VQ_DEBUG(kProtocolTarget, "Received metrics response ({}, response_bytes: {})",
             ChannelIds{channel.channel_id, channel.conversation_id}, payload.size());
    if (payload.empty()) {
        co_return ChannelResult{};
    }
    try {
        const json doc = json::parse(payload.view());
        VQ_DEBUG(kProtocolTarget, "Parsed metrics response ({}, metrics: {})",
                 ChannelIds{channel.channel_id, channel.conversation_id}, doc.dump());
    } catch (const json::exception& e) {
        VQ_DEBUG(kProtocolTarget, "Failed to parse metrics response ({}, error: {})",
                 ChannelIds{channel.channel_id, channel.conversation_id}, e.what());
    }
    co_return ChannelResult{};
}

// The configuration is only logged; nothing in it changes collection. A parse failure or a
// non-object document counts as success. Only the first log line depends on verbose mode; the rest
// log at debug level regardless.
Task<ChannelResult> handle_metrics_config(Channel& channel, Bytes payload) {
    if (is_verbose_logging()) {
        VQ_DEBUG(kProtocolTarget, "Processing metrics config ({}, config_bytes: {})",
                 ChannelIds{channel.channel_id, channel.conversation_id}, payload.size());
    }
    if (payload.empty()) {
        co_return ChannelResult{};
    }
    json doc;
    try {
        doc = json::parse(payload.view());
    } catch (const json::exception& e) {
        VQ_DEBUG(kProtocolTarget, "Failed to parse metrics config ({}, error: {})",
                 ChannelIds{channel.channel_id, channel.conversation_id}, e.what());
        co_return ChannelResult{};
    }
    VQ_DEBUG(kProtocolTarget, "Received metrics configuration ({}, config: {})",
             ChannelIds{channel.channel_id, channel.conversation_id}, doc.dump());
    if (!doc.is_object()) {
        co_return ChannelResult{};
    }
    // A non-boolean enable_collection is ignored silently.
    if (auto it = doc.find("enable_collection"); it != doc.end() && it->is_boolean()) {
        VQ_DEBUG(kProtocolTarget, "Metrics collection setting ({}, enabled: {})",
                 ChannelIds{channel.channel_id, channel.conversation_id}, it->get<bool>());
    }
    // Only an unsigned integer qualifies, so a negative or fractional interval is not logged.
    if (auto it = doc.find("collection_interval_ms"); it != doc.end() && it->is_number_unsigned()) {
        VQ_DEBUG(kProtocolTarget, "Metrics collection interval ({}, interval_ms: {})",
                 ChannelIds{channel.channel_id, channel.conversation_id}, it->get<uint64_t>());
    }
    co_return ChannelResult{};
}

}  // namespace velmora_qor_webrtc::channel
