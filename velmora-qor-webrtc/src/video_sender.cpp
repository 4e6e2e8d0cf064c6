/*
 * Turns encoded frames into timed media samples on the video track, and turns the RTP sender's
 * RTCP into the bandwidth controller's packets. write_sample takes each frame's duration from the
 * gap since the previous write on the sender's own clock, and attaches the process-wide
 * playout-delay hint, which is read once from the environment. The RTCP side runs as a separate
 * task. start_rtcp_reader spawns it with shared copies of the RTP sender, the feedback cells and
 * the clock. The sender keeps only the task's handle and aborts the task when the handle is
 * replaced or the sender is destroyed.
 */
#include "velmora-qor-webrtc/src/video_sender.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "platform/text/text.hpp"
#include "velmora-qor-webrtc/src/settings.hpp"

namespace velmora_qor_webrtc {

namespace media = platform::rtc::media;
using namespace std::chrono;

namespace {

// Used when the variable is unset or cannot be parsed; it becomes 10 units of 10 ms.
constexpr uint32_t kDefaultPlayoutDelayMs = 100;

// Strips whitespace from both ends, so a value such as " 250\n" parses as 250; the cast keeps
// isspace defined for bytes above 127.
std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) {
        s.remove_prefix(1);
    }
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) {
        s.remove_suffix(1);
    }
    return s;
}

// The extension counts in 10 ms units within a 12-bit field. 250 ms gives 25 units, 50000 ms gives
// 5000 clamped to 4095 (40950 ms), and 1 to 9 ms gives 0 units. The minimum is always 0.
media::PlayoutDelay delay_of(uint32_t max_ms) {
    return {0, static_cast<uint16_t>(std::min<uint32_t>(max_ms / 10, 4095))};
}

}  // namespace

// Example: previous 2,000,000 and now 2,033,333 give 33,333 µs. A now at or before previous gives
// 0, which is raised to the 1 ms floor, and a gap of a minute is cut to 10 s.
microseconds frame_duration(uint64_t previous_us, uint64_t now_us) {
    if (previous_us == 0) {
        return milliseconds(33);
    }
    uint64_t interval = now_us > previous_us ? now_us - previous_us : 0;
    return microseconds(std::clamp<uint64_t>(interval, 1000, 10'000'000));
}

std::optional<media::PlayoutDelay> playout_delay_from(const std::optional<std::string>& value) {
    uint32_t max_ms = kDefaultPlayoutDelayMs;
    if (value && !platform::text::validate_utf8(*value)) {
        const auto parsed = parse_env_u64(trim(*value));
        // Values above UINT32_MAX are treated like non-numbers and fall back to the default rather
        // than being truncated.
        if (parsed && *parsed <= UINT32_MAX) {
            max_ms = static_cast<uint32_t>(*parsed);
        } else {
            VQ_DEBUG(kVideoSenderTarget,
                     "VideoSender: TESSEL_PLAYOUT_DELAY_MAX_MS={} is not a number, using {}ms",
                     *value, kDefaultPlayoutDelayMs);
        }
    }
    // Only 0 switches the hint off; a value from 1 to 9 still yields a hint, with a maximum of 0
    // units.
    if (max_ms == 0) {
        VQ_INFO(kVideoSenderTarget,
                "VideoSender: playout-delay hint disabled (TESSEL_PLAYOUT_DELAY_MAX_MS=0)");
        return std::nullopt;
    }
    auto delay = delay_of(max_ms);
    // Logs the maximum after rounding down to whole 10 ms units, so a configured 255 is logged as
    // 250.
    VQ_INFO(kVideoSenderTarget, "VideoSender: playout-delay hint min=0ms max={}ms",
            delay.max_units * 10);
    return delay;
}

const std::optional<media::PlayoutDelay>& playout_delay_hint() {
    // A function-local static is initialised once, thread-safely, by whichever call comes first;
    // later changes to the environment are not seen.
    static const std::optional<media::PlayoutDelay> hint = [] {
        const char* raw = std::getenv("TESSEL_PLAYOUT_DELAY_MAX_MS");
        return playout_delay_from(raw ? std::optional<std::string>(raw) : std::nullopt);
    }();
    return hint;
}

