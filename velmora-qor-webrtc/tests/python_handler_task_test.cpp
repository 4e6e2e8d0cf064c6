// The Python-handler bridge: inbound events in batches to the handler callback, outbound bytes
// from Python as data frames on the channel of their conversation, and the bounded queues
// between them.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/async/async.hpp"
#include "test-support/log_capture.hpp"
#include "test-support/wait.hpp"
#include "velmora-qor-webrtc/src/python/handler_task.hpp"
#include "velmora-qor-webrtc/src/tube_protocol.hpp"
#include "velmora-qor-webrtc/tests/python_embed.hpp"
#include "velmora-qor-webrtc/tests/support/fake_data_channel.hpp"

namespace {

using namespace velmora_qor_webrtc;
using namespace velmora_qor_webrtc::python;
using platform::async::Receiver;
using platform::bytes::Bytes;
using platform::bytes::BytesMut;

// The log target the handler task writes under. Waits and assertions filter captured messages by
// it.
constexpr const char* kHandlerTarget = "velmora_qor_webrtc::python::handler_task";

// Builds a ConnectionOpened event for one connection number, with no payload.
HandlerEvent opened(uint32_t conn_no) {
    HandlerEvent e;
    e.kind = HandlerEvent::Kind::ConnectionOpened;
    e.conn_no = conn_no;
    return e;
}

// Builds a Data event whose payload is a copy of the given bytes.
HandlerEvent data(uint32_t conn_no, std::string_view bytes) {
    HandlerEvent e;
    e.kind = HandlerEvent::Kind::Data;
    e.conn_no = conn_no;
    e.payload = Bytes::copy_from(bytes);
    return e;
}

// Builds a ConnectionClosed event carrying the given reason.
HandlerEvent closed(uint32_t conn_no, CloseConnectionReason reason) {
    HandlerEvent e;
    e.kind = HandlerEvent::Kind::ConnectionClosed;
    e.conn_no = conn_no;
    e.reason = reason;
    return e;
}

// What a frame on the fake data channel says: "data <conn> <payload>" or
// "close <conn> <reason>".
std::string frame_text(const Bytes& wire) {
    // The frame is copied into a BytesMut because try_parse_frame reads from a mutable buffer. A
    // parse error and an incomplete frame both come back as "unparsable".
    BytesMut buffer = BytesMut::with_capacity(wire.size());
    buffer.extend(wire.span());
    auto parsed = try_parse_frame(buffer);
    if (!parsed || !*parsed) {
        return "unparsable";
    }
    const Frame& frame = **parsed;
    const std::string payload(reinterpret_cast<const char*>(frame.payload.data()),
                              frame.payload.size());
    // Any connection number other than the control one is a data frame, printed as the number
    // followed by the payload as text.
    if (frame.conn_no != kControlConnNo) {
        return "data " + std::to_string(frame.conn_no) + " " + payload;
    }
    auto control = split_control_payload(frame.payload);
    // Only a control message of type 102 with a 5-byte body is read as a close. Its first four
    // bytes are a big-endian connection number and the fifth is the reason. For example, 00 00 00
    // 05 16 gives "close 5 22".
    if (!control || control->message_type != 102 || control->data.size() != 5) {
        return "control";
    }
    const uint8_t* d = control->data.data();
    const uint32_t conn =
        (uint32_t(d[0]) << 24) | (uint32_t(d[1]) << 16) | (uint32_t(d[2]) << 8) | d[3];
    return "close " + std::to_string(conn) + " " + std::to_string(d[4]);
}

// Decodes every frame the fake has sent so far, in send order.
std::vector<std::string> frames_of(const test_support::FakeDataChannel& fake) {
    std::vector<std::string> out;
    for (const Bytes& b : fake.sent()) {
        out.push_back(frame_text(b));
    }
    return out;
}

// A tube of one conversation whose data channel is a fake, reachable through the handler
// lookup.
struct HandlerTubes {
    std::map<std::string, TubePtr> tubes;
    std::map<std::string, std::shared_ptr<test_support::FakeDataChannel>> fakes;

