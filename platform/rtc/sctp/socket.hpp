#pragma once
// One usrsctp socket in AF_CONN mode: the option set data channels need, and the few calls the
// association makes on it. Every call returns errno values instead of setting errno.
#include <cstdint>
#include <optional>
#include <span>

#include "platform/rtc/sctp/registry.hpp"
#include "platform/rtc/sctp/types.hpp"

struct socket;

namespace platform::rtc::sctp::detail {

// Stream ids each association asks for in both directions. usrsctp allocates the state of every
// stream up front (about 7 MB per association for the maximum of 65535); data channels here use
// a handful, and peers pick ids from the bottom.
inline constexpr uint16_t kStreams = 1024;

enum class PrPolicy : uint8_t { None, MaxRetransmits, MaxLifetime };

struct SendOptions {
    uint16_t stream = 0;
    uint32_t ppid = 0;
    bool unordered = false;
    PrPolicy policy = PrPolicy::None;
    uint32_t policy_value = 0;
};

class Socket {
  public:
    Socket() = default;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket();

    // Creates, configures and binds the socket; 0 or an errno value.
    int open(Key key, const LocalConfig& config);
    // Starts the association (both ends do: simultaneous open); 0 or an errno value.
    int connect(uint16_t remote_port);
    // Bytes sent, or minus an errno value (-EWOULDBLOCK when the send buffer is full).
    long send(std::span<const uint8_t> data, const SendOptions& options);
    // Asks to reset our outgoing side of these streams; 0 or an errno value.
    int reset_outgoing(std::span<const uint16_t> streams);
    // Sends ABORT and releases the socket. Idempotent.
    void abort_and_close();

    bool is_open() const { return sock_ != nullptr; }
    // usrsctp's send buffer limit: what its send callback's free space is measured against.
    uint32_t send_buffer_size() const { return send_buffer_size_; }
    // The association's smoothed round-trip time as usrsctp keeps it (whole milliseconds); none
    // without an association.
    std::optional<uint32_t> smoothed_rtt_ms() const;

  private:
    int configure();
    int set_mtu();

    struct socket* sock_ = nullptr;
    Key key_ = 0;
    LocalConfig config_;
    uint32_t send_buffer_size_ = 0;
};

}  // namespace platform::rtc::sctp::detail
