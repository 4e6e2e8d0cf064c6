#pragma once
// Where the module's tests and benchmarks still look for the two-peer harness; it lives in the
// shared test-support library now, and these names go once they include it from there.
#include <chrono>

#include "test-support/bytes.hpp"
#include "test-support/peer_harness.hpp"
#include "test-support/wait.hpp"

#define RTC_REQUIRE_LOOPBACK_ONLY() REQUIRE_LOOPBACK_ONLY()

namespace rtc_test_support {
using ::test_support::Mailbox;
using ::test_support::pattern;
template <class F>
bool eventually(F condition, std::chrono::milliseconds limit = ::test_support::kDefaultWait) {
    return ::test_support::wait_until(std::move(condition), limit);
}
}  // namespace rtc_test_support

namespace rtc_test {
using namespace ::platform::rtc;
using namespace ::rtc_test_support;
using ::test_support::ChannelLog;
using ::test_support::only_loopback;
using ::test_support::open_channel;
using ::test_support::Peer;
using ::test_support::Signalling;
using Fixture = ::test_support::PeerFixture;
using ChannelPair = ::test_support::ChannelEnds;
}  // namespace rtc_test
