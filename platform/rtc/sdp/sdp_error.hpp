#pragma once
// Why a description, a candidate or a fingerprint was refused. The text names the offending line so
// that the peer connection can hand it on unchanged inside its own error texts.
#include <string>

namespace platform::rtc::sdp {

struct SdpError {
    std::string text;

    friend bool operator==(const SdpError&, const SdpError&) = default;
};

}  // namespace platform::rtc::sdp
