#pragma once
// Sends on the selected pair's UDP socket without going through libnice. nice_agent_send takes
// the agent's lock, which libnice's receive thread holds for every packet it reads: under load
// the two threads queue on it for each datagram. The selected socket stays libnice's (it keeps
// receiving on it and closes it with its stream); this only writes to it, and only for a pair
// whose local side is a plain UDP socket: relayed and TCP pairs go through libnice.
//
// Datagrams wait in a batch until `flush`, which the owner runs once the burst that made them
// is handled (or when the batch is full), so that a burst costs a system call, not one each.
#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <span>

#include <nice/agent.h>

#include "platform/rtc/ice/datagram_batch.hpp"

namespace platform::rtc::ice {

// The selected pair's local socket, with a reference for the caller, when both ends of the pair
// are plain UDP; null for no pair yet, a relayed one or TCP. `remote` receives the peer's address.
GSocket* selected_udp_socket(NiceAgent* agent, guint stream, guint component,
                             sockaddr_storage* remote);

class DirectSend {
  public:
    DirectSend() = default;
    ~DirectSend() { reset(); }
    DirectSend(const DirectSend&) = delete;
    DirectSend& operator=(const DirectSend&) = delete;

    // Whether the datagram was taken (it waits for `flush`); nullopt when `stream` has no direct
    // path (send it through libnice then). Looks the path up again after reset().
    std::optional<bool> send(NiceAgent* agent, guint stream, guint component,
                             std::span<const uint8_t> packet);
    // Datagrams wait to be flushed.
    bool pending() const { return !batch_.empty(); }
    // Sends what waits.
    void flush();
    // Sends what waits, then forgets the path: the selected pair changed, or the stream is about
    // to go away.
    void reset();

  private:
    void look_up(NiceAgent* agent, guint stream, guint component);

    bool looked_up_ = false;
    guint stream_ = 0;
    GSocket* socket_ = nullptr;  // a reference of ours; null when the stream has no direct path
    int fd_ = -1;
    sockaddr_storage remote_{};
    socklen_t remote_len_ = 0;
    DatagramBatch batch_;
};

}  // namespace platform::rtc::ice
