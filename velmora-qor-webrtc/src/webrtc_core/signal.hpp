#pragma once
// What the peer connection puts on the tube's signal queue for Python's signal callback, and the
// fresh random id every such record carries.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/async/channel.hpp"

namespace velmora_qor_webrtc {

struct SignalMessage {
    std::string tube_id;
    std::string kind;
    std::string data;
    std::string conversation_id;
    std::string signal_id;
    // Kept on the record, not passed to Python.
    std::optional<std::string> status;
    std::optional<uint32_t> progress;
    bool success = false;
};

using SignalSender = platform::async::UnboundedSender<SignalMessage>;

// A version-4 UUID: 36 characters, lower case, hyphenated.
std::string new_signal_id();

// One signal of a tube, with a fresh id: it names the tube's conversation, or the tube itself
// when it has none, and counts as a success.
SignalMessage make_signal(const std::string& tube_id,
                          const std::optional<std::string>& conversation_id, std::string kind,
                          std::string data, std::string status, uint32_t progress);

}  // namespace velmora_qor_webrtc
