#pragma once
// Sends on the selected pair's UDP socket without going through libnice. nice_agent_send takes
// the agent's lock, which libnice's receive thread holds for every packet it reads: under load
// the two threads queue on it for each datagram. The selected socket stays libnice's (it keeps
// receiving on it and closes it with its stream); this only writes to it, and only for a pair
// whose local side is a plain UDP socket: relayed and TCP pairs go through libnice.
#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <span>

#include <nice/agent.h>

namespace platform::rtc::ice {

class DirectSend {
  public:
    DirectSend() = default;
    ~DirectSend() { reset(); }
    DirectSend(const DirectSend&) = delete;
    DirectSend& operator=(const DirectSend&) = delete;

    // Whether the datagram went out; nullopt when `stream` has no direct path (send it through
    // libnice then). Looks the path up again after reset().
    std::optional<bool> send(NiceAgent* agent, guint stream, guint component,
                             std::span<const uint8_t> packet);
    // Forgets the path: the selected pair changed, or the stream is about to go away.
    void reset();

  private:
    void look_up(NiceAgent* agent, guint stream, guint component);

    bool looked_up_ = false;
    guint stream_ = 0;
    GSocket* socket_ = nullptr;  // a reference of ours; null when the stream has no direct path
    int fd_ = -1;
    sockaddr_storage remote_{};
    socklen_t remote_len_ = 0;
};

}  // namespace platform::rtc::ice