    // Each tube holds at most one fake channel, keyed by its own conversation id. Passing
    // with_channel false gives a tube without a channel, which makes the outbound sender report
    // "Channel not found".
    TubePtr add(const std::string& conversation_id, bool with_channel = true) {
        auto tube =
            Tube::create(false, conversation_id, std::nullopt, std::nullopt, Capabilities::NONE);
        if (with_channel) {
            auto fake = std::make_shared<test_support::FakeDataChannel>(conversation_id);
            tube->data_channels.value.emplace(conversation_id,
                                              WebRtcDataChannel::create(fake, SendObserverSlot{}));
            fakes[conversation_id] = fake;
        }
        tubes[conversation_id] = tube;
        return tube;
    }
    // The lookup copies the map, so tubes added after install() are not found. An unknown id
    // yields nullptr.
    void install() {
        auto snapshot = tubes;
        set_handler_tube_lookup([snapshot](std::string_view id) -> TubePtr {
            auto it = snapshot.find(std::string(id));
            return it == snapshot.end() ? nullptr : it->second;
        });
    }
};

class HandlerTaskTest : public ::testing::Test {
  protected:
    // The outbound sender and the tube lookup are global to the process, so both are reset before
    // and after each test. The Python handler records each batch as a list of (key, value) pairs
    // per event. A new bounded event queue is made for every SetUp.
    void SetUp() override {
        test_support::LogCapture::get().clear();
        velmora_qor_webrtc::python::testing::reset_outbound_sender();
        set_handler_tube_lookup(nullptr);
        py_test::exec(
            "calls = []\n"
            "def handler(batch):\n"
            "    calls.append([list(d.items()) for d in batch])\n");
        auto [tx, rx] = platform::async::bounded_channel<HandlerEvent>(kHandlerQueueCapacity);
        tx_.emplace(std::move(tx));
        rx_.emplace(std::move(rx));
    }
    void TearDown() override {
        set_handler_tube_lookup(nullptr);
        velmora_qor_webrtc::python::testing::reset_outbound_sender();
    }
    // The receiver moves into the task, so rx_ is emptied. The callback is the named global of
    // __main__.
    void start(const char* callback = "handler") {
        spawn_python_handler_task(get_runtime(), "conv-h", std::move(*rx_),
                                  py_test::global(callback));
        rx_.reset();
    }
    // try_send must succeed, so a test can never queue more than the capacity before the task
    // drains.
    void send(HandlerEvent e) { ASSERT_TRUE(tx_->try_send(std::move(e))); }
    // The interpreter lock is released while polling, so the task's Python calls can run and log.
    bool wait_log(std::string_view part) {
        py_test::GilReleased released;
        return test_support::wait_until([&] {
            return !test_support::LogCapture::get().containing(kHandlerTarget, part).empty();
        });
    }

