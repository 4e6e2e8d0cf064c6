// Closing, handlers that destroy their own transport, and many create/handshake/close cycles.
#include <gtest/gtest.h>

#include "platform/rtc/dtls/tests/dtls_pipe.hpp"

namespace platform::rtc::dtls::testing {
namespace {

using State = DtlsState;
using namespace std::chrono_literals;

// Runs each close test twice, once with the client side closing and once with the server side
// closing.
class CloseNotify : public DtlsTest, public ::testing::WithParamInterface<DtlsRole> {};

TEST_P(CloseNotify, IsSeenByTheOtherSide) {
    Pipe pipe(*rt);
    pipe.connect(DtlsRole::Client);
    // pipe.connect(Client) makes a the client, so the parameter chooses which side closes.
    Endpoint& closer = GetParam() == DtlsRole::Client ? pipe.a() : pipe.b();
    Endpoint& other = GetParam() == DtlsRole::Client ? pipe.b() : pipe.a();
    ASSERT_TRUE(closer.wait_state(State::Connected));
    ASSERT_TRUE(other.wait_state(State::Connected));
    closer.close();
    ASSERT_TRUE(other.wait_state(State::Closed));
    // Both sides report the same three states, so close_notify brings the peer to Closed with no
    // error reported.
    const std::vector<State> expected{State::Connecting, State::Connected, State::Closed};
    EXPECT_EQ(closer.seen_states(), expected);
    EXPECT_EQ(other.seen_states(), expected);
    EXPECT_TRUE(closer.seen_errors().empty());
    EXPECT_TRUE(other.seen_errors().empty());
    // Once closed, send fails on both sides.
    EXPECT_FALSE(closer.send(pattern(1, 1)));
    EXPECT_FALSE(other.send(pattern(1, 1)));
}

// Each instance is named after to_string of its role.
INSTANTIATE_TEST_SUITE_P(Dtls, CloseNotify, ::testing::Values(DtlsRole::Client, DtlsRole::Server),
                         [](const auto& info) { return std::string(to_string(info.param)); });

// Side a's handler destroys a's transport on the event; the transport must stop touching
// itself (a use after free shows under AddressSanitizer).
struct SelfDestructCase {
    const char* name;
    // Installs the destroying handler on a; it runs on a's strand.
    std::function<void(Endpoint& a)> arm;
    // Drives the pipe until the event that triggers a's handler.
    std::function<void(Pipe& pipe)> provoke;
    size_t records;  // what a receives before its transport is gone
};
// Lets gtest print a case by its name.
void PrintTo(const SelfDestructCase& c, std::ostream* os) {
    *os << c.name;
}

void destroy_on_first_record(Endpoint& a) {
    // Records the record and then frees the transport from inside its own data handler; the case
    // expects only this first record to be seen.
    a.transport->on_data([&a](std::span<const uint8_t> d) {
        {
            std::lock_guard lock(a.mu);
            a.received.emplace_back(d.begin(), d.end());
        }
        a.transport.reset();
        a.cv.notify_all();
    });
}

void destroy_on_closed(Endpoint& a) {
    // Only Closed is recorded, after the transport has been destroyed; earlier states are ignored.
    a.transport->on_state([&a](DtlsState s) {
        if (s == State::Closed) {
            a.transport.reset();
            std::lock_guard lock(a.mu);
            a.states.push_back(s);
            a.cv.notify_all();
        }
    });
}

void destroy_on_error(Endpoint& a) {
    // Frees the transport from inside its error handler, then records the error text.
    a.transport->on_error([&a](const std::string& text) {
        a.transport.reset();
        std::lock_guard lock(a.mu);
        a.errors.push_back(text);
        a.cv.notify_all();
    });
}

class SelfDestruct : public DtlsTest, public ::testing::WithParamInterface<SelfDestructCase> {};

// The handler is installed on a's strand, the strand where the transport lives.
TEST_P(SelfDestruct, HandlerMayDestroyItsTransport) {
    Pipe pipe(*rt);
    pipe.a().run([&] { GetParam().arm(pipe.a()); });
    GetParam().provoke(pipe);
    // Polls on a's strand until the handler has reset a's transport.
    ASSERT_TRUE(wait_until([&] { return pipe.a().run([&] { return !pipe.a().transport; }); }));
    // Whatever still arrives for a is dropped by the pipe; b keeps working.
    std::this_thread::sleep_for(50ms);
    // Checked after the pause, so any record delivered late to the destroyed side would change the
    // count.
    EXPECT_EQ(pipe.a().seen_data().size(), GetParam().records);
}

INSTANTIATE_TEST_SUITE_P(
    Dtls, SelfDestruct,
    ::testing::Values(SelfDestructCase{"on_data", destroy_on_first_record,
                                       [](Pipe& p) {
                                           // a is the client; b sends five records once connected,
                                           // and a destroys its transport on the first.
                                           p.connect(DtlsRole::Client);
                                           ASSERT_TRUE(p.b().wait_state(State::Connected));
                                           for (uint8_t i = 0; i < 5; ++i) {
                                               ASSERT_TRUE(p.b().send(pattern(500, i)));
                                           }
                                       },
                                       1},
                      SelfDestructCase{"on_state_closed", destroy_on_closed,
                                       [](Pipe& p) {
                                           // a is the server; b closes, so a receives close_notify
                                           // and reaches Closed.
                                           p.connect(DtlsRole::Server);
                                           ASSERT_TRUE(p.b().wait_state(State::Connected));
                                           p.b().close();
                                       },
                                       0},
                      SelfDestructCase{"on_error", destroy_on_error,
                                       [](Pipe& p) {
                                           // a expects its own certificate's fingerprint as the
                                           // peer's, so b's certificate fails a's check and a
                                           // reports an error. b trusts a correctly.
                                           auto r = p.a().run([&] {
                                               return p.a().transport->set_remote_fingerprint(
                                                   "sha-256", p.a().certificate->fingerprint());
                                           });
                                           ASSERT_TRUE(r);
                                           p.b().trust(p.a());
                                           // start rather than connect, because connect would
                                           // replace a's fingerprint with b's real one.
                                           p.start(DtlsRole::Client);
                                       },
                                       0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DtlsTest, ManyCreateHandshakeCloseCyclesEndClean) {
    // Each cycle uses a new pair. Roles alternate by parity, and b closes on every third cycle (0,
    // 3, 6, ...) while a closes on the rest.
    constexpr int kCycles = 200;
    for (int i = 0; i < kCycles; ++i) {
        Pipe pipe(*rt);
        pipe.connect(i % 2 == 0 ? DtlsRole::Client : DtlsRole::Server);
        ASSERT_TRUE(pipe.a().wait_state(State::Connected)) << "cycle " << i;
        ASSERT_TRUE(pipe.b().wait_state(State::Connected)) << "cycle " << i;
        ASSERT_TRUE(pipe.a().send(pattern(64, static_cast<uint8_t>(i))));
        ASSERT_TRUE(pipe.b().wait_received(1)) << "cycle " << i;
        (i % 3 == 0 ? pipe.b() : pipe.a()).close();
        // Both sides must reach Closed whichever side closed.
        ASSERT_TRUE(pipe.a().wait_state(State::Closed)) << "cycle " << i;
        ASSERT_TRUE(pipe.b().wait_state(State::Closed)) << "cycle " << i;
    }
}

}  // namespace
}  // namespace platform::rtc::dtls::testing
