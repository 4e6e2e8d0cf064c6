/*
 * Checks the upload accelerator, which splits the peer's input into whole instructions and
 * forwards them, pacing each upload stream opened by a file instruction. One blob per stream is
 * sent ahead, and the rest are held until an ack for that stream index comes back; an end is held
 * behind them and stops the tracking. Table tests call process and on_ack directly and drain the
 * output after each step. Task tests spawn run_upload_accelerator, feed it through its input
 * channel and route acks through the handle's notice_guacd_instruction.
 */
#include "velmora-qor-webrtc/src/channel/upload_accelerator.hpp"

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/async/async.hpp"
#include "platform/log/log.hpp"
#include "tessel-protocol/src/streaming.hpp"
#include "test-support/child_process.hpp"
#include "test-support/log_capture.hpp"

using namespace velmora_qor_webrtc;
using namespace velmora_qor_webrtc::channel;
using platform::async::Receiver;
using platform::async::UnboundedSender;
using platform::bytes::Bytes;
using tessel_protocol::format_instruction;
using test_support::in_child_process;
using test_support::LogCapture;

namespace {

// Stands for an Eof message in drained output, so an end of stream is compared in the same vector
// as instruction text.
constexpr std::string_view kEof = "<eof>";

// Builds a file instruction for the given stream index, each element prefixed by its length:
// file(1) is "4.file,1.1,10.text/plain,5.a.txt;".
std::string file(uint32_t index) {
    return format_instruction("file", {std::to_string(index), "text/plain", "a.txt"});
}
std::string blob(uint32_t index, std::string_view chunk) {
    return format_instruction("blob", {std::to_string(index), chunk});
}
std::string end(uint32_t index) {
    return format_instruction("end", {std::to_string(index)});
}
// An instruction unrelated to uploads, used to show what passes at once.
std::string mouse() {
    return format_instruction("mouse", {"10", "20", "1"});
}

BackendMessage message_of(std::string_view text) {
    return BackendMessage::data(Bytes::copy_from(text));
}

// Everything the accelerator has put on its output so far, one element per message.
std::vector<std::string> drain(Receiver<BackendMessage>& out) {
    std::vector<std::string> got;
    while (auto m = out.try_recv()) {
        got.emplace_back(m->kind == BackendMessage::Kind::Eof ? std::string(kEof)
                                                              : std::string(m->bytes.view()));
    }
    return got;
}

// An accelerator with its queues, driven one step at a time or by its task.
struct AcceleratorRig {
    std::optional<UnboundedSender<BackendMessage>> data_tx;
    std::optional<Receiver<BackendMessage>> out;
    std::optional<UploadAcceleratorHandle> handle;
    std::optional<UploadAccelerator> acc;

    AcceleratorRig() {
        auto [in_tx, in_rx] = platform::async::unbounded_channel<BackendMessage>();
        auto [out_tx, out_rx] = platform::async::unbounded_channel<BackendMessage>();
        auto [a, h] = UploadAccelerator::create(std::move(in_rx), std::move(out_tx), "ch-1", 7);
        data_tx.emplace(std::move(in_tx));
        out.emplace(std::move(out_rx));
        handle.emplace(std::move(h));
        acc.emplace(std::move(a));
    }

    // Reads the shared flag the handle exposes; the tables expect it set while any stream is
    // tracked.
    bool active() const { return handle->active->load(); }
    std::vector<std::string> output() { return drain(*out); }
};

// One action on the accelerator, the exact output messages it must produce, and the active flag
// expected afterward.
struct Step {
    enum class Kind { Data, Ack, Eof } kind;
    std::string bytes;   // Data
    uint32_t index = 0;  // Ack
    std::vector<std::string> expect;
    bool active_after = false;
};
Step in(std::string bytes, std::vector<std::string> expect, bool active_after) {
    return {Step::Kind::Data, std::move(bytes), 0, std::move(expect), active_after};
}
Step ack(uint32_t index, std::vector<std::string> expect, bool active_after) {
    return {Step::Kind::Ack, {}, index, std::move(expect), active_after};
}
// An end of stream always leaves active cleared.
Step eof(std::vector<std::string> expect) {
    return {Step::Kind::Eof, {}, 0, std::move(expect), false};
}

struct Scenario {
    const char* name;
    std::vector<Step> steps;
};

}  // namespace

