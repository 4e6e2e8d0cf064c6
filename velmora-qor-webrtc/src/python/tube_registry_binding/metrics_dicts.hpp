#pragma once
// What the statistics methods share: their one text parameter, their RuntimeError, and the
// Python dictionaries they return, built from copies of the metrics store's records. Key order
// is part of each result, so every builder inserts in a fixed order.
#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/async/clock.hpp"
#include "velmora-qor-webrtc/src/metrics/alerts.hpp"
#include "velmora-qor-webrtc/src/metrics/connection_metrics.hpp"
#include "velmora-qor-webrtc/src/python/gil.hpp"

namespace velmora_qor_webrtc::python {

// A dict filled in insertion order. The first failing insertion leaves its Python exception set
// and turns every later one into a no-op, so a builder checks once, at release().
class StatsDict {
  public:
    StatsDict();

    StatsDict& text(std::string_view key, std::string_view value);
    StatsDict& real(std::string_view key, double value);
    // Left out when absent.
    StatsDict& real_if(std::string_view key, const std::optional<double>& value);
    // None when absent.
    StatsDict& real_or_none(std::string_view key, const std::optional<double>& value);
    StatsDict& count(std::string_view key, uint64_t value);
    StatsDict& flag(std::string_view key, bool value);
    // Takes `value`; a null one is a failure whose exception is already set.
    StatsDict& object(std::string_view key, PyRef value);

    // The dict, or null with the exception set; nothing partial is handed out.
    PyRef release();

  private:
    void put(std::string_view key, PyRef value);

    PyRef dict_;
    bool failed_ = false;
};

// RuntimeError carrying `text` whole (a C string would stop at an embedded NUL of an id).
void raise_stats_error(std::string_view text);

// The live statistics of one conversation; the two rates are worked out against `now`.
PyRef live_stats_dict(const metrics::ConnectionMetrics& m, platform::async::WallTime now);
PyRef health_dict(const metrics::ConnectionMetrics& m);
PyRef aggregated_dict(const metrics::AggregatedMetrics& a);
PyRef alert_dict(const metrics::Alert& alert);

}  // namespace velmora_qor_webrtc::python
