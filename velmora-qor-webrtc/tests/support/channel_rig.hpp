#pragma once
// A fixture with its own runtime and a fresh channel rig, and readers of what the channel sent
// to the peer: what the connection and local-server tests share.
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "test-support/bytes.hpp"
#include "velmora-qor-webrtc/tests/support/run_loop_harness.hpp"

namespace test_support {

using namespace velmora_qor_webrtc;

// The log capture is cleared before the rig is made, so a test sees its own channel's lines.
class ChannelRigTest : public WithRuntime {
  protected:
    void SetUp() override {
        WithRuntime::SetUp();
        LogCapture::get().clear();
        rig.emplace();
    }
    void TearDown() override {
        rig.reset();
        WithRuntime::TearDown();
    }

    std::optional<Rig> rig;
};

// The data after the type bytes of every control message of this type, in order.
inline std::vector<std::string> control_data(const FakeDataChannel& fake, ControlMessage type) {
    std::vector<std::string> out;
    for (const auto& frame : frames_sent(fake)) {
        auto control = split_control_payload(frame.payload);
        if (frame.conn_no == kControlConnNo && control &&
            control->message_type == static_cast<uint16_t>(type)) {
            out.emplace_back(control->data.view());
        }
    }
    return out;
}

inline std::vector<Frame> data_frames(const FakeDataChannel& fake, uint32_t conn_no) {
    std::vector<Frame> out;
    for (auto& frame : frames_sent(fake)) {
        if (frame.conn_no == conn_no) {
            out.push_back(std::move(frame));
        }
    }
    return out;
}

inline std::string joined_payloads(const std::vector<Frame>& frames) {
    std::string out;
    for (const auto& frame : frames) {
        out.append(frame.payload.view());
    }
    return out;
}

// Every byte the channel sent on one connection, in order.
inline std::string data_sent(const FakeDataChannel& fake, uint32_t conn_no) {
    return joined_payloads(data_frames(fake, conn_no));
}

// One CloseConnection as the peer reads it; the message is empty in the short form.
struct CloseSent {
    uint32_t conn_no;
    uint8_t reason;
    std::string message;
    friend bool operator==(const CloseSent&, const CloseSent&) = default;
    friend std::ostream& operator<<(std::ostream& os, const CloseSent& c) {
        return os << "{" << c.conn_no << ", " << int(c.reason) << ", \"" << c.message << "\"}";
    }
};

inline std::vector<CloseSent> closes_sent(const FakeDataChannel& fake) {
    std::vector<CloseSent> out;
    for (const std::string& data : control_data(fake, ControlMessage::CloseConnection)) {
        const std::string_view d = data;
        if (d.size() < 5) {
            ADD_FAILURE() << "CloseConnection of " << d.size() << " bytes";
            continue;
        }
        const auto byte = [&](size_t i) { return static_cast<uint8_t>(d[i]); };
        CloseSent c{(uint32_t{byte(0)} << 24) | (uint32_t{byte(1)} << 16) |
                        (uint32_t{byte(2)} << 8) | byte(3),
                    byte(4),
                    {}};
        if (d.size() >= 7) {
            const size_t len = (size_t{byte(5)} << 8) | byte(6);
            c.message = std::string(d.substr(7, len));
        }
        out.push_back(std::move(c));
    }
    return out;
}

}  // namespace test_support
