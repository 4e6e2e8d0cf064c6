#pragma once
// Descriptions between one of our peer connections and an aiortc script, as JSON lines of "type"
// and "sdp": aiortc reads and writes the SDP text, our side the base64 form Python carries.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/text/text.hpp"
#include "test-support/child_process.hpp"

namespace webrtc_core_test {

// The SDP of aiortc's next line, which must be of `type`; none after 30 s.
inline std::optional<std::string> read_sdp(test_support::ChildProcess& aiortc,
                                           const std::string& type) {
    auto line = aiortc.read_line(std::chrono::seconds(30));
    if (!line) {
        return std::nullopt;
    }
    auto j = nlohmann::json::parse(*line);
    EXPECT_EQ(j.at("type").get<std::string>(), type);
    return j.at("sdp").get<std::string>();
}

// What the application on the far side gets out of the base64 text.
inline bool write_sdp(test_support::ChildProcess& aiortc, const std::string& type,
                      const std::string& base64) {
    auto sdp = platform::text::base64_decode(base64).first;
    return aiortc.write_line(nlohmann::json{{"type", type}, {"sdp", sdp}}.dump());
}

}  // namespace webrtc_core_test
