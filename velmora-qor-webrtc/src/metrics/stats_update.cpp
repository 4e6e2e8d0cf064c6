// Folding a statistics report of the stack into one conversation's record. The stack's counts
// are cumulative, so each admitted report contributes what changed since the previous one; times
// it gives in seconds become milliseconds; a bitrate is the byte difference over the time
// between the two reports.
#include <chrono>

#include "platform/log/log.hpp"
#include "platform/rtc/stats.hpp"
#include "platform/text/text.hpp"
#include "velmora-qor-webrtc/src/metrics/collector.hpp"
#include "velmora-qor-webrtc/src/verbose.hpp"

namespace velmora_qor_webrtc::metrics {

using platform::async::Duration;
using platform::async::Instant;

namespace {

// Reports arriving within 500 ms of the last admitted one are dropped whole; this also keeps the
// bitrate's time divisor at 0.5 s or more.
constexpr auto kMinReportGap = std::chrono::milliseconds(500);
// Alert checks for one tracker run only once more than 30 s have passed since the last check.
constexpr auto kAlertCheckGap = std::chrono::seconds(30);
// Thresholds for the two warnings below: 500 ms of RTT and a loss fraction of 0.05, printed as
// 5.0%.
constexpr double kSustainedLatencyMs = 500.0;
constexpr double kHighLossFraction = 0.05;

// A count that went backwards belongs to a new object behind a reused id: all of it is new.
uint64_t counted_since(uint64_t now, uint64_t before) {
    // Example: before 900, now 1000 gives 100; before 900, now 40 gives 40, the whole new count.
    return now >= before ? now - before : now;
}

// The candidate type the selected pair shows: the report's, else what the identifier says.
std::string pair_side_type(const std::optional<CandidateKind>& kind, std::string_view id) {
    // A reported kind wins over the id text; any kind other than relay or srflx reads as host.
    // Without a kind, relay is tested before srflx, so an id containing both reads as relay.
    if (kind) {
        switch (*kind) {
            case CandidateKind::Relay:
                return "relay";
            case CandidateKind::Srflx:
                return "srflx";
            default:
                return "host";
        }
    }
    if (id.find("relay") != std::string_view::npos) {
        return "relay";
    }
    if (id.find("srflx") != std::string_view::npos) {
        return "srflx";
    }
    return "host";
}

// The values that the recording operations own: a rebuilt report would otherwise lose them at
// every update.
void keep_recorded_ice_values(IceStats& fresh, const IceStats& before) {
    // ReportFolder starts these fields at their defaults and nothing in a report fills them;
    // copying them from the previous stats keeps what the recording calls stored.
    fresh.first_candidate_time_ms = before.first_candidate_time_ms;
    fresh.gathering_complete_time_ms = before.gathering_complete_time_ms;
    fresh.stun_response_times = before.stun_response_times;
    fresh.turn_allocation_success_rate = before.turn_allocation_success_rate;
    fresh.turn_allocation_time_ms = before.turn_allocation_time_ms;
}

// Visits the report's entries in order, building the fresh statistics.
class ReportFolder {
  public:
    // The gap since the previous admitted report is turned into seconds once, as every bitrate's
    // divisor.
    ReportFolder(ConnectionTracker& tracker, std::string_view conversation_id, Instant now,
                 Duration since_previous, bool verbose)
        : t_(tracker),
          conv_(conversation_id),
          now_(now),
          since_previous_secs_(since_previous.as_secs_f64()),
          verbose_(verbose) {}

    void fold(const WebRtcStatsReport& report) {
        // std::visit takes *this by reference, so every entry of one report adds to the same rtc_
        // and seen_.
        for (const auto& entry : report.entries) {
            id_ = &entry.id;
            std::visit(*this, entry.value);
        }
        // seen_ holds only streams present in this report and replaces the baseline whole; a
        // stream missing from one report has no baseline next time, so its full count then counts
        // as new.
        t_.last_reported = std::move(seen_);
    }

    RtcStats take() { return std::move(rtc_); }

