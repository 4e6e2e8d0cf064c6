// Several records in one datagram, as a receiving socket that coalesces a burst of datagrams
// hands them over: each is delivered, in order and byte-exact, and a cut-off tail costs only
// itself.
#include <gtest/gtest.h>

#include "platform/rtc/dtls/tests/dtls_pipe.hpp"

namespace platform::rtc::dtls::testing {
namespace {

// What `from` sends for `records` while it runs, held back instead of delivered.
std::vector<Bytes> capture(Endpoint& from, const std::vector<Bytes>& records) {
    auto held = std::make_shared<std::vector<Bytes>>();
    from.run([&] {
        from.drop = [held](std::span<const uint8_t> d) {
            held->emplace_back(d.begin(), d.end());
            return true;
        };
    });
    for (const auto& r : records) {
        EXPECT_TRUE(from.send(r));
    }
    return from.run([&] {
        from.drop = nullptr;
        return *held;
    });
}

Bytes joined(const std::vector<Bytes>& datagrams) {
    Bytes all;
    for (const auto& d : datagrams) {
        all.insert(all.end(), d.begin(), d.end());
    }
    return all;
}

TEST_F(DtlsTest, RecordsThatArriveAsOneDatagramAreEachDelivered) {
    Pipe pipe(*rt);
    pipe.connect(DtlsRole::Client);
    ASSERT_TRUE(pipe.a().wait_state(DtlsState::Connected));
    ASSERT_TRUE(pipe.b().wait_state(DtlsState::Connected));

    // A burst of equal records with a shorter last one, as the kernel coalesces them: more than
    // the engine reads at once.
    std::vector<Bytes> burst;
    for (uint8_t i = 0; i < 40; ++i) {
        burst.push_back(pattern(i == 39 ? 300 : 1100, i));
    }
    auto datagrams = capture(pipe.a(), burst);
    ASSERT_EQ(datagrams.size(), burst.size());
    pipe.b().run([&] { pipe.b().transport->handle_incoming(joined(datagrams)); });
    ASSERT_TRUE(pipe.b().wait_received(burst.size()));
    EXPECT_EQ(pipe.b().seen_data(), burst);

    // The last record cut short, then stray bytes shorter than a header: only the cut record
    // is lost, and the connection carries on.
    std::vector<Bytes> second{pattern(700, 5), pattern(700, 6)};
    datagrams = capture(pipe.a(), second);
    ASSERT_EQ(datagrams.size(), second.size());
    datagrams.back().resize(datagrams.back().size() - 10);
    auto cut = joined(datagrams);
    pipe.b().run([&] { pipe.b().transport->handle_incoming(cut); });
    pipe.b().run([&] { pipe.b().transport->handle_incoming(Bytes{23, 254, 253}); });
    auto after = pattern(50, 7);
    ASSERT_TRUE(pipe.a().send(after));
    ASSERT_TRUE(pipe.b().wait_received(burst.size() + 2));
    auto got = pipe.b().seen_data();
    EXPECT_EQ(got[burst.size()], second.front());
    EXPECT_EQ(got.back(), after);
    EXPECT_EQ(pipe.b().state(), DtlsState::Connected);
    EXPECT_TRUE(pipe.b().seen_errors().empty());
}

}  // namespace
}  // namespace platform::rtc::dtls::testing