TEST(UploadAccelerator, PacesEachUploadStreamByGuacdAcks) {
    // Traced examples follow. With stream 1 holding b and end(1), a second file(1) first releases
    // b and end(1), then forwards file(1) and c. A parse error first flushes held blobs, then
    // forwards the unparsed rest, x.bad; and blob d, as one buffer, and clears active. A blob
    // whose index is x is not tracked and passes.
    const Scenario scenarios[] = {
        {"blobs held until ack, released in order",
         {in(file(1) + blob(1, "a") + blob(1, "b") + blob(1, "c"), {file(1), blob(1, "a")}, true),
          ack(1, {blob(1, "b")}, true), ack(1, {blob(1, "c")}, true), ack(1, {}, true)}},
        {"streams interleaved are paced independently",
         {in(file(1) + file(2), {file(1), file(2)}, true),
          in(blob(1, "a") + blob(2, "x") + blob(1, "b") + blob(2, "y") + blob(1, "c"),
             {blob(1, "a"), blob(2, "x")}, true),
          ack(2, {blob(2, "y")}, true), ack(1, {blob(1, "b")}, true),
          ack(1, {blob(1, "c")}, true)}},
        {"end waits behind pending blobs and ends tracking",
         {in(file(1) + blob(1, "a") + blob(1, "b") + end(1), {file(1), blob(1, "a")}, true),
          ack(1, {blob(1, "b")}, true), ack(1, {end(1)}, false),
          in(blob(1, "z"), {blob(1, "z")}, false)}},
        {"end with nothing outstanding passes at once",
         {in(file(1) + end(1), {file(1), end(1)}, false)}},
        {"end after the last ack passes at once",
         {in(file(1) + blob(1, "a"), {file(1), blob(1, "a")}, true), ack(1, {}, true),
          in(end(1), {end(1)}, false)}},
        {"active stays set while another stream is tracked",
         {in(file(1) + file(2) + blob(1, "a") + end(1), {file(1), file(2), blob(1, "a")}, true),
          ack(1, {end(1)}, true), in(end(2), {end(2)}, false)}},
        {"other instructions pass at once while blobs are held",
         {in(file(1) + blob(1, "a") + blob(1, "b") + mouse() + blob(3, "u") + end(3),
             {file(1), blob(1, "a"), mouse(), blob(3, "u"), end(3)}, true),
          ack(1, {blob(1, "b")}, true)}},
        {"an instruction split across messages goes out whole",
         {in("4.fi", {}, false), in("le,1.1,10.text/plain,5.a.txt;4.blob,1.1,", {file(1)}, true),
          in("1.a;4.bl", {blob(1, "a")}, true), in("ob,1.1,1.b;", {}, true),
          ack(1, {blob(1, "b")}, true)}},
        {"acks for unknown streams are ignored",
         {ack(4, {}, false),
          in(file(1) + blob(1, "a") + blob(1, "b"), {file(1), blob(1, "a")}, true),
          ack(9, {}, true), ack(1, {blob(1, "b")}, true)}},
        {"blob and end without a numeric index pass",
         {in(file(1) + blob(1, "a") + "4.blob,1.x,1.q;" + "3.end;",
             {file(1), blob(1, "a"), "4.blob,1.x,1.q;", "3.end;"}, true)}},
        {"a reused index first releases what the earlier upload held",
         {in(file(1) + blob(1, "a") + blob(1, "b") + end(1), {file(1), blob(1, "a")}, true),
          in(file(1) + blob(1, "c") + blob(1, "d"), {blob(1, "b"), end(1), file(1), blob(1, "c")},
             true),
          ack(1, {blob(1, "d")}, true)}},
        {"end of stream releases held instructions first, in arrival order",
         {in(file(1) + file(2) + blob(1, "a") + blob(2, "x") + blob(1, "b") + blob(2, "y") +
                 blob(1, "c") + end(2),
             {file(1), file(2), blob(1, "a"), blob(2, "x")}, true),
          eof({blob(1, "b"), blob(2, "y"), blob(1, "c"), end(2), std::string(kEof)}),
          in(blob(1, "d"), {blob(1, "d")}, false)}},
        {"a parse error releases held instructions before the raw remainder",
         {in(file(1) + blob(1, "a") + blob(1, "b"), {file(1), blob(1, "a")}, true),
          in(blob(1, "c") + "x.bad;" + blob(1, "d"),
             {blob(1, "b"), blob(1, "c"), "x.bad;" + blob(1, "d")}, false),
          in(blob(1, "e"), {blob(1, "e")}, false)}},
        {"a parse error with nothing held forwards the remainder as one buffer",
         {in(mouse() + "4.sync,zz;" + mouse(), {mouse(), "4.sync,zz;" + mouse()}, false),
          in(mouse(), {mouse()}, false)}},
    };
    // Each scenario gets a fresh rig; n counts the steps, so a failure names the step whose output
    // or flag differed.
    for (const auto& scenario : scenarios) {
        AcceleratorRig b;
        size_t n = 0;
        for (const auto& step : scenario.steps) {
            switch (step.kind) {
                case Step::Kind::Data:
                    b.acc->process(message_of(step.bytes));
                    break;
                case Step::Kind::Ack:
                    b.acc->on_ack(step.index);
                    break;
                case Step::Kind::Eof:
                    b.acc->process(BackendMessage::eof());
                    break;
            }
            // The output is drained after every step, so a message that arrives a step late shows
            // as a mismatch in both steps.
            EXPECT_EQ(b.output(), step.expect) << scenario.name << ", step " << n;
            EXPECT_EQ(b.active(), step.active_after) << scenario.name << ", step " << n;
            ++n;
        }
    }
}

