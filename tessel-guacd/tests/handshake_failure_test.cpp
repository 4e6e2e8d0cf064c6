/*
 * Drives the handshake against scripted guacd answers that must make it fail. For each, it checks
 * the error kind, the exact failure text, the exact error log records and whether connect was
 * sent. A table covers closes, unexpected or error opcodes, and malformed and oversized answers.
 * Two further tests cover a reset connection and the caller's time limit, which ends the handshake
 * without any failure or error record.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <asio/error.hpp>

#include "fake_guacd.hpp"
#include "tessel-guacd/src/receive.hpp"

namespace tessel_guacd::testing {
namespace {

using End = GuacdStep::End;

// A complete args answer that names only a version, enough for the handshake to go on to connect.
const std::string kArgs = "4.args,13.VERSION_1_5_0;";

std::vector<std::string> errors_logged() {
    return handshake_log().at_level(kLogTarget, platform::log::Level::Error);
}

std::string long_malformed_answer() {
    // 157 bytes whose seventh byte stands where the terminator is expected, so the scan fails with
    // more than 100 bytes buffered.
    return "4.argsX" + std::string(150, 'a');
}

// The first 100 bytes of long_malformed_answer() as the error texts show them.
std::string long_malformed_excerpt() {
    // Seven values for the first seven bytes, then 93 repeats, make exactly kExcerptBytes entries.
    std::string out = "[52, 46, 97, 114, 103, 115, 88";
    for (int i = 0; i < 93; ++i) {
        out += ", 97";
    }
    return out + "]";
}

struct FailureCase {
    const char* name;
    std::vector<GuacdStep> script;
    std::string text;
    std::vector<std::string> logged;  // error records, in order
    // Whether the handshake got as far as writing connect.
    bool connect_sent;
};

// An args instruction that never ends: elements of bounded length, but ever more of them.
std::string endless_args() {
    std::string out = "4.args";
    // Grows 4096 bytes past the limit with no terminator ever, so the oversize check must trip
    // before the answer runs out.
    while (out.size() <= kMaxHandshakeInstruction + 4096) {
        out += ",1.a";
    }
    return out;
}

std::vector<FailureCase> failure_cases() {
    // Every error record names the channel and conversation that the fake client passes.
    const std::string ctx = "channel_id: chan-1, conversation_id: conv-1";
    const std::string peek_text =
        "Error peeking Guacd instruction while expecting 'args': InvalidFormat(\"Opcode length "
        "not an integer: 'x'\"). Buffer content (approx): [120, 46, 97, 114, 103, 115, 59]";
    const std::string long_text =
        "Error peeking Guacd instruction while expecting 'args': InvalidFormat(\"Expected "
        "instruction terminator ';' but found 'X' at buffer position 6 (instruction content was: "
        "'4.args')\"). Buffer content (approx): " +
        long_malformed_excerpt();
    const std::string oversized_text = fmt::format(
        "Guacd instruction while expecting 'args' exceeds {} bytes", kMaxHandshakeInstruction);
    // Fields run name, script, failure text, error records, connect flag. The two close cases show
    // the EOF record's buffer_len of 0 and of 4. The refusal's "12" counts characters, not the
    // UTF-8 bytes of its accented text. Connect is sent only where args was answered.
    return {
        {"guacd closes without answering",
         {{"select", {}, End::Close}},
         "EOF during Guacd handshake while waiting for 'args' (incomplete data in buffer)",
         {"EOF during Guacd handshake (" + ctx +
          ", conn_no: 7, error: Connection closed during handshake (expected: args, buffer_len: "
          "0))"},
         false},
        {"guacd closes inside an instruction",
         {{"select", {"4.ar"}, End::Close}},
         "EOF during Guacd handshake while waiting for 'args' (incomplete data in buffer)",
         {"EOF during Guacd handshake (" + ctx +
          ", conn_no: 7, error: Connection closed during handshake (expected: args, buffer_len: "
          "4))"},
         false},
        {"guacd closes instead of ready",
         {{"select", {kArgs}}, {"connect", {}, End::Close}},
         "EOF during Guacd handshake while waiting for 'ready' (incomplete data in buffer)",
         {"EOF during Guacd handshake (" + ctx +
          ", conn_no: 7, error: Connection closed during handshake (expected: ready, "
          "buffer_len: 0))"},
         true},
        {"sync before args is not skipped",
         {{"select", {"4.sync,3.100;" + kArgs}}},
         "Expected Guacd opcode 'args', got 'sync' with args [\"100\"]",
         {"Unexpected Guacd opcode (" + ctx +
          ", expected_opcode: args, received_opcode: sync, received_args: [\"100\"])"},
         false},
        {"args again instead of ready",
         {{"select", {kArgs}}, {"connect", {kArgs}}},
         "Expected Guacd opcode 'ready', got 'args' with args [\"VERSION_1_5_0\"]",
         {"Unexpected Guacd opcode (" + ctx +
          ", expected_opcode: ready, received_opcode: args, received_args: "
          "[\"VERSION_1_5_0\"])"},
         true},
        {"guacd refuses select",
         {{"select", {"5.error,12.Accès refusé,3.519;"}}},
         "Guacd sent error 'error' ([\"Accès refusé\", \"519\"]) during handshake (expected "
         "'args')",
         {"Guacd sent error during handshake (" + ctx +
          ", error_opcode: error, expected_opcode: args, error_args: [\"Accès refusé\", "
          "\"519\"])"},
         false},
        {"guacd refuses connect",
         {{"select", {kArgs}}, {"connect", {"5.error,6.denied,3.769;"}}},
         "Guacd sent error 'error' ([\"denied\", \"769\"]) during handshake (expected 'ready')",
         {"Guacd sent error during handshake (" + ctx +
          ", error_opcode: error, expected_opcode: ready, error_args: [\"denied\", \"769\"])"},
         true},
        {"length prefix that is not a number",
         {{"select", {"x.args;"}}},
         peek_text,
         {"Error during handshake (" + ctx + ", conn_no: 7, error: " + peek_text + ")"},
         false},
        {"an instruction that never ends is not buffered without bound",
         {{"select", {endless_args()}}},
         oversized_text,
         {"Error during handshake (" + ctx + ", conn_no: 7, error: " + oversized_text + ")"},
         false},
        {"excerpt of a long malformed buffer stops at 100 bytes",
         {{"select", {long_malformed_answer()}}},
         long_text,
         {"Error during handshake (" + ctx + ", conn_no: 7, error: " + long_text + ")"},
         false},
    };
}

// Each case joins with connectionid "$1", so select names that id. The log is cleared so that only
// this case's records are compared.
TEST(GuacdHandshakeFailure, EndsWithItsTextAndLogLine) {
    for (const auto& c : failure_cases()) {
        SCOPED_TRACE(c.name);
        handshake_log().clear();
        // Every case ends on its own, the megabyte one included: the limit only catches a hang.
        const HandshakeRun run = run_against_fake_guacd(
            c.script, make_params({{"connectionid", "$1"}}), std::chrono::seconds(30));
        // The first check shows the time limit did not abandon the handshake, the second that it
        // failed.
        ASSERT_TRUE(run.result.has_value());
        ASSERT_FALSE(run.result->has_value());
        EXPECT_EQ(run.result->error().kind(), HandshakeError::Kind::Protocol);
        EXPECT_EQ(run.result->error().display(), c.text);
        EXPECT_EQ(errors_logged(), c.logged);
        // connect is framed with its length, so finding the framed opcode tells whether it was
        // written.
        EXPECT_EQ(run.received.find("7.connect") != std::string::npos, c.connect_sent);
    }
}

// guacd resets instead of answering select. A reset is an I/O failure whose text is the system's
// message, not a protocol failure.
TEST(GuacdHandshakeFailure, ConnectionResetIsTheIoError) {
    handshake_log().clear();
    const HandshakeRun run =
        run_against_fake_guacd({{"select", {}, End::Reset}}, make_params({{"protocol", "rdp"}}));
    ASSERT_TRUE(run.result.has_value());
    ASSERT_FALSE(run.result->has_value());
    const HandshakeError& error = run.result->error();
    EXPECT_EQ(error.kind(), HandshakeError::Kind::Io);
    EXPECT_EQ(error.io_code(), asio::error::connection_reset);
    EXPECT_EQ(error.display(), error.io_code().message());
    EXPECT_EQ(errors_logged(),
              std::vector<std::string>{"Read error waiting for Guacd instruction (channel_id: "
                                       "chan-1, conversation_id: conv-1, expected_opcode: args, "
                                       "error: " +
                                       error.display() + ")"});
}

TEST(GuacdHandshakeFailure, CallersTimeLimitAbandonsTheHandshakeAtAnyWait) {
    using namespace std::chrono_literals;
    // guacd accepts select and then stays silent: the wait for args is abandoned.
    handshake_log().clear();
    const HandshakeRun silent =
        run_against_fake_guacd({{"select", {}}}, make_params({{"protocol", "rdp"}}), 100ms);
    // An abandoned handshake gives no result and, since cancellation throws, logs no error record.
    EXPECT_FALSE(silent.result.has_value());
    // Only the select went out; the handshake was still waiting for args.
    EXPECT_EQ(silent.received, "6.select,3.rdp;");
    EXPECT_TRUE(errors_logged().empty());

    // Another holder keeps the parameter lock: nothing is sent while the handshake waits for it.
    auto params = make_params({{"protocol", "rdp"}});
    // held stays in scope until the test ends, so the handshake never gets the lock within its 100
    // ms.
    std::optional<platform::async::MutexGuard> held = params->mutex.try_lock();
    ASSERT_TRUE(held.has_value());
    const HandshakeRun locked = run_against_fake_guacd({{"select", {}}}, params, 100ms);
    EXPECT_FALSE(locked.result.has_value());
    // Not even select is written, since the plan is worked out under the lock before any I/O.
    EXPECT_EQ(locked.received, "");
}

}  // namespace
}  // namespace tessel_guacd::testing
