/*
 * Exercises CircuitBreaker through its public calls. Most tests drive record_failure,
 * record_success and admit against a rig whose manual clock moves only when advanced, then read
 * the state text and counters from get_stats. A table of step lists covers opening, per-error-type
 * thresholds and open times, half-open trials, closing and re-opening. The last group runs
 * operations through execute, which admits the call, applies the operation time limit and records
 * the outcome itself, including when the task is aborted or the operation throws.
 */
#include "velmora-qor-webrtc/src/webrtc_circuit_breaker.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/async/async.hpp"
#include "test-support/log_capture.hpp"
#include "test-support/wait.hpp"
#include "velmora-qor-webrtc/tests/runtime_fixture.hpp"

namespace velmora_qor_webrtc {
namespace {

using namespace std::chrono_literals;
using platform::async::Duration;
using platform::async::ManualClock;
using platform::async::Task;
using test_support::LogCapture;

// Pairs a breaker for tube "tube-cb" with its own manual clock, so each test starts closed and
// shares no time with others.
struct BreakerRig {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    CircuitBreaker breaker;
    // Most tests use a default-constructed config; the scenarios and log lines show it has the
    // thresholds and timeouts defaults() reports, such as 5 failures and 30 s.
    explicit BreakerRig(CircuitBreakerConfig config = {})
        : breaker("tube-cb", std::move(config), clock) {}
};

// One step of a scenario: record an outcome, ask for admission, let time pass, or check the
// state text.
struct BreakerStep {
    // Fail uses text as the error type, State uses it as the expected state text, and only Advance
    // reads secs.
    enum Op { Fail, Succeed, Admitted, Refused, Advance, State } op;
    std::string text;
    uint64_t secs = 0;
};
// Each builder fills op and text by aggregate initialization, leaving secs at 0 everywhere except
// step_advance.
BreakerStep step_fail(std::string type) {
    return {BreakerStep::Fail, std::move(type)};
}
BreakerStep step_succeed() {
    return {BreakerStep::Succeed, ""};
}
BreakerStep step_admitted() {
    return {BreakerStep::Admitted, ""};
}
BreakerStep step_refused() {
    return {BreakerStep::Refused, ""};
}
BreakerStep step_advance(uint64_t secs) {
    return {BreakerStep::Advance, "", secs};
}
BreakerStep step_state(std::string text) {
    return {BreakerStep::State, std::move(text)};
}
// n copies of the same step, used for runs of identical failures.
std::vector<BreakerStep> step_repeat(int n, const BreakerStep& s) {
    return std::vector<BreakerStep>(n, s);
}
// Takes a by value, so it returns a new list with b appended and leaves both arguments unchanged.
std::vector<BreakerStep> steps_then(std::vector<BreakerStep> a, const std::vector<BreakerStep>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// opens and closes are the circuit_opens and circuit_closes totals expected once every step has
// run.
struct BreakerScenario {
    const char* name;
    std::vector<BreakerStep> steps;
    uint64_t opens;
    uint64_t closes;
};

// Open times are the 30 s base times the type's multiplier: Unknown 30 s, IceConnectionFailed 45
// s, SignalingFailed 60 s, AuthenticationFailed 90 s. A circuit opens when failures reach 5 in all
// or when one type reaches its own lower threshold, as three SignalingFailed among four failures
// show. The first admit after the open time moves it to half-open without counting as a test;
// three more admits get through and the next is refused.
TEST(CircuitBreaker, ScenarioTable) {
    const BreakerScenario scenarios[] = {
        {"five Unknown failures open it for 30 s",
         steps_then(
             step_repeat(4, step_fail("Unknown")),
             {step_state("Closed (failures: 4)"), step_admitted(), step_fail("Unknown"),
              step_state("Open (0s ago, triggered by: Unknown)"), step_refused(), step_advance(29),
              step_state("Open (29s ago, triggered by: Unknown)"), step_refused(), step_advance(1),
              step_admitted(),
              step_state(
                  "Half-Open (testing for: 0s, triggered by: Unknown, tests: 0, successes: 0)")}),
         1, 0},
        {"a success before the fifth failure starts the count again",
         steps_then(steps_then(step_repeat(4, step_fail("Unknown")),
                               {step_succeed(), step_state("Closed (failures: 0)")}),
                    steps_then(step_repeat(4, step_fail("Unknown")),
                               {step_state("Closed (failures: 4)"), step_fail("Unknown"),
                                step_state("Open (0s ago, triggered by: Unknown)")})),
         1, 0},
        {"two AuthenticationFailed open it for 90 s",
         {step_fail("AuthenticationFailed"), step_state("Closed (failures: 1)"),
          step_fail("AuthenticationFailed"),
          step_state("Open (0s ago, triggered by: AuthenticationFailed)"), step_advance(89),
          step_refused(), step_advance(1), step_admitted()},
         1,
         0},
        {"IceConnectionFailed opens at the general threshold with its own 45 s",
         steps_then(step_repeat(5, step_fail("IceConnectionFailed")),
                    {step_state("Open (0s ago, triggered by: IceConnectionFailed)"),
                     step_advance(44), step_refused(), step_advance(1), step_admitted()}),
         1, 0},
        {"the failure that reaches the general threshold names the trigger and its open time",
         steps_then(step_repeat(4, step_fail("IceConnectionFailed")),
                    {step_fail("SignalingFailed"),
                     step_state("Open (0s ago, triggered by: SignalingFailed)"), step_advance(59),
                     step_refused(), step_advance(1), step_admitted()}),
         1, 0},
        {"SignalingFailed opens after three of its own for 60 s",
         {step_fail("SignalingFailed"), step_fail("Unknown"), step_fail("SignalingFailed"),
          step_state("Closed (failures: 3)"), step_fail("SignalingFailed"),
          step_state("Open (0s ago, triggered by: SignalingFailed)"), step_advance(59),
          step_refused(), step_advance(1), step_admitted()},
         1,
         0},
        {"a type without an entry takes the general threshold and 30 s",
         steps_then(step_repeat(5, step_fail("SomethingElse")),
                    {step_state("Open (0s ago, triggered by: SomethingElse)"), step_advance(29),
                     step_refused(), step_advance(1), step_admitted()}),
         1, 0},
        {"half-open admits three more trials, steps_then refuses",
         steps_then(
             step_repeat(5, step_fail("Unknown")),
             {step_advance(30), step_admitted(), step_admitted(), step_admitted(), step_admitted(),
              step_refused(),
              step_state(
                  "Half-Open (testing for: 0s, triggered by: Unknown, tests: 3, successes: 0)"),
              step_advance(7),
              step_state(
                  "Half-Open (testing for: 7s, triggered by: Unknown, tests: 3, successes: 0)")}),
         1, 0},
        {"three successful trials close it, and the count starts from zero",
         steps_then(
             steps_then(step_repeat(5, step_fail("Unknown")),
                        {step_advance(30), step_admitted(), step_succeed(), step_succeed(),
                         step_state("Half-Open (testing for: 0s, triggered by: Unknown, tests: 0, "
                                    "successes: 2)"),
                         step_succeed(), step_state("Closed (failures: 0)")}),
             steps_then(step_repeat(4, step_fail("Unknown")),
                        {step_state("Closed (failures: 4)")})),
         1, 1},
        {"a failed trial re-opens it for what opened it first",
         {step_fail("AuthenticationFailed"), step_fail("AuthenticationFailed"), step_advance(90),
          step_admitted(), step_succeed(), step_fail("Unknown"),
          step_state("Open (0s ago, triggered by: AuthenticationFailed)"), step_advance(89),
          step_refused(), step_advance(1), step_admitted()},
         2,
         0},
        {"a success while open changes nothing",
         steps_then(
             step_repeat(5, step_fail("Unknown")),
             {step_succeed(), step_state("Open (0s ago, triggered by: Unknown)"), step_refused()}),
         1, 0},
        {"failures while open are counted but do not move the open time",
         steps_then(step_repeat(5, step_fail("Unknown")),
                    {step_advance(20), step_fail("Unknown"), step_advance(10), step_admitted()}),
         1, 0},
    };
    // Counts failures, successes and admit calls itself, to check them against the breaker's
    // totals at the end.
    for (const auto& sc : scenarios) {
        SCOPED_TRACE(sc.name);
        // A fresh rig per scenario keeps state and clock from carrying over.
        BreakerRig rig;
        uint64_t failures = 0, successes = 0, requests = 0;
        for (size_t i = 0; i < sc.steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i));
            const auto& s = sc.steps[i];
            switch (s.op) {
                case BreakerStep::Fail:
                    rig.breaker.record_failure("boom", s.text);
                    ++failures;
                    break;
                case BreakerStep::Succeed:
                    rig.breaker.record_success();
                    ++successes;
                    break;
                case BreakerStep::Admitted:
                case BreakerStep::Refused:
                    // Admitted and Refused share one call, and the step kind gives the expected
                    // answer.
                    EXPECT_EQ(rig.breaker.admit(), s.op == BreakerStep::Admitted);
                    // Every admit call counts toward total_requests, whether it gets through or is
                    // refused, while record_failure and record_success leave that total alone.
                    ++requests;
                    break;
                case BreakerStep::Advance:
                    rig.clock->advance(Duration::from_secs(s.secs));
                    break;
                case BreakerStep::State:
                    EXPECT_EQ(rig.breaker.get_stats().state, s.text);
                    // is_healthy must agree with the state text: true exactly when the text starts
                    // with Closed.
                    EXPECT_EQ(rig.breaker.is_healthy(), s.text.starts_with("Closed"));
                    break;
            }
        }
        auto stats = rig.breaker.get_stats();
        EXPECT_EQ(stats.circuit_opens, sc.opens);
        EXPECT_EQ(stats.circuit_closes, sc.closes);
        EXPECT_EQ(stats.failed_requests, failures);
        EXPECT_EQ(stats.successful_requests, successes);
        EXPECT_EQ(stats.total_requests, requests);
    }
}

// A new breaker reports closed with zero failures, every counter at zero, empty per-type maps and
// healthy.
TEST(CircuitBreaker, ANewBreakerIsClosedWithNothingCounted) {
    BreakerRig rig;
    auto stats = rig.breaker.get_stats();
    EXPECT_EQ(stats.tube_id, "tube-cb");
    EXPECT_EQ(stats.state, "Closed (failures: 0)");
    for (uint64_t n : {stats.total_requests, stats.successful_requests, stats.failed_requests,
                       stats.circuit_opens, stats.circuit_closes, stats.timeouts}) {
        EXPECT_EQ(n, 0u);
    }
    EXPECT_TRUE(stats.error_type_counts.empty());
    EXPECT_TRUE(stats.error_type_triggered_opens.empty());
    EXPECT_TRUE(stats.current_error_type_failures.empty());
    EXPECT_TRUE(rig.breaker.is_healthy());
}

// Each type's open time is the 30 s base scaled by its multiplier, so DataChannelFailed gets 36 s.
// IceConnectionFailed's threshold of 8 lies above the general 5, so the general count opens the
// circuit first.
TEST(CircuitBreaker, TheDefaultConfigurationHasTheFiveErrorTypes) {
    const auto c = CircuitBreakerConfig::defaults();
    EXPECT_EQ(c.timeout, Duration::from_secs(30));
    EXPECT_EQ(c.operation_timeout, Duration::from_secs(10));
    EXPECT_EQ(c.failure_threshold, 5u);
    EXPECT_EQ(c.success_threshold, 3u);
    EXPECT_EQ(c.half_open_max_tests, 3u);
    struct Row {
        const char* type;
        uint32_t threshold;
        double multiplier;
    } rows[] = {{"IceConnectionFailed", 8, 1.5},
                {"TurnServerConnectionFailed", 5, 1.0},
                {"AuthenticationFailed", 2, 3.0},
                {"DataChannelFailed", 4, 1.2},
                {"SignalingFailed", 3, 2.0}};
    ASSERT_EQ(c.error_type_configs.size(), std::size(rows));
    for (const auto& r : rows) {
        SCOPED_TRACE(r.type);
        auto it = c.error_type_configs.find(r.type);
        ASSERT_NE(it, c.error_type_configs.end());
        EXPECT_EQ(it->second.threshold, r.threshold);
        EXPECT_DOUBLE_EQ(it->second.timeout_multiplier, r.multiplier);
    }
}

// current_error_type_failures counts only since the last close and is emptied when the circuit
// opens, while error_type_counts keeps every failure. The fourth DataChannelFailed is the fifth
// failure in all, reaching both its own threshold of 4 and the general 5.
TEST(CircuitBreaker, TheStatisticsCountByErrorType) {
    BreakerRig rig;
    rig.breaker.record_failure("x", "DataChannelFailed");
    rig.breaker.record_failure("x", "Unknown");
    rig.breaker.record_failure("x", "DataChannelFailed");
    auto closed = rig.breaker.get_stats();
    EXPECT_EQ(closed.current_error_type_failures,
              (CountsByErrorType{{"DataChannelFailed", 2}, {"Unknown", 1}}));
    rig.breaker.record_failure("x", "DataChannelFailed");
    rig.breaker.record_failure("x", "DataChannelFailed");
    auto open = rig.breaker.get_stats();
    EXPECT_EQ(open.state, "Open (0s ago, triggered by: DataChannelFailed)");
    EXPECT_EQ(open.error_type_counts,
              (CountsByErrorType{{"DataChannelFailed", 4}, {"Unknown", 1}}));
    EXPECT_EQ(open.error_type_triggered_opens, (CountsByErrorType{{"DataChannelFailed", 1}}));
    EXPECT_TRUE(open.current_error_type_failures.empty());
    // The per-type counts start again once the circuit closes; the totals never do.
    rig.clock->advance(Duration::from_secs(36));
    // This admit moves the circuit to half-open, and the three successes that follow close it.
    ASSERT_TRUE(rig.breaker.admit());
    for (int i = 0; i < 3; ++i) {
        rig.breaker.record_success();
    }
    // After the close only this failure is in the current counts, while the totals still hold the
    // earlier five.
    rig.breaker.record_failure("x", "Unknown");
    auto again = rig.breaker.get_stats();
    EXPECT_EQ(again.current_error_type_failures, (CountsByErrorType{{"Unknown", 1}}));
    EXPECT_EQ(again.error_type_counts,
              (CountsByErrorType{{"DataChannelFailed", 4}, {"Unknown", 2}}));
}

// Checks the breaker's log lines, levels included and in order, across an open, a success while
// open, half-open, a failed trial and a close.
TEST(CircuitBreaker, LogLinesOfItsTransitions) {
    auto& logs = LogCapture::get();
    // Clears earlier lines so only this test's are compared; the filter below keeps only the
    // breaker's target.
    logs.clear();
    BreakerRig rig;
    rig.breaker.record_failure("bad credentials", "AuthenticationFailed");
    rig.breaker.record_failure("bad credentials", "AuthenticationFailed");
    rig.breaker.record_success();
    // AuthenticationFailed opened the circuit, so its 90 s must pass before admit succeeds.
    rig.clock->advance(Duration::from_secs(90));
    ASSERT_TRUE(rig.breaker.admit());
    // The failed trial reopens the circuit for AuthenticationFailed's 90 s even though this
    // failure is Unknown, as the RE-OPENED line shows.
    rig.breaker.record_failure("still bad", "Unknown");
    rig.clock->advance(Duration::from_secs(90));
    ASSERT_TRUE(rig.breaker.admit());
    for (int i = 0; i < 3; ++i) {
        rig.breaker.record_success();
    }
    using L = platform::log::Level;
    // The opening failure logs its count line before the OPENED line, and the success while open
    // logs a warning without changing the state.
    const std::vector<std::pair<L, std::string>> expected = {
        {L::Debug,
         "Creating circuit breaker for tube tube-cb with config: failure_threshold=5, timeout=30s"},
        {L::Debug,
         "Error type 'AuthenticationFailed' count: 1 (threshold: 2, total failures: 1) for tube "
         "tube-cb"},
        {L::Debug,
         "Error type 'AuthenticationFailed' count: 2 (threshold: 2, total failures: 2) for tube "
         "tube-cb"},
        {L::Error,
         "Circuit breaker OPENED for tube tube-cb after 2 total failures, 2 'AuthenticationFailed' "
         "errors (last_error: bad credentials). Timeout adjusted to 90s"},
        {L::Warn, "Unexpected success in open circuit state for tube tube-cb"},
        {L::Info,
         "Circuit breaker transitioning to half-open for tube tube-cb (triggered by: "
         "AuthenticationFailed)"},
        {L::Error,
         "Circuit breaker RE-OPENED for tube tube-cb after failed test (error_type: "
         "AuthenticationFailed, error: still bad). Timeout: 90s"},
        {L::Info,
         "Circuit breaker transitioning to half-open for tube tube-cb (triggered by: "
         "AuthenticationFailed)"},
        {L::Info, "Circuit breaker closed for tube tube-cb after 3 successful tests"},
    };
    std::vector<std::pair<L, std::string>> seen;
    for (const auto& line : logs.take()) {
        if (line.target == kCircuitBreakerTarget) {
            seen.emplace_back(line.level, line.message);
        }
    }
    EXPECT_EQ(seen, expected);
}

// ---- Guarded execution --------------------------------------------------------------------

using GuardedInt = tl::expected<int, std::string>;

// Returns its value at once as a success.
Task<GuardedInt> guarded_answer(int value) {
    co_return value;
}
// Finishes with the given text as the operation's own error.
Task<GuardedInt> guarded_refusal(std::string text) {
    co_return tl::make_unexpected(std::move(text));
}
// Sets started before its first suspension, so a caller can see the operation is running before it
// sleeps.
Task<GuardedInt> guarded_sleep(Duration d, std::shared_ptr<std::atomic<bool>> started) {
    started->store(true);
    co_await platform::async::sleep(d);
    co_return 1;
}
// Throws only after resuming from a 1 ms sleep.
Task<GuardedInt> guarded_throw() {
    co_await platform::async::sleep(Duration::from_millis(1));
    throw std::runtime_error("operation blew up");
}
// Records that it ran, which lets a test tell a refused call from one that ran.
Task<GuardedInt> guarded_note_run(std::shared_ptr<std::atomic<bool>> ran) {
    ran->store(true);
    co_return 5;
}

// run blocks on the shared test runtime until the task finishes and returns its result.
class GuardedExecution : public test_support::WithRuntime {
  protected:
    template <class T>
    T run(Task<T> t) {
        return test_support::rt()->block_on(std::move(t));
    }
};

// With a 50 ms operation limit, a success, an operation error and an overrun each count as one
// admitted request. A timeout counts as both a failure and a timeout and carries no error text,
// and execute files every failure under the Unknown type.
TEST_F(GuardedExecution, EachOutcomeIsReturnedAndRecorded) {
    CircuitBreakerConfig config;
    config.operation_timeout = Duration::from_millis(50);
    struct Case {
        const char* name;
        std::function<Task<GuardedInt>()> op;
        std::optional<int> value;
        std::optional<CircuitBreakerErrorKind> kind;
        std::string error;
        uint64_t successes, failures, timeouts;
    };
    auto started = std::make_shared<std::atomic<bool>>(false);
    const Case cases[] = {
        {"success", [] { return guarded_answer(7); }, 7, std::nullopt, "", 1, 0, 0},
        {"the operation's error", [] { return guarded_refusal("no guarded_answer"); }, std::nullopt,
         CircuitBreakerErrorKind::OperationFailed, "no guarded_answer", 0, 1, 0},
        {"past the time limit",
         [started] { return guarded_sleep(Duration::from_secs(5), started); }, std::nullopt,
         CircuitBreakerErrorKind::Timeout, "", 0, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BreakerRig rig(config);
        const auto begun = std::chrono::steady_clock::now();
        // c.op() makes the task here, so each case runs a new one on its own rig.
        auto got = run(rig.breaker.execute(c.op()));
        // Finishing within 2 s shows the 5 s sleep was cut at the 50 ms limit.
        EXPECT_LT(std::chrono::steady_clock::now() - begun, 2s);
        if (c.value) {
            ASSERT_TRUE(got);
            EXPECT_EQ(*got, *c.value);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().kind, *c.kind);
            EXPECT_EQ(got.error().error.has_value(), !c.error.empty());
            if (!c.error.empty()) {
                EXPECT_EQ(*got.error().error, c.error);
            }
        }
        const auto stats = rig.breaker.get_stats();
        EXPECT_EQ(stats.total_requests, 1u);
        EXPECT_EQ(stats.successful_requests, c.successes);
        EXPECT_EQ(stats.failed_requests, c.failures);
        EXPECT_EQ(stats.timeouts, c.timeouts);
        CountsByErrorType by_type;
        if (c.failures != 0) {
            // The expected map holds Unknown only when the case failed, since that is where
            // execute files its failures.
            by_type.emplace("Unknown", static_cast<uint32_t>(c.failures));
        }
        EXPECT_EQ(stats.error_type_counts, by_type);
    }
}

// Five operation errors reach the general threshold, so the sixth call is refused with CircuitOpen
// before the operation runs, yet still counts toward total_requests. After Unknown's 30 s, the
// next call runs as the half-open trial and counts as its first success.
TEST_F(GuardedExecution, AnOpenCircuitRefusesWithoutRunningTheOperation) {
    BreakerRig rig;
    for (int i = 0; i < 5; ++i) {
        auto r = run(rig.breaker.execute(guarded_refusal("down")));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, CircuitBreakerErrorKind::OperationFailed);
    }
    auto ran = std::make_shared<std::atomic<bool>>(false);
    auto step_refused = run(rig.breaker.execute(guarded_note_run(ran)));
    ASSERT_FALSE(step_refused);
    EXPECT_EQ(step_refused.error().kind, CircuitBreakerErrorKind::CircuitOpen);
    EXPECT_FALSE(ran->load());
    auto stats = rig.breaker.get_stats();
    EXPECT_EQ(stats.total_requests, 6u);
    EXPECT_EQ(stats.failed_requests, 5u);
    EXPECT_EQ(stats.state, "Open (0s ago, triggered by: Unknown)");