// After file 1, file 2, blob x on 2 and end 1, stream 1 is no longer tracked because nothing was
// outstanding, while 2 is, since x awaits its ack. End 2 is then held until ack 2, which empties
// the set and stops inspecting.
TEST(UploadAccelerator, TrackedSetFollowsTheStreamsForTheOutboundTask) {
    AcceleratorRig b;
    b.acc->process(message_of(file(1) + file(2) + blob(2, "x") + end(1)));
    EXPECT_FALSE(b.handle->tracked->contains(1));
    EXPECT_TRUE(b.handle->tracked->contains(2));
    EXPECT_EQ(b.handle->tracked->size(), 1u);
    b.acc->process(message_of(end(2)));
    b.acc->on_ack(2);
    EXPECT_EQ(b.handle->tracked->size(), 0u);
    EXPECT_FALSE(b.handle->inspecting());
}

TEST(UploadAccelerator, InputPausesWhileAStreamHoldsThirtyTwoInstructions) {
    AcceleratorRig b;
    // Blob "first" is outstanding, so each further blob on stream 1 is held, and input pauses once
    // kMaxHeldPerStream are held. An ack for stream 2, which has nothing outstanding, changes
    // nothing. An ack for 1 releases one held blob and lifts the pause.
    b.acc->process(message_of(file(1) + blob(1, "first") + file(2)));
    for (size_t held = 0; held < kMaxHeldPerStream; ++held) {
        EXPECT_FALSE(b.acc->input_paused()) << held;
        b.acc->process(message_of(blob(1, std::to_string(held))));
    }
    EXPECT_TRUE(b.acc->input_paused());
    b.acc->on_ack(2);  // another stream's ack frees nothing here
    EXPECT_TRUE(b.acc->input_paused());
    b.acc->on_ack(1);
    EXPECT_FALSE(b.acc->input_paused());
}

