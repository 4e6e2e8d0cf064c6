#pragma once
// Recent samples of one measured quantity at three resolutions. Reading never evicts: a tier
// holds what was recorded within its window before its most recent recording.
#include <array>
#include <cstddef>
#include <deque>

#include "platform/async/clock.hpp"
#include "platform/async/duration.hpp"
#include "velmora-qor-webrtc/src/metrics/poison_lock.hpp"

namespace velmora_qor_webrtc::metrics {

struct Sample {
    double value;
    platform::async::Instant recorded_at;
};

class HistoryTier {
  public:
    HistoryTier(size_t capacity, platform::async::Duration window);

    // Drops samples older than the window, appends, then trims to the capacity.
    void record(double value, platform::async::Instant now);

    // Every read gives 0.0 on an empty (or poisoned) tier.
    double mean() const;
    double max() const;  // not-a-number values are skipped
    // The value at index floor(p * (n - 1)) of the sorted samples.
    double percentile(double p) const;
    // Events per second over the window that ends at `now`: the samples recorded within it,
    // divided by the window's length. Bounded by capacity / window.
    double event_rate(platform::async::Instant now) const;

    size_t size() const;
    size_t capacity() const { return capacity_; }
    platform::async::Duration window() const { return window_; }

  private:
    size_t capacity_;
    platform::async::Duration window_;
    PoisonRwLock<std::deque<Sample>> samples_;
};

class MetricsHistory {
  public:
    static constexpr size_t kTiers = 3;

    MetricsHistory();
    // Records into every tier.
    void record(double value, platform::async::Instant now);
    // Tier 0: 100 samples over 1 s (the one every statistic reads); tier 1: 360 over 10 s;
    // tier 2: 1440 over 60 s.
    const HistoryTier& tier(size_t index) const { return tiers_.at(index); }
    const HistoryTier& fine() const { return tiers_[0]; }

  private:
    std::array<HistoryTier, kTiers> tiers_;
};

}  // namespace velmora_qor_webrtc::metrics
