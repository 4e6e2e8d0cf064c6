#pragma once
// A scripted guacd on loopback: it waits for the handshake's instructions, answers with the bytes
// a test chooses, in the TCP segments it chooses, and records every byte the handshake sent.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "tessel-guacd/src/client.hpp"
#include "tessel-guacd/src/log_context.hpp"
#include "test-support/log_capture.hpp"

namespace tessel_guacd::testing {

struct GuacdStep {
    enum class End { Continue, Close, Reset };

    std::string after;                // opcode to receive first; empty: answer at once
    std::vector<std::string> writes;  // each one its own write, with a pause between them
    End end = End::Continue;          // Reset closes with an RST instead of a FIN
};

using HandshakeResult = tl::expected<GuacdSession, HandshakeError>;

struct HandshakeRun {
    std::optional<HandshakeResult> result;  // none when the time limit abandoned the handshake
    std::string received;                   // every byte the handshake wrote to guacd
};

HandshakeRun run_against_fake_guacd(std::vector<GuacdStep> script, SharedGuacdParams params,
                                    std::chrono::milliseconds limit = std::chrono::seconds(10));

SharedGuacdParams make_params(ParamMap values);

// The process's log, captured at every level; the handshake's records are those of kLogTarget.
inline test_support::LogCapture& handshake_log() {
    return test_support::LogCapture::install(platform::log::LevelFilter::Trace);
}

}  // namespace tessel_guacd::testing
