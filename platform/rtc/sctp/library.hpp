#pragma once
// usrsctp, set up once per process: AF_CONN only (no sockets or threads of its own), tuned for
// data channels, its timers driven by one thread of ours while any association needs them.
#include <cstdint>

#include <usrsctp.h>

namespace platform::rtc::sctp::detail {

// Send and receive buffer of every association; also the largest message usrsctp takes in one
// piece, hence the ceiling when the peer sets no limit.
inline constexpr uint32_t kSocketBufferSize = 1024 * 1024;

// Held by each association for its lifetime.
class LibraryUse {
  public:
    LibraryUse();
    ~LibraryUse();
    LibraryUse(const LibraryUse&) = delete;
    LibraryUse& operator=(const LibraryUse&) = delete;
};

// The per-socket callbacks; the socket's ulp_info is the association's registry key.
int receive_callback(struct socket* sock, union sctp_sockstore addr, void* data, size_t length,
                     struct sctp_rcvinfo info, int flags, void* ulp_info);
int send_callback(struct socket* sock, uint32_t free_bytes, void* ulp_info);

}  // namespace platform::rtc::sctp::detail
