// on_negotiation_needed: a fresh connection asks to be negotiated when its first data channel is
// created, once, on the event's own queue; channels created later, or on a connection whose
// transport the peer has already negotiated, need no negotiation.
#include <future>
#include <thread>

#include "test-support/bytes.hpp"
#include "test-support/peer_harness.hpp"

namespace rtc_test {

using namespace platform::rtc;
using namespace std::chrono_literals;
using namespace test_support;
namespace {

TEST(NegotiationNeeded, FiresOnceForTheFirstChannelOfAFreshConnection) {
    REQUIRE_LOOPBACK_ONLY();
    // Before the fixture: the handlers refer to them until the connections close.
    std::atomic<int> offerer_asked{0};
    std::atomic<int> answerer_asked{0};
    std::promise<std::thread::id> first_call;
    PeerFixture f;
    Peer& a = f.add();
    Peer& b = f.add();
    a.pc->on_negotiation_needed([&] {
        if (offerer_asked++ == 0) {
            first_call.set_value(std::this_thread::get_id());
        }
    });
    b.pc->on_negotiation_needed([&] { ++answerer_asked; });
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(offerer_asked.load(), 0) << "asked before there was anything to negotiate";

    auto first = a.create_channel("first");
    ASSERT_TRUE(first);
    auto called = first_call.get_future();
    ASSERT_EQ(called.wait_for(5s), std::future_status::ready) << "never asked";
    EXPECT_NE(called.get(), std::this_thread::get_id()) << "ran inside create_data_channel";
    auto second = a.create_channel("second");
    ASSERT_TRUE(second);

    // Both channels ride the negotiation the first one asked for.
    ASSERT_TRUE(f.connect(a, b, Signalling::Trickle));
    ASSERT_TRUE(b.incoming->wait_size(2));
    auto third = a.create_channel("third");
    auto from_answerer = b.create_channel("from-answerer");
    ASSERT_TRUE(b.incoming->wait_size(3));
    ASSERT_TRUE(a.incoming->wait_size(1));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(offerer_asked.load(), 1);
    EXPECT_EQ(answerer_asked.load(), 0) << "the answerer's transport was negotiated by the offer";
}

}  // namespace
}  // namespace rtc_test
