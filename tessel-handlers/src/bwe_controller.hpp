#pragma once
// What the receiving peer of a video track asks of the frame producer: a key frame after a lost
// picture, the latest bandwidth estimate, and a quality level that follows the estimate down
// quickly (2 s below half the reference) and back up slowly (5 s above 0.9 of it), one step at a
// time, so a brief dip or spike never makes the picture flicker between levels.
//
// The media path stays behind two small interfaces: the peer's RTCP arrives through an
// `RtcpSource` (the RTP sender's RTCP read), and what the controller decides is written to the
// shared `VideoFeedback` cells that the producer reads.
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "platform/async/clock.hpp"
#include "platform/async/task.hpp"

namespace tessel_handlers {

inline constexpr const char* kVideoSenderTarget = "velmora_qor_webrtc::video_sender";

// Quality in percent by level; level 0 is full quality.
inline constexpr std::array<uint32_t, 4> kQualityTable{100, 75, 50, 33};
// Below this the link cannot carry video at any level: ask for a key frame, keep the level.
inline constexpr uint32_t kFloorBps = 200000;
// Picture-loss reports closer together than this are answered by the key frame already asked for.
inline constexpr auto kPictureLossInterval = std::chrono::milliseconds(500);

// The RTCP packets the controller acts on; every other kind arrives as `OtherRtcp`.
struct PictureLossIndication {};
struct ReceiverEstimatedMaxBitrate {
    float bitrate_bps = 0;
};
struct OtherRtcp {};
using RtcpPacket = std::variant<PictureLossIndication, ReceiverEstimatedMaxBitrate, OtherRtcp>;

// The RTP sender's RTCP read: the next batch of packets from the peer, in arrival order, or the
// error that ends reading (the peer connection closed, for example).
class RtcpSource {
  public:
    virtual ~RtcpSource() = default;
    virtual platform::async::Task<tl::expected<std::vector<RtcpPacket>, std::string>>
    read_rtcp() = 0;
};

// Shared with the frame producer, which reads the estimate and the quality and clears the
// key-frame request once it has sent one.
struct VideoFeedback {
    std::atomic<bool> keyframe_requested{false};
    std::atomic<uint32_t> estimate_bps{0};
    std::atomic<uint32_t> quality_percent{kQualityTable[0]};
};

// A REMB bitrate as a whole number: negative and not-a-number give 0, too large saturates.
uint32_t remb_bitrate_bps(float bitrate);

class BweController {
  public:
    BweController(std::shared_ptr<VideoFeedback> feedback,
                  std::shared_ptr<const platform::async::Clock> clock);

    void on_estimate(uint32_t bps);

    size_t level() const { return level_; }
    bool low_window_open() const { return below_since_.has_value(); }
    bool high_window_open() const { return above_since_.has_value(); }
    uint32_t baseline_bps() const { return baseline_bps_; }

  private:
    void close_windows();
    void step_down_if_due(uint32_t reference);
    bool step_up_if_due(uint32_t bps, uint32_t reference);

    std::shared_ptr<VideoFeedback> feedback_;
    std::shared_ptr<const platform::async::Clock> clock_;
    std::optional<platform::async::Instant> below_since_;
    std::optional<platform::async::Instant> above_since_;
    size_t level_ = 0;
    uint32_t previous_bps_ = 0;
    uint32_t baseline_bps_ = 0;
};

// Reads the peer's RTCP: throttles picture-loss reports and feeds bitrate estimates to the
// controller. The only writer of the controller's state.
class RtcpReader {
  public:
    RtcpReader(std::shared_ptr<VideoFeedback> feedback,
               std::shared_ptr<const platform::async::Clock> clock);

    void on_packet(const RtcpPacket& packet);
    // Reads batches until the source fails; the cells keep their last values afterwards.
    platform::async::Task<void> run(RtcpSource& source);

    const BweController& controller() const { return controller_; }

  private:
    std::shared_ptr<VideoFeedback> feedback_;
    std::shared_ptr<const platform::async::Clock> clock_;
    platform::async::Instant last_pli_;
    BweController controller_;
};

}  // namespace tessel_handlers