    std::optional<platform::async::BoundedSender<HandlerEvent>> tx_;
    std::optional<Receiver<HandlerEvent>> rx_;
};

TEST_F(HandlerTaskTest, QueuedEventsReachPythonInOrderInCallsOfAtMostTen) {
    struct Case {
        int queued;
        const char* sizes;
    };
    // The queue is closed before the task starts: every queued event is still delivered.
    const Case cases[] = {{25, "[10, 10, 5]"}, {15, "[10, 5]"}, {4, "[4]"}, {1, "[1]"}};
    // Each case expects batches of at most ten in queue order. For example, 25 events give [10,
    // 10, 5], and 4 events give [4].
    for (const Case& c : cases) {
        SCOPED_TRACE(c.queued);
        // SetUp is called again per case to reset calls, the logs and a fresh queue.
        SetUp();
        for (int i = 0; i < c.queued; ++i) {
            send(data(uint32_t(100 + i), std::to_string(i)));
        }
        // Dropping the sender closes the queue before start, yet every queued event must still be
        // delivered.
        tx_.reset();
        start();
        // The task logs this total when it ends. The trailing comma keeps 1 from matching 10 or
        // 15.
        const std::string done = "total_messages: " + std::to_string(c.queued) + ",";
        ASSERT_TRUE(wait_log(done));
        EXPECT_EQ(py_test::eval_text("[len(b) for b in calls]"), c.sizes);
        // d[1][1] is the conn_no value, the second pair of each event. Connection numbers 100 + i
        // must all arrive, so the count of distinct ones equals the number queued.
        EXPECT_EQ(py_test::eval_long("len({d[1][1] for b in calls for d in b})"), c.queued)
            << "connection numbers are not distinct";
        EXPECT_EQ(py_test::eval_text("[int(dict(d)['payload']) for b in calls for d in b]"),
                  py_test::eval_text("list(range(" + std::to_string(c.queued) + "))"));
    }
}

TEST_F(HandlerTaskTest, EachEventIsADictWithItsKindsKeysInOrder) {
    send(opened(7));
    send(data(7, "abc"));
    send(closed(7, CloseConnectionReason::Normal));
    start();
    ASSERT_TRUE(py_test::wait_for_python("len(calls) == 1"));
    // The pairs come in a fixed key order: type, conn_no, conversation_id, then payload or reason.
    // The Normal close reason arrives as 0.
    EXPECT_EQ(py_test::eval_text("calls[0]"),
              "[[('type', 'connection_opened'), ('conn_no', 7), ('conversation_id', 'conv-h')], "
              "[('type', 'data'), ('conn_no', 7), ('conversation_id', 'conv-h'), ('payload', "
              "b'abc')], "
              "[('type', 'connection_closed'), ('conn_no', 7), ('conversation_id', 'conv-h'), "
              "('reason', 0)]]");
}

TEST_F(HandlerTaskTest, ALoneEventIsHandedOverAtOnce) {
    // The task starts on an empty queue. Each later event must be delivered alone, without waiting
    // for a batch to fill.
    start();
    send(data(1, "x"));
    ASSERT_TRUE(py_test::wait_for_python("len(calls) == 1"));
    send(data(1, "y"));
    ASSERT_TRUE(py_test::wait_for_python("len(calls) == 2"));
    EXPECT_EQ(py_test::eval_text("[len(b) for b in calls]"), "[1, 1]");
}

TEST_F(HandlerTaskTest, ARefusedBatchClosesItsConnectionsWithHandlerError) {
    HandlerTubes tubes;
    tubes.add("conv-h");
    tubes.install();
    py_test::exec(
        "refused = []\n"
        "def refusing(batch):\n"
        "    if not refused:\n"
        "        refused.append(len(batch))\n"
        "        raise RuntimeError('boom')\n"
        "    handler(batch)\n");
    send(opened(5));
    send(data(5, "ab"));
    send(opened(6));
    send(data(6, "cd"));
    send(closed(6, CloseConnectionReason::Normal));
    start("refusing");
    // Python hears that both connections ended; only the one still open is closed at the peer.
    ASSERT_TRUE(py_test::wait_for_python("len(calls) == 1"));
    // After the refusal Python is told that both connections ended with reason 22. Only connection
    // 5 is closed toward the peer, because 6 had already closed inside the batch.
    EXPECT_EQ(py_test::eval_text("[(dict(d)['type'], dict(d)['conn_no'], dict(d)['reason']) for "
                                 "d in calls[0]]"),
              "[('connection_closed', 5, 22), ('connection_closed', 6, 22)]");
    EXPECT_EQ(frames_of(*tubes.fakes["conv-h"]), std::vector<std::string>{"close 5 22"});
    // The cut connection's late bytes and the peer's close of it stay back; a new open passes.
    send(data(5, "late"));
    send(closed(5, CloseConnectionReason::Normal));
    send(data(8, "other"));
    ASSERT_TRUE(py_test::wait_for_python("len(calls) == 2"));
    send(opened(5));
    send(data(5, "fresh"));
    // The count of 5 is the two closes, data 8, the reopen of 5 and its fresh data, so the reopen
    // is let through.
    ASSERT_TRUE(py_test::wait_for_python("sum(len(b) for b in calls) == 5"));
    EXPECT_EQ(py_test::eval_text("[(dict(d)['type'], dict(d)['conn_no']) for b in calls[1:] for "
                                 "d in b]"),
              "[('data', 8), ('connection_opened', 5), ('data', 5)]");
    auto& log = test_support::LogCapture::get();
    EXPECT_TRUE(log.has(kHandlerTarget,
                        "Error delivering batch to Python handler (conversation_id: conv-h): "
                        "Handler callback failed: RuntimeError: boom"));
    // The traceback is logged once, as its own warning, next to the error line.
    auto warned =
        log.containing(kHandlerTarget, "Python handler callback error (conversation_id: conv-h): ");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_NE(warned[0].find("Traceback"), std::string::npos) << warned[0];
}

TEST_F(HandlerTaskTest, OutboundDataNeedsARegisteredOpenQueue) {
    auto message = [](std::string conv) {
        return OutboundHandlerMessage{std::move(conv), 1, Bytes::copy_from(std::string_view("x"))};
    };
    // Before any sender is registered, queueing fails with this text.
    EXPECT_EQ(queue_handler_data(message("a")).error(), "Outbound sender not initialized");

    auto [first_tx, first_rx] = platform::async::bounded_channel<OutboundHandlerMessage>(4);
    auto [second_tx, second_rx] = platform::async::bounded_channel<OutboundHandlerMessage>(4);
    register_outbound_sender(std::move(first_tx));
    // The second registration is dropped while the first queue is open, so its receiver sees a
    // closed channel.
    register_outbound_sender(std::move(second_tx));
    EXPECT_EQ(second_rx.try_recv().error(), platform::async::TryRecvError::Closed)
        << "a later sender is dropped, closing its queue";
    ASSERT_TRUE(queue_handler_data(message("a")));
    EXPECT_EQ(first_rx.try_recv()->conversation_id, "a");

    // The first queue's task is gone (the runtime that ran it was shut down, say).
    { auto gone = std::move(first_rx); }
    EXPECT_EQ(queue_handler_data(message("b")).error(), "Outbound channel closed");
    auto [third_tx, third_rx] = platform::async::bounded_channel<OutboundHandlerMessage>(4);
    // Once the registered queue is closed, a new registration takes its place.
    register_outbound_sender(std::move(third_tx));
    ASSERT_TRUE(queue_handler_data(message("c")));
    EXPECT_EQ(third_rx.try_recv()->conversation_id, "c");
}

TEST_F(HandlerTaskTest, TheOutboundQueueHoldsAThousandAndDeliversThemInOrder) {
    HandlerTubes tubes;
    tubes.add("conv-o");
    tubes.install();
    auto [tx, rx] = platform::async::bounded_channel<OutboundHandlerMessage>(kHandlerQueueCapacity);
    register_outbound_sender(std::move(tx));
    // The queue is filled before any task runs. Exactly 1000 messages fit, and the next one is
    // refused as full.
    for (int i = 0; i < 1000; ++i) {
        ASSERT_TRUE(queue_handler_data(
            OutboundHandlerMessage{"conv-o", 3, Bytes::copy_from(std::to_string(i))}));
    }
    EXPECT_EQ(queue_handler_data(OutboundHandlerMessage{"conv-o", 3, Bytes()}).error(),
              "Outbound queue full");
    start_python_handler_tasks(get_runtime(), "conv-o", std::move(rx));
    // The lock is released while waiting, so the task can send all 1000 frames in order.
    py_test::GilReleased released;
    ASSERT_TRUE(tubes.fakes["conv-o"]->wait_sent(1000));
    auto frames = frames_of(*tubes.fakes["conv-o"]);
    ASSERT_EQ(frames.size(), 1000u);
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(frames[i], "data 3 " + std::to_string(i));
    }
}

