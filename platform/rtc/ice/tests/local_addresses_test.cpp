/*
 * Table-driven checks of choose_local_addresses, which picks the addresses to gather from among
 * the interfaces the host reports. Each ChoiceCase lists interface entries (name, flags, address)
 * and the addresses expected back, in order. Together the cases pin down the rules. Only
 * interfaces that are both up and running count, and loopback is kept only when nothing else is
 * usable. IPv6 link-local addresses are dropped, and each address is returned once.
 */
#include <net/if.h>

#include <gtest/gtest.h>

#include "platform/rtc/ice/local_addresses.hpp"

using namespace platform::rtc::ice;

namespace {

// Both flags are needed: the DownOrNotRunning case shows that IFF_UP alone or IFF_RUNNING alone is
// skipped.
constexpr unsigned kUp = IFF_UP | IFF_RUNNING;
// Loopback is recognised by this flag or by a 127.x address on any interface, as the dummy0 case
// shows.
constexpr unsigned kLoop = kUp | IFF_LOOPBACK;

// `chosen` is compared as a whole vector, so order and duplicates matter.
struct ChoiceCase {
    const char* name;
    std::vector<InterfaceAddress> interfaces;
    std::vector<std::string> chosen;
};

void PrintTo(const ChoiceCase& c, std::ostream* os) {
    *os << c.name;
}

class LocalAddressChoice : public testing::TestWithParam<ChoiceCase> {};

TEST_P(LocalAddressChoice, Chooses) {
    EXPECT_EQ(choose_local_addresses(GetParam().interfaces), GetParam().chosen);
}

// An empty result is valid: the last case expects nothing when no interface qualifies.
INSTANTIATE_TEST_SUITE_P(
    Hosts, LocalAddressChoice,
    testing::Values(ChoiceCase{"LoopbackOnlyWhenNothingElse",
                               {{"lo", kLoop, "127.0.0.1"}, {"lo", kLoop, "::1"}},
                               {"127.0.0.1", "::1"}},
                    ChoiceCase{"LoopbackLeftOutBesideARealInterface",
                               {{"lo", kLoop, "127.0.0.1"},
                                {"eth0", kUp, "192.0.2.10"},
                                {"eth0", kUp, "2001:db8::10"}},
                               {"192.0.2.10", "2001:db8::10"}},
                    ChoiceCase{"DownOrNotRunningInterfacesSkipped",
                               {{"lo", kLoop, "127.0.0.1"},
                                {"eth0", IFF_UP, "192.0.2.10"},
                                {"eth1", IFF_RUNNING, "192.0.2.11"}},
                               {"127.0.0.1"}},
                    ChoiceCase{"Ipv6LinkLocalSkipped",
                               {{"eth0", kUp, "fe80::1"}, {"eth0", kUp, "192.0.2.10"}},
                               {"192.0.2.10"}},
                    ChoiceCase{"LoopbackAddressOnAnotherInterfaceCountsAsLoopback",
                               {{"dummy0", kUp, "127.0.0.2"}, {"eth0", kUp, "192.0.2.10"}},
                               {"192.0.2.10"}},
                    ChoiceCase{"DuplicatesOnce",
                               {{"eth0", kUp, "192.0.2.10"}, {"eth0:1", kUp, "192.0.2.10"}},
                               {"192.0.2.10"}},
                    ChoiceCase{"NothingUsable", {{"eth0", IFF_UP, "192.0.2.10"}}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
