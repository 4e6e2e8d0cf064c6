// Handler connections on a channel over a fake data channel: the batching of small instructions,
// the closes that handler events send, the sink after its sender task has ended, the reports of
// the watched tasks, and a protocol without a handler.
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "velmora-qor-webrtc/src/channel/handler_connections.hpp"
#include "velmora-qor-webrtc/tests/support/channel_rig.hpp"

namespace velmora_qor_webrtc {

using namespace test_support;
namespace {

using channel::HandlerEvent;
using channel::HandlerResult;
using platform::async::Task;
using platform::bytes::Bytes;
namespace events = channel::handler_events;

// Tests drive handler connections on a channel built from a fake data channel, rebuilding the rig
// so each case starts clean; `instruction_bytes` makes `size` bytes of 'x' with the first byte
// replaced, so tests can tell buffers apart. Scripted handlers are registered in a new
// `HandlerRegistry` under a protocol name before `start_handler_connection` runs for connection 5.
// Handler tasks run on the runtime while the test thread checks the fake, so every asynchronous
// effect is polled with `wait_until`. `stored_reason` and `store_reason` read and write the
// channel's shared close reason under its async lock.
Bytes instruction_bytes(size_t size, char first) {
    std::string text(size, 'x');
    if (size > 0) {
        text[0] = first;
    }
    return Bytes::copy_from(std::span(reinterpret_cast<const uint8_t*>(text.data()), size));
}

// Each case queues buffers and then takes one frame at a time from `next_instruction_batch`,
// starting either from the buffer it left in `held` or from the queue. In
// "up_to_the_limit_exactly", 32700 + 17 = 32717 are joined and the 1-byte buffer goes in the next
// frame. A buffer that is not taken is still sent, alone.
TEST(InstructionBatch, SmallInstructionsWaitingTogetherLeaveInOneFrame) {
    struct Case {
        const char* name;
        std::vector<std::pair<size_t, char>> queued;  // the first is the one taken
        std::vector<size_t> frames;                   // payload sizes, in order
    };
    const Case cases[] = {
        {"three_small_ones", {{10, ' '}, {20, ' '}, {30, ' '}}, {60}},
        {"another_byte_ends_the_batch", {{10, ' '}, {20, ' '}, {5, 'x'}, {7, ' '}}, {30, 5, 7}},
        {"a_full_sized_one_goes_alone", {{32717, ' '}, {10, ' '}}, {32717, 10}},
        {"a_batch_takes_nothing_that_does_not_fit", {{32700, ' '}, {20, ' '}}, {32700, 20}},
        {"up_to_the_limit_exactly", {{32700, ' '}, {17, ' '}, {1, ' '}}, {32717, 1}},
        {"an_empty_buffer_goes_alone", {{0, ' '}, {10, ' '}}, {0, 10}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A capacity of 16 is above the four buffers that any case queues, so `try_send` never
        // fails for lack of room.
        auto [tx, rx] = platform::async::bounded_channel<Bytes>(16);
        for (const auto& [size, first] : c.queued) {
            ASSERT_TRUE(tx.try_send(instruction_bytes(size, first)));
        }
        std::vector<size_t> frames;
        std::optional<Bytes> held;
        // The loop ends only when nothing is held and the queue is empty, so every queued buffer
        // shows up in exactly one frame size.
        for (;;) {
            // `held` is cleared before the call, so a buffer is never passed on twice.
            std::optional<Bytes> first = std::exchange(held, std::nullopt);
            if (!first) {
                auto next = rx.try_recv();
                if (!next) {
                    break;
                }
                first = std::move(*next);
            }
            frames.push_back(channel::next_instruction_batch(std::move(*first), rx, held).size());
        }
        EXPECT_EQ(frames, c.frames);
    }
}

// An event-based handler that sends its instructions, reports its events, and keeps what its
// sink answered.
class ScriptedEvents : public channel::EventHandler {
  public:
    // These are sent in order before any event is reported, and each send waits for the sink's
    // answer.
    std::vector<Bytes> instructions;
    // Events are moved out when reported, so a script runs its events once.
    std::vector<HandlerEvent> to_report;
    // Keep sending until the sink refuses, a little apart, as a handler outliving its link would.
    bool send_until_refused = false;

    // Guards `answers`, which the handler task writes on the runtime while the test thread reads
    // it through `kept`.
    std::mutex mu;
    std::vector<HandlerResult> answers;

    Task<HandlerResult> run_events(channel::HandlerParams,
                                   std::unique_ptr<channel::HandlerEventSink> sink,
                                   channel::HandlerBytesReceiver) override {
        for (const Bytes& instruction : instructions) {
            HandlerResult answer = co_await sink->send_instruction(instruction);
            keep(answer);
        }
        for (HandlerEvent& event : to_report) {
            sink->on_event(std::move(event));
        }
        // This sends at most 500 times, 10 ms apart, which is about five seconds; the ten-second
        // wait in the refusal test covers that.
        for (int i = 0; send_until_refused && i < 500; ++i) {
            HandlerResult answer = co_await sink->send_instruction(instruction_bytes(4, ' '));
            // Only the first refusal is kept, and successful answers here are not kept at all. So
            // `kept()` holds the instruction answers plus one refusal.
            if (!answer) {
                keep(answer);
                break;
            }
            co_await platform::async::sleep(std::chrono::milliseconds(10));
        }
        co_return HandlerResult{};
    }

    // Returns a copy taken under the lock, so the caller can index it while the handler keeps
    // running.
    std::vector<HandlerResult> kept() {
        std::lock_guard lock(mu);
        return answers;
    }

  private:
    void keep(HandlerResult answer) {
        std::lock_guard lock(mu);
        answers.push_back(std::move(answer));
    }
};

// `run_connection` answers with an unsupported-operation error, and these tests rely on the event
// handler that `as_event_handler` returns.
class EventsOnly : public channel::ProtocolHandler {
  public:
    explicit EventsOnly(std::shared_ptr<ScriptedEvents> events) : events_(std::move(events)) {}
    std::shared_ptr<channel::EventHandler> as_event_handler() override { return events_; }
    Task<HandlerResult> run_connection(channel::HandlerParams, channel::HandlerConnection,
                                       channel::HandlerBytesReceiver,
                                       channel::HandlerBytesSender) override {
        co_return tl::unexpected(
            tessel_handlers::GuacHandlerError::unsupported_operation("events only"));
    }

  private:
    std::shared_ptr<ScriptedEvents> events_;
};

// Copies the stored reason out while holding the slot's async lock.
Task<std::optional<CloseConnectionReason>> stored_reason(
    channel::AsyncShared<std::optional<CloseConnectionReason>> slot) {
    auto held = co_await slot.lock();
    co_return *held;
}
Task<void> store_reason(channel::AsyncShared<std::optional<CloseConnectionReason>> slot,
                        CloseConnectionReason reason) {
    auto held = co_await slot.lock();
    *held = reason;
}

class HandlerConnectionTest : public ChannelRigTest {
  protected:
    void SetUp() override {
        ChannelRigTest::SetUp();
        fresh_rig();
    }
    void fresh_rig() {
        // The old rig is reset before the new one is built, so two channels never exist at once.
        rig.reset();
        rig.emplace(RigOptions{.conversation_type = "rdp", .server_mode = false});
    }
    channel::Channel& ch() { return *rig->channel; }

    // A new registry is installed on every call, so handlers from an earlier case are gone.
    // `registered_as` can differ from the rig's "rdp" type to make the lookup miss.
    tl::expected<void, std::string> start(std::shared_ptr<ScriptedEvents> events,
                                          const std::string& registered_as = "rdp") {
        ch().handlers.registry = std::make_shared<channel::HandlerRegistry>();
        ch().handlers.registry->register_handler(registered_as,
                                                 std::make_shared<EventsOnly>(std::move(events)));
        return rt()->block_on(channel::start_handler_connection(ch(), 5));
    }
    // Drains connection-closed reports until one for `conn_no` arrives; reports for other
    // connections are consumed and dropped.
    bool exit_reported(uint32_t conn_no) {
        return wait_until([&] {
            auto report = ch().close_state.conn_closed_rx->try_recv();
            return report && report->conn_no == conn_no;
        });
    }
};

TEST_F(HandlerConnectionTest, ClosingEventsTellThePeerAtOnce) {
    struct Case {
        const char* name;
        HandlerEvent event;
        uint8_t reason;
        std::optional<CloseConnectionReason> stored_after;
    };
    const Case cases[] = {
        {"error", events::Error{"decoder died", 7}, 22, CloseConnectionReason::Normal},
        {"disconnect", events::Disconnect{"user logged off"}, 0, CloseConnectionReason::Normal},
        {"threat", events::Threat{"HIGH", "clipboard flood"}, 23,
         CloseConnectionReason::SecurityThreat},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_rig();
        // Normal is stored first, so the threat case shows that the event changed the reason to
        // SecurityThreat.
        rt()->block_on(store_reason(ch().close_state.reason, CloseConnectionReason::Normal));
        auto script = std::make_shared<ScriptedEvents>();
        script->to_report = {events::Ready{"abc"}, c.event};
        ASSERT_TRUE(start(script));
        // Each case expects exactly one close frame for connection 5, with the case's reason byte
        // and empty text.
        ASSERT_TRUE(wait_until([&] { return !closes_sent(*rig->fake).empty(); }));
        EXPECT_EQ(closes_sent(*rig->fake), (std::vector<CloseSent>{{5, c.reason, ""}}));
        EXPECT_TRUE(exit_reported(5));
        EXPECT_TRUE(wait_until([&] {
            // `block_on` runs inside the polling loop, so each poll waits for the slot's lock
            // before it compares.
            return rt()->block_on(stored_reason(ch().close_state.reason)) == c.stored_after;
        }));
        // The connection's sender entry has to be removed once the handler event has closed it.
        EXPECT_TRUE(wait_until([&] { return !ch().handlers.senders.contains(5); }));
    }
}

TEST_F(HandlerConnectionTest, InstructionsReachThePeerAndASinkWithoutSenderRefuses) {
    auto script = std::make_shared<ScriptedEvents>();
    script->instructions = {instruction_bytes(3, ' '), instruction_bytes(2, 'z')};
    script->send_until_refused = true;
    ASSERT_TRUE(start(script));
    // `instruction_bytes(3, ' ')` is " xx" and `instruction_bytes(2, 'z')` is "zx", so the first
    // five bytes sent for connection 5 read " xxzx".
    ASSERT_TRUE(wait_until([&] { return data_sent(*rig->fake, 5).size() >= 5; }));
    EXPECT_EQ(data_sent(*rig->fake, 5).substr(0, 5), " xxzx");
    // The link fails: the sender task ends, and the sink says so.
    rig->fake->fail_next_sends(1000);
    // The third kept answer is the refusal that follows the two instruction answers, once the
    // failed sends have ended the sender task.
    ASSERT_TRUE(wait_until([&] { return script->kept().size() == 3; }, std::chrono::seconds(10)));
    // Index 2 is that refusal, because `keep` stores in order.
    const HandlerResult refused = script->kept()[2];
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), tessel_handlers::GuacHandlerError::Kind::ChannelError);
    EXPECT_EQ(refused.error().text(), "Send queue closed: channel closed");
    EXPECT_TRUE(exit_reported(5));
}

// A channel-based handler that is done at once.
class ReturnsAtOnce : public channel::ProtocolHandler {
  public:
    Task<HandlerResult> run_connection(channel::HandlerParams, channel::HandlerConnection,
                                       channel::HandlerBytesReceiver,
                                       channel::HandlerBytesSender) override {
        co_return HandlerResult{};
    }
};

// The event-based path watches two tasks and the channel-based path watches one, and each watched
// task reports its end once on `task_report_tx`.
TEST_F(HandlerConnectionTest, EveryWatchedTaskReportsItsEndOnTheTaskReportQueue) {
    struct Case {
        const char* name;
        std::shared_ptr<channel::ProtocolHandler> handler;
        size_t watched;
    };
    const Case cases[] = {
        {"event-based: sender task and handler task",
         std::make_shared<EventsOnly>(std::make_shared<ScriptedEvents>()), 2},
        {"channel-based: the session's end", std::make_shared<ReturnsAtOnce>(), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_rig();
        // The report sender is replaced before the start, so every report lands on a queue the
        // test can read.
        auto [report_tx, report_rx] = platform::async::unbounded_channel<std::monostate>();
        ch().task_report_tx = std::move(report_tx);
        ch().handlers.registry = std::make_shared<channel::HandlerRegistry>();
        ch().handlers.registry->register_handler("rdp", c.handler);
        ASSERT_TRUE(rt()->block_on(channel::start_handler_connection(ch(), 5)));
        size_t reports = 0;
        EXPECT_TRUE(wait_until([&] {
            while (report_rx.try_recv()) {
                ++reports;
            }
            return reports == c.watched;
        }));
        // After the expected count is reached, this waits and drains again so that any extra
        // report would make the count too high.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        while (report_rx.try_recv()) {
            ++reports;
        }
        EXPECT_EQ(reports, c.watched);
    }
}

// The handler is registered as "vnc" while the rig's protocol is "rdp". The lookup misses: the
// start fails with that text, no sender is added, and nothing is sent.
TEST_F(HandlerConnectionTest, AProtocolWithoutAHandlerStartsNothing) {
    auto script = std::make_shared<ScriptedEvents>();
    auto started = start(script, "vnc");
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "No handler registered for protocol: rdp");
    EXPECT_FALSE(ch().handlers.senders.contains(5));
    EXPECT_TRUE(rig->fake->sent().empty());
}

}  // namespace
}  // namespace velmora_qor_webrtc
