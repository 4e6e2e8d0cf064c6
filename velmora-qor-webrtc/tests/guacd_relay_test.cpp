// The Guacamole relay of a guacd connection. First the relay alone, fed exact reads, over a real
// channel's send actor and a fake data channel: how instructions are packed into frames, what
// 'size', 'error', 'disconnect', a malformed stream, downloads, upload acks and a silent guacd
// do. Then whole connections through a running channel to a fake guacd on loopback: the
// handshake time limit, guacd's own end, the keep-alive, an upload, and the connection's shutdown.
#include "velmora-qor-webrtc/src/channel/connections/guacd_relay.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tessel-protocol/src/writers.hpp"
#include "velmora-qor-webrtc/src/logger.hpp"
#include "velmora-qor-webrtc/tests/support/channel_rig.hpp"
#include "velmora-qor-webrtc/tests/support/fake_guacd_server.hpp"
#include "velmora-qor-webrtc/tests/support/tube_fakes.hpp"

namespace velmora_qor_webrtc {

using namespace test_support;
namespace {

using platform::bytes::Bytes;
using tessel_protocol::format_instruction;
using Level = platform::log::Level;

const char* const kTarget = channel::kConnectionsTarget;

uint32_t be32_value(std::string_view d) {
    return (uint32_t{static_cast<uint8_t>(d[0])} << 24) |
           (uint32_t{static_cast<uint8_t>(d[1])} << 16) |
           (uint32_t{static_cast<uint8_t>(d[2])} << 8) | static_cast<uint8_t>(d[3]);
}

std::string ins(std::string_view opcode, std::initializer_list<std::string_view> args = {}) {
    return format_instruction(opcode, args);
}

// A 'blob' of exactly `total` bytes. The instruction adds fewer than 32 bytes to its payload and
// grows with it, so the search starts just below: from zero it built a string of every size up to
// `total`, which took minutes for 32 KiB under the sanitizers on a busy machine.
std::string blob_of_size(size_t total) {
    for (size_t k = total > 32 ? total - 32 : 0; k < total; ++k) {
        std::string blob = ins("blob", {"1", std::string(k, 'x')});
        if (blob.size() == total) {
            return blob;
        }
    }
    ADD_FAILURE() << "no blob of " << total << " bytes";
    return {};
}

// What the channel sent to the peer from its `base`-th message on: the payloads of connection
// 1's data frames and the CloseConnections.
struct SentSince {
    std::vector<std::string> data;
    std::vector<CloseSent> closes;
};
SentSince sent_since(const FakeDataChannel& fake, size_t base) {
    SentSince out;
    const auto messages = fake.sent();
    for (size_t i = base; i < messages.size(); ++i) {
        platform::bytes::BytesMut buffer;
        buffer.extend(messages[i].span());
        while (auto parsed = try_parse_frame(buffer)) {
            if (!*parsed) {
                break;
            }
            const Frame& frame = **parsed;
            if (frame.conn_no == 1) {
                out.data.emplace_back(frame.payload.view());
                continue;
            }
            auto control = split_control_payload(frame.payload);
            if (!control ||
                control->message_type != static_cast<uint16_t>(ControlMessage::CloseConnection)) {
                continue;
            }
            const std::string_view d = control->data.view();
            const auto byte = [&](size_t k) { return static_cast<uint8_t>(d[k]); };
            CloseSent c{be32_value(d), byte(4), {}};
            if (d.size() >= 7) {
                c.message = std::string(d.substr(7, (size_t{byte(5)} << 8) | byte(6)));
            }
            out.closes.push_back(std::move(c));
        }
    }
    return out;
}

// The context label of every successful send, in order, from the verbose trace records.
std::vector<std::string> send_labels(const LogCapture& log) {
    std::vector<std::string> out;
    for (const std::string& m : log.containing(kTarget, "Event-driven send successful")) {
        const size_t at = m.find("context: ") + 9;
        out.push_back(m.substr(at, m.find(", bytes_queued", at) - at));
    }
    return out;
}

class GuacdRelayTest : public ChannelRigTest {
  protected:
    void SetUp() override {
        ChannelRigTest::SetUp();
        log = &LogCapture::install(platform::log::LevelFilter::Trace);
        set_verbose_logging(true);
        ctx.emplace(channel::outbound_context(*rig->channel, 1, ActiveProtocol::Guacd,
                                              platform::async::CancellationToken(),
                                              std::make_shared<std::atomic<bool>>(false)));
        auto [tx, rx] = platform::async::unbounded_channel<BackendMessage>();
        ctx->download_ack_tx = std::move(tx);
        to_guacd.emplace(std::move(rx));
        relay.emplace(*ctx, clock);
    }
    void TearDown() override {
        set_verbose_logging(false);
        relay.reset();
        ctx.reset();
        ChannelRigTest::TearDown();
    }

