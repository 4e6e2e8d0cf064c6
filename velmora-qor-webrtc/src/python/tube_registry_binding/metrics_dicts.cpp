/*
 * Turns copied metrics records into Python dictionaries through StatsDict, a builder whose chained
 * calls each convert one C++ value to a Python object and insert it under a key, in call order.
 * Once any conversion or insertion fails, the builder stops inserting, and release() returns null
 * with the first failure's Python exception still set. The nested builders for ICE stats,
 * connection legs and WebRTC stats return their own released dicts, which object() takes. A null
 * from any of them fails the outer builder too, so an error at any depth reaches the caller as a
 * single null at the top. Every step creates Python objects, so callers must hold the interpreter
 * lock.
 */
#include "velmora-qor-webrtc/src/python/tube_registry_binding/metrics_dicts.hpp"

#include <array>
#include <string>
#include <vector>

#include "platform/text/text.hpp"
#include "velmora-qor-webrtc/src/python/tube_registry_binding.hpp"
#include "velmora-qor-webrtc/src/python/utils.hpp"

namespace velmora_qor_webrtc::python {

using metrics::whole_millis;

// If PyDict_New fails, failed_ starts out true, so every later call is skipped and release()
// returns null with the allocation error set. failed_ is declared after dict_, so it is
// initialised from the dict_ that has already been set.
StatsDict::StatsDict() : dict_(PyRef::steal(PyDict_New())), failed_(!dict_) {}

// This is the one insertion path. A null value means building it already failed with an exception
// set; the key is then never built, k stays null and the builder is marked failed.
void StatsDict::put(std::string_view key, PyRef value) {
    if (failed_) {
        return;
    }
    // The key is built from the view's data and size, so it need not be NUL-terminated and may
    // contain an embedded NUL.
    PyRef k = value ? PyRef::steal(PyUnicode_FromStringAndSize(key.data(),
                                                               static_cast<Py_ssize_t>(key.size())))
                    : PyRef();
    // PyDict_SetItem takes its own references to the key and the value; the PyRef locals drop ours
    // when put returns. A repeated key replaces the earlier value but keeps that key's first
    // position in the dict's order.
    if (!k || PyDict_SetItem(dict_.get(), k.get(), value.get()) < 0) {
        failed_ = true;
    }
}

// The failed_ check stops any new Python object from being made while an earlier failure's
// exception is pending. The same pattern is used in real, count and flag.
StatsDict& StatsDict::text(std::string_view key, std::string_view value) {
    if (!failed_) {
        put(key, PyRef::steal(PyUnicode_FromStringAndSize(value.data(),
                                                          static_cast<Py_ssize_t>(value.size()))));
    }
    return *this;
}

StatsDict& StatsDict::real(std::string_view key, double value) {
    if (!failed_) {
        put(key, PyRef::steal(PyFloat_FromDouble(value)));
    }
    return *this;
}

// An empty optional adds nothing, so the result then has no such key at all, and Python callers
// must test for its presence.
StatsDict& StatsDict::real_if(std::string_view key, const std::optional<double>& value) {
    return value ? real(key, *value) : *this;
}

// An empty optional maps the key to None, so the key is always present, unlike real_if.
StatsDict& StatsDict::real_or_none(std::string_view key, const std::optional<double>& value) {
    return value ? real(key, *value) : object(key, PyRef::borrow(Py_None));
}

// PyLong_FromUnsignedLongLong covers the full uint64_t range, so large counters become Python ints
// without wrapping.
StatsDict& StatsDict::count(std::string_view key, uint64_t value) {
    if (!failed_) {
        put(key, PyRef::steal(PyLong_FromUnsignedLongLong(value)));
    }
    return *this;
}

StatsDict& StatsDict::flag(std::string_view key, bool value) {
    if (!failed_) {
        put(key, PyRef::steal(PyBool_FromLong(value ? 1 : 0)));
    }
    return *this;
}

// There is no failed_ check here, because put makes it; a null value passed to a builder that has
// not failed still marks it failed, as the header requires.
StatsDict& StatsDict::object(std::string_view key, PyRef value) {
    put(key, std::move(value));
    return *this;
}

// On failure the partly filled dict stays in dict_ and is released along with the builder, so no
// caller ever sees it.
PyRef StatsDict::release() {
    if (failed_) {
        return PyRef();
    }
    return std::move(dict_);
}

// If building the message fails, the exception from PyUnicode_FromStringAndSize stays set in place
// of the RuntimeError, so the caller still returns null with an error pending.
void raise_stats_error(std::string_view text) {
    PyRef message = PyRef::steal(
        PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    if (message) {
        PyErr_SetObject(PyExc_RuntimeError, message.get());
    }
}

namespace {

// The stored quality as the dictionaries show it: the variant name in lower case.
std::string quality_text(metrics::ConnectionQuality quality) {
    // Only ASCII A–Z are folded, whatever the locale; for example "Good" becomes "good".
    std::string text(metrics::quality_name(quality));
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

// The stored times in their order, as floats.
PyRef stun_times_list(const std::vector<double>& times) {
    // The list is sized up front, and each slot is filled by PyList_SetItem, which steals the
    // item's reference, so no decref follows. If one float fails, returning an empty PyRef
    // releases the list, whose remaining slots are still null.
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(times.size())));
    if (!list) {
        return list;
    }
    for (size_t i = 0; i < times.size(); ++i) {
        PyObject* item = PyFloat_FromDouble(times[i]);
        if (item == nullptr) {
            return PyRef();
        }
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list;
}

PyRef ice_stats_dict(const metrics::IceStats& ice) {
    StatsDict d;
    d.count("total_candidates", ice.total_candidates)
        .count("host_candidates", ice.host_candidates)
        .count("srflx_candidates", ice.srflx_candidates)
        .count("relay_candidates", ice.relay_candidates)
        .real_if("first_candidate_time_ms", ice.first_candidate_time_ms)
        .real_if("gathering_complete_time_ms", ice.gathering_complete_time_ms)
        .real("turn_allocation_success_rate", ice.turn_allocation_success_rate)
        .real_if("turn_allocation_time_ms", ice.turn_allocation_time_ms);
    // The key is added only when at least one time was recorded, so an empty list is never
    // emitted.
    if (!ice.stun_response_times.empty()) {
        d.object("stun_response_times", stun_times_list(ice.stun_response_times));
    }
    return d.release();
}

PyRef connection_legs_dict(const metrics::ConnectionLegMetrics& legs) {
    StatsDict d;
    d.real_if("client_to_vrelay_latency_ms", legs.client_to_vrelay_latency_ms)
        .real_if("vrelay_to_ostrel_latency_ms", legs.vrelay_to_ostrel_latency_ms)
        .real_if("end_to_end_latency_ms", legs.end_to_end_latency_ms)
        .real_if("stun_response_time_ms", legs.stun_response_time_ms)
        .real_if("turn_allocation_latency_ms", legs.turn_allocation_latency_ms)
        .real_if("ice_connection_establishment_ms", legs.ice_connection_establishment_ms);
    return d.release();
}

// This nests two sub-dicts: ice_stats comes from rtc_stats, and connection_legs comes from the
// sibling field of w rather than from rtc.
PyRef webrtc_stats_dict(const metrics::WebRtcMetrics& w) {
    const metrics::RtcStats& rtc = w.rtc_stats;
    StatsDict d;
    d.real_if("rtt_ms", rtc.rtt_ms)
        .real("jitter_ms", rtc.jitter_ms)
        .real("packet_loss_rate", rtc.packet_loss_rate)
        .real("current_bitrate", rtc.current_bitrate)
        .text("ice_connection_state", rtc.ice_connection_state)
        .flag("dtls_ready", rtc.dtls_ready)
        .count("active_data_channels", rtc.active_data_channels)
        .object("ice_stats", ice_stats_dict(rtc.ice_stats))
        .object("connection_legs", connection_legs_dict(w.connection_legs));
    return d.release();
}

// Turns an optional duration into optional whole milliseconds, so real_if leaves the key out when
// no latency was recorded.
std::optional<double> optional_millis(const std::optional<platform::async::Duration>& d) {
    return d ? std::optional<double>(whole_millis(*d)) : std::nullopt;
}

}  // namespace

// Timestamps become RFC 3339 text, and durations become whole milliseconds stored as floats. The
// two rate methods are given now, so the same record yields different throughput and bandwidth
// figures at different times.
PyRef live_stats_dict(const metrics::ConnectionMetrics& m, platform::async::WallTime now) {
    StatsDict d;
    d.text("conversation_id", m.conversation_id)
        .text("tube_id", m.tube_id)
        .text("established_at", platform::text::rfc3339(m.established_at))
        .count("messages_sent", m.messages_sent)
        .count("messages_received", m.messages_received)
        .count("total_bytes_sent", m.total_bytes_sent)
        .count("total_bytes_received", m.total_bytes_received)
        .real("avg_rtt_ms", whole_millis(m.avg_rtt))
        .real("p95_latency_ms", whole_millis(m.p95_latency))
        .real("p99_latency_ms", whole_millis(m.p99_latency))
        .real_if("current_message_latency_ms", optional_millis(m.current_message_latency))
        .object("webrtc_stats", webrtc_stats_dict(m.webrtc_metrics))
        .text("connection_quality", quality_text(m.connection_quality))
        .count("active_alert_count", m.active_alert_count)
        .real("error_rate", m.error_rate)
        .count("total_errors", m.total_errors)
        .count("retry_count", m.retry_count)
        .real("message_throughput", m.message_throughput(now))
        .real("bandwidth_utilization", m.bandwidth_utilization(now));
    return d.release();
}

// This is a smaller view of the same record. Some key names differ from live_stats_dict: "quality"
// rather than "connection_quality", and "active_alerts" rather than "active_alert_count".
PyRef health_dict(const metrics::ConnectionMetrics& m) {
    const metrics::RtcStats& rtc = m.webrtc_metrics.rtc_stats;
    StatsDict d;
    d.text("tube_id", m.tube_id)
        .text("conversation_id", m.conversation_id)
        .text("quality", quality_text(m.connection_quality))
        .real_if("rtt_ms", rtc.rtt_ms)
        .real("packet_loss_rate", rtc.packet_loss_rate)
        .count("active_alerts", m.active_alert_count)
        .real("error_rate", m.error_rate)
        .text("ice_connection_state", rtc.ice_connection_state);
    return d.release();
}

PyRef aggregated_dict(const metrics::AggregatedMetrics& a) {
    StatsDict d;
    d.text("timestamp", platform::text::rfc3339(a.timestamp))
        .count("active_connections", a.active_connections)
        .count("active_tubes", a.active_tubes)
        .real("avg_system_rtt_ms", whole_millis(a.avg_system_rtt))
        .real("avg_packet_loss", a.avg_packet_loss)
        .real("total_message_throughput", a.total_message_throughput)
        .real("total_bandwidth", a.total_bandwidth)
        .count("excellent_connections", a.excellent_connections)
        .count("good_connections", a.good_connections)
        .count("fair_connections", a.fair_connections)
        .count("poor_connections", a.poor_connections)
        .count("total_alerts", a.total_alerts)
        .count("critical_alerts", a.critical_alerts)
        .count("warning_alerts", a.warning_alerts)
        .count("memory_usage_bytes", a.memory_usage_bytes)
        .real("cpu_utilization", a.cpu_utilization)
        .real("network_utilization", a.network_utilization);
    return d.release();
}

// Each detail pair becomes a text entry of its own dict. If that dict fails, its release() returns
// null and object() then fails the outer builder, so one bad detail fails the whole alert. The
// conversation_id and tube_id keys appear only when they are set.
PyRef alert_dict(const metrics::Alert& alert) {
    StatsDict details;
    for (const auto& [key, value] : alert.details) {
        details.text(key, value);
    }
    StatsDict d;
    d.text("id", alert.id)
        .text("alert_type", metrics::alert_type_name(alert.alert_type))
        .text("severity", metrics::severity_name(alert.severity))
        .text("triggered_at", platform::text::rfc3339(alert.triggered_at))
        .text("last_updated", platform::text::rfc3339(alert.last_updated))
        .text("message", alert.message)
        .flag("active", alert.active)
        .count("occurrence_count", alert.occurrence_count);
    if (alert.conversation_id) {
        d.text("conversation_id", *alert.conversation_id);
    }
    if (alert.tube_id) {
        d.text("tube_id", *alert.tube_id);
    }
    // details is inserted last, after the optional ids, and this fixes its position in the key
    // order.
    d.object("details", details.release());
    return d.release();
}

}  // namespace velmora_qor_webrtc::python