tessel_handlers::RtcpPacket to_controller_packet(const media::rtcp::Packet& packet) {
    // Only the two kinds the controller acts on keep their content. A REMB passes its bitrate
    // through unchanged, and every other kind collapses to an empty OtherRtcp.
    if (std::holds_alternative<media::rtcp::PictureLossIndication>(packet)) {
        return tessel_handlers::PictureLossIndication{};
    }
    if (const auto* remb = std::get_if<media::rtcp::Remb>(&packet)) {
        return tessel_handlers::ReceiverEstimatedMaxBitrate{remb->bitrate};
    }
    return tessel_handlers::OtherRtcp{};
}

platform::async::Task<tl::expected<std::vector<tessel_handlers::RtcpPacket>, std::string>>
RtpSenderRtcpSource::read_rtcp() {
    auto reading = sender_->read_rtcp();
    auto batch = co_await std::move(reading);
    // A read error ends the call with the sender's message unchanged; otherwise the packets are
    // converted in their received order.
    if (!batch) {
        co_return tl::make_unexpected(std::move(batch.error()));
    }
    std::vector<tessel_handlers::RtcpPacket> packets;
    packets.reserve(batch->size());
    for (const auto& p : *batch) {
        packets.push_back(to_controller_packet(p));
    }
    co_return packets;
}

platform::async::Task<void> run_rtcp_reader(
    std::shared_ptr<media::RtpSender> sender,
    std::shared_ptr<tessel_handlers::VideoFeedback> feedback,
    std::shared_ptr<const platform::async::Clock> clock) {
    // Both live in this frame, which outlives the run that reads through them.
    RtpSenderRtcpSource source(std::move(sender));
    tessel_handlers::RtcpReader reader(std::move(feedback), std::move(clock));
    auto running = reader.run(source);
    co_await std::move(running);
}

// A null clock falls back to the system clock. created_at_ is read through clock_, which works
// only because clock_ is declared, and so initialised, before created_at_. The feedback cells
// start as a fresh object shared with the reader task.
VideoSender::VideoSender(std::shared_ptr<media::TrackLocalStaticSample> track,
                         std::shared_ptr<media::RtpSender> rtp_sender,
                         std::shared_ptr<const platform::async::Clock> clock)
    : track_(std::move(track)),
      rtp_sender_(std::move(rtp_sender)),
      feedback_(std::make_shared<tessel_handlers::VideoFeedback>()),
      clock_(clock ? std::move(clock) : platform::async::Clock::system()),
      created_at_(clock_->now()) {}

// The reader task holds its own shared references to the sender, feedback and clock, so it does
// not rely on this object staying alive.
VideoSender::~VideoSender() {
    if (rtcp_task_) {
        rtcp_task_->abort();
    }
}

void VideoSender::start_rtcp_reader(platform::async::Runtime& runtime) {
    // A second call aborts the first reader through set_rtcp_task, so each call leaves only the
    // newest reader running.
    set_rtcp_task(runtime.spawn(run_rtcp_reader(rtp_sender_, feedback_, clock_)));
}

void VideoSender::set_rtcp_task(platform::async::TaskHandle<void> task) {
    if (rtcp_task_) {
        rtcp_task_->abort();
    }
    rtcp_task_ = std::move(task);
}

platform::async::Task<tl::expected<void, std::string>> VideoSender::write_sample(VideoFrame frame) {
    auto since =
        duration_cast<microseconds>(clock_->elapsed_since(created_at_).to_chrono()).count();
    uint64_t now_us = static_cast<uint64_t>(since);
    // Times are microseconds since creation on the sender's clock. exchange stores this write's
    // time and returns the previous one in one atomic step, so concurrent writers each get a
    // distinct predecessor.
    uint64_t previous = last_sample_us_.exchange(now_us);
    media::Sample sample;
    sample.data = std::move(frame.data);
    // The timestamp is wall-clock time, while the duration comes from the elapsed count above.
    sample.timestamp = clock_->wall_now();
    sample.duration = frame_duration(previous, now_us);
    std::vector<media::SampleExtension> extensions;
    // When a hint exists, every frame carries the same playout-delay extension; the first call
    // here is what reads the environment.
    if (const auto& hint = playout_delay_hint()) {
        extensions.push_back(
            {std::string(media::kPlayoutDelayUri), media::playout_delay_extension(*hint, 0)});
    }
    auto writing = track_->write_sample(std::move(sample), std::move(extensions));
    auto written = co_await std::move(writing);
    // The failure is reported as text prefixed with the operation, and the frame is not retried.
    if (!written) {
        co_return tl::make_unexpected(
            fmt::format("video track write_sample failed: {}", written.error()));
    }
    co_return tl::expected<void, std::string>{};
}

}  // namespace velmora_qor_webrtc
