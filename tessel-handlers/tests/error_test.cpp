/*
 * Checks GuacHandlerError's display text and accessors. A table pairs each text-carrying Kind with
 * its factory and expected prefix, and one test runs every entry over three payloads, checking the
 * kind, display, the fmt formatter and that no I/O error value is present. IoError takes an
 * IoErrorValue instead of a string, so it is tested on its own, once with the code's own message
 * and once with a custom text.
 */
#include "tessel-handlers/src/error.hpp"

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tessel_handlers {
namespace {

using Make = std::function<GuacHandlerError(std::string)>;

// One row of the table: the kind the factory must produce and the words its display must start
// with, ": " included.
struct Variant {
    GuacHandlerError::Kind kind;
    Make make;
    std::string words;
};

const std::vector<Variant>& text_variants() {
    using E = GuacHandlerError;
    using K = E::Kind;
    // Built once on first call; IoError is left out because its factory does not take a plain
    // string.
    static const std::vector<Variant> variants = {
        {K::ConnectionFailed, E::connection_failed, "Connection failed: "},
        {K::AuthenticationFailed, E::authentication_failed, "Authentication failed: "},
        {K::MissingParameter, E::missing_parameter, "Missing parameter: "},
        {K::InvalidParameter, E::invalid_parameter, "Invalid parameter: "},
        {K::ProtocolError, E::protocol_error, "Protocol error: "},
        {K::ChannelError, E::channel_error, "Channel error: "},
        {K::Timeout, E::timeout, "Timeout: "},
        {K::UnsupportedOperation, E::unsupported_operation, "Unsupported operation: "},
        {K::SecurityViolation, E::security_violation, "Security violation: "},
        {K::Disconnected, E::disconnected, "Disconnected: "},
        {K::RecordingFailed, E::recording_failed, "Recording failed: "},
    };
    return variants;
}

TEST(GuacHandlerError, EachTextVariantShowsItsWordsThenThePayload) {
    for (const auto& v : text_variants()) {
        // The empty payload and the one holding its own ": " show the text is appended as it is,
        // neither checked nor split.
        for (const std::string payload : {"width missing", "", "a: b"}) {
            const GuacHandlerError e = v.make(payload);
            EXPECT_EQ(e.kind(), v.kind);
            EXPECT_EQ(e.display(), v.words + payload);
            EXPECT_EQ(fmt::format("{}", e), v.words + payload);
            EXPECT_FALSE(e.io_error_value().has_value());
        }
    }
}

// The payload's own colon is kept, so display gives two colons and nothing is trimmed after the
// first.
TEST(GuacHandlerError, SendQueueClosedKeepsTheWholeText) {
    const auto e = GuacHandlerError::channel_error("Send queue closed: channel closed");
    EXPECT_EQ(e.display(), "Channel error: Send queue closed: channel closed");
}

TEST(GuacHandlerError, IoErrorShowsTheIoErrorsOwnText) {
    const std::error_code refused(ECONNREFUSED, std::system_category());
    // The one-argument IoErrorValue takes the code's message as its text, which the display then
    // shows.
    const auto e = GuacHandlerError::io_error(IoErrorValue(refused));
    EXPECT_EQ(e.kind(), GuacHandlerError::Kind::IoError);
    EXPECT_EQ(e.display(), "IO error: " + refused.message());
    ASSERT_TRUE(e.io_error_value().has_value());
    EXPECT_EQ(e.io_error_value()->code, refused);

    // A custom text replaces the message in the display while the code is still kept.
    const auto custom = GuacHandlerError::io_error(IoErrorValue(refused, "peer went away"));
    EXPECT_EQ(fmt::format("{}", custom), "IO error: peer went away");
    EXPECT_EQ(custom.io_error_value()->display(), "peer went away");
}

}  // namespace
}  // namespace tessel_handlers