TEST_F(HandlerTaskTest, OneOutboundTaskRoutesEveryMessageByItsOwnConversation) {
    HandlerTubes tubes;
    tubes.add("conv-a");
    tubes.add("conv-b");
    tubes.add("conv-nochannel", false);
    tubes.install();
    auto [tx, rx] = platform::async::bounded_channel<OutboundHandlerMessage>(kHandlerQueueCapacity);
    register_outbound_sender(std::move(tx));
    // The task is started for conv-a, but each message goes to the tube its own conversation id
    // names.
    start_python_handler_tasks(get_runtime(), "conv-a", std::move(rx));
    const std::pair<const char*, const char*> sends[] = {{"conv-b", "to b"},
                                                         {"conv-gone", "lost"},
                                                         {"conv-nochannel", "lost"},
                                                         {"conv-a", "to a"},
                                                         {"conv-a", ""}};
    for (const auto& [conv, text] : sends) {
        ASSERT_TRUE(queue_handler_data(
            OutboundHandlerMessage{conv, 9, Bytes::copy_from(std::string_view(text))}));
    }
    py_test::GilReleased released;
    ASSERT_TRUE(tubes.fakes["conv-a"]->wait_sent(2));
    ASSERT_TRUE(tubes.fakes["conv-b"]->wait_sent(1));
    EXPECT_EQ(frames_of(*tubes.fakes["conv-a"]),
              (std::vector<std::string>{"data 9 to a", "data 9 "}));
    EXPECT_EQ(frames_of(*tubes.fakes["conv-b"]), std::vector<std::string>{"data 9 to b"});
    auto& log = test_support::LogCapture::get();
    // A missing tube and a tube without a channel each drop their message with a warning, and
    // later messages still go out.
    EXPECT_EQ(log.level_of("Outbound sender: No tube found for conversation ID: conv-gone "
                           "(message dropped)"),
              platform::log::Level::Warn);
    EXPECT_EQ(log.level_of("Outbound sender: Channel not found: conv-nochannel (message dropped)"),
              platform::log::Level::Warn);
}

