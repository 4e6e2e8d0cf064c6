/*
 * Tests resolve_host_port, resolve_host, parse_ip_literal and the IpList container. Each resolver
 * call is run to completion on the shared test runtime through run_host_port or run_host. The
 * check helper compares the resulting address list, or the ResolveErrc error code, against each
 * case in order. Only literals and "localhost" are resolved, except in one test that runs only
 * inside a private network namespace.
 */
#include "velmora-qor-webrtc/src/models/resolve.hpp"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "velmora-qor-webrtc/tests/runtime_fixture.hpp"

#include "platform/async/async.hpp"

namespace velmora_qor_webrtc {
namespace {

using asio::ip::make_address;
using platform::async::Runtime;
using Resolved = tl::expected<IpList, std::error_code>;

using test_support::rt;
class ResolveHostPort : public test_support::WithRuntime {};
class ResolveHost : public test_support::WithRuntime {};

Resolved run_host_port(std::string text) {
    return rt()->block_on(resolve_host_port(std::move(text)));
}
Resolved run_host(std::string host) {
    return rt()->block_on(resolve_host(std::move(host)));
}

// Each case holds either the addresses expected in order or the ResolveErrc the call must fail
// with.
struct Case {
    std::string text;
    tl::expected<std::vector<std::string>, ResolveErrc> expected;
};

// Takes the resolver as a plain function pointer, so both wrappers share one comparison loop.
void check(const std::vector<Case>& cases, Resolved (*resolve)(std::string)) {
    for (const auto& c : cases) {
        const Resolved got = resolve(c.text);
        if (!c.expected) {
            ASSERT_FALSE(got) << c.text;
            // Compares against make_error_code of the enum, so the error must also belong to the
            // resolve category.
            EXPECT_EQ(got.error(), make_error_code(c.expected.error())) << c.text;
            continue;
        }
        // The message reads got.error() only when the assertion fails, which is when got holds an
        // error.
        ASSERT_TRUE(got) << c.text << ": " << got.error().message();
        IpList want;
        for (const auto& a : *c.expected) {
            want.push_back(make_address(a));
        }
        EXPECT_EQ(*got, want) << c.text;
    }
}

// The port is taken after the last colon, so "::1:8080" gives host "::1" and port 8080. Ports must
// be decimal in 0..65535. "[::1]" fails as InvalidPort because its last colon leaves "1]" as the
// port text. Any NUL byte fails as NulByte, wherever it sits.
TEST_F(ResolveHostPort, SplitsAtTheLastColonAndRefusesBadInput) {
    using tl::make_unexpected;
    check(
        {
            {"127.0.0.1:80", std::vector<std::string>{"127.0.0.1"}},
            {"[::1]:443", std::vector<std::string>{"::1"}},
            // Without brackets the last colon separates the port, whatever comes before it.
            {"::1:8080", std::vector<std::string>{"::1"}},
            {"2001:db8::5:22", std::vector<std::string>{"2001:db8::5"}},
            {"[::ffff:10.0.0.1]:0", std::vector<std::string>{"::ffff:10.0.0.1"}},
            {"localhost:22", std::vector<std::string>{"127.0.0.1"}},
            // The system's resolver would read only up to the NUL, i.e. a different host.
            {std::string("localhost\0.corp.internal:80", 27),
             make_unexpected(ResolveErrc::NulByte)},
            {std::string("127.0.0.1:8\0", 12), make_unexpected(ResolveErrc::NulByte)},
            {"127.0.0.1", make_unexpected(ResolveErrc::MissingPort)},
            {"127.0.0.1:", make_unexpected(ResolveErrc::InvalidPort)},
            {"127.0.0.1:65536", make_unexpected(ResolveErrc::InvalidPort)},
            {"127.0.0.1:-1", make_unexpected(ResolveErrc::InvalidPort)},
            {"127.0.0.1:http", make_unexpected(ResolveErrc::InvalidPort)},
            {"[::1]", make_unexpected(ResolveErrc::InvalidPort)},
        },
        &run_host_port);
}

// Literal addresses, bracketed or not, come back as themselves. Other names go to the system
// resolver unless they contain a NUL.
TEST_F(ResolveHost, LiteralsNeedNoLookupAndNamesGoToTheResolver) {
    using tl::make_unexpected;
    check(
        {
            {"127.0.0.1", std::vector<std::string>{"127.0.0.1"}},
            {"[::1]", std::vector<std::string>{"::1"}},
            {"::1", std::vector<std::string>{"::1"}},
            {"localhost", std::vector<std::string>{"127.0.0.1"}},
            {std::string("localhost\0evil", 14), make_unexpected(ResolveErrc::NulByte)},
        },
        &run_host);
}

TEST_F(ResolveHost, UnknownNameGivesTheResolversError) {
    // Only inside the private network namespace: elsewhere the lookup could leave the machine.
    const char* netns = std::getenv("VQ_IN_NETNS");
    // Runs only when VQ_IN_NETNS is exactly "1". Otherwise the test is skipped instead of failing.
    if (netns == nullptr || std::string(netns) != "1") {
        GTEST_SKIP() << "needs scripts/netns";
    }
    const Resolved got = run_host("no-such-host.invalid");
    ASSERT_FALSE(got);
    EXPECT_FALSE(got.error().message().empty());
    // The error must come through from the system resolver, not be one of this module's own
    // ResolveErrc codes.
    EXPECT_NE(got.error().category(), resolve_category());
}

// Accepts only bare IPv4 or IPv6 text. It rejects short or long dotted forms, leading zeros,
// brackets, scope ids, the empty string and any text with a NUL.
TEST(ParseIpLiteral, AcceptsPlainAddressesOnly) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"10.1.2.3", true},    {"::", true},
        {"2001:db8::1", true}, {"::ffff:1.2.3.4", true},
        {"10.1.2", false},     {"010.1.2.3", false},
        {"10.1.2.3.4", false}, {"[::1]", false},
        {"fe80::1%1", false},  {"", false},
        {"host", false},       {std::string("10.1.2.3\0x", 10), false},
    };
    for (const auto& [text, ok] : cases) {
        EXPECT_EQ(parse_ip_literal(text).has_value(), ok) << text;
    }
}

TEST(IpList, KeepsOrderAcrossTheSpillToTheHeap) {
    // Sizes 4 and 5 sit on either side of the point where the list leaves inline storage, so
    // spilled() is true only above 4 entries.
    for (size_t n : {0u, 1u, 4u, 5u, 9u}) {
        IpList list;
        for (size_t i = 0; i < n; ++i) {
            list.push_back(asio::ip::address_v4(static_cast<uint32_t>(i + 1)));
        }
        ASSERT_EQ(list.size(), n);
        EXPECT_EQ(list.spilled(), n > 4) << n;
        for (size_t i = 0; i < n; ++i) {
            EXPECT_EQ(list[i],
                      asio::ip::address(asio::ip::address_v4(static_cast<uint32_t>(i + 1))))
                << n << "/" << i;
        }
        // A copy compares equal, and after one more push it no longer does, so equality depends on
        // the element count.
        IpList copy = list;
        EXPECT_EQ(copy, list);
        copy.push_back(make_address("::1"));
        EXPECT_FALSE(copy == list);
    }
}

}  // namespace
}  // namespace velmora_qor_webrtc
