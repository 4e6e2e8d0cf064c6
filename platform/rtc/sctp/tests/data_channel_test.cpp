/*
 * Tests of data channels over a Pair of ends. They cover ids split by role parity, byte-exact
 * ordered delivery with the ppid of each kind, unordered and partially reliable options, the
 * message size limit in each direction, sending before open, closing and reusing an id, the
 * buffered amount with its low threshold, negotiated channels, and refused options. Each end's
 * outgoing record holds the DATA chunks it put on the wire, so tests can check the stream id, ppid
 * and unordered flag as they were actually sent.
 */
#include <gtest/gtest.h>

#include "harness.hpp"
#include "platform/rtc/sctp/ppid.hpp"

using namespace sctp_test;
using sctp::ReadyState;
namespace ppid = platform::rtc::sctp::ppid;

TEST(SctpDataChannel, BothEndsOpenChannelsWithIdsByRole) {
    Pair pair;
    // Created before start: no id until the role is known.
    auto early = pair.a->create("early", {.protocol = "guac"});
    EXPECT_FALSE(early->id().has_value());
    ASSERT_TRUE(pair.start());
    auto a2 = pair.a->create("a-second");
    auto b1 = pair.b->create("b-first");
    auto b2 = pair.b->create("b-second");

    // Each end waits for the two channels the other end opened; the comparison below pairs them by
    // index, so their arrival order must match the order of creation.
    ASSERT_TRUE(pair.b->seen->incoming.wait_size(2));
    ASSERT_TRUE(pair.a->seen->incoming.wait_size(2));
    auto check = [](const std::vector<std::shared_ptr<sctp::DataChannel>>& local,
                    const std::vector<std::shared_ptr<sctp::DataChannel>>& remote, int parity) {
        ASSERT_EQ(local.size(), remote.size());
        for (size_t i = 0; i < local.size(); ++i) {
            ASSERT_TRUE(local[i]->id().has_value());
            // In this pair, a's ids are even (parity 0) and b's ids are odd (parity 1).
            EXPECT_EQ(*local[i]->id() % 2, parity) << local[i]->label();
            EXPECT_EQ(remote[i]->id(), local[i]->id());
            EXPECT_EQ(remote[i]->label(), local[i]->label());
            EXPECT_EQ(remote[i]->protocol(), local[i]->protocol());
            EXPECT_EQ(remote[i]->ready_state(), ReadyState::Open);
            // The remote side is already Open when it is reported, while the local side is polled
            // because it may turn Open a little later.
            EXPECT_TRUE(wait_until([&] { return local[i]->ready_state() == ReadyState::Open; }));
        }
    };
    check({early, a2}, pair.b->seen->incoming.snapshot(), 0);
    check({b1, b2}, pair.a->seen->incoming.snapshot(), 1);
    EXPECT_NE(early->id(), a2->id());
    // A DCEP chunk on the channel's own stream shows that the channel was opened in-band.
    EXPECT_TRUE(pair.a->outgoing.saw(*early->id(), ppid::kDcep));
    EXPECT_TRUE(pair.b->outgoing.saw(*b1->id(), ppid::kDcep));

    // A handler set on a channel that is already open runs at once, and only then.
    int runs = 0;
    // on_open runs inside this call because a2 is already open, so runs is 1 as soon as run()
    // returns.
    pair.a->run([&] { a2->on_open([&] { ++runs; }); });
    EXPECT_EQ(runs, 1);
}

