// The signal task: each of a tube's signals reaches the Python callback as its own dict, in
// sending order, whatever the callback does with the earlier ones.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/async/async.hpp"
#include "test-support/log_capture.hpp"
#include "velmora-qor-webrtc/src/python/signal_handler.hpp"
#include "velmora-qor-webrtc/tests/python_embed.hpp"

namespace {

using namespace velmora_qor_webrtc;
using namespace velmora_qor_webrtc::python;
using platform::log::Level;

// Log target under which the handler's lines are captured; every log query in these tests filters
// on it, so lines from other targets never affect an assertion.
constexpr const char* kSignalTarget = "velmora_qor_webrtc::python::signal_handler";

// Every test signal shares tube "tube-1" and conversation "conv-1", so the tube_id and
// conversation_id fields a callback receives are the same for all of them.
SignalMessage signal_of(std::string kind, std::string data) {
    return make_signal("tube-1", std::string("conv-1"), std::move(kind), std::move(data), "ok", 0);
}

// Each test starts with an empty log capture, a fresh `seen` list in __main__ and a new channel.
// The fixture keeps the sender, and start() hands the receiver to the task.
class SignalHandlerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Clearing the capture first means log assertions see only lines written during this test.
        test_support::LogCapture::get().clear();
        // `record` keeps each dict exactly as received, so C++ can inspect the delivered signals
        // afterwards by evaluating expressions on `seen`.
        py_test::exec(
            "seen = []\n"
            "def record(d):\n"
            "    seen.append(d)\n");
        // The channel is unbounded, so send() never has to wait for the task; one test fills the
        // queue before the task even exists.
        auto [tx, rx] = platform::async::unbounded_channel<SignalMessage>();
        tx_.emplace(std::move(tx));
        rx_.emplace(std::move(rx));
    }
    // Starts the task with the __main__ function of that name as the callback.
    void start(const char* callback) {
        // The receiver is moved into the task and the optional is then emptied, so start() may run
        // only once per test.
        spawn_signal_handler_task(get_runtime(), "tube-1", std::move(*rx_),
                                  py_test::global(callback));
        rx_.reset();
    }
    void send(SignalMessage m) { ASSERT_TRUE(tx_->send(std::move(m))); }
    // Dropping the fixture's only sender ends the channel, which is how the task sees the tube go
    // away and leaves its receive loop.
    void close_queue() { tx_.reset(); }
    // The end of the task is detected only through its log, by either the normal completion line
    // or the terminating warning.
    bool wait_task_end() {
        // The GIL is released for the length of the wait, so the task's thread can enter Python
        // while this thread polls.
        py_test::GilReleased released;
        auto& log = test_support::LogCapture::get();
        return test_support::wait_until([&] {
            return !log.containing(kSignalTarget, "completed normally").empty() ||
                   !log.containing(kSignalTarget, "IS TERMINATING").empty();
        });
    }

    std::optional<SignalSender> tx_;
    std::optional<platform::async::Receiver<SignalMessage>> rx_;
};

// Ten signals go out in order, and each delivered dict is checked for key order, value types and
// the values that came from its own signal.
TEST_F(SignalHandlerTest, SignalsArriveInOrderEachAsAFiveItemDictOfStr) {
    start("record");
    std::vector<SignalMessage> sent;
    for (int i = 0; i < 10; ++i) {
        sent.push_back(signal_of("icecandidate", "candidate:" + std::to_string(i)));
        send(sent.back());
    }
    // Delivery happens on the task's thread, so the test waits for all ten dicts before reading
    // any of them.
    ASSERT_TRUE(py_test::wait_for_python("len(seen) == 10"));
    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        const std::string d = "seen[" + std::to_string(i) + "]";
        // list() of a dict yields its keys in insertion order, so this comparison also fixes the
        // order in which the handler fills the dict.
        EXPECT_EQ(py_test::eval_text("list(" + d + ")"),
                  "['tube_id', 'kind', 'data', 'conversation_id', 'signal_id']");
        // A set of type names equal to {'str'} means all five values are str, including signal_id,
        // which the test never sets itself.
        EXPECT_EQ(py_test::eval_text("{type(v).__name__ for v in " + d + ".values()}"), "{'str'}");
        EXPECT_EQ(py_test::eval_text(d + "['data']"), "'" + sent[i].data + "'");
        // signal_id is produced by make_signal, so each dict is compared with the id of the copy
        // that was sent, not with a literal.
        EXPECT_EQ(py_test::eval_text(d + "['signal_id']"), "'" + sent[i].signal_id + "'");
        EXPECT_EQ(py_test::eval_text("(" + d + "['tube_id'], " + d + "['kind'], " + d +
                                     "['conversation_id'])"),
                  "('tube-1', 'icecandidate', 'conv-1')");
    }
    // Ten distinct ids among ten dicts show that no two signals shared an id.
    EXPECT_EQ(py_test::eval_long("len({d['signal_id'] for d in seen})"), 10);
    // The sender is closed only after all ten dicts were seen, so the completion line must report
    // exactly 10 processed signals.
    close_queue();
    ASSERT_TRUE(wait_task_end());
    EXPECT_TRUE(test_support::LogCapture::get().has(
        kSignalTarget,
        "Signal handler task for tube tube-1 completed normally after processing 10 "
        "signals"));
}