    void operator()(const CandidatePairEntry& p) {
        // Only a nominated pair is read; with several, the last nominated one in report order
        // wins.
        if (!p.nominated) {
            return;
        }
        ConnectionLegMetrics& legs = t_.metrics.webrtc_metrics.connection_legs;
        double rtt_ms = 0.0;
        if (p.current_round_trip_time) {
            // The stack gives seconds: 0.042 becomes 42 ms. Without a current RTT, the pair's
            // current_rtt_ms stays 0 and rtt_ms is left for a remote-inbound entry to set.
            rtt_ms = *p.current_round_trip_time * 1000.0;
            rtc_.rtt_ms = rtt_ms;
            legs.end_to_end_latency_ms = rtt_ms;
        }
        SelectedCandidatePair sel;
        sel.local_candidate_type = pair_side_type(p.local_type, p.local_candidate_id);
        sel.remote_candidate_type = pair_side_type(p.remote_type, p.remote_candidate_id);
        sel.current_rtt_ms = rtt_ms;
        sel.total_rtt_measurements = p.round_trip_time_measurements;
        sel.bytes_sent = p.bytes_sent;
        sel.bytes_received = p.bytes_received;
        // Connection legs live on the tracker itself, not in rtc_, so they are written at once and
        // survive the rebuild; a relayed local side copies the TURN allocation latency into this
        // leg.
        if (sel.local_candidate_type == "relay") {
            legs.vrelay_to_ostrel_latency_ms = legs.turn_allocation_latency_ms;
        }
        VQ_DEBUG(kCollectorTarget,
                 "Updated selected candidate pair stats (conversation_id: {}, local: {}, remote: "
                 "{}, rtt: {:.1f}ms)",
                 conv_, sel.local_candidate_type, sel.remote_candidate_type, rtt_ms);
        rtc_.ice_stats.selected_candidate_pair = std::move(sel);
    }

    void operator()(const LocalCandidateEntry& c) {
        IceStats& ice = rtc_.ice_stats;
        // Candidate counts start from zero in each fresh RtcStats, so they describe this report
        // alone; a kind outside the three adds only to the total.
        ++ice.total_candidates;
        switch (c.type) {
            case CandidateKind::Host:
                ++ice.host_candidates;
                break;
            case CandidateKind::Srflx:
                ++ice.srflx_candidates;
                break;
            case CandidateKind::Relay:
                ++ice.relay_candidates;
                break;
            default:
                break;
        }
        if (verbose_) {
            VQ_DEBUG(kCollectorTarget,
                     "ICE candidate gathered (conversation_id: {}, candidate_type: {})", conv_,
                     candidate_kind_name(c.type));
        }
    }

    void operator()(const RemoteCandidateEntry&) {
        if (verbose_) {
            VQ_DEBUG(kCollectorTarget, "Remote ICE candidate processed (conversation_id: {})",
                     conv_);
        }
    }

    void operator()(const DataChannelEntry& dc) {
        const ReportedCounts now{dc.messages_sent, dc.bytes_sent, dc.messages_received,
                                 dc.bytes_received};
        const ReportedCounts before = previous();
        // The current counts become this channel's baseline for the next admitted report, while
        // the differences below are taken from the old one.
        seen_[*id_] = now;
        const uint64_t messages_sent = counted_since(now.messages_sent, before.messages_sent);
        const uint64_t bytes_sent = counted_since(now.bytes_sent, before.bytes_sent);
        const uint64_t messages_received =
            counted_since(now.messages_received, before.messages_received);
        const uint64_t bytes_received = counted_since(now.bytes_received, before.bytes_received);
        ReportedCounts& totals = t_.reported_totals;
        if (messages_sent != 0 || bytes_sent != 0) {
            VQ_DEBUG(kCollectorTarget,
                     "Recording data channel sent activity (conversation_id: {}, messages_sent: "
                     "{}, bytes_sent: {})",
                     conv_, messages_sent, bytes_sent);
            // Example: 10 messages and 4000 bytes sent before, 12 and 5000 now: 2 and 1000 go into
            // the totals and 1000 bytes is recorded at now_. Sent and received are separate
            // samples in the same bytes history.
            totals.messages_sent += messages_sent;
            totals.bytes_sent += bytes_sent;
            t_.bytes_history.record(static_cast<double>(bytes_sent), now_);
        }
        if (messages_received != 0 || bytes_received != 0) {
            VQ_DEBUG(kCollectorTarget,
                     "Recording data channel received activity (conversation_id: {}, "
                     "messages_received: {}, bytes_received: {})",
                     conv_, messages_received, bytes_received);
            totals.messages_received += messages_received;
            totals.bytes_received += bytes_received;
            t_.bytes_history.record(static_cast<double>(bytes_received), now_);
        }
    }

