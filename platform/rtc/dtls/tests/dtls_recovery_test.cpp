// Lost handshake datagrams, peers that never answer, and datagrams that arrive too early.
#include <gtest/gtest.h>

#include "platform/rtc/dtls/tests/dtls_pipe.hpp"

namespace platform::rtc::dtls::testing {
namespace {

using State = DtlsState;
using namespace std::chrono_literals;

// kCipherChange and kHandshake are record content types, matched together with an epoch by
// content() below.
constexpr uint8_t kCipherChange = 20;
constexpr uint8_t kHandshake = 22;

// Side a is the client, b the server.
struct DropCase {
    // Printed by PrintTo and used as the test-name suffix, so each case needs a unique name made
    // of letters, digits and underscores.
    const char* name;
    // True filters side a's outgoing datagrams, false side b's.
    bool from_client;
    // Predicate over a record header; drop_first drops the first count datagrams it accepts.
    std::function<bool(const RecordHead&)> match;
    // Also the exact number of drops checked after the handshake, so the matching flight has to be
    // sent at least this many times.
    int count;
};
// Lets gtest print a case by its name, since the std::function member has no printer of its own.
void PrintTo(const DropCase& c, std::ostream* os) {
    *os << c.name;
}

// Matches on the handshake message type alone, whatever the epoch or content type.
auto handshake_message(int type) {
    return [type](const RecordHead& h) { return h.handshake_type == type; };
}
// Matches on content type and epoch; kHandshake at epoch 1 is the first handshake record under the
// new keys, the one the cases call finished.
auto content(uint8_t type, uint16_t epoch) {
    return
        [type, epoch](const RecordHead& h) { return h.content_type == type && h.epoch == epoch; };
}

class LostHandshakeDatagram : public DtlsTest, public ::testing::WithParamInterface<DropCase> {};

TEST_P(LostHandshakeDatagram, IsRecoveredByRetransmission) {
    const DropCase& c = GetParam();
    DtlsConfig fast;
    // Both sides get the short first timeout, because the side that lost a datagram, or its peer,
    // has to retransmit before the handshake can go on.
    fast.initial_retransmit_timeout = 50ms;
    Pipe pipe(*rt, fast, fast);
    (c.from_client ? pipe.a() : pipe.b()).drop = drop_first(c.match, c.count);
    pipe.connect(DtlsRole::Client);
    ASSERT_TRUE(pipe.a().wait_state(State::Connected));
    ASSERT_TRUE(pipe.b().wait_state(State::Connected));
    // Shows the filter really removed count datagrams, so a passing handshake is not just one
    // where nothing was dropped.
    EXPECT_EQ((c.from_client ? pipe.a() : pipe.b()).datagrams_dropped.load(),
              static_cast<size_t>(c.count));
    // Data both ways after recovery shows the two sides agree on keys, not only that both reported
    // Connected.
    ASSERT_TRUE(pipe.a().send(pattern(3000, 1)));
    ASSERT_TRUE(pipe.b().send(pattern(3000, 2)));
    ASSERT_TRUE(pipe.b().wait_received(1));
    ASSERT_TRUE(pipe.a().wait_received(1));
    EXPECT_EQ(pipe.b().seen_data(), std::vector<Bytes>{pattern(3000, 1)});
    EXPECT_EQ(pipe.a().seen_data(), std::vector<Bytes>{pattern(3000, 2)});
}

INSTANTIATE_TEST_SUITE_P(
    Dtls, LostHandshakeDatagram,
    ::testing::Values(DropCase{"client_hello", true, handshake_message(1), 1},
                      DropCase{"client_hello_three_times", true, handshake_message(1), 3},
                      DropCase{"server_hello", false, handshake_message(2), 1},
                      DropCase{"server_certificate", false, handshake_message(11), 1},
                      DropCase{"client_key_exchange", true, handshake_message(16), 1},
                      DropCase{"client_cipher_change", true, content(kCipherChange, 0), 1},
                      DropCase{"client_finished", true, content(kHandshake, 1), 1},
                      DropCase{"server_cipher_change", false, content(kCipherChange, 0), 1},
                      // The server has completed by then: the client's retransmitted flight must
                      // make it send its last flight again.
                      DropCase{"server_finished", false, content(kHandshake, 1), 1}),
    [](const auto& info) { return std::string(info.param.name); });

class SilentPeer : public DtlsTest, public ::testing::WithParamInterface<DtlsRole> {};

TEST_P(SilentPeer, FailsWhenTheHandshakeBoundPasses) {
    DtlsConfig bounded;
    // The 400 ms bound is what the elapsed-time limits and the error text below are pinned to.
    bounded.handshake_timeout = 400ms;
    bounded.initial_retransmit_timeout = 50ms;
    Pipe pipe(*rt, bounded);
    Endpoint& a = pipe.a();
    // Every datagram from a is dropped, so a gets no answer whichever role it plays.
    a.drop = drop_all();
    // a is otherwise set up as for a real connection, so the timeout is the only cause of failure.
    a.trust(pipe.b());
    // Taken just before start, so elapsed measures the handshake alone.
    auto started = std::chrono::steady_clock::now();
    a.start(GetParam());
    ASSERT_TRUE(a.wait_state(State::Failed));
    auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_GE(elapsed, 400ms);
    // The upper bound leaves a second of slack for late timers and thread scheduling.
    EXPECT_LT(elapsed, 1400ms);
    EXPECT_EQ(a.seen_errors(), std::vector<std::string>{"DTLS handshake timed out after 400ms"});
    // Exactly two states: Connected never comes, and Failed is reported once.
    EXPECT_EQ(a.seen_states(), (std::vector<State>{State::Connecting, State::Failed}));
    // Only the client sends unprompted; a server waits for a hello, so its count is not pinned.
    if (GetParam() == DtlsRole::Client) {
        // Hellos at 0, 50, 150 and 350 ms: a doubling interval (a late timer may cost the
        // last one; a fixed interval would send eight).
        EXPECT_GE(a.datagrams_sent.load(), 3u);
        EXPECT_LE(a.datagrams_sent.load(), 4u);
    }
    // Nothing fires after failing.
    size_t sent = a.datagrams_sent.load();
    // Any datagram or state change in these 200 ms would have come from a timer still running
    // after the failure.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(a.datagrams_sent.load(), sent);
    EXPECT_EQ(a.seen_states().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Dtls, SilentPeer, ::testing::Values(DtlsRole::Client, DtlsRole::Server),
                         [](const auto& info) { return std::string(to_string(info.param)); });

TEST_F(DtlsTest, HelloArrivingBeforeTheServerStartsIsKept) {
    // Retransmission would only come after 5 s: connecting sooner proves the early hello was
    // kept rather than dropped.
    DtlsConfig slow;
    slow.initial_retransmit_timeout = 5s;
    Pipe pipe(*rt, slow, slow);
    // Each side trusts the other before either starts, so b not having started is the only thing
    // holding the handshake back.
    pipe.a().trust(pipe.b());
    pipe.b().trust(pipe.a());
    pipe.a().start(DtlsRole::Client);
    // Waits until the client's first hello has gone out while b is still not started.
    ASSERT_TRUE(wait_until([&] { return pipe.a().datagrams_sent.load() > 0; }));
    std::this_thread::sleep_for(50ms);
    // Confirms b was still New while the hello was arriving.
    EXPECT_EQ(pipe.b().state(), State::New);
    pipe.b().start(DtlsRole::Server);
    // 2 s is well under the 5 s first retransmit, so connecting in time can only come from the
    // hello b kept.
    EXPECT_TRUE(pipe.a().wait_state(State::Connected, 2s));
    EXPECT_TRUE(pipe.b().wait_state(State::Connected, 2s));
}

}  // namespace
}  // namespace platform::rtc::dtls::testing