// `flaky` appends before it raises, so the failing second call still leaves a trace. The third
// signal must arrive anyway.
TEST_F(SignalHandlerTest, ACallbackThatRaisesStopsNoLaterSignal) {
    py_test::exec(
        "def flaky(d):\n"
        "    seen.append(d['data'])\n"
        "    if d['data'] == 'second':\n"
        "        raise ValueError('handler broke')\n");
    start("flaky");
    for (const char* data : {"first", "second", "third"}) {
        send(signal_of("connection_state_changed", data));
    }
    ASSERT_TRUE(py_test::wait_for_python("len(seen) == 3"));
    EXPECT_EQ(py_test::eval_text("seen"), "['first', 'second', 'third']");
    // Exactly one Warn line is expected, in the form "Error in Python signal kind:<kind> callback
    // for tube <id>: <type>: <message>: ". The first and third calls log nothing.
    EXPECT_EQ(test_support::LogCapture::get().at_level(kSignalTarget, Level::Warn),
              std::vector<std::string>{
                  "Error in Python signal kind:connection_state_changed callback for tube "
                  "tube-1: ValueError: handler broke: "});
}

// Every call raises the same KeyError. The log line is expected only for kinds outside
// channel_closed and disconnect.
TEST_F(SignalHandlerTest, AKeyErrorIsSilentOnlyForClosingKinds) {
    py_test::exec(
        "def forgetful(d):\n"
        "    seen.append(d['kind'])\n"
        "    raise KeyError('gone')\n");
    start("forgetful");
    struct Case {
        const char* kind;
        bool logged;
    };
    const Case cases[] = {{"channel_closed", false},
                          {"disconnect", false},
                          {"connection_state_changed", true},
                          {"icecandidate", true}};
    for (const Case& c : cases) {
        send(signal_of(c.kind, ""));
    }
    ASSERT_TRUE(py_test::wait_for_python("len(seen) == 4"));
    // The log line for the fourth call may be written after its append, so the test waits for the
    // task to end before reading the log.
    close_queue();
    ASSERT_TRUE(wait_task_end());
    auto& log = test_support::LogCapture::get();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        const std::string line = std::string("Error in Python signal kind:") + c.kind +
                                 " callback for tube tube-1: KeyError: 'gone': ";
        // has() matches the whole line, so the expected text includes the repr of the KeyError
        // argument.
        EXPECT_EQ(log.has(kSignalTarget, line), c.logged);
    }
}

// The first signal's data is labelled as invalid UTF-8. Its dict cannot be built, so its callback
// is skipped, and the second signal must still get through.
TEST_F(SignalHandlerTest, ASignalWhoseDictCannotBeBuiltIsSkipped) {
    start("record");
    send(signal_of("guacd_instruction", std::string("bad \xff utf-8")));
    send(signal_of("guacd_instruction", "size 1024x768"));
    ASSERT_TRUE(py_test::wait_for_python("len(seen) == 1"));
    EXPECT_EQ(py_test::eval_text("seen[0]['data']"), "'size 1024x768'");
    auto warns = test_support::LogCapture::get().at_level(kSignalTarget, Level::Warn);
    // Exactly two warnings are expected, in order: the failed item, then the skip. Only the first
    // one's prefix is fixed, since the rest of it is Python's error text.
    ASSERT_EQ(warns.size(), 2u);
    EXPECT_TRUE(warns[0].starts_with("Failed to set 'data' in signal dict for tube-1: "))
        << warns[0];
    EXPECT_EQ(warns[1],
              "Skipping Python callback for tube tube-1 due to error setting dict items for "
              "signal guacd_instruction");
}

// Three signals wait in a channel whose sender is already gone. The task must still drain them in
// order before it ends.
TEST_F(SignalHandlerTest, SignalsQueuedBeforeTheStartAndBeforeTheEndAreAllDelivered) {
    for (int i = 0; i < 3; ++i) {
        send(signal_of("channel_closed", std::to_string(i)));
    }
    close_queue();  // the tube is gone before the task even starts
    start("record");
    ASSERT_TRUE(wait_task_end());
    EXPECT_EQ(py_test::eval_text("[d['data'] for d in seen]"), "['0', '1', '2']");
}

// With no signal ever processed, the end is logged as this warning, while the first test sees the
// normal completion line after ten signals.
TEST_F(SignalHandlerTest, AQueueThatEndsUnusedIsReportedAsAWarning) {
    start("record");
    close_queue();
    ASSERT_TRUE(wait_task_end());
    EXPECT_TRUE(test_support::LogCapture::get().has(
        kSignalTarget,
        "Signal handler task FOR TUBE tube-1 IS TERMINATING (processed 0 signals) "
        "because MPSC channel receive loop ended."));
}

}  // namespace