    // Wire bytes carry the data channels' bytes again, with every layer's framing and the
    // connectivity checks: they are reported, never added to the conversation's totals.
    void operator()(const TransportEntry& tr) {
        // Transport entries only log; a zero pair of counts means nothing has moved yet.
        if (tr.bytes_sent == 0 && tr.bytes_received == 0) {
            if (verbose_) {
                VQ_DEBUG(kCollectorTarget,
                         "Transport stats available but no data transferred yet (conversation_id: "
                         "{})",
                         conv_);
            }
            return;
        }
        VQ_DEBUG(kCollectorTarget,
                 "Recording transport-level data activity (conversation_id: {}, bytes_sent: {}, "
                 "bytes_received: {})",
                 conv_, tr.bytes_sent, tr.bytes_received);
    }

    void operator()(const InboundRtpEntry& in) {
        const double rate = bitrate(in.bytes_received);
        // A nonzero inbound rate always replaces the bitrate, whatever came earlier.
        if (rate != 0.0) {
            rtc_.current_bitrate = rate;
        }
    }

    void operator()(const OutboundRtpEntry& out) {
        const double rate = bitrate(out.bytes_sent);
        // Outbound fills the bitrate only while it is still 0, so a nonzero inbound rate wins in
        // either order.
        if (rate != 0.0 && rtc_.current_bitrate == 0.0) {
            rtc_.current_bitrate = rate;
        }
    }

    void operator()(const RemoteInboundRtpEntry& r) {
        // Loss is overwritten by each remote-inbound entry; its RTT and a nominated pair's
        // overwrite each other in report order.
        rtc_.packet_loss_rate = r.fraction_lost;
        if (r.round_trip_time) {
            rtc_.rtt_ms = *r.round_trip_time * 1000.0;
        }
    }

    void operator()(const OtherEntry&) {}

  private:
    ReportedCounts previous() const {
        // A stream absent from the last admitted report counts from zero.
        auto it = t_.last_reported.find(*id_);
        return it == t_.last_reported.end() ? ReportedCounts{} : it->second;
    }

    // Bits per second since the previous admitted report; 0 when this stream was not in it.
    double bitrate(uint64_t bytes) {
        // Known is checked against the stored baseline, not seen_. Only the byte count is kept, in
        // bytes_sent even for received bytes, and read back from the same slot. Example: 250000
        // more bytes over 2 s gives 250000 × 8 / 2 = 1,000,000 bit/s.
        const bool known = t_.last_reported.find(*id_) != t_.last_reported.end();
        const uint64_t before = previous().bytes_sent;
        seen_[*id_] = ReportedCounts{.bytes_sent = bytes};
        // The non-positive check keeps the division from running on a zero or negative gap.
        if (!known || since_previous_secs_ <= 0.0) {
            return 0.0;
        }
        return static_cast<double>(counted_since(bytes, before)) * 8.0 / since_previous_secs_;
    }

