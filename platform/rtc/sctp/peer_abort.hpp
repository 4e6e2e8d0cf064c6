#pragma once
// The ABORT a closing association owes its peer. usrsctp sends one from usrsctp_close, but when
// its timer thread holds the association at that moment (a delayed SACK being sent, say) it
// leaves the ABORT to that thread. The packet then arrives after the association has left the
// registry and nothing routes it to DTLS any more: the peer would learn of the close only by
// timing out. So the association watches its own packets go out, and makes the ABORT itself when
// none went out during the close.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace platform::rtc::sctp::detail {

class PeerAbort {
  public:
    // A packet the association sent, in the order sent.
    void saw_outgoing(std::span<const uint8_t> packet);
    // An ABORT for the peer; empty when an ABORT already went out or no packet sent so far
    // carried the peer's verification tag (before the handshake there is nothing to abort).
    std::vector<uint8_t> packet() const;

  private:
    std::array<uint8_t, 8> ports_and_tag_{};
    bool tag_known_ = false;
    bool abort_sent_ = false;
};

}  // namespace platform::rtc::sctp::detail