    rig.clock->advance(Duration::from_secs(30));
    auto trial = run(rig.breaker.execute(guarded_note_run(ran)));
    ASSERT_TRUE(trial);
    EXPECT_EQ(*trial, 5);
    EXPECT_TRUE(ran->load());
    EXPECT_EQ(rig.breaker.get_stats().state,
              "Half-Open (testing for: 0s, triggered by: Unknown, tests: 0, successes: 1)");
}

// The trial a half-open circuit admits must end in an outcome even when the task running it is
// aborted; otherwise the slot stays taken and the circuit refuses every later restart.
TEST_F(GuardedExecution, ACancelledTrialStillRecordsAnOutcome) {
    CircuitBreakerConfig config;
    // With no extra tests allowed and one success needed, the admission that opens half-open is
    // the only trial, and a single success closes the circuit.
    config.half_open_max_tests = 0;
    config.success_threshold = 1;
    BreakerRig rig(config);
    for (int i = 0; i < 5; ++i) {
        rig.breaker.record_failure("down", "Unknown");
    }
    rig.clock->advance(Duration::from_secs(30));

    auto started = std::make_shared<std::atomic<bool>>(false);
    auto handle = test_support::rt()->spawn(
        rig.breaker.execute(guarded_sleep(Duration::from_secs(8), started)));
    // Waiting for started ensures the trial is in flight inside execute when it is aborted.
    ASSERT_TRUE(test_support::wait_until([&] { return started->load(); }));
    EXPECT_EQ(rig.breaker.get_stats().state,
              "Half-Open (testing for: 0s, triggered by: Unknown, tests: 0, successes: 0)");
    // The abort must be recorded as a failed trial: the circuit reopens, failed_requests goes from
    // 5 to 6 and circuit_opens goes to 2.
    handle.abort();
    auto outcome = handle.wait_for(5s);
    ASSERT_TRUE(outcome.has_value());
    ASSERT_FALSE(*outcome);
    EXPECT_TRUE(platform::async::is_cancellation(outcome->error()));

    auto stats = rig.breaker.get_stats();
    EXPECT_EQ(stats.state, "Open (0s ago, triggered by: Unknown)");
    EXPECT_EQ(stats.failed_requests, 6u);
    EXPECT_EQ(stats.circuit_opens, 2u);
    // The next trial is step_admitted once the open time has passed again, and closes the circuit.
    rig.clock->advance(Duration::from_secs(30));
    auto ran = std::make_shared<std::atomic<bool>>(false);
    auto trial = run(rig.breaker.execute(guarded_note_run(ran)));
    ASSERT_TRUE(trial);
    EXPECT_TRUE(rig.breaker.is_healthy());
}

// execute passes the exception on to the caller, yet records it as one failure, so the circuit
// stays closed with one failure counted.
TEST_F(GuardedExecution, AnOperationThatThrowsCountsAsAFailureAndTheExceptionGoesOn) {
    BreakerRig rig;
    EXPECT_THROW(run(rig.breaker.execute(guarded_throw())), std::runtime_error);
    auto stats = rig.breaker.get_stats();
    EXPECT_EQ(stats.failed_requests, 1u);
    EXPECT_EQ(stats.state, "Closed (failures: 1)");
}

}  // namespace
}  // namespace velmora_qor_webrtc