TEST(UploadAccelerator, StreamIndexIsAnUnsigned32BitDecimal) {
    // Accepts a plain decimal up to 4294967295. One more, an empty argument, a sign, a trailing
    // letter or no argument at all gives no index.
    const std::pair<std::string, std::optional<uint32_t>> cases[] = {
        {"3.ack,1.0;", 0u},
        {"3.ack,10.4294967295;", 4294967295u},
        {"3.ack,10.4294967296;", std::nullopt},
        {"3.ack,0.;", std::nullopt},
        {"3.ack,2.-1;", std::nullopt},
        {"3.ack,2.+1;", std::nullopt},
        {"3.ack,2.1a;", std::nullopt},
        {"3.ack;", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        const auto peeked = tessel_protocol::peek_instruction(text);
        ASSERT_TRUE(peeked) << text;
        EXPECT_EQ(stream_index_of(peeked->args), expected) << text;
    }
}

TEST(UploadAccelerator, OnlyAcksOfTrackedStreamsReachTheAccelerator) {
    AcceleratorRig b;
    // Parses the text and asks the handle whether guacd's instruction is one the accelerator
    // needs.
    const auto notice = [&](const std::string& text) {
        const auto peeked = tessel_protocol::peek_instruction(text);
        return peeked && b.handle->notice_guacd_instruction(*peeked);
    };
    const std::string ack_1 = std::string(tessel_protocol::ack_instruction(1).view());
    EXPECT_FALSE(notice(ack_1)) << "nothing tracked yet";
    b.acc->process(message_of(file(1) + blob(1, "a") + blob(1, "b")));
    // Only an ack for tracked stream 1 is forwarded. An ack for untracked 2, an ack whose index is
    // not a number, and an instruction that is not an ack are not.
    const std::pair<std::string, bool> cases[] = {
        {ack_1, true},
        {std::string(tessel_protocol::ack_instruction(2).view()), false},
        {"3.ack,1.x,2.OK,1.0;", false},
        {blob(1, "a"), false},
    };
    for (const auto& [text, forwarded] : cases) {
        EXPECT_EQ(notice(text), forwarded) << text;
    }
}

namespace {

using namespace std::chrono_literals;

// A separate runtime for the task tests, created on first use and shared by them.
std::shared_ptr<platform::async::Runtime> accelerator_rt() {
    static auto r = platform::async::Runtime::create(2);
    return r;
}

// The next n messages of the output, each within a second.
std::vector<std::string> take(Receiver<BackendMessage>& out, size_t n) {
    // Stops early when a second passes without a message or the output closes, so a short vector
    // shows what never arrived. m is empty on a timeout, and *m is empty once the output has
    // closed.
    return accelerator_rt()->block_on(
        [](Receiver<BackendMessage>* q,
           size_t n) -> platform::async::Task<std::vector<std::string>> {
            std::vector<std::string> got;
            for (size_t i = 0; i < n; ++i) {
                auto m = co_await platform::async::timeout(platform::async::Duration::from_secs(1),
                                                           q->recv());
                if (!m || !*m) {
                    break;
                }
                auto& message = **m;
                got.emplace_back(message.kind == BackendMessage::Kind::Eof
                                     ? std::string(kEof)
                                     : std::string(message.bytes.view()));
            }
            co_return got;
        }(&out, n));
}

// True once the output has closed (every sender gone), within a second.
bool output_closes(Receiver<BackendMessage>& out) {
    // True only when recv reports the channel closed within a second; a message arriving first and
    // the timeout both give false.
    return accelerator_rt()->block_on(
        [](Receiver<BackendMessage>* q) -> platform::async::Task<bool> {
            auto m = co_await platform::async::timeout(platform::async::Duration::from_secs(1),
                                                       q->recv());
            co_return m.has_value() && !m->has_value();
        }(&out));
}

// Hands an instruction to the handle as if guacd had sent it, and returns whether the handle
// forwarded it to the accelerator.
bool guacd_sends(const UploadAcceleratorHandle& handle, const Bytes& instruction) {
    const auto peeked = tessel_protocol::peek_instruction(instruction.view());
    return peeked && handle.notice_guacd_instruction(*peeked);
}

platform::async::TaskHandle<void> spawn(AcceleratorRig& b) {
    // Moves the accelerator out of the rig before spawning, so afterward the test reaches it only
    // through the channels and the handle.
    auto acc = std::move(*b.acc);
    b.acc.reset();
    return accelerator_rt()->spawn(run_upload_accelerator(std::move(acc)));
}

}  // namespace

// With blob "first" outstanding, the queued blobs fill stream 1's held limit, so the task stops
// reading and the mouse instruction stays queued. One ack releases blob 0, which lifts the pause
// and lets the mouse through; the next ack releases blob 1.
TEST(UploadAcceleratorTask, GuacdAcksReleaseBlobsAndAPausedInputWaitsForThem) {
    AcceleratorRig b;
    auto task = spawn(b);
    ASSERT_TRUE(b.data_tx->send(message_of(file(1) + blob(1, "first"))));
    EXPECT_EQ(take(*b.out, 2), (std::vector<std::string>{file(1), blob(1, "first")}));
    for (size_t i = 0; i < kMaxHeldPerStream; ++i) {
        ASSERT_TRUE(b.data_tx->send(message_of(blob(1, std::to_string(i)))));
    }
    ASSERT_TRUE(b.data_tx->send(message_of(mouse())));
    // Polls up to 200 times, 5 ms apart, for the task to read everything but one message, then
    // waits 50 ms more so that a late read would show.
    for (int i = 0; i < 200 && b.data_tx->len() > 1; ++i) {
        std::this_thread::sleep_for(5ms);
    }
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(b.data_tx->len(), 1u) << "the input is read on while 32 instructions are held";
    EXPECT_TRUE(b.output().empty());

    ASSERT_TRUE(guacd_sends(*b.handle, tessel_protocol::ack_instruction(1)));
    EXPECT_EQ(take(*b.out, 2), (std::vector<std::string>{blob(1, "0"), mouse()}));
    ASSERT_TRUE(guacd_sends(*b.handle, tessel_protocol::ack_instruction(1)));
    EXPECT_EQ(take(*b.out, 1), (std::vector<std::string>{blob(1, "1")}));
    // The task does not end on its own here, so it is aborted; wait_for only has to see it finish
    // within two seconds.
    task.abort();
    EXPECT_TRUE(task.wait_for(2s).has_value());
}

TEST(UploadAcceleratorTask, ClosedInputReleasesHeldInstructionsBeforeTheEndOfStream) {
    AcceleratorRig b;
    auto task = spawn(b);
    ASSERT_TRUE(b.data_tx->send(message_of(file(1) + blob(1, "a") + blob(1, "b") + end(1))));
    EXPECT_EQ(take(*b.out, 2), (std::vector<std::string>{file(1), blob(1, "a")}));
    // Dropping the only input sender closes the input. Held blob b and end 1 then go out before
    // the Eof, and the output closes.
    b.data_tx.reset();
    EXPECT_EQ(take(*b.out, 3), (std::vector<std::string>{blob(1, "b"), end(1), std::string(kEof)}));
    EXPECT_TRUE(output_closes(*b.out));
    const auto outcome = task.wait_for(2s);
    ASSERT_TRUE(outcome.has_value());
    // outcome holds a value when the task finished in time, and that value holds success when the
    // task itself reported no error.
    EXPECT_TRUE(outcome->has_value());
}

TEST(UploadAcceleratorTask, EndsWithoutEndOfStreamOnceNoAckCanArrive) {
    AcceleratorRig b;
    auto task = spawn(b);
    ASSERT_TRUE(b.data_tx->send(message_of(file(1) + blob(1, "a") + blob(1, "b"))));
    EXPECT_EQ(take(*b.out, 2), (std::vector<std::string>{file(1), blob(1, "a")}));
    // Dropping the handle means no ack can reach the accelerator, so the task ends without ever
    // sending held blob b and without an Eof: the first recv already finds the output closed.
    b.handle.reset();
    EXPECT_TRUE(output_closes(*b.out));
    ASSERT_TRUE(task.wait_for(2s).has_value());
    EXPECT_FALSE(b.data_tx->send(message_of(mouse())))
        << "the input must refuse sends once the task ended";
}

TEST(UploadAcceleratorTask, OwnInstructionsGoBetweenThePeersWholeInstructions) {
    AcceleratorRig b;
    // The sender for the accelerator's own instructions can be taken once; a second take yields
    // nothing.
    auto own = b.acc->take_own_instruction_sender();
    ASSERT_TRUE(own.has_value());
    EXPECT_FALSE(b.acc->take_own_instruction_sender().has_value()) << "handed out once";
    auto task = spawn(b);
    const std::string m = mouse();
    // The first five bytes of the mouse instruction are not a whole instruction. The nop sent
    // meanwhile therefore goes out first, and the mouse instruction only once its rest arrives.
    ASSERT_TRUE(b.data_tx->send(message_of(m.substr(0, 5))));
    ASSERT_TRUE(own->send(message_of("3.nop;")));
    EXPECT_EQ(take(*b.out, 1), std::vector<std::string>{"3.nop;"});
    ASSERT_TRUE(b.data_tx->send(message_of(m.substr(5))));
    EXPECT_EQ(take(*b.out, 1), std::vector<std::string>{m});
    // The sender still held here does not keep the accelerator: the end of the peer's input
    // ends it.
    b.data_tx.reset();
    EXPECT_EQ(take(*b.out, 1), std::vector<std::string>{std::string(kEof)});
    EXPECT_TRUE(output_closes(*b.out));
    EXPECT_TRUE(task.wait_for(2s).has_value());
    // Once the task has ended, sends on the own instruction sender are refused as well.
    EXPECT_FALSE(own->send(message_of("3.nop;")));
}

namespace {

// Sets the maximum log level to Warn and feeds a valid instruction followed by one whose opcode
// length is not a number. It expects exactly one record, naming channel ch-1 and connection 7 from
// the rig, with the parse error in its debug form.
void log_parse_error() {
    LogCapture& capture = LogCapture::get();
    platform::log::set_max_level(platform::log::LevelFilter::Warn);
    AcceleratorRig b;
    b.acc->process(message_of(mouse() + "x.bad;"));
    std::vector<std::pair<std::string, std::string>> records;  // target, message
    // take() removes the captured lines, so every record logged in this child so far is compared,
    // not only the newest.
    for (auto& line : capture.take()) {
        records.emplace_back(std::move(line.target), std::move(line.message));
    }
    const std::vector<std::pair<std::string, std::string>> expected{
        {kUploadAcceleratorTarget,
         "UploadAccelerator: parse error, forwarding remainder raw (channel_id: ch-1, conn_no: 7): "
         "InvalidFormat(\"Opcode length not an integer: 'x'\")"}};
    EXPECT_EQ(records, expected);
}

}  // namespace

// The logger is installed once per process, so this runs in a child.
TEST(UploadAccelerator, ParseErrorIsLoggedWithTheErrorInDebugForm) {
    in_child_process(log_parse_error);
}