TEST(SctpDataChannel, MessagesArriveByteExactInOrderWithTheirKind) {
    ConnectedChannel c;
    struct Case {
        size_t size;
        bool binary;
        uint32_t ppid;
    };
    // Empty messages use their own ppids rather than the ordinary binary and string ones; the
    // 16384- and 262144-byte bodies span many DATA chunks.
    const Case cases[] = {
        {0, true, ppid::kBinaryEmpty}, {0, false, ppid::kStringEmpty},
        {1, true, ppid::kBinary},      {1, false, ppid::kString},
        {16384, true, ppid::kBinary},  {16384, false, ppid::kString},
        {262144, true, ppid::kBinary}, {262144, false, ppid::kString},
    };
    struct Direction {
        const char* name;
        End& from;
        std::shared_ptr<sctp::DataChannel> sender;
        std::shared_ptr<ChannelLog> receiver;
    };
    Direction directions[] = {{"a to b", *c.pair.a, c.mine, c.their_log},
                              {"b to a", *c.pair.b, c.theirs, c.my_log}};
    for (auto& d : directions) {
        SCOPED_TRACE(d.name);
        std::vector<std::vector<uint8_t>> sent;
        d.from.run([&] {
            uint8_t seed = 0;
            for (const auto& k : cases) {
                // The seed is incremented before each use, so the messages get seeds 1 through 8
                // and a swapped or mixed-up message shows as a mismatch.
                auto body = pattern(k.size, ++seed);
                if (!k.binary) {
                    for (auto& byte : body) {
                        // Each byte is mapped onto a lowercase letter, so text sends carry valid
                        // text; for example, byte 30 becomes 'e'.
                        byte = static_cast<uint8_t>('a' + byte % 26);  // valid text
                    }
                }
                auto r = k.binary ? d.sender->send_binary(body)
                                  : d.sender->send_text(
                                        {reinterpret_cast<const char*>(body.data()), body.size()});
                // A successful send returns the accepted size. SIZE_MAX as the fallback makes a
                // failure unequal even to the zero-byte cases.
                EXPECT_EQ(r.value_or(SIZE_MAX), k.size);
                sent.push_back(std::move(body));
            }
        });
        ASSERT_TRUE(d.receiver->messages.wait_size(std::size(cases)));
        auto got = d.receiver->messages.snapshot();
        ASSERT_EQ(got.size(), std::size(cases));
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].binary, cases[i].binary) << i;
            EXPECT_TRUE(std::equal(got[i].data.span().begin(), got[i].data.span().end(),
                                   sent[i].begin(), sent[i].end()))
                << "message " << i << " of " << cases[i].size << " bytes";
            // Both directions are checked on c.mine's id, because the channel uses the same stream
            // id at both ends.
            EXPECT_TRUE(d.from.outgoing.saw(*c.mine->id(), cases[i].ppid)) << i;
        }
    }
}

TEST(SctpDataChannel, UnorderedAndPartiallyReliableChannelsOpenAsAsked) {
    const struct {
        const char* name;
        sctp::DataChannelOptions options;
    } cases[] = {
        {"unordered", {.ordered = false}},
        {"max retransmits", {.max_retransmits = 0}},
        {"max lifetime, unordered", {.ordered = false, .max_packet_life_time = 150}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        ConnectedChannel c({}, k.options);
        EXPECT_EQ(c.theirs->ordered(), k.options.ordered);
        EXPECT_EQ(c.theirs->max_retransmits(), k.options.max_retransmits);
        EXPECT_EQ(c.theirs->max_packet_life_time(), k.options.max_packet_life_time);
        c.pair.a->run([&] { return c.mine->send_text("after ack"); });
        ASSERT_TRUE(c.their_log->messages.wait_size(1));
        EXPECT_EQ(c.their_log->messages.snapshot()[0].data.view(), "after ack");
        bool unordered_on_wire = false;
        for (auto& chunk : c.pair.a->outgoing.chunks()) {
            // Only chunks with the string ppid count, which leaves out the DCEP chunks; the last
            // such chunk decides the result.
            if (chunk.ppid == ppid::kString) {
                unordered_on_wire = chunk.unordered;
            }
        }
        // The max-retransmits case stays ordered, so only the unordered option should set the flag
        // on the wire.
        EXPECT_EQ(unordered_on_wire, !k.options.ordered);
    }
}

TEST(SctpDataChannel, SendRefusesWhatThePeerCannotTake) {
    const struct {
        const char* name;
        std::optional<uint64_t> remote_limit;
        uint64_t expected_limit;
    } cases[] = {
        {"no a=max-message-size", std::nullopt, 65536},
        {"65536", 65536, 65536},
        {"262144", 262144, 262144},
        // No limit from the peer: what usrsctp takes in one piece is the limit.
        {"0 means no limit", 0, 1024 * 1024},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        Pair::Options options;
        options.a_sees_b.max_message_size = k.remote_limit;
        ConnectedChannel c(options);
        // The limit follows what a was told about b: 65536 when nothing was advertised, and 1 MiB
        // when the value is 0.
        EXPECT_EQ(c.pair.a->run([&] { return c.pair.a->assoc->max_message_size(); }),
                  k.expected_limit);
        // A message of exactly the limit is accepted, and one byte more is refused with
        // MessageTooLarge.
        auto at_limit =
            c.pair.a->run([&] { return c.mine->send_binary(pattern(k.expected_limit, 1)); });
        auto over =
            c.pair.a->run([&] { return c.mine->send_binary(pattern(k.expected_limit + 1, 2)); });
        EXPECT_TRUE(at_limit.has_value());
        ASSERT_FALSE(over.has_value());
        EXPECT_EQ(over.error().code, sctp::ErrorCode::MessageTooLarge);
    }
}

TEST(SctpDataChannel, SendOnAChannelNotYetOpenFailsWithTheStackText) {
    // The pair is never started, so the channel cannot open and the send must fail with NotOpen.
    Pair pair;
    auto ch = pair.a->create("waiting");
    auto sent = pair.a->run([&] { return ch->send_text("too early"); });
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().code, sctp::ErrorCode::NotOpen);
    EXPECT_EQ(sent.error().text, "DataChannel is not opened");
}

