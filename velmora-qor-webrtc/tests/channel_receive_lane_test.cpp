// The receive slot's lane: it takes messages only while the run loop holds nothing, and whatever
// it leaves goes to the queue behind everything already there.
#include "velmora-qor-webrtc/src/channel/receive_lane.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velmora_qor_webrtc::channel {
namespace {

using platform::bytes::Bytes;

std::string text(const Bytes& b) {
    return std::string(reinterpret_cast<const char*>(b.span().data()), b.size());
}

// Takes up to `limit` bytes of each message and records what it took.
struct RecordingLane final : ReceiveLane {
    size_t limit = SIZE_MAX;
    std::vector<std::string> taken;
    size_t take(const Bytes& message) override {
        const size_t n = std::min(limit, message.size());
        if (n > 0) {
            taken.push_back(text(message.slice(0, n)));
        }
        return n;
    }
};

struct Rig {
    Rig() {
        auto [tx, rx] = platform::async::unbounded_channel<Bytes>();
        slot = ReceiveSlot(std::move(tx));
        queue.emplace(std::move(rx));
        slot.install_lane(lane);
    }
    bool send(std::string_view s) const { return slot.send(Bytes::copy_from(s)); }
    std::vector<std::string> drain() {
        std::vector<std::string> out;
        while (auto m = queue->try_recv()) {
            out.push_back(text(*m));
        }
        return out;
    }
    std::shared_ptr<RecordingLane> lane = std::make_shared<RecordingLane>();
    ReceiveSlot slot;
    std::optional<platform::async::Receiver<Bytes>> queue;
};

using Strings = std::vector<std::string>;

TEST(ChannelReceiveLane, OpensOnlyWhenTheRunLoopHoldsNothingAndShutsBehindAQueuedRest) {
    Rig r;
    EXPECT_TRUE(r.send("a")) << "an installed lane starts shut";
    r.slot.open_lane_if_drained(*r.queue, true);
    EXPECT_TRUE(r.send("b")) << "a queued message keeps the lane shut";
    EXPECT_EQ(r.drain(), (Strings{"a", "b"}));

    r.slot.open_lane_if_drained(*r.queue, false);
    EXPECT_TRUE(r.send("c")) << "bytes the run loop holds keep the lane shut";
    EXPECT_EQ(r.drain(), Strings{"c"});
    EXPECT_TRUE(r.lane->taken.empty());

    r.slot.open_lane_if_drained(*r.queue, true);
    EXPECT_TRUE(r.send("d"));
    EXPECT_EQ(r.lane->taken, Strings{"d"});
    EXPECT_TRUE(r.drain().empty());

    // A rest the lane leaves is queued, and the lane stays shut until the run loop has it.
    r.lane->limit = 2;
    EXPECT_TRUE(r.send("efgh"));
    EXPECT_TRUE(r.send("ij"));
    EXPECT_EQ(r.lane->taken, (Strings{"d", "ef"}));
    EXPECT_EQ(r.drain(), (Strings{"gh", "ij"}));
}

TEST(ChannelReceiveLane, AnEmptiedSlotOrARemovedLaneCarriesNothingOnTheShortWay) {
    Rig r;
    r.slot.open_lane_if_drained(*r.queue, true);
    r.slot.remove_lane();
    r.slot.open_lane_if_drained(*r.queue, true);
    EXPECT_TRUE(r.send("x"));
    EXPECT_EQ(r.drain(), Strings{"x"});

    Rig cleared;
    cleared.slot.open_lane_if_drained(*cleared.queue, true);
    cleared.slot.clear();
    EXPECT_FALSE(cleared.send("y")) << "after the data channel closed, messages are dropped";
    EXPECT_TRUE(cleared.lane->taken.empty());
}

// What the lane does not take of a stack's message is copied before it is queued: the stack may
// reuse the storage once the handler returns.
TEST(ChannelReceiveLane, DeliverQueuesACopyOfTheRest) {
    Rig r;
    r.slot.open_lane_if_drained(*r.queue, true);
    r.lane->limit = 1;
    const BufferPool pool = BufferPool::create();
    const Bytes message = Bytes::copy_from(std::string_view("kxyz"));
    EXPECT_TRUE(r.slot.deliver(message, pool));
    auto queued = r.queue->try_recv();
    ASSERT_TRUE(queued);
    EXPECT_EQ(text(*queued), "xyz");
    EXPECT_NE(queued->span().data(), message.span().data() + 1);
}

}  // namespace
}  // namespace velmora_qor_webrtc::channel