TEST_F(HandlerTaskTest, AFailedOutboundSendClosesItsConnectionWithHandlerError) {
    HandlerTubes tubes;
    TubePtr tube = tubes.add("conv-f");
    tubes.install();
    auto [events_tx, events_rx] = platform::async::bounded_channel<HandlerEvent>(4);
    // The tube's handler event queue is replaced so the test can read the close notice that Python
    // would get.
    tube->python_handler_tx.value = std::move(events_tx);
    auto [tx, rx] = platform::async::bounded_channel<OutboundHandlerMessage>(kHandlerQueueCapacity);
    register_outbound_sender(std::move(tx));
    // Only the next send fails. The first message's frame is lost, and the second must still go
    // out.
    tubes.fakes["conv-f"]->fail_next_sends(1, "stack refused");
    start_python_handler_tasks(get_runtime(), "conv-f", std::move(rx));
    ASSERT_TRUE(queue_handler_data(
        OutboundHandlerMessage{"conv-f", 4, Bytes::copy_from(std::string_view("lost"))}));
    ASSERT_TRUE(queue_handler_data(
        OutboundHandlerMessage{"conv-f", 2, Bytes::copy_from(std::string_view("kept"))}));
    py_test::GilReleased released;
    ASSERT_TRUE(tubes.fakes["conv-f"]->wait_sent(2));
    // The close goes out before any later frame, so the peer never sees a stream with a hole.
    EXPECT_EQ(frames_of(*tubes.fakes["conv-f"]),
              (std::vector<std::string>{"close 4 22", "data 2 kept"}));
    // The failed connection is reported on the tube's handler queue as ConnectionClosed with
    // HandlerError.
    ASSERT_TRUE(test_support::wait_until([&] { return events_rx.ready(); }));
    auto notice = events_rx.try_recv();
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->kind, HandlerEvent::Kind::ConnectionClosed);
    EXPECT_EQ(notice->conn_no, 4u);
    EXPECT_EQ(notice->reason, CloseConnectionReason::HandlerError);
    EXPECT_EQ(test_support::LogCapture::get().level_of(
                  "Outbound sender: Failed to send frame (conversation_id: conv-f, conn_no: 4, "
                  "error: Failed to send data: stack refused)"),
              platform::log::Level::Error);
}

}  // namespace