TEST(SctpDataChannel, AnIncomingMessageOverTheLocalLimitIsDroppedAndTheNextArrives) {
    // `a` believes `b` takes anything; `b` holds to the 262144 it advertises.
    Pair::Options options;
    // A value of 0 lets a send up to 1 MiB, so a message one byte over b's own limit leaves a and
    // is dropped by b.
    options.a_sees_b.max_message_size = 0;
    ConnectedChannel c(options);
    c.pair.a->run([&] {
        EXPECT_TRUE(c.mine->send_binary(pattern(sctp::kLocalMaxMessageSize + 1, 3)));
        EXPECT_TRUE(c.mine->send_text("after"));
    });
    ASSERT_TRUE(c.their_log->messages.wait_size(1));
    // The pause gives the oversized message time to arrive if it were going to, so the count of 1
    // shows it was really dropped.
    std::this_thread::sleep_for(50ms);
    auto got = c.their_log->messages.snapshot();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data.view(), "after");
}

TEST(SctpDataChannel, CloseFromEitherSideIsSeenOnTheOtherAndFreesTheId) {
    for (bool closer_is_opener : {true, false}) {
        SCOPED_TRACE(closer_is_opener ? "opener closes" : "peer closes");
        ConnectedChannel c;
        End& closer = closer_is_opener ? *c.pair.a : *c.pair.b;
        auto& closing = closer_is_opener ? c.mine : c.theirs;
        auto& other_log = closer_is_opener ? c.their_log : c.my_log;
        // The 200000-byte body spans many packets, and close() is requested right after send() on
        // the same executor turn.
        auto last = pattern(200000, 9);
        // What was sent before close still arrives.
        closer.run([&] {
            EXPECT_TRUE(closing->send_binary(last));
            closing->close();
            // The channel stays Closing until the stream is reset, and turns Closed only
            // afterwards.
            EXPECT_EQ(closing->ready_state(), ReadyState::Closing);
        });
        EXPECT_TRUE(c.my_log->saw("close"));
        EXPECT_TRUE(c.their_log->saw("close"));
        EXPECT_EQ(c.mine->ready_state(), ReadyState::Closed);
        EXPECT_EQ(c.theirs->ready_state(), ReadyState::Closed);
        auto got = other_log->messages.snapshot();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_TRUE(std::equal(got[0].data.span().begin(), got[0].data.span().end(), last.begin(),
                               last.end()));

        // The stream is reset both ways: the id serves a new channel.
        auto again = c.pair.a->create("again");
        EXPECT_EQ(again->id(), c.mine->id());
        ASSERT_TRUE(c.pair.b->seen->incoming.wait_size(2));
        auto peer = c.pair.b->seen->incoming.snapshot()[1];
        // The log is attached to b's second incoming channel only after it appears, and messages
        // sent after Open still reach it.
        auto log = ChannelLog::attach(*c.pair.b, peer);
        ASSERT_TRUE(wait_until([&] { return again->ready_state() == ReadyState::Open; }));
        c.pair.a->run([&] { return again->send_text("reused"); });
        ASSERT_TRUE(log->messages.wait_size(1));
        EXPECT_EQ(log->messages.snapshot()[0].data.view(), "reused");
    }
}