    void feed(const std::string& bytes) {
        const std::span<const uint8_t> span(reinterpret_cast<const uint8_t*>(bytes.data()),
                                            bytes.size());
        rt()->block_on(relay->take_bytes(span));
    }
    // Starts a new case: what was sent so far is left out of sent().
    void next_case() {
        base = rig->fake->sent().size();
        log->clear();
        relay.emplace(*ctx, clock);
    }
    // Waits (bounded) until `count` more messages were sent, then a moment for any stray one.
    SentSince sent(size_t count) {
        EXPECT_TRUE(wait_until([&] { return rig->fake->sent().size() >= base + count; }))
            << "have " << rig->fake->sent().size() - base;
        std::this_thread::sleep_for(30ms);
        return sent_since(*rig->fake, base);
    }
    std::vector<std::string> acks_to_guacd() {
        std::vector<std::string> out;
        while (auto m = to_guacd->try_recv()) {
            out.emplace_back(m->bytes.view());
        }
        return out;
    }
    std::optional<CloseConnectionReason> stored_reason() {
        auto slot = ctx->close_reason.try_lock();
        return slot ? **slot : std::nullopt;
    }
    std::optional<std::string> stored_message() {
        auto slot = ctx->error_message.try_lock();
        return slot ? **slot : std::nullopt;
    }

