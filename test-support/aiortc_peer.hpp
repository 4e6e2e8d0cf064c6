#pragma once
// aiortc (Debian's python3-aiortc) as the far peer, in a child process: one of our peer
// connections and the aiortc script exchange descriptions over its stdin and stdout.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "test-support/child_process.hpp"
#include "test-support/peer_harness.hpp"

namespace test_support {

enum class AiortcRole { Offers, Answers };

// Byte j of aiortc's greeting of n bytes: (7 * j + n) % 256.
std::vector<uint8_t> aiortc_greeting(size_t n);
inline constexpr size_t kAiortcGreetings[] = {1, 1000, 65536};

struct AiortcSession {
    std::unique_ptr<ChildProcess> aiortc;
    // The channel between the two (aiortc's "from-aiortc", or our "from-us") on our side.
    std::shared_ptr<rtc::DataChannel> channel;
    std::shared_ptr<ChannelLog> log;
};

// One description from the aiortc script's stdout (none after 30 s), and one to its stdin (false
// when the write failed); a JSON line of "type" and "sdp" either way.
std::optional<rtc::SessionDescriptionInit> read_aiortc_description(ChildProcess& p);
bool write_aiortc_description(ChildProcess& p, const rtc::SessionDescriptionInit& d);

// Connects `peer` with a fresh aiortc peer in `role`; descriptions carry every candidate (aiortc
// does not trickle). Fails the test when the two do not connect.
AiortcSession connect_aiortc(Peer& peer, AiortcRole role);

}  // namespace test_support
