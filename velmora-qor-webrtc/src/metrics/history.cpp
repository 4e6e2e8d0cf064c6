/*
 * Keeps bounded, time-windowed deques of samples, each under its own poison-aware read/write lock,
 * and answers mean, maximum, percentile and rate queries over them. Writing evicts first by age,
 * then by count. Each read goes through the lock's read, whose empty result on a poisoned lock
 * becomes 0.0. MetricsHistory feeds each value into three tiers of differing window and capacity.
 */
#include "velmora-qor-webrtc/src/metrics/history.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace velmora_qor_webrtc::metrics {

using platform::async::Duration;
using platform::async::elapsed_between;
using platform::async::Instant;

HistoryTier::HistoryTier(size_t capacity, Duration window) : capacity_(capacity), window_(window) {}

void HistoryTier::record(double value, Instant now) {
    samples_.write([&](std::deque<Sample>& s) {
        // A sample stamped later than `now` has age zero.
        while (!s.empty() && elapsed_between(s.front().recorded_at, now) > window_) {
            s.pop_front();
        }
        // Age eviction runs before the append, so the new sample is never dropped by age. The
        // count trim then removes the oldest: a tier of capacity 100 that already holds 100 recent
        // samples loses its front on the next push.
        s.push_back({value, now});
        while (s.size() > capacity_) {
            s.pop_front();
        }
    });
}

double HistoryTier::mean() const {
    return samples_
        .read([](const std::deque<Sample>& s) {
            if (s.empty()) {
                return 0.0;
            }
            double sum = 0.0;
            for (const auto& x : s) {
                sum += x.value;
            }
            return sum / static_cast<double>(s.size());
        })
        .value_or(0.0);
}

double HistoryTier::max() const {
    return samples_
        .read([](const std::deque<Sample>& s) {
            std::optional<double> best;
            for (const auto& x : s) {
                // The not-a-number test matters for the first sample: with best still empty, a
                // not-a-number would otherwise be taken as the maximum.
                if (!std::isnan(x.value) && (!best || x.value > *best)) {
                    best = x.value;
                }
            }
            return best.value_or(0.0);
        })
        .value_or(0.0);
}

namespace {

// floor(x) as an index, saturating; negative and not-a-number give 0.
size_t saturating_index(double x) {
    if (!(x > 0.0)) {
        return 0;
    }
    if (x >= static_cast<double>(std::numeric_limits<size_t>::max())) {
        return std::numeric_limits<size_t>::max();
    }
    return static_cast<size_t>(x);
}

}  // namespace

double HistoryTier::percentile(double p) const {
    return samples_
        .read([p](const std::deque<Sample>& s) {
            if (s.empty()) {
                return 0.0;
            }
            std::vector<double> values;
            values.reserve(s.size());
            for (const auto& x : s) {
                values.push_back(x.value);
            }
            // Not-a-number last, so that the order stays total.
            std::sort(values.begin(), values.end(), [](double a, double b) {
                return a < b || (std::isnan(b) && !std::isnan(a));
            });
            // The empty case returned above, so size - 1 does not wrap. Example: 5 samples with p
            // = 0.95 give floor(3.8) = 3, the fourth smallest. A p above 1 gives an index past the
            // end, which becomes 0.0.
            size_t index = saturating_index(std::floor(p * static_cast<double>(values.size() - 1)));
            return index < values.size() ? values[index] : 0.0;
        })
        .value_or(0.0);
}

double HistoryTier::event_rate(Instant now) const {
    return samples_
        .read([&](const std::deque<Sample>& s) {
            // Samples older than the window may still be held: reading does not evict.
            size_t within = 0;
            for (const auto& x : s) {
                if (elapsed_between(x.recorded_at, now) <= window_) {
                    ++within;
                }
            }
            double secs = window_.as_secs_f64();
            // Tier 0's 1 s window with 40 samples inside it gives 40.0 per second; a zero-length
            // window gives 0.0 instead of a division by zero.
            return secs > 0.0 ? static_cast<double>(within) / secs : 0.0;
        })
        .value_or(0.0);
}

size_t HistoryTier::size() const {
    return samples_.read([](const std::deque<Sample>& s) { return s.size(); }).value_or(0);
}

MetricsHistory::MetricsHistory()
    : tiers_{HistoryTier(100, Duration::from_secs(1)), HistoryTier(360, Duration::from_secs(10)),
             HistoryTier(1440, Duration::from_secs(60))} {}

void MetricsHistory::record(double value, Instant now) {
    for (auto& t : tiers_) {
        t.record(value, now);
    }
}

}  // namespace velmora_qor_webrtc::metrics
