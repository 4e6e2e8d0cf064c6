#include "velmora-qor-webrtc/src/channel/error.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velmora_qor_webrtc::channel {
namespace {

struct Case {
    ChannelError error;
    std::string display;
    std::string debug;
};

TEST(ChannelError, DisplayAndDebugForms) {
    const std::vector<Case> cases = {
        {ChannelError::internal("conn_closed_rx missing at start of run"),
         "Internal error: conn_closed_rx missing at start of run",
         R"(Internal("conn_closed_rx missing at start of run"))"},
        {ChannelError::other("boom"), "Other error: boom", R"(Other("boom"))"},
        {ChannelError::critical_upstream_closed("tube-7:ch-1"),
         "Channel closed due to critical upstream connection loss for channel_id: tube-7:ch-1",
         R"(CriticalUpstreamClosed("tube-7:ch-1"))"},
        {ChannelError::internal(""), "Internal error: ", R"(Internal(""))"},
        {ChannelError::other("say \"hi\"\n"), "Other error: say \"hi\"\n",
         R"(Other("say \"hi\"\n"))"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.display(), c.display);
        EXPECT_EQ(fmt::format("{}", c.error), c.display);
        EXPECT_EQ(c.error.debug(), c.debug);
        EXPECT_EQ(fmt::format("{:?}", c.error), c.debug);
    }
}

TEST(ChannelError, OversizedFrameTextIsCarriedUnchanged) {
    const std::string parser_text = fmt::format(
        "Oversized frame rejected (len={}, max={}): closing channel", 16777217, 16777216);
    const ChannelError e = ChannelError::internal(parser_text);
    EXPECT_EQ(e.kind(), ChannelError::Kind::Internal);
    EXPECT_EQ(e.display(),
              "Internal error: Oversized frame rejected (len=16777217, max=16777216): closing "
              "channel");
}

TEST(ChannelError, VariantsWithTheSameTextDiffer) {
    EXPECT_NE(ChannelError::internal("x"), ChannelError::other("x"));
    EXPECT_EQ(ChannelError::critical_upstream_closed("c").kind(),
              ChannelError::Kind::CriticalUpstreamClosed);
}

}  // namespace
}  // namespace velmora_qor_webrtc::channel
