// get_connection_stats and export_connection_leg_metrics: the two statistics methods that work
// on the runtime, so that the wait for a peer connection's report (and the copy of the whole
// metrics store) never holds the interpreter lock.
#include "velmora-qor-webrtc/src/python/tube_registry_binding/connection_stats.hpp"
#include "velmora-qor-webrtc/src/python/tube_registry_binding/bound_registry.hpp"

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "platform/text/text.hpp"
#include "velmora-qor-webrtc/src/metrics/collector.hpp"
#include "velmora-qor-webrtc/src/metrics/json_writer.hpp"
#include "velmora-qor-webrtc/src/python/runtime_bridge.hpp"
#include "velmora-qor-webrtc/src/python/tube_registry_binding.hpp"
#include "velmora-qor-webrtc/src/python/tube_registry_binding/metrics_dicts.hpp"
#include "velmora-qor-webrtc/src/python/tube_registry_binding/statistics_methods.hpp"
#include "velmora-qor-webrtc/src/python/tube_registry_binding/text_argument.hpp"
#include "velmora-qor-webrtc/src/python/utils.hpp"
#include "velmora-qor-webrtc/src/tube_registry.hpp"
#include "velmora-qor-webrtc/src/webrtc_core.hpp"

namespace velmora_qor_webrtc::python {

using platform::async::Task;

// Each entry is matched by its type at compile time, and entry types with no branch are skipped.
// For example, a nominated pair with current_round_trip_time 0.042 gives rtt_ms 42.0, and two
// inbound entries of 1000 and 500 bytes give bytes_received 1500.
ConnectionStats reduce_connection_stats(const metrics::WebRtcStatsReport& report) {
    ConnectionStats stats;
    for (const auto& entry : report.entries) {
        std::visit(
            [&stats](const auto& e) {
                using E = std::decay_t<decltype(e)>;
                if constexpr (std::is_same_v<E, metrics::CandidatePairEntry>) {
                    // A pair that is not nominated, or that has no round-trip time yet, leaves
                    // rtt_ms as it was, so rtt_ms stays empty when no entry supplies a round-trip
                    // time.
                    if (e.nominated && e.current_round_trip_time) {
                        stats.rtt_ms = *e.current_round_trip_time * 1000.0;
                    }
                } else if constexpr (std::is_same_v<E, metrics::InboundRtpEntry>) {
                    // The byte counts add up over every stream, while the loss and round-trip
                    // values keep only the last entry seen.
                    stats.bytes_received += e.bytes_received;
                } else if constexpr (std::is_same_v<E, metrics::OutboundRtpEntry>) {
                    stats.bytes_sent += e.bytes_sent;
                } else if constexpr (std::is_same_v<E, metrics::RemoteInboundRtpEntry>) {
                    // fraction_lost is copied as it stands, with no scaling.
                    stats.packet_loss_rate = e.fraction_lost;
                    // Seconds, like the candidate pair's: left unconverted it would read as a
                    // round trip a thousand times shorter than the one measured.
                    if (e.round_trip_time) {
                        stats.rtt_ms = *e.round_trip_time * 1000.0;
                    }
                }
            },
            entry.value);
    }
    return stats;
}

// Takes the id by value because the coroutine outlives the caller's arguments.
Task<tl::expected<ConnectionStats, std::string>> tube_connection_stats(std::string tube_id) {
    TubePtr tube = bound_registry().get_by_tube_id(tube_id);
    if (!tube) {
        co_return tl::make_unexpected(fmt::format("Tube not found: {}", tube_id));
    }
    // The loaded shared_ptr keeps this peer connection alive across the co_await below, even if
    // the tube's pointer is replaced meanwhile.
    std::shared_ptr<WebRtcPeerConnection> pc = tube->peer_connection.load();
    if (!pc) {
        co_return tl::make_unexpected(
            fmt::format("Failed to get stats: {}", "No peer connection available for stats"));
    }
    auto gathering = pc->get_stats();
    const platform::rtc::StatsReport raw = co_await std::move(gathering);
    const metrics::WebRtcStatsReport report = metrics::report_from_rtc(raw);
    // The reduced stats are taken from the report before the collector is updated, so what the
    // caller gets does not depend on whether the tube has a conversation.
    const ConnectionStats stats = reduce_connection_stats(report);
    // A tube without a conversation id still returns its stats; only the metrics store is skipped.
    if (tube->conversation_id) {
        metrics::METRICS_COLLECTOR().update_webrtc_stats(*tube->conversation_id, report);
    }
    co_return stats;
}

namespace {

// One member of an exported object; the members are sorted by name before they are written.
struct LegMember {
    // Kind picks which of text, integer or number is written; the other two fields stay at their
    // defaults.
    enum class Kind { Text, Integer, Number };
    // A view, not a copy: the name must outlive the LegObject, which holds for the string literals
    // every caller here passes.
    std::string_view name;
    Kind kind = Kind::Number;
    std::string text;
    uint64_t integer = 0;
    double number = 0.0;
};

class LegObject {
  public:
    // Every field is set explicitly so the aggregate holds no uninitialised value.
    void text(std::string_view name, std::string value) {
        members_.push_back({.name = name,
                            .kind = LegMember::Kind::Text,
                            .text = std::move(value),
                            .integer = 0,
                            .number = 0.0});
    }
    void integer(std::string_view name, uint64_t value) {
        members_.push_back(
            {.name = name, .kind = LegMember::Kind::Integer, .text = {}, .integer = value});
    }
    // Left out when not finite: JSON has no number for it.
    void number(std::string_view name, double value) {
        if (std::isfinite(value)) {
            members_.push_back({.name = name,
                                .kind = LegMember::Kind::Number,
                                .text = {},
                                .integer = 0,
                                .number = value});
        }
    }
    // An empty optional adds no member, the same as a non-finite value.
    void number(std::string_view name, const std::optional<double>& value) {
        if (value) {
            number(name, *value);
        }
    }

