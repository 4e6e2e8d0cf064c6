/*
 * Exercises the data channel wrapper and its send actor against fake stack channels, with a Gate
 * to hold the actor inside a stack send and a ManualClock to stand for time the stack or a wait
 * takes. ActorRig wires a scripted channel into a WebRtcDataChannel and spawns the send actor with
 * a byte budget; the actor tests then drive try_send and send_with_backpressure and check what
 * reaches the stack, how many bytes stay counted, and when the actor ends. The wrapper tests cover
 * send results and the observer, close, waiting for the channel to open and waiting for its buffer
 * to drain. Log texts are checked in a child process, and the last test sends over a real loopback
 * connection.
 */
#include "velmora-qor-webrtc/src/webrtc_data_channel.hpp"
#include "velmora-qor-webrtc/src/webrtc_data_channel/send_actor.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/log/log.hpp"
#include "test-support/child_process.hpp"
#include "test-support/loopback.hpp"
#include "test-support/peer_harness.hpp"
#include "test-support/wait.hpp"
#include "velmora-qor-webrtc/tests/runtime_fixture.hpp"
#include "velmora-qor-webrtc/tests/support/fake_data_channel.hpp"

namespace velmora_qor_webrtc {

using namespace test_support;
namespace {

using namespace std::chrono_literals;
using platform::async::Duration;
using platform::async::ManualClock;
using platform::bytes::Bytes;

// Every line the log capture expects carries this target, so it has to match the target the
// wrapper logs under.
constexpr std::string_view kDataChannelTarget = "velmora_qor_webrtc::webrtc_data_channel";

// None on success, else the error text: results compare as values.
template <class E>
std::optional<std::string> error_of(const tl::expected<void, E>& result) {
    if (result) {
        return std::nullopt;
    }
    // Chosen at compile time: SendError carries its text in a field, while any other error type
    // must convert to std::string.
    if constexpr (std::is_same_v<E, SendError>) {
        return result.error().text;
    } else {
        return std::string(result.error());
    }
}

// None on success, else which way the send failed.
std::optional<SendFailure> kind_of(const tl::expected<void, SendError>& result) {
    if (result) {
        return std::nullopt;
    }
    return result.error().kind;
}

// Only the size matters to these tests, since sizes_of compares what reached the stack by length
// alone.
Bytes filled(size_t size, char c = 'x') {
    return Bytes::copy_from(std::string(size, c));
}

// Holds whoever passes until released; re-closable so one test can hold several sends.
class Gate {
  public:
    // The caller counts itself as waiting before it blocks and wakes wait_waiting, so a test can
    // tell that a send is already inside the stack call and not merely queued.
    void pass() {
        std::unique_lock lock(mu_);
        ++waiting_;
        cv_.notify_all();
        cv_.wait(lock, [&] { return open_; });
        --waiting_;
    }
    // Gives up after 5 s and returns false, which the tests turn into a failed ASSERT instead of a
    // hang.
    bool wait_waiting(size_t n) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, 5s, [&] { return waiting_ >= n; });
    }
    // Opening wakes every held caller at once; closing only stops callers that arrive later, so a
    // caller already let through is not pulled back.
    void set_open(bool open) {
        std::lock_guard lock(mu_);
        open_ = open;
        cv_.notify_all();
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    // Open by default, so a rig's sends go straight through unless a test closes the gate first.
    bool open_ = true;
    size_t waiting_ = 0;
};

// A stack channel whose send and close run a hook first: a gate that holds the caller, or a
// manual clock moved on to stand for the time the stack took.
class ScriptedChannel : public FakeDataChannel {
  public:
    using FakeDataChannel::FakeDataChannel;
    std::function<void()> during_send;
    std::function<void()> during_close;
    // Counts every call to close, a refused or slow one included.
    int closes = 0;

    // The hook runs before the fake records the message, so a send held at the gate has not yet
    // been handed to the fake and sent() stays without it.
    tl::expected<size_t, SendError> send(Bytes message) override {
        if (during_send) {
            during_send();
        }
        return FakeDataChannel::send(std::move(message));
    }
    tl::expected<void, std::string> close() override {
        // Counted before the hook, so a close whose hook moves the clock past the wrapper's limit
        // still shows up as one call.
        ++closes;
        if (during_close) {
            during_close();
        }
        return FakeDataChannel::close();
    }
};

std::vector<size_t> sizes_of(const std::vector<Bytes>& messages) {
    std::vector<size_t> out;
    for (const auto& m : messages) {
        out.push_back(m.size());
    }
    return out;
}

// One channel with its wrapper and, once started, its send actor; every send passes the gate.
struct ActorRig {
    // All members are built before the body runs; the hook copies the gate's shared pointer, so
    // the channel keeps the gate alive for as long as it can call it.
    explicit ActorRig(size_t budget, std::shared_ptr<ManualClock> manual = nullptr)
        : clock(std::move(manual)) {
        port->during_send = [gate = gate] { gate->pass(); };
        webrtc.emplace(WebRtcDataChannel::create(port, SendObserverSlot{}, clock));
        sender.emplace(spawn_send_actor(rt(), *webrtc, budget, clock));
    }
    // Opening the gate on the way out frees an actor still held in pass() before the sender,
    // wrapper and channel members are destroyed.
    ~ActorRig() { gate->set_open(true); }

