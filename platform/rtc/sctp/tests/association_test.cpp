/*
 * Tests of a whole association through the harness's Pair and ConnectedChannel: connecting
 * whichever end starts first, closing one end, repeated open and close cycles, and a handler that
 * destroys its own association. Work on an end runs through that end's run(), and the tests
 * observe results through the recorded states, logs and mailboxes, which they wait on with
 * timeouts rather than sleeping. The last test checks the case where the object running a callback
 * is freed from inside that callback.
 */
#include <thread>

#include <gtest/gtest.h>

#include "harness.hpp"
#include "platform/bytes/bytes.hpp"
#include "platform/rtc/sctp/registry.hpp"

using namespace sctp_test;
using sctp::AssociationState;

TEST(SctpAssociation, ConnectsWhicheverEndStartsFirst) {
    // The later end gets the other's INIT before its own start(): it must keep it, not answer
    // it with an ABORT.
    for (auto delay : {0ms, 50ms}) {
        SCOPED_TRACE(delay.count());
        // With a 50 ms delay, b's start() comes after a's INIT has already reached b, so b must
        // keep that INIT; with 0 ms, both INITs cross and the ends open simultaneously.
        Pair pair({.b_starts_later = delay});
        ASSERT_TRUE(pair.start());
        for (auto* end : {pair.a.get(), pair.b.get()}) {
            // The recorded states must be exactly Connecting then Connected, so an aborted first
            // attempt that passed through Closed would fail the check.
            EXPECT_EQ(end->seen->states.snapshot(),
                      (std::vector{AssociationState::Connecting, AssociationState::Connected}));
            EXPECT_EQ(end->run([&] { return end->assoc->state(); }), AssociationState::Connected);
        }
    }
}

TEST(SctpAssociation, ClosingOneEndClosesThePeerAndItsChannels) {
    ConnectedChannel c;
    c.pair.a->run([&] { c.pair.a->assoc->close(); });

    EXPECT_TRUE(c.my_log->saw("close"));
    EXPECT_TRUE(c.their_log->saw("close"));
    for (auto* end : {c.pair.a.get(), c.pair.b.get()}) {
        EXPECT_TRUE(end->seen->states.wait_for(
            [](AssociationState s) { return s == AssociationState::Closed; }));
    }
    EXPECT_EQ(c.mine->ready_state(), sctp::ReadyState::Closed);
    EXPECT_EQ(c.theirs->ready_state(), sctp::ReadyState::Closed);
    // Sending after the close fails at once with the stack's not-opened text; it is not queued.
    auto sent = c.pair.b->run([&] { return c.theirs->send_text("late"); });
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().text, "DataChannel is not opened");
}

TEST(SctpAssociation, ManyOpenCloseCyclesLeaveNothingBehind) {
    size_t blocks_before = platform::bytes::live_storage_blocks();
    for (int cycle = 0; cycle < 200; ++cycle) {
        ConnectedChannel c;
        c.pair.a->run([&] { return c.mine->send_binary(pattern(1000, 1)); });
        ASSERT_TRUE(c.their_log->messages.wait_size(1)) << cycle;
        // Half the cycles close explicitly, half only drop the associations.
        if (cycle % 2 == 0) {
            c.pair.b->run([&] { c.pair.b->assoc->close(); });
        }
    }
    // Every association made in the 200 cycles must have left the registry by now, including those
    // that were only dropped.
    EXPECT_EQ(platform::rtc::sctp::detail::registry_size(), 0u);
    EXPECT_TRUE(
        wait_until([&] { return platform::bytes::live_storage_blocks() <= blocks_before; }, 5s));
}

TEST(SctpAssociation, AHandlerMayDestroyTheAssociationThatRunsIt) {
    ConnectedChannel c;
    Mailbox<std::string> done;
    c.pair.b->run([&] {
        c.theirs->on_message([&](const sctp::Message&) {
            // The association is dropped from inside its own channel's message handler, while the
            // other four messages may still be waiting in the same pass.
            c.pair.b->assoc.reset();
            done.push("destroyed");
        });
    });
    c.pair.a->run([&] {
        // Several in one go: the rest arrive in the same pass over the library's output.
        for (int i = 0; i < 5; ++i) {
            EXPECT_TRUE(c.mine->send_text("bye"));
        }
    });
    ASSERT_TRUE(done.wait_size(1));
    // Once b's association is gone, a must still see its own association reach Closed.
    EXPECT_TRUE(c.pair.a->seen->states.wait_for(
        [](AssociationState s) { return s == AssociationState::Closed; }));
    // The pause gives a late delivery of one of the remaining messages time to run the handler
    // again, which would show as a second push.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(done.size(), 1u);
    EXPECT_EQ(c.theirs->ready_state(), sctp::ReadyState::Closed);
}