    LogCapture* log = nullptr;
    size_t base = 0;
    std::shared_ptr<platform::async::ManualClock> clock =
        std::make_shared<platform::async::ManualClock>();
    std::optional<channel::OutboundContext> ctx;
    std::optional<platform::async::Receiver<BackendMessage>> to_guacd;
    std::optional<channel::GuacdRelay> relay;
};

struct BatchCase {
    const char* name;
    std::vector<std::string> reads;
    // (label, payload) of every frame, in order.
    std::vector<std::pair<std::string, std::string>> frames;
};

TEST_F(GuacdRelayTest, PacksWholeInstructionsIntoFramesInGuacdsOrder) {
    const std::string img = ins("img", {"1", "14", "0", "image/png", "0", "0"});
    const std::string blob = ins("blob", {"1", "aGVsbG8="});
    const std::string sync = ins("sync", {"1234", "1234"});
    const std::string b10k = blob_of_size(10000), b7k = blob_of_size(7000);
    const std::string b32767 = blob_of_size(32767), b32768 = blob_of_size(32768);
    const std::string size0 = ins("size", {"0", "1024", "768"});
    const std::string size1 = ins("size", {"1", "100", "100"});
    const std::string size_single = ins("size", {"0"});
    const std::string nop = ins("nop");
    const std::vector<BatchCase> cases = {
        {"sync flushes the batch and goes alone; nothing is left for the per-read flush",
         {img + blob + sync},
         {{"pre-sync batch flush", img + blob}, {"Guacd sync forward to client", sync}}},
        {"a read ending inside an instruction sends it whole after the read completing it",
         {nop + blob.substr(0, 9), blob.substr(9)},
         {{"per-read flush", nop}, {"per-read flush", blob}}},
        {"bytes without any '.' wait for more", {"12", "34"}, {}},
        {"a batch never exceeds 16384 bytes",
         {b10k + b7k},
         {{"batch", b10k}, {"per-read flush", b7k}}},
        {"an instruction of 32768 bytes goes alone, after the batch",
         {nop + b32768},
         {{"(pre-large) batch", nop}, {"large instruction", b32768}}},
        {"one of 32767 bytes is batched",
         {b32767 + nop},
         {{"batch", b32767}, {"per-read flush", nop}}},
        {"a layer-0 size flushes the batch and goes alone",
         {nop + size0 + nop},
         {{"pre-size,0 batch flush", nop}, {"size,0 direct send", size0}, {"per-read flush", nop}}},
        {"a size of another layer is batched",
         {nop + size1 + nop},
         {{"per-read flush", nop + size1 + nop}}},
        {"a size with the single argument 0 goes alone",
         {size_single + nop},
         {{"size,0 direct send", size_single}, {"per-read flush", nop}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        next_case();
        for (const auto& read : c.reads) {
            feed(read);
        }
        std::vector<std::string> want_payloads, want_labels;
        for (const auto& [label, payload] : c.frames) {
            want_labels.push_back(label);
            want_payloads.push_back(payload);
        }
        EXPECT_EQ(sent(c.frames.size()).data, want_payloads);
        EXPECT_EQ(send_labels(*log), want_labels);
        EXPECT_FALSE(relay->discarding());
    }
}

TEST_F(GuacdRelayTest, ServerSizeIsSignalledToTheTubeThatHoldsTheChannel) {
    auto registry = std::make_shared<FakeTubeRegistry>();
    auto previous = tube_registry();
    install_tube_registry(registry);
    auto [signal_tx, signal_rx] = platform::async::unbounded_channel<SignalMessage>();
    FakeTube::State state;
    state.signal_sender = std::move(signal_tx);
    registry->add("tube-1", std::move(state));

    feed(ins("size", {"0", "1024", "768"}) + ins("size", {"1", "100", "100"}) + ins("size", {"0"}));
    std::vector<SignalMessage> signals;
    EXPECT_TRUE(wait_until([&] {
        while (auto s = signal_rx.try_recv()) {
            signals.push_back(std::move(*s));
        }
        return signals.size() >= 2;
    }));
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(signal_rx.try_recv().has_value()) << "a size of one argument is not reported";
    install_tube_registry(previous);

    ASSERT_EQ(signals.size(), 2u);
    std::vector<std::string> data;
    for (const auto& s : signals) {
        EXPECT_EQ(s.tube_id, "tube-1");
        EXPECT_EQ(s.kind, "guacd_instruction");
        EXPECT_EQ(s.conversation_id, "ch");
        EXPECT_EQ(s.signal_id.size(), 36u);
        EXPECT_EQ(s.status, "OK");
        EXPECT_EQ(s.progress, 2u);
        EXPECT_TRUE(s.success);
        data.push_back(s.data);
    }
    std::sort(data.begin(), data.end());  // two detached tasks: either may come first
    EXPECT_EQ(data,
              (std::vector<std::string>{"4.size,1.0,4.1024,3.768;", "4.size,1.1,3.100,3.100;"}));
    EXPECT_TRUE(log->has(kTarget,
                         "OUTBOUND: Server size instruction (actual session size) - sending to "
                         "signal system (channel_id: ch, conversation_id: conv, conn_no: 1, layer: "
                         "0, width: 1024, height: 768)"));
    EXPECT_TRUE(log->has(kTarget,
                         "OUTBOUND: Size instruction with insufficient args - skipping signal "
                         "(channel_id: ch, conversation_id: conv, opcode_name: size)"));
}

struct CloseCase {
    const char* name;
    std::optional<CloseConnectionReason> stored_before;
    std::string close_instruction;
    CloseSent close;
    std::optional<CloseConnectionReason> stored_after;
    std::optional<std::string> message_after;
    bool clean;
};

TEST_F(GuacdRelayTest, ErrorAndDisconnectEndTheConnectionTowardsThePeer) {
    const std::string nop = ins("nop");
    const std::string error = ins("error", {"Auth failed", "769"});
    const std::string disconnect = ins("disconnect");
    const std::vector<CloseCase> cases = {
        {"error",
         std::nullopt,
         error,
         {1, 14, "Guacd error: Auth failed, 769"},
         CloseConnectionReason::GuacdError,
         "Guacd error: Auth failed, 769",
         false},
        {"error without arguments",
         std::nullopt,
         ins("error"),
         {1, 14, "Guacd error"},
         CloseConnectionReason::GuacdError,
         "Guacd error",
         false},
        {"disconnect",
         std::nullopt,
         disconnect,
         {1, 0, "Guacd disconnect"},
         CloseConnectionReason::Normal,
         std::nullopt,
         true},
        {"a reason stored first wins, without a message",
         CloseConnectionReason::AdminClosed,
         error,
         {1, 12, ""},
         CloseConnectionReason::AdminClosed,
         std::nullopt,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        **ctx->close_reason.try_lock() = c.stored_before;
        **ctx->error_message.try_lock() = std::nullopt;
        next_case();
        // The instruction batched ahead of the close still reaches the peer, ahead of it.
        feed(nop + c.close_instruction + ins("sync", {"1", "1"}));
        const SentSince out = sent(3);
        EXPECT_EQ(out.closes, std::vector<CloseSent>{c.close});
        EXPECT_EQ(out.data, (std::vector<std::string>{nop, c.close_instruction}));
        EXPECT_EQ(stored_reason(), c.stored_after);
        EXPECT_EQ(stored_message(), c.message_after);
        EXPECT_EQ(relay->clean_disconnect(), c.clean);
        EXPECT_TRUE(relay->discarding());
        // Later bytes from guacd are dropped.
        feed(nop + ins("sync", {"2", "2"}));
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(sent(3).data.size(), 2u);
    }
    EXPECT_TRUE(
        log->has(kTarget,
                 "Guacd sent error opcode - closing connection (channel_id: ch, "
                 "conversation_id: conv, conn_no: 1, opcode: error, args: [\"Auth failed\", "
                 "\"769\"])"));
}

TEST_F(GuacdRelayTest, MalformedOutputClosesWithProtocolErrorAndDropsTheRest) {
    const std::string nop = ins("nop");
    const std::string garbage = "A.bad;" + std::string(150, 'z');
    feed(nop + garbage);
    const SentSince out = sent(2);
    const std::vector<CloseSent> want{
        {1, 19, "Guacd protocol parsing error: InvalidFormat(\"Invalid opcode length\")"}};
    EXPECT_EQ(out.closes, want);
    EXPECT_EQ(out.data, std::vector<std::string>{nop});
    EXPECT_EQ(stored_reason(), std::nullopt);
    EXPECT_TRUE(relay->discarding());
    const auto errors = log->at_level(kTarget, Level::Error);
    ASSERT_EQ(errors.size(), 1u);
    // The buffer holds the nop too: its first 100 bytes are listed.
    std::string bytes;
    const std::string held = nop + garbage;
    for (size_t i = 0; i < 100; ++i) {
        bytes += (i ? ", " : "") + std::to_string(static_cast<uint8_t>(held[i]));
    }
    EXPECT_EQ(errors[0],
              "Channel(ch): Conn 1: Error peeking/parsing Guacd instruction: "
              "InvalidFormat(\"Invalid opcode length\"). Buffer content (approx): [" +
                  bytes + "]. Closing connection. (conversation_id: conv)");
}

struct UnendingCase {
    const char* name;
    std::string held;  // the start of one instruction, exactly as long as the bound
    char past;         // one byte more, which still does not end it
};

// An instruction that never ends is held up to 1 MiB, and one byte more closes the connection.
TEST_F(GuacdRelayTest, AnInstructionThatNeverEndsIsHeldOnlyUpToTheBound) {
    const size_t bound = channel::kGuacdMaxInstruction;
    ASSERT_EQ(bound, 1048576u);
    // Elements as long as the reader allows, the last one cut at the bound.
    std::string long_elements = "4.blob,1.1,999999." + std::string(999999, 'x') + ",999999.";
    long_elements.resize(bound, 'x');
    // Short elements, the bound falling on a digit of the next one's length.
    std::string short_elements = "4.blob,";
    while (short_elements.size() < bound) {
        short_elements += short_elements.size() + 4 <= bound ? "1.x," : "1";
    }
    const std::vector<UnendingCase> cases = {
        {"long elements", long_elements, 'x'},
        {"short elements", short_elements, '.'},
    };
    const std::string nop = ins("nop");
    const std::string message =
        "Guacd protocol parsing error: InvalidFormat(\"Instruction exceeds 1048576 bytes without "
        "its end\")";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.held.size(), bound);
        next_case();
        feed(nop);
        for (size_t at = 0; at < c.held.size(); at += 65536) {
            feed(c.held.substr(at, 65536));
        }
        EXPECT_TRUE(sent(1).closes.empty());
        EXPECT_FALSE(relay->discarding());
        feed(std::string(1, c.past));
        const SentSince out = sent(2);
        EXPECT_EQ(out.data, std::vector<std::string>{nop});
        EXPECT_EQ(out.closes, (std::vector<CloseSent>{{1, 19, message}}));
        EXPECT_TRUE(relay->discarding());
    }
}

TEST_F(GuacdRelayTest, DownloadBlobsAreAcknowledgedToGuacdUntilTheirEnd) {
    const std::string ack7 = std::string(tessel_protocol::ack_instruction(7).view());
    feed(ins("blob", {"7", "AA=="}));  // no file for 7 yet
    feed(ins("file", {"7", "text/plain", "a.txt"}) + ins("blob", {"7", "AA=="}) +
         ins("blob", {"8", "AA=="}));
    feed(ins("blob", {"+7", "AA=="}) + ins("end", {"7"}) + ins("blob", {"7", "AA=="}));
    EXPECT_EQ(acks_to_guacd(), (std::vector<std::string>{ack7, ack7}));
    EXPECT_EQ(ack7, "3.ack,1.7,2.OK,1.0;");
    // All of it still reaches the peer.
    EXPECT_EQ(sent(3).data.size(), 3u);
}

TEST_F(GuacdRelayTest, GuacdsAckOfATrackedUploadIsReportedToTheAccelerator) {
    auto [ack_tx, ack_rx] = platform::async::unbounded_channel<uint32_t>();
    channel::UploadAcceleratorHandle handle{std::move(ack_tx),
                                            std::make_shared<std::atomic<bool>>(true),
                                            std::make_shared<channel::TrackedStreams>()};
    handle.tracked->insert(3);
    ctx->upload = handle;
    relay.emplace(*ctx, clock);
    const std::string ack3 = std::string(tessel_protocol::ack_instruction(3).view());
    const std::string ack4 = std::string(tessel_protocol::ack_instruction(4).view());
    feed(ack3 + ack4);
    std::vector<uint32_t> reported;
    while (auto i = ack_rx.try_recv()) {
        reported.push_back(*i);
    }
    EXPECT_EQ(reported, std::vector<uint32_t>{3});
    EXPECT_EQ(sent(1).data, std::vector<std::string>{ack3 + ack4});
}

TEST_F(GuacdRelayTest, SilentGuacdIsTakenForAFailedDatabaseLoginAfterTenSeconds) {
    const std::string message = "Database connection failed: authentication failed";
    clock->advance(platform::async::Duration::from_secs(10));
    EXPECT_FALSE(rt()->block_on(relay->idle_check())) << "10 s is not yet past the limit";
    clock->advance(platform::async::Duration::from_millis(1));
    EXPECT_TRUE(rt()->block_on(relay->idle_check()));
    const SentSince out = sent(2);
    EXPECT_EQ(out.data, std::vector<std::string>{"5.error,49." + message + ",3.512;"});
    EXPECT_EQ(out.closes, (std::vector<CloseSent>{{1, 14, message}}));
    EXPECT_EQ(stored_reason(), CloseConnectionReason::GuacdError);
    EXPECT_EQ(stored_message(), message);
    EXPECT_TRUE(ctx->should_exit->load());

    // A single byte from guacd is enough to rule it out for good.
    relay.emplace(*ctx, clock);
    feed("4");
    clock->advance(platform::async::Duration::from_secs(60));
    EXPECT_FALSE(rt()->block_on(relay->idle_check()));
}

// ---- whole connections through a running channel ----

FakeGuacdOptions silent_guacd() {
    FakeGuacdOptions options;
    options.answer_handshake = false;
    return options;
}
FakeGuacdOptions guacd_saying(std::string after_ready, bool ack_blobs = false) {
    FakeGuacdOptions options;
    options.after_ready = std::move(after_ready);
    options.ack_blobs = ack_blobs;
    return options;
}

class GuacdConnectionTest : public ChannelRigTest {
  protected:
    void start(FakeGuacdServer& guacd) {
        auto& ch = *rig->channel;
        ch.active_protocol = ActiveProtocol::Guacd;
        ch.guacd.host = "127.0.0.1";
        ch.guacd.port = guacd.endpoint().port();
        ch.guacd.clock = clock;
        (**ch.guacd.params.try_lock())["protocol"] = "rdp";
        ch.timeouts.guacd_handshake = platform::async::Duration::from_millis(300);
        ch.services.process_control_message =
            channel::default_channel_services().process_control_message;
        run = rig->start();
    }
    void TearDown() override {
        rig->close_receive_queue();
        Rig::finish(run);
        ChannelRigTest::TearDown();
    }
    // Opens connection 1 and waits for the peer's answer.
    bool open_session(FakeGuacdServer& guacd) {
        rig->deliver(control_frame(ControlMessage::OpenConnection, be32(1)));
        return guacd.wait_session() && wait_until([&] {
                   return !control_data(*rig->fake, ControlMessage::ConnectionOpened).empty();
               });
    }

    std::shared_ptr<platform::async::ManualClock> clock =
        std::make_shared<platform::async::ManualClock>();
    platform::async::TaskHandle<RunOutcome> run;
};

TEST_F(GuacdConnectionTest, HandshakeTimeLimitIsReportedTwice) {
    FakeGuacdServer guacd(silent_guacd());
    start(guacd);
    rig->deliver(control_frame(ControlMessage::OpenConnection, be32(1)));
    ASSERT_TRUE(wait_until([&] { return closes_sent(*rig->fake).size() == 2; }));
    EXPECT_EQ(closes_sent(*rig->fake),
              (std::vector<CloseSent>{{1, 14, "Guacd handshake timed out"},
                                      {1, 10, "Guacd handshake timed out"}}));
    EXPECT_FALSE(rig->connections.contains(1));
}

TEST_F(GuacdConnectionTest, GuacdsDisconnectIsACleanEndNotALostConnection) {
    const std::string first = ins("size", {"0", "800", "600"});
    FakeGuacdServer guacd(guacd_saying(first));
    start(guacd);
    ASSERT_TRUE(open_session(guacd));
    const std::string png = ins("png", {"14", "0", "0", "0", "iVBORw0K"});
    guacd.write(png + ins("sync", {"5", "5"}));
    guacd.write(ins("disconnect"));
    ASSERT_TRUE(wait_until([&] { return closes_sent(*rig->fake).size() == 1; }));
    guacd.end();
    ASSERT_TRUE(
        wait_until([&] { return !control_data(*rig->fake, ControlMessage::SendEOF).empty(); }));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(closes_sent(*rig->fake), (std::vector<CloseSent>{{1, 0, "Guacd disconnect"}}));
    EXPECT_EQ(control_data(*rig->fake, ControlMessage::SendEOF), std::vector<std::string>{be32(1)});
    EXPECT_EQ(data_sent(*rig->fake, 1), first + png + ins("sync", {"5", "5"}) + ins("disconnect"));
}

TEST_F(GuacdConnectionTest, KeepAliveSaysNopEveryFiveSecondsUntilTheChannelEnds) {
    FakeGuacdServer guacd(guacd_saying(ins("nop")));
    start(guacd);
    ASSERT_TRUE(open_session(guacd));
    const auto nops = [&] {
        const auto got = guacd.received();
        return std::count(got.begin(), got.end(), "3.nop;");
    };
    ASSERT_TRUE(wait_until([&] { return clock->sleepers() >= 1; }));
    clock->advance(platform::async::Duration::from_millis(4999));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(nops(), 0);
    clock->advance(platform::async::Duration::from_millis(1));
    EXPECT_TRUE(wait_until([&] { return nops() == 1; }));
    ASSERT_TRUE(wait_until([&] { return clock->sleepers() >= 1; }));
    clock->advance(platform::async::Duration::from_secs(5));
    EXPECT_TRUE(wait_until([&] { return nops() == 2; }));

    ASSERT_TRUE(wait_until([&] { return clock->sleepers() >= 1; }));
    rig->should_exit->store(true);
    clock->advance(platform::async::Duration::from_secs(5));
    EXPECT_TRUE(wait_until([&] { return clock->sleepers() == 0; })) << "the task ended";
    EXPECT_EQ(nops(), 2);
}

TEST_F(GuacdConnectionTest, OneMebibyteUploadCompletesWithInputInterleaved) {
    FakeGuacdServer guacd(guacd_saying(ins("nop"), true));
    start(guacd);
    ASSERT_TRUE(open_session(guacd));
    std::vector<std::string> sent;
    sent.push_back(ins("file", {"1", "application/octet-stream", "big.bin"}));
    const size_t chunk = 6144;
    std::string all;
    for (size_t i = 0; all.size() < (1u << 20); ++i) {
        std::string part(chunk, static_cast<char>('A' + i % 26));
        all += part;
        sent.push_back(ins("blob", {"1", part}));
        sent.push_back(ins("mouse", {std::to_string(i % 800), "300", "0"}));
        if (i % 10 == 0) {
            sent.push_back(ins("key", {"65", "1"}));
        }
    }
    sent.push_back(ins("end", {"1"}));
    for (const auto& instruction : sent) {
        rig->deliver(encoded_frame(1, bytes_of(instruction)));
    }
    ASSERT_TRUE(wait_until([&] { return guacd.received().size() >= sent.size(); }, 20s))
        << "guacd has " << guacd.received().size() << " of " << sent.size();
    // guacd sees every instruction; the uploads' own order is kept, and input is not held
    // behind the upload.
    std::vector<std::string> got = guacd.received();
    got.erase(std::remove(got.begin(), got.end(), "3.nop;"), got.end());
    std::vector<std::string> got_blobs, sent_blobs;
    for (const auto& s : got) {
        if (s.starts_with("4.blob,"))
            got_blobs.push_back(s);
    }
    for (const auto& s : sent) {
        if (s.starts_with("4.blob,"))
            sent_blobs.push_back(s);
    }
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got_blobs == sent_blobs) << "blobs differ";
    EXPECT_EQ(got.back(), ins("end", {"1"}));
}

TEST_F(GuacdConnectionTest, ClosingTheConnectionEndsItsBackendWithoutWaitingOutTheBound) {
    FakeGuacdServer guacd(guacd_saying(ins("nop")));
    start(guacd);
    ASSERT_TRUE(open_session(guacd));
    auto record = rig->connections.remove(1);
    ASSERT_TRUE(record.has_value());
    const auto started = std::chrono::steady_clock::now();
    rt()->block_on(graceful_shutdown(*record, "ch", 1));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
    EXPECT_FALSE(LogCapture::get().has(
        kModelsLogTarget, "Backend shutdown timeout (2s), aborting (channel_id: ch, conn_no: 1)"));
    EXPECT_TRUE(wait_until([&] { return guacd.peer_ended(); })) << "guacd saw the end of stream";
}

}  // namespace
}  // namespace velmora_qor_webrtc