    // The store takes ids as bytes, but a JSON text is UTF-8: an id that is not fails the
    // export here rather than every reader of the document.
    tl::expected<void, std::string> write(metrics::JsonWriter& w) {
        // Names are compared byte by byte, so for example ice_candidates_host,
        // ice_candidates_relay, ice_candidates_srflx and ice_candidates_total come out in that
        // order, whatever order the builder added them in.
        std::sort(members_.begin(), members_.end(),
                  [](const LegMember& a, const LegMember& b) { return a.name < b.name; });
        w.begin_object();
        for (const auto& m : members_) {
            w.key(m.name);
            switch (m.kind) {
                case LegMember::Kind::Text:
                    // On invalid text the function returns with the object still open;
                    // connection_leg_metrics_json then discards the whole writer, so no partial
                    // document escapes.
                    if (auto bad = platform::text::validate_utf8(m.text)) {
                        return tl::make_unexpected(platform::text::utf8_error_text(*bad));
                    }
                    w.string(m.text);
                    break;
                case LegMember::Kind::Integer:
                    w.unsigned_integer(m.integer);
                    break;
                case LegMember::Kind::Number:
                    w.number(m.number);
                    break;
            }
        }
        w.end_object();
        return {};
    }

  private:
    std::vector<LegMember> members_;
};

// Only absent or non-finite numbers drop out; the two text members and the four candidate counts
// are always present.
LegObject leg_connection_object(const metrics::ConnectionMetrics& m) {
    const metrics::RtcStats& rtc = m.webrtc_metrics.rtc_stats;
    const metrics::IceStats& ice = rtc.ice_stats;
    const metrics::ConnectionLegMetrics& legs = m.webrtc_metrics.connection_legs;
    LegObject o;
    o.text("tube_id", m.tube_id);
    o.text("established_at", platform::text::rfc3339(m.established_at));
    o.number("client_to_vrelay_latency_ms", legs.client_to_vrelay_latency_ms);
    o.number("vrelay_to_ostrel_latency_ms", legs.vrelay_to_ostrel_latency_ms);
    o.number("end_to_end_latency_ms", legs.end_to_end_latency_ms);
    o.integer("ice_candidates_total", ice.total_candidates);
    o.integer("ice_candidates_host", ice.host_candidates);
    o.integer("ice_candidates_srflx", ice.srflx_candidates);
    o.integer("ice_candidates_relay", ice.relay_candidates);
    o.number("turn_allocation_success_rate", ice.turn_allocation_success_rate);
    o.number("ice_gathering_duration_ms", ice.gathering_complete_time_ms);
    o.number("current_rtt_ms", rtc.rtt_ms);
    o.number("packet_loss_rate", rtc.packet_loss_rate);
    o.number("current_bitrate_bps", rtc.current_bitrate);
    return o;
}

LegObject leg_system_object(const metrics::AggregatedMetrics& a) {
    LegObject o;
    o.text("timestamp", platform::text::rfc3339(a.timestamp));
    o.integer("active_connections", a.active_connections);
    o.integer("active_tubes", a.active_tubes);
    // Written as whole milliseconds through as_millis rather than as a floating number.
    o.integer("avg_system_rtt_ms", a.avg_system_rtt.as_millis());
    o.number("avg_packet_loss", a.avg_packet_loss);
    o.number("total_bandwidth_bps", a.total_bandwidth);
    return o;
}

tl::expected<void, std::string> write_leg_connections(metrics::JsonWriter& w,
                                                      const metrics::MetricsSnapshot& snapshot) {
    // The snapshot's map is ordered by conversation id byte by byte, the order of the members.
    w.begin_object();
    for (const auto& [conversation_id, record] : snapshot.connections) {
        // The key is checked before it is written, because the writer would otherwise emit a
        // non-UTF-8 member name.
        if (auto bad = platform::text::validate_utf8(conversation_id)) {
            return tl::make_unexpected(platform::text::utf8_error_text(*bad));
        }
        w.key(conversation_id);
        // The first failing record stops the loop, and its error is passed up unchanged.
        auto written = leg_connection_object(record).write(w);
        if (!written) {
            return written;
        }
    }
    w.end_object();
    return {};
}

}  // namespace

// Failure at either stage skips the closing end_object and take, so the error replaces the text
// entirely; a bad id, for example, yields "JSON serialization failed: " followed by the UTF-8
// error text.
tl::expected<std::string, std::string> connection_leg_metrics_json(
    const metrics::MetricsSnapshot& snapshot) {
    metrics::JsonWriter w;
    w.begin_object();
    w.key("connections");
    auto written = write_leg_connections(w, snapshot);
    // The system object is written only when every connection record succeeded.
    if (written) {
        w.key("system");
        written = leg_system_object(snapshot.aggregated).write(w);
    }
    if (!written) {
        return tl::make_unexpected(fmt::format("JSON serialization failed: {}", written.error()));
    }
    w.end_object();
    return w.take();
}

namespace {

// Being a Task lets block_on_without_gil run both the snapshot copy and the serialization with the
// interpreter lock released.
Task<tl::expected<std::string, std::string>> leg_metrics_export() {
    const metrics::MetricsSnapshot snapshot = metrics::METRICS_COLLECTOR().get_metrics_snapshot();
    co_return connection_leg_metrics_json(snapshot);
}

PyObject* connection_stats_result(const ConnectionStats& stats) {
    StatsDict d;
    // rtt_ms becomes None when no report entry supplied a round-trip time; the other three fields
    // always hold numbers, zero when nothing contributed.
    d.real("packet_loss_rate", stats.packet_loss_rate)
        .real_or_none("rtt_ms", stats.rtt_ms)
        .count("bytes_sent", stats.bytes_sent)
        .count("bytes_received", stats.bytes_received);
    return d.release().release();
}

}  // namespace

PyObject* registry_get_connection_stats(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto tube_id = one_text_argument("get_connection_stats", "tube_id", args, kwargs);
        if (!tube_id) {
            return nullptr;
        }
        auto operation = tube_connection_stats(std::move(*tube_id));
        // The wait for the peer connection's report happens here, without the interpreter lock;
        // lookup failures come back through the same expected.
        auto stats = block_on_without_gil(GilToken{}, std::move(operation));
        if (!stats) {
            // Both the lookup errors and the stats errors reach Python through raise_stats_error.
            raise_stats_error(stats.error());
            return nullptr;
        }
        return connection_stats_result(*stats);
    });
}

// Takes no Python arguments, hence only the self and unused argument pointers.
PyObject* registry_export_connection_leg_metrics(PyObject*, PyObject*) {
    return guarded([]() -> PyObject* {
        auto operation = leg_metrics_export();
        auto text = block_on_without_gil(GilToken{}, std::move(operation));
        if (!text) {
            // The error is wrapped twice, for example "Failed to execute metrics export: JSON
            // serialization failed: …".
            raise_stats_error(fmt::format("Failed to execute metrics export: {}", text.error()));
            return nullptr;
        }
        // The text decodes as UTF-8 because every id and text member was validated while the JSON
        // was written.
        return PyUnicode_FromStringAndSize(text->data(), static_cast<Py_ssize_t>(text->size()));
    });
}

}  // namespace velmora_qor_webrtc::python
