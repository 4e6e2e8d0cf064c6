#pragma once
// Thins out the SACKs an association answers a burst of incoming packets with. usrsctp
// acknowledges every second packet; when many packets arrive at once (the receiving end is
// behind), each plain SACK is superseded by the next one of the same burst, so only the last
// needs to travel: that saves an encryption and a send here, and the peer's whole receive path,
// per SACK dropped. A SACK that reports a gap or duplicates is never held (the peer's loss
// recovery counts those), and every kSackCoalesceLimit-th plain one goes out regardless, so the
// peer hears at least that often while a long burst lasts. With a burst of one or two packets
// nothing changes: the held SACK leaves as soon as the burst is handled.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace platform::rtc::sctp::detail {

// Plain SACKs that may fold into one. usrsctp makes one per two packets, so a SACK that goes out
// may cover twice as many packets; the sender's burst limit follows from it.
inline constexpr uint32_t kSackCoalesceLimit = 8;

class SackCoalescer {
  public:
    enum class Verdict : uint8_t {
        Held,        // kept back: take() hands it over, unless a later SACK replaces it first
        SendAfter,   // not a SACK: send it after whatever is held
        Supersedes,  // a SACK to send now; what was held is dropped, this one says more
    };

    // A packet usrsctp wants sent while incoming packets are fed to it.
    Verdict offer(std::span<const uint8_t> packet);
    bool holding() const { return held_size_ != 0; }
    // The held SACK (empty when none), which is no longer held. Valid until the next offer().
    std::span<const uint8_t> take();
    void clear();

  private:
    // The common header and one SACK chunk without gap blocks or duplicate reports.
    static constexpr size_t kPlainSackSize = 12 + 16;

    std::array<uint8_t, kPlainSackSize> held_{};
    size_t held_size_ = 0;
    uint32_t folded_ = 0;  // plain SACKs held since one last went out
};

}  // namespace platform::rtc::sctp::detail
