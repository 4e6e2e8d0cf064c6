/*
 * Checks the settings accessors, which read environment variables on every call. Numeric values
 * take an optional '+' and decimal digits within uint64; any other text, including invalid UTF-8,
 * gives the accessor's default. Tests cover the `Duration` type they return, its conversions and
 * saturation. They also cover the case-insensitive log flag and the connectivity endpoints list,
 * with its disable switch. `ScopedEnv` sets or unsets one variable for the length of each case.
 */
#include "velmora-qor-webrtc/src/settings.hpp"

#include <cstdlib>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test-support/env.hpp"

namespace velmora_qor_webrtc {
namespace {

using test_support::ScopedEnv;

// The activity timeout variable, counted in seconds, defaults to 120.
constexpr const char* kActivity = "VELMORA_OSTREL_ACTIVITY_TIMEOUT_SECS";
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

TEST(SettingsNumberRule, ActivityTimeoutValues) {
    struct Case {
        std::optional<std::string> value;
        uint64_t secs;
    };
    // Zero is a valid value here; a minus sign is not, so "-0" falls back to 120 while "0" and
    // "+0" give 0. The uint64 maximum is accepted even with a '+' and a leading zero; 2^64 and
    // beyond fall back.
    const std::vector<Case> cases = {
        {std::nullopt, 120},
        {"45", 45},
        {"+45", 45},
        {"0045", 45},
        {"0", 0},
        {"+0", 0},
        {"-45", 120},
        {"-0", 120},
        {" 45", 120},
        {"45 ", 120},
        {"4_5", 120},
        {"4.5", 120},
        {"4+5", 120},
        {"++45", 120},
        {"", 120},
        {"+", 120},
        {"-", 120},
        {"0x10", 120},
        {"18446744073709551615", kU64Max},
        {"+018446744073709551615", kU64Max},
        {"18446744073709551616", 120},
        {"99999999999999999999", 120},
        {"\xff\xfe", 120},
        {"4\xc3", 120},
    };
    // Each case sets or unsets the variable only for its own iteration.
    for (const auto& c : cases) {
        ScopedEnv env(kActivity, c.value);
        EXPECT_EQ(activity_timeout(), Duration::from_secs(c.secs))
            << "value: " << c.value.value_or("<unset>");
    }
}

TEST(SettingsNumberRule, WorkerThreadForms) {
    struct Case {
        std::string_view value;
        std::optional<uint64_t> parsed;
    };
    // `parse_worker_threads` returns nothing for invalid text and 0 for "0"; unlike the runtime's
    // count, 0 is kept here.
    const std::vector<Case> cases = {
        {"4", 4},
        {"+4", 4},
        {"004", 4},
        {"0", 0},
        {"+0", 0},
        {"18446744073709551615", kU64Max},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"-4", std::nullopt},
        {" 4", std::nullopt},
        {"4 ", std::nullopt},
        {"4x", std::nullopt},
        {"0x10", std::nullopt},
        {"18446744073709551616", std::nullopt},
        {"184467440737095516150", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_worker_threads(c.value), c.parsed) << "value: " << c.value;
    }
}

TEST(SettingsNumberRule, EveryCallReadsTheEnvironmentAfresh) {
    ScopedEnv env(kActivity, "7");
    EXPECT_EQ(activity_timeout(), Duration::from_secs(7));
    // A new value takes effect on the next call, so nothing is cached between calls.
    setenv(kActivity, "8", 1);
    EXPECT_EQ(activity_timeout(), Duration::from_secs(8));
    unsetenv(kActivity);
    EXPECT_EQ(activity_timeout(), Duration::from_secs(120));
}

// Each accessor reads its own variable in its own unit; 7 tells seconds from milliseconds.
TEST(SettingsAccessors, VariableUnitAndDefault) {
    // Seconds, milliseconds or a plain count, chosen so that "7" reads back as 7 in the accessor's
    // own unit.
    enum Unit { Secs, Millis, Count };
    struct Row {
        const char* variable;
        Unit unit;
        uint64_t fallback;
        std::function<Duration()> duration;
        std::function<uint64_t()> count;
    };
    const std::vector<Row> rows = {
        {"VELMORA_OSTREL_ACTIVITY_TIMEOUT_SECS", Secs, 120, activity_timeout, {}},
        {"VELMORA_OSTREL_ICE_GATHER_TIMEOUT_SECS", Secs, 30, ice_gather_timeout, {}},
        {"VELMORA_OSTREL_MAX_FLUSH_FAILURES", Count, 5, {}, max_flush_failures},
        {"VELMORA_OSTREL_ROUTER_HTTP_TIMEOUT_SECS", Secs, 5, router_http_timeout, {}},
        {"VELMORA_OSTREL_BACKEND_FLUSH_TIMEOUT_MS", Millis, 50, backend_flush_timeout, {}},
        {"VELMORA_OSTREL_ICE_DISCONNECTED_WAIT_SECS", Secs, 2, ice_disconnected_wait, {}},
        {"VELMORA_OSTREL_TUBE_CREATION_TIMEOUT_SECS", Secs, 15, tube_creation_timeout, {}},
        {"VELMORA_OSTREL_MAX_CONCURRENT_CREATES", Count, 100, {}, max_concurrent_creates},
        {"VELMORA_OSTREL_DISCONNECT_TO_EOF_DELAY_MS", Millis, 100, disconnect_to_eof_delay, {}},
        {"VELMORA_OSTREL_STALE_TUBE_SWEEP_INTERVAL_SECS", Secs, 300, stale_tube_sweep_interval, {}},
        {"VELMORA_OSTREL_DATA_CHANNEL_CLOSE_TIMEOUT_SECS", Secs, 3, data_channel_close_timeout, {}},
        {"VELMORA_OSTREL_ICE_RESTART_ANSWER_TIMEOUT_SECS",
         Secs,
         60,
         ice_restart_answer_timeout,
         {}},
        {"VELMORA_OSTREL_CHANNEL_SHUTDOWN_GRACE_MS", Millis, 100, channel_shutdown_grace, {}},
        {"VELMORA_OSTREL_PEER_CONNECTION_CLOSE_TIMEOUT_SECS",
         Secs,
         5,
         peer_connection_close_timeout,
         {}},
        {"VELMORA_OSTREL_CHANNEL_TASK_COMPLETION_TIMEOUT_SECS",
         Secs,
         2,
         channel_task_completion_timeout,
         {}},
        {"VELMORA_OSTREL_ROUTER_CIRCUIT_BREAKER_COOLDOWN_SECS",
         Secs,
         60,
         router_circuit_breaker_cooldown,
         {}},
        {"VELMORA_OSTREL_SPAWNED_TASK_COMPLETION_TIMEOUT_SECS",
         Secs,
         2,
         spawned_task_completion_timeout,
         {}},
        {"VELMORA_OSTREL_ROUTER_CIRCUIT_BREAKER_THRESHOLD",
         Count,
         3,
         {},
         router_circuit_breaker_threshold},
    };
    // Sets the row's variable for this call only and compares the accessor's result, built in the
    // row's unit.
    const auto expect = [](const Row& row, std::optional<std::string> value, uint64_t n) {
        ScopedEnv env(row.variable, std::move(value));
        switch (row.unit) {
            case Secs:
                EXPECT_EQ(row.duration(), Duration::from_secs(n)) << row.variable;
                break;
            case Millis:
                EXPECT_EQ(row.duration(), Duration::from_millis(n)) << row.variable;
                break;
            case Count:
                EXPECT_EQ(row.count(), n) << row.variable;
                break;
        }
    };
    // Every accessor must give its default when unset, 7 for "7", 0 for "0", and the default for
    // the invalid UTF-8 byte.
    for (const auto& row : rows) {
        expect(row, std::nullopt, row.fallback);
        expect(row, "7", 7);
        expect(row, "0", 0);
        expect(row, "\x80", row.fallback);
    }
}

TEST(SettingsDuration, MillisecondsAndForms) {
    ScopedEnv env("VELMORA_OSTREL_DISCONNECT_TO_EOF_DELAY_MS", "1500");
    const Duration d = disconnect_to_eof_delay();
    // 1500 ms splits into 1 whole second and 500,000,000 nanoseconds.
    EXPECT_EQ(d, (Duration{1, 500'000'000}));
    // A fractional number of seconds prints as seconds with a decimal; 100 ms prints in
    // milliseconds, and 2 s as a whole number of seconds.
    EXPECT_EQ(d.to_string(), "1.5s");
    EXPECT_EQ(fmt::format("{}", d), "1.5s");
    EXPECT_EQ(d.to_chrono(), std::chrono::milliseconds(1500));
    EXPECT_EQ(Duration::from_millis(100).to_string(), "100ms");
    EXPECT_EQ(Duration::from_secs(2).to_string(), "2s");
}

TEST(SettingsDuration, LargeValuesNeitherWrapNorOverflow) {
    // The uint64 maximum in milliseconds keeps its 615 ms remainder as nanoseconds instead of
    // wrapping when scaled.
    EXPECT_EQ(Duration::from_millis(kU64Max), (Duration{kU64Max / 1000, 615'000'000}));
    EXPECT_EQ(Duration::from_secs(9'223'372'036).to_chrono().count(), 9'223'372'036'000'000'000);
    // The signed 64-bit nanosecond maximum is 9,223,372,036 s plus 854,775,807 ns, so this
    // converts exactly.
    EXPECT_EQ((Duration{9'223'372'036, 854'775'807}).to_chrono(), std::chrono::nanoseconds::max());
    // One second more cannot fit in signed 64-bit nanoseconds, so the conversion saturates at the
    // maximum instead of overflowing.
    EXPECT_EQ(Duration::from_secs(9'223'372'037).to_chrono(), std::chrono::nanoseconds::max());
    EXPECT_EQ(Duration::from_secs(kU64Max).to_chrono(), std::chrono::nanoseconds::max());
}

TEST(SettingsFlag, IncludeWebrtcLogs) {
    struct Case {
        std::optional<std::string> value;
        bool on;
    };
    // Only "1" or "true" in any letter case turn the flag on; there is no trimming, and unset or
    // any other text means off.
    const std::vector<Case> cases = {
        {"1", true},    {"true", true}, {"TRUE", true},   {"tRuE", true},   {std::nullopt, false},
        {"yes", false}, {"0", false},   {"false", false}, {" true", false}, {"true ", false},
        {"1 ", false},  {"", false},    {"01", false},    {"truee", false}, {"\xfftrue", false},
    };
    for (const auto& c : cases) {
        ScopedEnv env("VELMORA_OSTREL_INCLUDE_WEBRTC_LOGS", c.value);
        EXPECT_EQ(include_webrtc_logs(), c.on) << "value: " << c.value.value_or("<unset>");
    }
}

TEST(SettingsEndpoints, DisableSwitchAndList) {
    using List = std::vector<std::string>;
    const List defaults = {"8.8.8.8:53", "1.1.1.1:53", "9.9.9.9:53"};
    struct Case {
        std::optional<std::string> disable;
        std::optional<std::string> endpoints;
        List expected;
    };
    // The disable switch is trimmed, including tabs and newlines, and matches "1" or "true" in any
    // case, which gives an empty list. Any other value of the switch lets the endpoints variable
    // apply. Endpoints split on commas, with Unicode whitespace trimmed and empty entries dropped,
    // and entries are not validated. An empty value gives an empty list, while unset or invalid
    // UTF-8 gives the defaults.
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, defaults},
        {" True ", "a:1", {}},
        {"1", "a:1", {}},
        {"\t1\n", std::nullopt, {}},
        {"TRUE", std::nullopt, {}},
        {"0", "a:1", {"a:1"}},
        {"false", "a:1", {"a:1"}},
        {"yes", std::nullopt, defaults},
        {"\xfftrue", "a:1", {"a:1"}},
        {std::nullopt,
         "10.0.0.1:53, host.example:80,,[::1]:53 ",
         {"10.0.0.1:53", "host.example:80", "[::1]:53"}},
        {std::nullopt, "", {}},
        {std::nullopt, " , ,\t,", {}},
        {std::nullopt, "\u00a0a:1\u3000,\u2003b:2\u2029", {"a:1", "b:2"}},
        {std::nullopt, "not checked, x y ", {"not checked", "x y"}},
        {std::nullopt, "a:1,\xff", defaults},
    };
    // Both variables are set per case, so a disable value left from one case never affects the
    // next.
    for (const auto& c : cases) {
        ScopedEnv disable("VELMORA_WEBRTC_DISABLE_CONNECTIVITY_CHECK", c.disable);
        ScopedEnv endpoints("VELMORA_WEBRTC_CONNECTIVITY_ENDPOINTS", c.endpoints);
        EXPECT_EQ(connectivity_check_endpoints(), c.expected)
            << "disable: " << c.disable.value_or("<unset>")
            << ", endpoints: " << c.endpoints.value_or("<unset>");
    }
}

}  // namespace
}  // namespace velmora_qor_webrtc