    ConnectionTracker& t_;
    std::string_view conv_;
    Instant now_;
    double since_previous_secs_;
    bool verbose_;
    // Points at the current entry's id inside the report; valid only during fold.
    const std::string* id_ = nullptr;
    RtcStats rtc_;
    std::map<std::string, ReportedCounts, std::less<>> seen_;
};

}  // namespace

void MetricsCollector::update_webrtc_stats(std::string_view conversation_id,
                                           const platform::rtc::StatsReport& report) {
    // Converts the platform's report into the metrics' own form and handles it below.
    update_webrtc_stats(conversation_id, report_from_rtc(report));
}

void MetricsCollector::update_webrtc_stats(std::string_view conversation_id,
                                           const WebRtcStatsReport& report) {
    const bool verbose = is_verbose_logging();
    if (verbose) {
        VQ_DEBUG(kCollectorTarget,
                 "update_webrtc_stats called (conversation_id: {}, stats_count: {})",
                 conversation_id, report.size());
    }
    // Everything below runs inside update_tracker's callback on this conversation's tracker.
    update_tracker(conversation_id, [&](ConnectionTracker& t) {
        const Instant now = clock_->now();
        // Example: last admitted at 10.0 s, a report at 10.3 s is dropped; at 10.6 s it is
        // admitted with since_previous 0.6 s. A clock reading earlier than the last update is
        // dropped too.
        if (now < t.last_stats_update || now - t.last_stats_update < kMinReportGap) {
            return;
        }
        const Duration since_previous = platform::async::elapsed_between(t.last_stats_update, now);
        // The time is recorded before folding, so the next report's gap runs from this admission.
        t.last_stats_update = now;
        if (verbose) {
            VQ_DEBUG(kCollectorTarget,
                     "Processing WebRTC stats (conversation_id: {}, stats_count: {})",
                     conversation_id, report.size());
        }
        ReportFolder folder(t, conversation_id, now, since_previous, verbose);
        folder.fold(report);
        RtcStats rtc = folder.take();
        // Must follow fold: the fresh statistics carry only what the report gave.
        keep_recorded_ice_values(rtc.ice_stats, t.metrics.webrtc_metrics.rtc_stats.ice_stats);

        if (rtc.rtt_ms) {
            // The RTT history gets a sample only when this report supplied an RTT.
            t.rtt_history.record(*rtc.rtt_ms, now);
            VQ_DEBUG(kCollectorTarget,
                     "Added RTT to sliding window (conversation_id: {}, rtt_ms: {})",
                     conversation_id, platform::text::float_display(*rtc.rtt_ms));
        } else if (verbose) {
            VQ_DEBUG(kCollectorTarget, "No RTT data found in WebRTC stats (conversation_id: {})",
                     conversation_id);
        }
        WebRtcMetrics& webrtc = t.metrics.webrtc_metrics;
        webrtc.rtc_stats = std::move(rtc);
        // SCTP figures are set back to defaults at every admitted report; no entry handled here
        // fills them.
        webrtc.sctp_stats = SctpStats{};
        webrtc.collected_at = clock_->wall_now();
        // Derived figures are refreshed after the histories took this report's samples, and
        // quality is computed from the statistics just stored.
        t.refresh_derived(now);
        t.metrics.connection_quality = connection_quality(webrtc.rtc_stats);

        if (now > t.last_alert_check && now - t.last_alert_check > kAlertCheckGap) {
            // The check sees the metrics already updated by this report; the two warnings only
            // log.
            alerts_.check_alerts(t.metrics);
            const RtcStats& s = webrtc.rtc_stats;
            if (s.rtt_ms && *s.rtt_ms > kSustainedLatencyMs) {
                VQ_WARN(kCollectorTarget,
                        "Sustained high latency detected for conversation {}: {:.1f}ms "
                        "(threshold: {:.1f}ms) - alerting only (no proactive restart)",
                        conversation_id, *s.rtt_ms, kSustainedLatencyMs);
            }
            if (s.packet_loss_rate > kHighLossFraction) {
                VQ_WARN(kCollectorTarget,
                        "High packet loss detected for conversation {}: {:.1f}% - alerting only "
                        "(no proactive restart)",
                        conversation_id, s.packet_loss_rate * 100.0);
            }
            // Advanced only when the check ran, so the 30 s spacing holds between checks.
            t.last_alert_check = now;
        }
        if (verbose) {
            VQ_DEBUG(kCollectorTarget, "Updated WebRTC stats (conversation_id: {})",
                     conversation_id);
        }
    });
}

}  // namespace velmora_qor_webrtc::metrics