TEST(SctpDataChannel, BufferedAmountCountsWhatIsHeldAndFallsToTheThreshold) {
    ConnectedChannel c;
    constexpr size_t kMessage = 64 * 1024;
    // 40 messages of 65536 bytes make 2621440 bytes, more than usrsctp's send buffer, so the tail
    // of them waits in the send path.
    constexpr size_t kCount = 40;  // more than the SCTP send buffer: some wait in our queue
    constexpr uint64_t kThreshold = 256 * 1024;
    uint64_t right_after = c.pair.a->run([&] {
        c.mine->set_buffered_amount_low_threshold(kThreshold);
        // A single Bytes value is reused for all 40 sends.
        auto body = platform::bytes::Bytes::copy_from(pattern(kMessage, 4));
        for (size_t i = 0; i < kCount; ++i) {
            EXPECT_TRUE(c.mine->send_binary(body));
        }
        // Nothing can be acknowledged while this handler holds the executor.
        return c.mine->buffered_amount();
    });
    // The buffered amount counts both what waits in the send path and what usrsctp still holds: 40
    // × 65536.
    EXPECT_EQ(right_after, kMessage * kCount);
    // The amount falls from 2621440 to at or below 262144 once; the count of 1 below shows the low
    // event is not repeated on the way down to 0.
    EXPECT_TRUE(c.my_log->saw("low"));
    ASSERT_TRUE(c.their_log->messages.wait_size(kCount));
    EXPECT_TRUE(wait_until([&] { return c.mine->buffered_amount() == 0; }));
    auto events = c.my_log->events.snapshot();
    EXPECT_EQ(std::count(events.begin(), events.end(), "low"), 1);
}

TEST(SctpDataChannel, NegotiatedChannelsOpenWithoutTheEstablishmentProtocol) {
    Pair pair;
    // Both ends agree on id 42 without DCEP; creating a second channel with id 42 on a is refused
    // even before start.
    sctp::DataChannelOptions negotiated{.negotiated = true, .id = 42};
    auto mine = pair.a->create("agreed", negotiated);
    auto theirs = pair.b->create("agreed", negotiated);
    ASSERT_TRUE(mine && theirs);
    auto duplicate =
        pair.a->run([&] { return pair.a->assoc->create_data_channel("x", negotiated); });
    ASSERT_FALSE(duplicate.has_value());
    EXPECT_EQ(duplicate.error().code, sctp::ErrorCode::IdInUse);

    auto log = ChannelLog::attach(*pair.b, theirs);
    ASSERT_TRUE(pair.start());
    ASSERT_TRUE(wait_until([&] {
        return mine->ready_state() == ReadyState::Open && theirs->ready_state() == ReadyState::Open;
    }));
    pair.a->run([&] { return mine->send_text("no handshake"); });
    ASSERT_TRUE(log->messages.wait_size(1));
    EXPECT_EQ(log->messages.snapshot()[0].data.view(), "no handshake");
    // Neither end sent DCEP on stream 42, and b reports no incoming channel: the channel came only
    // from its own create.
    EXPECT_FALSE(pair.a->outgoing.saw(42, ppid::kDcep));
    EXPECT_FALSE(pair.b->outgoing.saw(42, ppid::kDcep));
    EXPECT_EQ(pair.b->seen->incoming.size(), 0u);
}

TEST(SctpDataChannel, ContradictoryOptionsAreRefused) {
    Pair pair;
    const struct {
        const char* name;
        sctp::DataChannelOptions options;
    } cases[] = {
        {"both reliability limits", {.max_retransmits = 1, .max_packet_life_time = 10}},
        {"negotiated without id", {.negotiated = true}},
        {"negotiated id beyond the streams", {.negotiated = true, .id = 65535}},
    };
    for (const auto& k : cases) {
        auto made = pair.a->run([&] { return pair.a->assoc->create_data_channel("x", k.options); });
        ASSERT_FALSE(made.has_value()) << k.name;
        EXPECT_EQ(made.error().code, sctp::ErrorCode::InvalidArgument) << k.name;
    }
}