    std::shared_ptr<ManualClock> clock;
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
    std::shared_ptr<ScriptedChannel> port = std::make_shared<ScriptedChannel>("tunnel");
    // Optional so both can be built in the constructor body, after the channel's send hook is in
    // place.
    std::optional<WebRtcDataChannel> webrtc;
    std::optional<EventDrivenSender> sender;
};

class SendActor : public WithRuntime {};

TEST_F(SendActor, QueuedAndInFlightMessagesHoldAtMostTheByteBudget) {
    ActorRig rig(1000);
    rig.gate->set_open(false);
    // The first message goes to the stack and stops at the closed gate, so the steps below count
    // against a budget that already holds 10 bytes.
    ASSERT_TRUE(rig.sender->try_send(filled(10)));
    ASSERT_TRUE(rig.gate->wait_waiting(1));  // in flight, still holding its 10 permits

    struct Step {
        size_t size;
        std::optional<std::string_view> error;
        size_t queued_after;
    };
    // Worked through a 1000-byte budget: 10 in flight plus a 0-byte message gives 11; 489 more
    // gives 500; 501 would make 1001 and is refused; 500 fills it to exactly 1000; then even 1
    // byte is refused.
    const std::vector<Step> steps = {
        {0, std::nullopt, 11},  // an empty message still takes one permit
        {489, std::nullopt, 500},  {501, "DataChannel queue full", 500},
        {500, std::nullopt, 1000}, {1, "DataChannel queue full", 1000},
    };
    for (const auto& step : steps) {
        auto sent = rig.sender->try_send(filled(step.size));
        std::optional<std::string_view> error;
        if (!sent) {
            error = sent.error().text;
            EXPECT_EQ(sent.error().kind, SendFailure::QueueFull) << step.size;
        }
        EXPECT_EQ(error, step.error) << step.size;
        EXPECT_EQ(rig.sender->bytes_queued(), step.queued_after) << step.size;
    }
    // A budget filled to exactly its limit counts as exhausted, so no send is offered the
    // immediate path.
    EXPECT_TRUE(rig.sender->budget_exhausted());
    EXPECT_FALSE(rig.sender->can_send_immediate());

    rig.gate->set_open(true);
    ASSERT_TRUE(rig.port->wait_sent(4));
    // Refused messages never reach the stack, and the accepted ones arrive in the order they were
    // queued.
    EXPECT_EQ(sizes_of(rig.port->sent()), (std::vector<size_t>{10, 0, 489, 500}));
    EXPECT_TRUE(wait_until([&] { return rig.sender->bytes_queued() == 0; }));
    EXPECT_TRUE(rig.sender->can_send_immediate());
}

TEST_F(SendActor, MessageLargerThanTheBudgetWaitsForAnEmptyBudget) {
    ActorRig rig(1000);
    rig.gate->set_open(false);
    ASSERT_TRUE(rig.sender->try_send(filled(1)));
    ASSERT_TRUE(rig.gate->wait_waiting(1));
    // 1500 bytes is more than the whole budget of 1000, and while even 1 byte is in flight it is
    // refused outright.
    const auto full = rig.sender->try_send(filled(1500));
    EXPECT_EQ(error_of(full), "DataChannel queue full");
    EXPECT_EQ(kind_of(full), SendFailure::QueueFull);

    rig.gate->set_open(true);
    ASSERT_TRUE(wait_until([&] { return rig.sender->bytes_queued() == 0; }));
    // Only once the queue is empty is the oversized message accepted, then held at the gate.
    rig.gate->set_open(false);
    ASSERT_TRUE(rig.sender->try_send(filled(1500)));
    ASSERT_TRUE(rig.gate->wait_waiting(1));
    // The oversized message is counted as the whole budget, 1000 and not 1500, so nothing else
    // fits behind it, not even an empty message.
    EXPECT_EQ(rig.sender->bytes_queued(), 1000u);
    EXPECT_FALSE(rig.sender->try_send(filled(0)));

    rig.gate->set_open(true);
    ASSERT_TRUE(rig.port->wait_sent(2));
    EXPECT_EQ(sizes_of(rig.port->sent()), (std::vector<size_t>{1, 1500}));
}

TEST_F(SendActor, BackpressureRetriesUntilPermitsComeBackOrTheActorFails) {
    struct Case {
        const char* name;
        bool fail_in_flight;
        std::optional<std::string> error;
        std::vector<size_t> sent;
    };
    const std::vector<Case> cases = {
        {"permits come back", false, std::nullopt, {100, 50}},
        {"actor fails", true, "DataChannel closed", {}},
    };
    for (const auto& c : cases) {
        // A budget of 100 that the first 100-byte message fills completely, so the 50-byte send
        // must wait for permits.
        ActorRig rig(100);
        rig.gate->set_open(false);
        if (c.fail_in_flight) {
            // The held send then fails, which ends the actor instead of returning its permits.
            rig.port->fail_next_sends(1);
        }
        ASSERT_TRUE(rig.sender->try_send(filled(100)));
        ASSERT_TRUE(rig.gate->wait_waiting(1));
        // Spawned on the runtime so the test thread can watch it stay unfinished while the budget
        // is full.
        auto waiting = rt()->spawn(send_with_backpressure(*rig.sender, filled(50)));
        std::this_thread::sleep_for(60ms);  // several 10 ms rounds, all refused
        EXPECT_FALSE(waiting.is_finished()) << c.name;

        rig.gate->set_open(true);
        auto outcome = waiting.wait_for(5s);
        // The first check fails if the wait ran out after 5 s; both must hold before the send's
        // own result is read.
        ASSERT_TRUE(outcome && *outcome) << c.name;
        // When the in-flight send fails, the waiting send ends with the actor's closed error and
        // nothing reaches the fake's sent list.
        EXPECT_EQ(error_of(**outcome), c.error) << c.name;
        if (!c.error) {
            ASSERT_TRUE(rig.port->wait_sent(c.sent.size()));
        }
        EXPECT_EQ(sizes_of(rig.port->sent()), c.sent) << c.name;
    }
}

TEST_F(SendActor, EndsAtAFailedOrLateSendAndDropsWhatIsQueuedBehindIt) {
    struct Case {
        const char* name;
        bool fail;
        Duration send_takes;  // on the manual clock
        bool dies;
    };
    // 30 s exactly ends the actor while 29.999 s does not, so the limit on a single stack send
    // counts as reached at 30 s.
    const std::vector<Case> cases = {
        {"send error", true, Duration::zero(), true},
        {"send reaches 30 s", false, Duration::from_secs(30), true},
        {"send just under 30 s", false, Duration::from_millis(29'999), false},
    };
    for (const auto& c : cases) {
        auto clock = std::make_shared<ManualClock>();
        ActorRig rig(1000, clock);
        rig.gate->set_open(false);
        // Replaces the rig's hook: after the gate lets it go, the send moves the manual clock by
        // the case's duration, as if the stack call took that long.
        rig.port->during_send = [gate = rig.gate, clock, d = c.send_takes] {
            gate->pass();
            clock->advance(d);
        };
        if (c.fail) {
            rig.port->fail_next_sends(1);
        }
        // Three messages are queued; only the first reaches the stack before the actor decides
        // whether to end.
        for (size_t size : {1, 2, 3}) {
            ASSERT_TRUE(rig.sender->try_send(filled(size))) << c.name;
        }
        ASSERT_TRUE(rig.gate->wait_waiting(1));
        rig.gate->set_open(true);
        if (!c.dies) {
            ASSERT_TRUE(rig.port->wait_sent(3)) << c.name;
            EXPECT_TRUE(rig.sender->try_send(filled(4))) << c.name;
            continue;
        }
        // The actor ends asynchronously, so the test polls; a 0-byte probe sent before then is
        // simply queued.
        EXPECT_TRUE(wait_until([&] {
            return error_of(rig.sender->try_send(filled(0))) == "DataChannel closed";
        })) << c.name;
        // Gives a wrongly surviving actor time to pass a queued message to the stack before the
        // count is checked.
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(rig.port->send_calls(), 1u) << c.name;  // the queued two never reach the stack
        EXPECT_EQ(error_of(rig.sender->try_send(filled(1))), "DataChannel closed") << c.name;
    }
}

// The stack buffers whatever it is given until the peer acknowledges it: the actor holds the next
// message back while the stack holds more than 4 MiB, within the same 30 s as a send.
TEST_F(SendActor, HoldsMessagesWhileTheStackBufferIsFullForAtMost30s) {
    // 4 MiB: a buffered amount one byte above this holds the actor back, and exactly this much
    // lets it send.
    constexpr uint64_t kLimit = 4 * 1024 * 1024;
    {
        ActorRig rig(1000);
        rig.port->set_buffered_amount(kLimit + 1);
        ASSERT_TRUE(rig.sender->try_send(filled(10)));
        ASSERT_TRUE(rig.sender->try_send(filled(20)));
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(rig.port->send_calls(), 0u);
        // Held messages keep their permits, 10 + 20 = 30, until they are handed to the stack.
        EXPECT_EQ(rig.sender->bytes_queued(), 30u);
        rig.port->set_buffered_amount(kLimit);
        ASSERT_TRUE(rig.port->wait_sent(2));
        EXPECT_EQ(sizes_of(rig.port->sent()), (std::vector<size_t>{10, 20}));
    }
    {
        auto clock = std::make_shared<ManualClock>();
        ActorRig rig(1000, clock);
        rig.port->set_buffered_amount(kLimit + 1);
        ASSERT_TRUE(rig.sender->try_send(filled(1)));
        ASSERT_TRUE(rig.sender->try_send(filled(2)));
        // The bound counts from the actor's first look at the clock, which a busy machine delays.
        ASSERT_TRUE(wait_until([&] { return clock->sleepers() > 0; }));
        clock->advance(Duration::from_millis(29'999));
        std::this_thread::sleep_for(20ms);
        EXPECT_TRUE(rig.sender->try_send(filled(3)));  // still waiting, still alive
        // Together with the 29.999 s before, this reaches exactly 30 s, so the actor gives up
        // without ever calling the stack.
        clock->advance(Duration::from_millis(1));
        EXPECT_TRUE(wait_until(
            [&] { return error_of(rig.sender->try_send(filled(0))) == "DataChannel closed"; }));
        EXPECT_EQ(rig.port->send_calls(), 0u);
    }
}

TEST_F(SendActor, EndsAndReleasesTheChannelWhenEverySenderCopyIsGone) {
    std::weak_ptr<ScriptedChannel> port_alive;
    {
        ActorRig rig(1000);
        port_alive = rig.port;
        // A copy of the sender: the channel must stay alive while any copy exists and be released
        // once all are gone.
        EventDrivenSender copy = *rig.sender;
        ASSERT_TRUE(copy.try_send(filled(5)));
        ASSERT_TRUE(rig.port->wait_sent(1));
    }
    // The release happens when the actor ends on the runtime, so the test waits instead of
    // checking at once.
    EXPECT_TRUE(wait_until([&] { return port_alive.expired(); }));
}

// A send that waits for room goes to the stack on its own thread when the actor has nothing
// queued, and returns the stack's answer; it never passes a message the actor still holds, whether
// the actor is in the middle of a send or waits for room in the stack.
TEST_F(SendActor, BackpressuredSendGoesStraightToAnIdleStackAndNeverPassesTheQueue) {
    ActorRig idle(1000);
    // Against an idle actor the send completes only after the stack has the message, so sent()
    // already holds it on return.
    ASSERT_TRUE(rt()->block_on(send_with_backpressure(*idle.sender, filled(5))));
    EXPECT_EQ(sizes_of(idle.port->sent()), std::vector<size_t>{5}) << "not sent before returning";
    EXPECT_EQ(idle.sender->bytes_queued(), 0u);

    constexpr uint64_t kLimit = 4 * 1024 * 1024;
    struct Case {
        const char* name;
        std::function<void(ActorRig&)> hold;
        std::function<void(ActorRig&)> release;
    };
    const std::vector<Case> cases = {
        {"actor in the middle of a send",
         [](ActorRig& rig) {
             rig.gate->set_open(false);
             ASSERT_TRUE(rig.sender->try_send(filled(1)));
             ASSERT_TRUE(rig.gate->wait_waiting(1));
         },
         [](ActorRig& rig) { rig.gate->set_open(true); }},
        {"actor waiting for room in the stack",
         [](ActorRig& rig) {
             rig.port->set_buffered_amount(kLimit + 1);
             ASSERT_TRUE(rig.sender->try_send(filled(1)));
         },
         [](ActorRig& rig) { rig.port->set_buffered_amount(0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ActorRig rig(1000);
        c.hold(rig);
        // The actor is busy with message 1, so this send must finish without waiting for it, by
        // queuing behind it.
        auto second = rt()->spawn(send_with_backpressure(*rig.sender, filled(2)));
        auto done = second.wait_for(5s);
        ASSERT_TRUE(done && *done && **done) << "a held actor must not hold the sender";
        // Queued behind the first two; sent() stays empty below because the gate or the full stack
        // buffer still holds message 1.
        ASSERT_TRUE(rig.sender->try_send(filled(3)));
        std::this_thread::sleep_for(20ms);
        EXPECT_TRUE(rig.port->sent().empty()) << "a message passed the one the actor holds";
        c.release(rig);
        ASSERT_TRUE(rig.port->wait_sent(3));
        ASSERT_TRUE(rt()->block_on(send_with_backpressure(*rig.sender, filled(4))));
        ASSERT_TRUE(rig.port->wait_sent(4));
        // After release everything arrives in the order it was sent, the backpressured 2 included.
        EXPECT_EQ(sizes_of(rig.port->sent()), (std::vector<size_t>{1, 2, 3, 4}));
    }

    ActorRig failing(1000);
    // A failing stack send through the idle path returns the stack's own error, marked Other, and
    // ends the actor.
    failing.port->fail_next_sends(1);
    const auto refused = rt()->block_on(send_with_backpressure(*failing.sender, filled(5)));
    EXPECT_EQ(error_of(refused), "Failed to send data: injected send failure");
    EXPECT_EQ(kind_of(refused), SendFailure::Other);
    EXPECT_EQ(error_of(failing.sender->try_send(filled(1))), "DataChannel closed");
    // The one failed call is the only one; the later try_send is refused before reaching the
    // stack.
    EXPECT_EQ(failing.port->send_calls(), 1u);
}

struct RecordingObserver : DataChannelSendObserver {
    std::mutex mu;
    std::vector<std::pair<std::string, std::string>> seen;
    // Records each label and message as text, so a case can compare them with plain strings.
    void on_send(std::string_view label, const Bytes& message) override {
        std::lock_guard lock(mu);
        seen.emplace_back(label, message.view());
    }
};

class WrapperTest : public WithRuntime {};

TEST_F(WrapperTest, SendResultsAndTheObserver) {
    struct Case {
        const char* name;
        DataChannelReadyState state;
        std::optional<std::string> stack_failure;
        bool closing;
        std::optional<std::string> error;
        std::optional<SendFailure> kind;
        bool reaches_stack;
        bool observed;
    };
    // A connecting channel still passes the send to the stack and the observer, yet fails as
    // ChannelClosed with the stack's not-opened text; a closing wrapper refuses before either.
    const std::vector<Case> cases = {
        {"open", DataChannelReadyState::Open, std::nullopt, false, std::nullopt, std::nullopt, true,
         true},
        {"connecting", DataChannelReadyState::Connecting, std::nullopt, false,
         "Failed to send data: DataChannel is not opened", SendFailure::ChannelClosed, true, true},
        {"stack error", DataChannelReadyState::Open, "boom", false, "Failed to send data: boom",
         SendFailure::Other, true, true},
        {"closing", DataChannelReadyState::Open, std::nullopt, true, "Channel is closing",
         SendFailure::ChannelClosed, false, false},
    };
    for (const auto& c : cases) {
        auto port = std::make_shared<FakeDataChannel>("label-1", c.state);
        SendObserverSlot slot;
        auto observer = std::make_shared<RecordingObserver>();
        slot.set(observer);
        auto webrtc = WebRtcDataChannel::create(port, slot);
        if (c.stack_failure) {
            port->fail_next_sends(1, *c.stack_failure);
        }
        if (c.closing) {
            ASSERT_TRUE(rt()->block_on(webrtc.close()));
        }
        // One "hello" per case on a fresh channel and observer, so send_calls and seen cover only
        // this send.
        const auto sent = rt()->block_on(webrtc.send(Bytes::copy_from("hello")));
        EXPECT_EQ(error_of(sent), c.error) << c.name;
        EXPECT_EQ(kind_of(sent), c.kind) << c.name;
        EXPECT_EQ(port->send_calls(), c.reaches_stack ? 1u : 0u) << c.name;
        using Seen = std::vector<std::pair<std::string, std::string>>;
        const Seen expected_seen = c.observed ? Seen{{"label-1", "hello"}} : Seen{};
        EXPECT_EQ(observer->seen, expected_seen) << c.name;
    }
}

TEST_F(WrapperTest, EveryOperationTakesTheClosingBranchAfterClose) {
    auto port = std::make_shared<FakeDataChannel>("t");
    // A non-zero buffered amount shows that the wrapper reports the stack's value before close and
    // 0 after.
    port->set_buffered_amount(500);
    auto webrtc = WebRtcDataChannel::create(port, SendObserverSlot{});
    auto sender = spawn_send_actor(rt(), webrtc, 1000);
    EXPECT_EQ(webrtc.buffered_amount(), 500u);

    ASSERT_TRUE(rt()->block_on(webrtc.close()));
    EXPECT_TRUE(webrtc.is_closing());
    EXPECT_EQ(webrtc.buffered_amount(), 0u);
    const auto tried = sender.try_send(filled(1));
    EXPECT_EQ(error_of(tried), "DataChannel closed");
    EXPECT_EQ(kind_of(tried), SendFailure::ChannelClosed);
    // The backpressured path fails the same way as try_send, without any retry rounds once the
    // wrapper is closing.
    const auto waited = rt()->block_on(send_with_backpressure(sender, filled(1)));
    EXPECT_EQ(error_of(waited), "DataChannel closed");
    EXPECT_EQ(kind_of(waited), SendFailure::ChannelClosed);
    EXPECT_EQ(rt()->block_on(webrtc.wait_for_channel_open(Duration::from_secs(1))),
              tl::unexpected(std::string("Data channel is closing")));
    // A closing wrapper does not wait the 10 s, even though the fake stack still reports 500 bytes
    // buffered.
    rt()->block_on(webrtc.wait_for_buffer_drain(10s));  // returns at once
    EXPECT_EQ(port->send_calls(), 0u);
}

TEST_F(WrapperTest, CloseResults) {
    struct Case {
        const char* name;
        std::optional<std::string> stack_failure;
        Duration stack_takes;
        std::optional<std::string> error;
    };
    // When the stack's close takes 3 s on the manual clock the wrapper abandons it, so the refusal
    // is never reported and close succeeds.
    const std::vector<Case> cases = {
        {"stack closes", std::nullopt, Duration::zero(), std::nullopt},
        {"stack refuses", "refused", Duration::zero(), "Failed to close data channel: refused"},
        {"stack takes 3 s", "refused", Duration::from_secs(3), std::nullopt},
    };
    for (const auto& c : cases) {
        auto clock = std::make_shared<ManualClock>();
        auto port = std::make_shared<ScriptedChannel>("t");
        // Moves the manual clock while the stack's close runs, standing for how long the stack
        // took.
        port->during_close = [clock, d = c.stack_takes] { clock->advance(d); };
        if (c.stack_failure) {
            port->fail_close(*c.stack_failure);
        }
        auto webrtc = WebRtcDataChannel::create(port, SendObserverSlot{}, clock);
        EXPECT_EQ(error_of(rt()->block_on(webrtc.close())), c.error) << c.name;
        // A second close succeeds at once and leaves the stack alone.
        EXPECT_TRUE(rt()->block_on(webrtc.close())) << c.name;
        // Only the first close reaches the stack; the second finds the wrapper already closing.
        EXPECT_EQ(port->closes, 1) << c.name;
    }
}

class WaitForChannelOpen : public WithRuntime {};

TEST_F(WaitForChannelOpen, OpenAlreadyOrLaterByEventOrByPolling) {
    struct Case {
        const char* name;
        DataChannelReadyState initial;
        std::function<void(FakeDataChannel&, ManualClock&)> then;  // while the wait runs
    };
    const std::vector<Case> cases = {
        {"already open", DataChannelReadyState::Open, nullptr},
        // The manual clock never moves: only the open event can end this wait.
        {"open event", DataChannelReadyState::Connecting,
         [](FakeDataChannel& port, ManualClock&) { port.open(); }},
        {"state seen by polling", DataChannelReadyState::Connecting,
         [](FakeDataChannel& port, ManualClock& clock) {
             // The state changes without an open event, so only a poll can notice it; 50 ms of
             // manual time lets one run.
             port.set_state(DataChannelReadyState::Open);
             clock.advance(Duration::from_millis(50));
         }},
    };
    for (const auto& c : cases) {
        auto clock = std::make_shared<ManualClock>();
        auto port = std::make_shared<FakeDataChannel>("t", c.initial);
        auto webrtc = WebRtcDataChannel::create(port, SendObserverSlot{}, clock);
        auto waiting = rt()->spawn(webrtc.wait_for_channel_open());
        if (c.then) {
            // The pause before the check shows the wait was still running when the event or the
            // state change came.
            std::this_thread::sleep_for(20ms);
            EXPECT_FALSE(waiting.is_finished()) << c.name;
            c.then(*port, *clock);
        }
        auto outcome = waiting.wait_for(5s);
        ASSERT_TRUE(outcome && *outcome) << c.name;
        EXPECT_EQ(**outcome, true) << c.name;
        EXPECT_TRUE(webrtc.is_open()) << c.name;
    }
}

// Whoever replaces the wrapper's open handler marks the wrapper open through a copy of its open
// signal, which must wake every waiter, not just one, and hold nothing else of the wrapper.
TEST_F(WaitForChannelOpen, MarkOpenThroughAnyCopyWakesEveryWaiter) {
    auto clock = std::make_shared<ManualClock>();  // never moves: no poll ends a wait
    auto port = std::make_shared<FakeDataChannel>("t", DataChannelReadyState::Connecting);
    std::optional<WebRtcDataChannel> webrtc =
        WebRtcDataChannel::create(port, SendObserverSlot{}, clock);
    OpenSignal signal = webrtc->open_signal();
    // Replaces the wrapper's open handler, so the only way the wrapper learns of the open is
    // through this copy of the signal.
    port->on_open([signal] { signal.mark_open(); });
    std::vector<platform::async::TaskHandle<tl::expected<bool, std::string>>> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.push_back(rt()->spawn(webrtc->wait_for_channel_open()));
    }
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(signal.is_open());
    // Opening the fake channel runs the hook on this thread, so the wrapper already reads as open
    // on the next line.
    port->open();
    EXPECT_TRUE(webrtc->is_open());
    for (auto& waiter : waiters) {
        auto outcome = waiter.wait_for(5s);
        ASSERT_TRUE(outcome && *outcome);
        EXPECT_EQ(**outcome, true);
    }
    // Dropping the finished tasks first leaves the signal in the hook and the port pointer as the
    // only holders to check.
    waiters.clear();
    // The hook inside the port keeps a signal copy; if that copy held the wrapper, which holds the
    // port, the port could never be freed.
    std::weak_ptr<FakeDataChannel> stack = port;
    port.reset();
    webrtc.reset();
    EXPECT_TRUE(stack.expired()) << "the open signal holds the wrapper";
}

TEST_F(WaitForChannelOpen, GivesUpAfterTheTimeoutOrFailsWhenClosing) {
    struct Case {
        const char* name;
        std::optional<Duration> timeout;
        bool close_while_waiting;
        Duration gives_up_after;
        tl::expected<bool, std::string> result;
    };
    // Without a timeout the wait gives up after 10 s; a closing wrapper fails at once with an
    // error instead of false.
    const std::vector<Case> cases = {
        {"default 10 s", std::nullopt, false, Duration::from_secs(10), false},
        {"given 60 s", Duration::from_secs(60), false, Duration::from_secs(60), false},
        {"closing", Duration::from_secs(60), true, Duration::zero(),
         tl::unexpected(std::string("Data channel is closing"))},
    };
    for (const auto& c : cases) {
        auto clock = std::make_shared<ManualClock>();
        auto port = std::make_shared<FakeDataChannel>("t", DataChannelReadyState::Connecting);
        auto webrtc = WebRtcDataChannel::create(port, SendObserverSlot{}, clock);
        auto waiting = rt()->spawn(webrtc.wait_for_channel_open(c.timeout));
        if (c.close_while_waiting) {
            ASSERT_TRUE(rt()->block_on(webrtc.close()));
        }
        // Step the clock a poll interval at a time until the wait ends, and only while the wait
        // sleeps on it: however busy the machine, a step taken before the wait first reads the
        // clock would move its deadline on, and one taken before it sees the limit would
        // overshoot.
        Duration advanced;
        // The 120 s cap ends the loop if a wait never finishes, so the test fails instead of
        // hanging.
        while (!waiting.is_finished() && advanced < Duration::from_secs(120)) {
            wait_until([&] { return clock->sleepers() > 0 || waiting.is_finished(); }, 5s);
            if (!waiting.is_finished()) {
                clock->advance(Duration::from_millis(50));
                // Counted alongside the clock, so the test knows how much manual time passed
                // before the wait ended.
                advanced = advanced + Duration::from_millis(50);
            }
        }
        auto outcome = waiting.wait_for(5s);
        ASSERT_TRUE(outcome && *outcome) << c.name;
        EXPECT_EQ(**outcome, c.result) << c.name;
        EXPECT_GE(advanced, c.gives_up_after) << c.name;
        // The wait must end no more than two 50 ms poll steps past its timeout.
        EXPECT_LE(advanced, c.gives_up_after + Duration::from_millis(100)) << c.name;
    }
}

class WaitForBufferDrain : public WithRuntime {};

TEST_F(WaitForBufferDrain, ReturnsWhenDrainedClosingOrOutOfTime) {
    struct Case {
        const char* name;
        std::chrono::milliseconds timeout;
        std::function<void(FakeDataChannel&, WebRtcDataChannel&, ManualClock&)> ends_it;
    };
    const std::vector<Case> cases = {
        {"drained", 500ms,
         [](FakeDataChannel& port, WebRtcDataChannel&, ManualClock&) {
             port.set_buffered_amount(0);
         }},
        {"closing", 500ms,
         [](FakeDataChannel&, WebRtcDataChannel& webrtc, ManualClock&) {
             ASSERT_TRUE(rt()->block_on(webrtc.close()));
         }},
        {"timeout", 500ms,
         [](FakeDataChannel&, WebRtcDataChannel&, ManualClock& clock) {
             clock.advance(Duration::from_millis(500));
         }},
        {"zero timeout", 0ms, nullptr},
    };
    for (const auto& c : cases) {
        auto clock = std::make_shared<ManualClock>();
        auto port = std::make_shared<FakeDataChannel>("t");
        // A non-zero buffered amount means only the case's event, or a zero timeout, can end the
        // wait.
        port->set_buffered_amount(4096);
        auto webrtc = WebRtcDataChannel::create(port, SendObserverSlot{}, clock);
        auto waiting = rt()->spawn(webrtc.wait_for_buffer_drain(c.timeout));
        if (c.ends_it) {
            std::this_thread::sleep_for(30ms);
            EXPECT_FALSE(waiting.is_finished()) << c.name;
            c.ends_it(*port, webrtc, *clock);
        }
        auto outcome = waiting.wait_for(5s);
        // A drain wait returns nothing to check, so finishing within 5 s real time is the whole
        // test.
        EXPECT_TRUE(outcome && *outcome) << c.name;
    }
}

// The process has one logger: the log texts are checked in a child process of their own.
struct SendLogCapture : platform::log::Logger {
    std::mutex mu;
    std::vector<std::string> lines;
    // Every level and target is accepted here; the maximum level set below decides what reaches
    // log.
    bool enabled(platform::log::Level, std::string_view) const override { return true; }
    void log(platform::log::Record&& r) override {
        std::lock_guard lock(mu);
        lines.push_back(
            fmt::format("{} {} | {}", platform::log::level_name(r.level), r.target, r.message));
    }
    void flush() override {}
    bool has(const std::string& line) {
        std::lock_guard lock(mu);
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
};

void check_log_lines() {
    // Static because the process-wide logger keeps only a pointer, which must stay valid as long
    // as anything logs.
    static SendLogCapture capture;
    platform::log::set_logger(&capture);
    platform::log::set_max_level(platform::log::LevelFilter::Debug);
    const auto line = [](std::string_view level, std::string_view text) {
        return fmt::format("{} {} | {}", level, kDataChannelTarget, text);
    };

    {  // a failed send, then a late one
        ActorRig failing(1000);
        failing.port->fail_next_sends(1, "boom");
        ASSERT_TRUE(failing.sender->try_send(filled(1)));
        auto clock = std::make_shared<ManualClock>();
        // A second rig whose every send moves its own clock 30 s, so its first send trips the
        // actor's limit.
        ActorRig late(1000, clock);
        late.port->during_send = [clock] { clock->advance(Duration::from_secs(30)); };
        ASSERT_TRUE(late.sender->try_send(filled(1)));
        // Both actors log from the runtime, so the test polls until both lines have appeared.
        EXPECT_TRUE(wait_until([&] {
            return capture.has(line(
                       "DEBUG", "Actor send failed, closing channel: Failed to send data: boom")) &&
                   capture.has(
                       line("DEBUG", "Actor dc.send() timed out after 30s, closing channel"));
        }));
    }
    {  // waits that end without an open channel, an undrained buffer and an abandoned close
        auto clock = std::make_shared<ManualClock>();
        auto port = std::make_shared<ScriptedChannel>("chan-7", DataChannelReadyState::Connecting);
        port->set_buffered_amount(1);
        port->during_close = [clock] { clock->advance(Duration::from_secs(3)); };
        auto webrtc = WebRtcDataChannel::create(port, SendObserverSlot{}, clock);
        // A zero timeout returns false at once and logs the timeout as 0ns along with the
        // channel's state at that moment.
        EXPECT_EQ(rt()->block_on(webrtc.wait_for_channel_open(Duration::zero())), false);
        rt()->block_on(webrtc.wait_for_buffer_drain(0ms));
        // Opened without an event, so the following 60 s wait can only find it by polling the
        // stack's state.
        port->set_state(DataChannelReadyState::Open);
        EXPECT_EQ(rt()->block_on(webrtc.wait_for_channel_open(Duration::from_secs(60))), true);
        // The close takes 3 s on the manual clock and is abandoned, yet still reported as success.
        EXPECT_TRUE(rt()->block_on(webrtc.close()));
        // Without a timeout the log shows the 10 s default, and the closing wrapper fails the
        // wait.
        EXPECT_FALSE(rt()->block_on(webrtc.wait_for_channel_open()));
        const std::vector<std::string> expected = {
            line("DEBUG", "Waiting for data channel to open: chan-7 (timeout: 0ns)"),
            line("WARN",
                 "Data channel did not open within timeout (0ns), final state: Connecting "
                 "(channel: chan-7)"),
            line("WARN", "WebRTC buffer drain timeout after 0ns, data may still be buffered"),
            line("DEBUG", "Waiting for data channel to open: chan-7 (timeout: 60s)"),
            line("DEBUG", "Data channel opened (detected via native state polling): chan-7"),
            line("WARN", "Data channel close operation timed out, forcing abandonment"),
            line("DEBUG", "Waiting for data channel to open: chan-7 (timeout: 10s)"),
            line("DEBUG",
                 "wait_for_channel_open: channel closing (expected during cleanup): "
                 "channel=chan-7"),
        };
        for (const auto& e : expected) {
            EXPECT_TRUE(capture.has(e)) << e;
        }
    }
}

TEST_F(WrapperTest, LogLines) {
    test_support::in_child_process([] { check_log_lines(); });
}

// The stack's refusal of a channel it does not hold open, before the connection and after the
// stack closed the channel, reads as the channel going away; any other refusal would not.
TEST(RtcPortSend, AChannelTheStackHoldsNotOpenFailsAsClosed) {
    REQUIRE_LOOPBACK_ONLY();
    test_support::PeerFixture peers;
    auto& offerer = peers.add();
    auto& answerer = peers.add();
    auto created = offerer.create_channel("tunnel");
    ASSERT_TRUE(created);
    auto port = make_rtc_data_channel_port(created);
    // The same refusal, with the same kind and text, is expected before the connection opens and
    // after the stack closes the channel.
    const SendError not_open{SendFailure::ChannelClosed, "DataChannel is not opened"};
    const auto send = [&] { return port->send(Bytes::copy_from("hello")); };

    ASSERT_NE(port->ready_state(), DataChannelReadyState::Open);
    ASSERT_FALSE(send());
    EXPECT_EQ(send().error(), not_open);

    // Signalling only after gathering finishes, so the connection needs no trickled candidates.
    ASSERT_TRUE(peers.connect(offerer, answerer, test_support::Signalling::AfterGathering));
    ASSERT_TRUE(wait_until([&] { return port->ready_state() == DataChannelReadyState::Open; }));
    const auto sent = send();
    ASSERT_TRUE(sent);
    // A successful send returns the number of bytes taken, 5 for "hello".
    EXPECT_EQ(*sent, 5u);

    // Closed through the stack's own channel handle, not through the port, which then has to see
    // the Closed state.
    created->close();
    ASSERT_TRUE(wait_until([&] { return port->ready_state() == DataChannelReadyState::Closed; }));
    ASSERT_FALSE(send());
    EXPECT_EQ(send().error(), not_open);
}

}  // namespace
}  // namespace velmora_qor_webrtc
