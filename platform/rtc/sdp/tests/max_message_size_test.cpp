/*
 * Checks remote_max_message_size on sections read from a minimal answer and on the section this
 * endpoint builds.
 */
#include <gtest/gtest.h>

#include "platform/rtc/sdp/max_message_size.hpp"

namespace platform::rtc::sdp {
namespace {

TEST(MaxMessageSize, RemoteLimitFromWhatThePeerAnnounced) {
    // With no a=max-message-size line the limit is 65536; a value of 0 gives an empty result, and
    // other values, up to the largest 64-bit one, pass through.
    const std::pair<const char*, std::optional<uint64_t>> cases[] = {
        {"", 65536},
        {"a=max-message-size:0\n", std::nullopt},
        {"a=max-message-size:65535\n", 65535},
        {"a=max-message-size:262144\n", 262144},
        {"a=max-message-size:18446744073709551615\n", UINT64_MAX},
    };
    for (const auto& [line, limit] : cases) {
        std::string text = std::string(
                               "v=0\no=- 1 1 IN IP4 0.0.0.0\ns=-\nt=0 0\n"
                               "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\n"
                               "a=sctp-port:5000\n") +
                           line;
        auto d = SessionDescription::parse(SdpType::Answer, text);
        ASSERT_TRUE(d) << d.error().text;
        EXPECT_EQ(remote_max_message_size(d->media.at(0)), limit) << line;
    }
}

TEST(MaxMessageSize, OwnDataChannelSectionAnnouncesTheLocalLimit) {
    MediaSection m = MediaSection::data_channel("0");
    EXPECT_EQ(m.max_message_size, kLocalMaxMessageSize);
    // The local section announces 262144, so reading it as a peer's section gives that number
    // back.
    EXPECT_EQ(remote_max_message_size(m), 262144u);
}

}  // namespace
}  // namespace platform::rtc::sdp
