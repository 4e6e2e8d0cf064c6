#include "tessel-handlers/src/bwe_controller.hpp"

#include <cmath>
#include <deque>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/async/runtime.hpp"
#include "test-support/log_capture.hpp"

namespace tessel_handlers {
namespace {

using platform::async::Duration;
using platform::async::ManualClock;
using Task = platform::async::Task<tl::expected<std::vector<RtcpPacket>, std::string>>;

// One estimate at an absolute time, and what the producer sees right after it. The producer
// clears the key-frame request after every step, as it would after sending a key frame.
struct Step {
    uint64_t at_ms;
    uint32_t bps;
    uint32_t quality;
    bool keyframe;
    bool low_open;
    bool high_open;
};

struct Sequence {
    const char* name;
    std::vector<Step> steps;
};

// Walks the level down three times, each window lasting exactly 2 s: 75, 50, 33, then a fourth
// low window at 33 that changes nothing.
std::vector<Step> down_to_the_bottom() {
    return {
        {0, 8'000'000, 100, false, false, true},    {100, 3'000'000, 100, false, true, false},
        {2100, 3'000'000, 75, false, false, false}, {2200, 1'400'000, 75, false, true, false},
        {4200, 1'400'000, 50, false, false, false}, {4300, 600'000, 50, false, true, false},
        {6300, 600'000, 33, false, false, false},   {6400, 250'000, 33, false, true, false},
        {8400, 250'000, 33, false, false, false},
    };
}

std::vector<Sequence> sequences() {
    std::vector<Sequence> out;
    out.push_back({"drop_steps_down_after_two_seconds_then_recovers_after_five",
                   {
                       {0, 2'000'000, 100, false, false, true},
                       {500, 800'000, 100, false, true, false},
                       {1000, 800'000, 100, false, true, false},
                       {1500, 800'000, 100, false, true, false},
                       {2000, 800'000, 100, false, true, false},
                       {2500, 800'000, 75, false, false, false},
                       // A new high window against the 800 000 now reached.
                       {3000, 800'000, 75, false, false, true},
                       {5000, 800'000, 75, false, false, true},
                       {7999, 800'000, 75, false, false, true},
                       {8000, 800'000, 100, true, false, false},
                   }});
    out.push_back({"whole_seconds_count_so_a_window_of_1999ms_is_too_short",
                   {
                       {0, 2'000'000, 100, false, false, true},
                       {1, 800'000, 100, false, true, false},
                       {2000, 800'000, 100, false, true, false},
                       {2001, 800'000, 75, false, false, false},
                   }});
    out.push_back({"below_the_floor_asks_for_a_key_frame_and_closes_both_windows",
                   {
                       {0, 2'000'000, 100, false, false, true},
                       {500, 150'000, 100, true, false, false},
                       // The floor's estimate is the next reference: 800 000 is far above it.
                       {1000, 800'000, 100, false, false, true},
                       // Judged against the window's own reference, 150 000: still high.
                       {1500, 300'000, 100, false, false, true},
                       {2000, 199'999, 100, true, false, false},
                   }});
    out.push_back({"between_the_marks_closes_both_windows_and_nothing_steps",
                   {
                       {0, 2'000'000, 100, false, false, true},
                       {500, 800'000, 100, false, true, false},
                       // 0.6 of the low window's reference 2 000 000: neither side.
                       {1000, 1'200'000, 100, false, false, false},
                       {1500, 1'000'000, 100, false, false, false},
                       {2000, 1'100'000, 100, false, false, true},
                       // Exactly 0.9 of the high window's reference is not above its mark.
                       {2500, 900'000, 100, false, false, false},
                   }});
    auto bottom = down_to_the_bottom();
    out.push_back({"at_the_lowest_level_a_low_window_changes_nothing", bottom});
    // A steady estimate is above 0.9 of itself: each fresh high window that lasts 5 s raises
    // the quality one step with a key frame, until full quality, where it changes nothing.
    auto climb = bottom;
    const std::vector<Step> steady = {
        {9400, 250'000, 33, false, false, true},   {14400, 250'000, 50, true, false, false},
        {15400, 250'000, 50, false, false, true},  {20400, 250'000, 75, true, false, false},
        {21400, 250'000, 75, false, false, true},  {26400, 250'000, 100, true, false, false},
        {27400, 250'000, 100, false, false, true}, {32400, 250'000, 100, false, false, false},
    };
    climb.insert(climb.end(), steady.begin(), steady.end());
    out.push_back({"a_steady_estimate_climbs_back_one_step_per_five_seconds", climb});
    return out;
}

class BweSequence : public ::testing::TestWithParam<Sequence> {};

TEST_P(BweSequence, QualityWindowsAndKeyFrames) {
    auto clock = std::make_shared<ManualClock>();
    auto cells = std::make_shared<VideoFeedback>();
    BweController controller(cells, clock);
    uint64_t now_ms = 0;
    for (const Step& step : GetParam().steps) {
        SCOPED_TRACE(::testing::Message() << "at " << step.at_ms << " ms, " << step.bps << " bps");
        clock->advance(Duration::from_millis(step.at_ms - now_ms));
        now_ms = step.at_ms;
        controller.on_estimate(step.bps);
        EXPECT_EQ(cells->estimate_bps.load(), step.bps);
        EXPECT_EQ(cells->quality_percent.load(), step.quality);
        EXPECT_EQ(cells->keyframe_requested.exchange(false), step.keyframe);
        EXPECT_EQ(controller.low_window_open(), step.low_open);
        EXPECT_EQ(controller.high_window_open(), step.high_open);
        EXPECT_EQ(controller.baseline_bps() != 0, step.low_open || step.high_open);
    }
}

INSTANTIATE_TEST_SUITE_P(Controller, BweSequence, ::testing::ValuesIn(sequences()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BweController, LowWindowKeepsTheReferenceThatOpenedIt) {
    auto clock = std::make_shared<ManualClock>();
    auto cells = std::make_shared<VideoFeedback>();
    BweController controller(cells, clock);
    controller.on_estimate(2'000'000);
    clock->advance(Duration::from_millis(500));
    controller.on_estimate(900'000);
    EXPECT_EQ(controller.baseline_bps(), 2'000'000u);
    // Against the previous estimate (900 000) this would be between the marks and close the
    // window; against the window's reference it is still low, so the window holds.
    clock->advance(Duration::from_millis(1000));
    controller.on_estimate(700'000);
    EXPECT_TRUE(controller.low_window_open());
    clock->advance(Duration::from_millis(1000));
    // Far above the previous 700 000, yet still below half the window's reference.
    controller.on_estimate(990'000);
    EXPECT_EQ(controller.level(), 1u);
    EXPECT_EQ(cells->quality_percent.load(), 75u);
}

TEST(RembBitrate, ConvertsFloatsSaturating) {
    struct Case {
        float in;
        uint32_t out;
    };
    const Case cases[] = {
        {0.0f, 0},
        {-1.0f, 0},
        {-std::numeric_limits<float>::infinity(), 0},
        {std::nanf(""), 0},
        {0.9f, 0},
        {1'500'000.0f, 1'500'000},
        {4'294'967'040.0f, 4'294'967'040u},
        {4'294'967'296.0f, UINT32_MAX},
        {1e20f, UINT32_MAX},
        {std::numeric_limits<float>::infinity(), UINT32_MAX},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(remb_bitrate_bps(c.in), c.out) << c.in;
    }
}

TEST(RtcpReader, PictureLossIsThrottledTo500ms) {
    auto& log = test_support::LogCapture::get();
    auto clock = std::make_shared<ManualClock>();
    auto cells = std::make_shared<VideoFeedback>();
    RtcpReader reader(cells, clock);
    log.clear();
    struct Report {
        uint64_t advance_ms;
        bool accepted;
    };
    // The first report right after construction is answered; then 100 ms later it is not,
    // 600 ms after the first it is, and 499 ms after that it is not.
    const Report reports[] = {{0, true}, {100, false}, {500, true}, {499, false}, {1, true}};
    std::vector<std::string> expected;
    for (const auto& r : reports) {
        clock->advance(Duration::from_millis(r.advance_ms));
        reader.on_packet(PictureLossIndication{});
        EXPECT_EQ(cells->keyframe_requested.exchange(false), r.accepted) << r.advance_ms;
        expected.push_back(r.accepted ? "VideoSender: PLI accepted, keyframe requested"
                                      : "VideoSender: PLI throttled");
    }
    EXPECT_EQ(log.take_messages(kVideoSenderTarget), expected);
}

class ScriptedRtcp : public RtcpSource {
  public:
    explicit ScriptedRtcp(std::deque<std::vector<RtcpPacket>> batches)
        : batches_(std::move(batches)) {}
    Task read_rtcp() override {
        if (batches_.empty()) {
            co_return tl::unexpected(std::string("peer connection closed"));
        }
        auto batch = std::move(batches_.front());
        batches_.pop_front();
        co_return batch;
    }

  private:
    std::deque<std::vector<RtcpPacket>> batches_;
};

TEST(RtcpReader, ReadsBatchesInOrderUntilTheSourceFails) {
    auto& log = test_support::LogCapture::get();
    auto clock = std::make_shared<ManualClock>();
    auto cells = std::make_shared<VideoFeedback>();
    RtcpReader reader(cells, clock);
    ScriptedRtcp source({
        {ReceiverEstimatedMaxBitrate{1'500'000.0f}, OtherRtcp{}},
        {OtherRtcp{}, ReceiverEstimatedMaxBitrate{150'000.0f}, ReceiverEstimatedMaxBitrate{-3.0f}},
    });
    log.clear();
    auto runtime = platform::async::Runtime::create(1);
    runtime->block_on(reader.run(source));
    runtime->shutdown(Duration::from_secs(2));
    // The last estimate wins; the floor asked for a key frame and left the quality alone.
    EXPECT_EQ(cells->estimate_bps.load(), 0u);
    EXPECT_TRUE(cells->keyframe_requested.load());
    EXPECT_EQ(cells->quality_percent.load(), 100u);
    EXPECT_EQ(log.take_messages(kVideoSenderTarget),
              (std::vector<std::string>{"VideoSender: REMB 1.5 Mbps → bwe updated",
                                        "VideoSender: REMB 0.1 Mbps → bwe updated",
                                        "VideoSender: REMB 0.0 Mbps → bwe updated",
                                        "VideoSender: RTCP read stopped: peer connection closed"}));
}

}  // namespace
}  // namespace tessel_handlers
