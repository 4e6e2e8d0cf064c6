#pragma once
// The tube's video output: a producer of encoded frames writes them onto the tube's video track
// through it, and reads from it what the receiving peer wants (a key frame, the latest
// bandwidth estimate, a quality level). The system contains no producer; the sender exists as
// soon as a tube has a video track.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "platform/async/clock.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/task.hpp"
#include "platform/rtc/media/header_extensions.hpp"
#include "platform/rtc/media/rtcp.hpp"
#include "platform/rtc/media/rtp_sender.hpp"
#include "platform/rtc/media/track_local.hpp"
#include "tessel-handlers/src/bwe_controller.hpp"

namespace velmora_qor_webrtc {

inline constexpr const char* kVideoSenderTarget = "velmora_qor_webrtc::video_sender";

// One encoded frame (an Annex-B access unit). The two words belong to the producer.
struct VideoFrame {
    std::vector<uint8_t> data;
    uint64_t producer_word_1 = 0;
    uint64_t producer_word_2 = 0;
};

// What the frame producer sees of a video output.
class VideoSink {
  public:
    virtual ~VideoSink() = default;
    virtual platform::async::Task<tl::expected<void, std::string>> write_sample(
        VideoFrame frame) = 0;
    virtual std::shared_ptr<std::atomic<bool>> keyframe_request() const = 0;
    virtual std::shared_ptr<std::atomic<uint32_t>> bandwidth_estimate() const = 0;
    virtual std::shared_ptr<std::atomic<uint32_t>> quality() const = 0;
    virtual void flush() = 0;
};

// The duration of a frame written `now_us` after the sender was made, the previous write having
// been at `previous_us` (0: none yet): 33 ms for the first, else the interval, within 1 ms..10 s.
std::chrono::microseconds frame_duration(uint64_t previous_us, uint64_t now_us);

// TESSEL_PLAYOUT_DELAY_MAX_MS read as the playout-delay hint: none when 0, else a maximum of
// value/10 units (at most 4095) and a minimum of 0; 100 ms when unset or not a number. Logs
// what it decided.
std::optional<platform::rtc::media::PlayoutDelay> playout_delay_from(
    const std::optional<std::string>& value);
// Read once per process, at the first frame written.
const std::optional<platform::rtc::media::PlayoutDelay>& playout_delay_hint();

// The RTP sender's RTCP as the bandwidth controller's reader wants it: picture-loss indications
// and bitrate estimates as they are, every other packet as one it ignores.
class RtpSenderRtcpSource : public tessel_handlers::RtcpSource {
  public:
    explicit RtpSenderRtcpSource(std::shared_ptr<platform::rtc::media::RtpSender> sender)
        : sender_(std::move(sender)) {}
    platform::async::Task<tl::expected<std::vector<tessel_handlers::RtcpPacket>, std::string>>
    read_rtcp() override;

  private:
    std::shared_ptr<platform::rtc::media::RtpSender> sender_;
};

tessel_handlers::RtcpPacket to_controller_packet(const platform::rtc::media::rtcp::Packet& packet);

// The RTCP reader task of a video sender: reads `sender`'s RTCP into `feedback` until the sender
// stops (its connection closed) or the task is aborted.
platform::async::Task<void> run_rtcp_reader(
    std::shared_ptr<platform::rtc::media::RtpSender> sender,
    std::shared_ptr<tessel_handlers::VideoFeedback> feedback,
    std::shared_ptr<const platform::async::Clock> clock);

class VideoSender : public VideoSink {
  public:
    VideoSender(std::shared_ptr<platform::rtc::media::TrackLocalStaticSample> track,
                std::shared_ptr<platform::rtc::media::RtpSender> rtp_sender,
                std::shared_ptr<const platform::async::Clock> clock = nullptr);
    // Cancels the RTCP reader task.
    ~VideoSender() override;

    platform::async::Task<tl::expected<void, std::string>> write_sample(VideoFrame frame) override;
    // Each cell is a field of the feedback the controller writes, so what it decides is what
    // the producer reads.
    std::shared_ptr<std::atomic<bool>> keyframe_request() const override {
        return {feedback_, &feedback_->keyframe_requested};
    }
    std::shared_ptr<std::atomic<uint32_t>> bandwidth_estimate() const override {
        return {feedback_, &feedback_->estimate_bps};
    }
    std::shared_ptr<std::atomic<uint32_t>> quality() const override {
        return {feedback_, &feedback_->quality_percent};
    }
    void flush() override {}

    const std::shared_ptr<platform::rtc::media::RtpSender>& rtp_sender() const {
        return rtp_sender_;
    }
    const std::shared_ptr<tessel_handlers::VideoFeedback>& feedback() const { return feedback_; }
    // Spawns the RTCP reader task over this sender's RTP sender, cells and clock on `runtime`.
    void start_rtcp_reader(platform::async::Runtime& runtime);
    // Keeps the reader task's handle, aborting the one it replaces.
    void set_rtcp_task(platform::async::TaskHandle<void> task);
    // An invalid handle when no task was set.
    platform::async::TaskHandle<void> rtcp_task() const {
        return rtcp_task_.value_or(platform::async::TaskHandle<void>());
    }

  private:
    std::atomic<uint64_t> last_sample_us_{0};
    std::shared_ptr<platform::rtc::media::TrackLocalStaticSample> track_;
    std::shared_ptr<platform::rtc::media::RtpSender> rtp_sender_;
    std::shared_ptr<tessel_handlers::VideoFeedback> feedback_;
    std::optional<platform::async::TaskHandle<void>> rtcp_task_;
    std::shared_ptr<const platform::async::Clock> clock_;
    platform::async::Instant created_at_;
};

}  // namespace velmora_qor_webrtc
