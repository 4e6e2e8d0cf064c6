#include "tessel-handlers/src/bwe_controller.hpp"

#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "platform/log/log.hpp"

namespace tessel_handlers {

using platform::async::Clock;
using platform::async::Instant;

namespace {

constexpr uint64_t kStepDownSecs = 2;
constexpr uint64_t kStepUpSecs = 5;

uint32_t saturating_u32(double value) {
    if (!(value > 0)) {
        return 0;
    }
    if (value >= 4294967295.0) {
        return UINT32_MAX;
    }
    return static_cast<uint32_t>(value);
}

// Windows are measured in whole seconds, so 1.999 s still counts as one.
bool lasted(const Clock& clock, Instant since, uint64_t secs) {
    return clock.elapsed_since(since).secs() >= secs;
}

}  // namespace

uint32_t remb_bitrate_bps(float bitrate) {
    return saturating_u32(static_cast<double>(bitrate));
}

BweController::BweController(std::shared_ptr<VideoFeedback> feedback,
                             std::shared_ptr<const Clock> clock)
    : feedback_(std::move(feedback)), clock_(std::move(clock)) {}

void BweController::close_windows() {
    below_since_.reset();
    above_since_.reset();
}

void BweController::on_estimate(uint32_t bps) {
    feedback_->estimate_bps.store(bps);
    if (bps < kFloorBps) {
        feedback_->keyframe_requested.store(true);
        close_windows();
        baseline_bps_ = 0;
        previous_bps_ = bps;
        return;
    }
    // While a window is open it is judged against the estimate that opened it, so a slow slide
    // cannot drag its own reference along.
    uint32_t reference = previous_bps_ != 0 ? previous_bps_ : bps;
    if ((below_since_ || above_since_) && baseline_bps_ != 0) {
        reference = baseline_bps_;
    }
    previous_bps_ = bps;

    if (bps < saturating_u32(static_cast<double>(reference) * 0.5)) {
        above_since_.reset();
        step_down_if_due(reference);
        return;
    }
    below_since_.reset();
    if (!step_up_if_due(bps, reference)) {
        above_since_.reset();
        baseline_bps_ = 0;
    }
}

void BweController::step_down_if_due(uint32_t reference) {
    if (!below_since_) {
        below_since_ = clock_->now();
        baseline_bps_ = reference;
    }
    if (!lasted(*clock_, *below_since_, kStepDownSecs)) {
        return;
    }
    if (level_ + 1 < kQualityTable.size()) {
        ++level_;
        feedback_->quality_percent.store(kQualityTable[level_]);
    }
    below_since_.reset();
    baseline_bps_ = 0;
}

// False when the estimate is not above the high mark, which ends any high window.
bool BweController::step_up_if_due(uint32_t bps, uint32_t reference) {
    if (bps <= saturating_u32(static_cast<double>(reference) * 0.9)) {
        return false;
    }
    if (!above_since_) {
        above_since_ = clock_->now();
        baseline_bps_ = reference;
    }
    if (!lasted(*clock_, *above_since_, kStepUpSecs)) {
        return true;
    }
    if (level_ > 0) {
        --level_;
        feedback_->quality_percent.store(kQualityTable[level_]);
        // A sharper picture needs a fresh key frame to build on.
        feedback_->keyframe_requested.store(true);
    }
    above_since_.reset();
    baseline_bps_ = 0;
    return true;
}

RtcpReader::RtcpReader(std::shared_ptr<VideoFeedback> feedback, std::shared_ptr<const Clock> clock)
    : feedback_(feedback),
      clock_(clock),
      // The first report after construction is always answered.
      last_pli_(clock->now() - kPictureLossInterval),
      controller_(std::move(feedback), std::move(clock)) {}

void RtcpReader::on_packet(const RtcpPacket& packet) {
    if (std::holds_alternative<PictureLossIndication>(packet)) {
        const Instant now = clock_->now();
        if (now - last_pli_ < kPictureLossInterval) {
            VQ_DEBUG(kVideoSenderTarget, "VideoSender: PLI throttled");
            return;
        }
        last_pli_ = now;
        feedback_->keyframe_requested.store(true);
        VQ_DEBUG(kVideoSenderTarget, "VideoSender: PLI accepted, keyframe requested");
        return;
    }
    if (const auto* remb = std::get_if<ReceiverEstimatedMaxBitrate>(&packet)) {
        const uint32_t bps = remb_bitrate_bps(remb->bitrate_bps);
        controller_.on_estimate(bps);
        VQ_DEBUG(kVideoSenderTarget, "VideoSender: REMB {:.1f} Mbps → bwe updated",
                 static_cast<double>(bps) / 1'000'000.0);
    }
}

platform::async::Task<void> RtcpReader::run(RtcpSource& source) {
    for (;;) {
        auto batch = co_await source.read_rtcp();
        if (!batch) {
            VQ_DEBUG(kVideoSenderTarget, "VideoSender: RTCP read stopped: {}", batch.error());
            co_return;
        }
        for (const auto& packet : *batch) {
            on_packet(packet);
        }
    }
}

}  // namespace tessel_handlers
