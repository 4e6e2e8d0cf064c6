// The fragmenting send through a real send actor onto a data-channel double: where frames are cut,
// where they go whole, and which failures stay out of the log.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "velmora-qor-webrtc/src/channel/assembler.hpp"
#include "velmora-qor-webrtc/src/channel/connections.hpp"
#include "velmora-qor-webrtc/src/logger.hpp"
#include "velmora-qor-webrtc/tests/support/run_loop_harness.hpp"

namespace velmora_qor_webrtc {

using namespace test_support;
namespace {

using platform::bytes::Bytes;

// An encoded data frame of exactly `total` bytes.
Bytes frame_of_size(size_t total) {
    std::string payload(total - kFrameOverhead, '\0');
    for (size_t i = 0; i < payload.size(); ++i) {
        payload[i] = static_cast<char>(i % 251);
    }
    platform::bytes::BytesMut out;
    encode_data_frame_into(
        out, 1,
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
    return std::move(out).freeze();
}

class FragmentingSend : public WithRuntime {
  protected:
    void SetUp() override {
        WithRuntime::SetUp();
        LogCapture::get().clear();
        webrtc.emplace(WebRtcDataChannel::create(fake, SendObserverSlot{}));
        sender.emplace(spawn_send_actor(rt(), *webrtc));
    }
    void TearDown() override {
        set_verbose_logging(false);
        platform::log::set_max_level(platform::log::LevelFilter::Debug);
        WithRuntime::TearDown();
    }
    bool send(Bytes frame, bool fragmentation) {
        return rt()->block_on(
            channel::send_frame(*sender, std::move(frame), "ctx", "ch", "conv", 1, fragmentation));
    }

    std::shared_ptr<FakeDataChannel> fake = std::make_shared<FakeDataChannel>();
    std::optional<WebRtcDataChannel> webrtc;
    std::optional<EventDrivenSender> sender;
};

TEST_F(FragmentingSend, CutsOnlyLongFramesOnFragmentingChannels) {
    struct Row {
        size_t frame_len;
        bool fragmentation;
        size_t messages;  // 1: sent whole
    };
    const std::vector<Row> rows{
        {16384, true, 1},         {16385, true, 2},           {100000, false, 1}, {100000, true, 7},
        {16375 * 256, true, 256}, {16375 * 256 + 1, true, 1},  // would need 257 fragments
    };
    size_t seen = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.frame_len);
        const Bytes frame = frame_of_size(row.frame_len);
        ASSERT_FALSE(send(frame, row.fragmentation));
        ASSERT_TRUE(fake->wait_sent(seen + row.messages));
        const auto all = fake->sent();
        ASSERT_EQ(all.size(), seen + row.messages);
        const std::vector<Bytes> messages(all.begin() + seen, all.end());
        seen = all.size();
        if (row.messages == 1) {
            EXPECT_TRUE(messages[0] == frame);
            continue;
        }
        std::string joined_chunks;
        for (size_t i = 0; i < messages.size(); ++i) {
            auto header = channel::parse_fragment_header(messages[i].span());
            ASSERT_TRUE(header.has_value());
            EXPECT_EQ(header->index, i);
            EXPECT_LE(messages[i].size(), channel::kFragmentLimit);
            joined_chunks.append(messages[i].view().substr(channel::kFragmentHeaderLen));
        }
        EXPECT_TRUE(joined_chunks == frame.view());
    }
}

TEST_F(FragmentingSend, TracesEachFragmentInVerboseMode) {
    set_verbose_logging(true);
    platform::log::set_max_level(platform::log::LevelFilter::Trace);
    ASSERT_FALSE(send(frame_of_size(16385), true));
    for (const char* n : {"1/2", "2/2"}) {
        EXPECT_TRUE(LogCapture::get().has(
            channel::kConnectionsTarget,
            std::string("Fragment ") + n +
                " sent (channel_id: ch, conversation_id: conv, conn_no: 1, context: ctx)"))
            << n;
    }
}

TEST_F(FragmentingSend, AClosedChannelFailsTheSendWithoutALogRecord) {
    ASSERT_TRUE(rt()->block_on(webrtc->close()).has_value());
    for (bool fragmentation : {false, true}) {
        EXPECT_TRUE(send(frame_of_size(40000), fragmentation));
    }
    EXPECT_TRUE(fake->sent().empty());
    EXPECT_TRUE(LogCapture::get().messages(channel::kConnectionsTarget).empty());
}

class FragmentingSendFailures : public WithRuntime {};

// Each failure as the part that reports it makes it: the stack, the wrapper and the send actor.
TEST_F(FragmentingSendFailures, OnlyTheChannelGoingAwayIsQuiet) {
    struct Row {
        const char* text;
        bool quiet;
        std::function<tl::expected<void, SendError>()> fail;
    };
    const auto through_stack = [](std::shared_ptr<FakeDataChannel> port) {
        return [port]() -> tl::expected<void, SendError> {
            auto sent = port->send(Bytes::copy_from("x"));
            if (!sent) {
                return tl::unexpected(sent.error());
            }
            return {};
        };
    };
    const auto through_wrapper = [](std::shared_ptr<FakeDataChannel> port, bool closing) {
        auto webrtc = WebRtcDataChannel::create(port, SendObserverSlot{});
        if (closing) {
            EXPECT_TRUE(rt()->block_on(webrtc.close()));
        }
        return [webrtc] { return rt()->block_on(webrtc.send(Bytes::copy_from("x"))); };
    };
    const auto closed_actor = [] {
        auto webrtc =
            WebRtcDataChannel::create(std::make_shared<FakeDataChannel>(), SendObserverSlot{});
        EXPECT_TRUE(rt()->block_on(webrtc.close()));
        auto sender = spawn_send_actor(rt(), webrtc);
        return [sender] { return sender.try_send(Bytes::copy_from("x")); };
    };
    // A one-byte budget held by a message the actor cannot hand on while the stack is full.
    auto stalled = std::make_shared<FakeDataChannel>();
    stalled->set_buffered_amount(uint64_t{8} << 20);
    const auto full_sender =
        spawn_send_actor(rt(), WebRtcDataChannel::create(stalled, SendObserverSlot{}), 1);
    ASSERT_TRUE(full_sender.try_send(Bytes::copy_from("x")));
    const auto not_open = [] {
        return std::make_shared<FakeDataChannel>("fake", DataChannelReadyState::Closed);
    };
    const auto failing = [] {
        auto port = std::make_shared<FakeDataChannel>();
        port->fail_next_sends(1);
        return port;
    };

    const std::vector<Row> rows{
        {"DataChannel is not opened", true, through_stack(not_open())},
        {"Channel is closing", true, through_wrapper(std::make_shared<FakeDataChannel>(), true)},
        {"DataChannel closed", true, closed_actor()},
        {"Failed to send data: DataChannel is not opened", true,
         through_wrapper(not_open(), false)},
        {"DataChannel queue full", false,
         [&full_sender] { return full_sender.try_send(Bytes::copy_from("x")); }},
        {"injected send failure", false, through_stack(failing())},
        {"Failed to send data: injected send failure", false, through_wrapper(failing(), false)},
    };
    for (const auto& row : rows) {
        const auto sent = row.fail();
        ASSERT_FALSE(sent) << row.text;
        EXPECT_EQ(sent.error().text, row.text);
        EXPECT_EQ(channel::is_quiet_send_failure(sent.error()), row.quiet) << row.text;
    }
    stalled->set_buffered_amount(0);
    EXPECT_TRUE(stalled->wait_sent(1));
}

}  // namespace
}  // namespace velmora_qor_webrtc
