/*
 * Sends on the selected pair's UDP socket while bypassing libnice. On the first send, or when the
 * stream changes, look_up calls selected_udp_socket for the socket, peer address and descriptor.
 * Datagrams then gather in a DatagramBatch until flush. reset flushes, drops the socket reference
 * and clears the path, so the next send looks it up again. A nullopt result tells the caller to
 * send through libnice instead.
 */
#include "platform/rtc/ice/direct_send.hpp"

#include <cerrno>

namespace platform::rtc::ice {

std::optional<bool> DirectSend::send(NiceAgent* agent, guint stream, guint component,
                                     std::span<const uint8_t> packet) {
    // Changing the stream first flushes what waits on the old path, then looks the new path up.
    if (!looked_up_ || stream_ != stream) {
        reset();
        look_up(agent, stream, component);
    }
    // Closed under us would mean libnice let go of the pair without telling: use its path.
    if (socket_ == nullptr || g_socket_is_closed(socket_)) {
        // Datagrams waiting for a socket that has closed are discarded rather than sent.
        batch_.clear();
        return std::nullopt;
    }
    if (batch_.add(packet)) {
        return true;
    }
    // A datagram that does not fit forces a flush and one more try, which fails only when the
    // datagram is larger than a whole batch.
    flush();
    if (batch_.add(packet)) {
        return true;
    }
    // Larger than a whole batch: on its own.
    ssize_t n = 0;
    do {
        // The send is retried only on EINTR; an error or a short write makes the result false.
        n = ::sendto(fd_, packet.data(), packet.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                     reinterpret_cast<const sockaddr*>(&remote_), remote_len_);
    } while (n < 0 && errno == EINTR);
    // A full socket buffer drops the datagram, as it would in libnice.
    return n == static_cast<ssize_t>(packet.size());
}

void DirectSend::flush() {
    if (batch_.empty()) {
        return;
    }
    if (socket_ == nullptr || g_socket_is_closed(socket_)) {
        batch_.clear();
        return;
    }
    batch_.flush(fd_, reinterpret_cast<const sockaddr*>(&remote_), remote_len_);
}

GSocket* selected_udp_socket(NiceAgent* agent, guint stream, guint component,
                             sockaddr_storage* remote) {
    // The socket returned here carries a reference, which every failing branch below gives back.
    GSocket* socket = nice_agent_get_selected_socket(agent, stream, component);
    if (socket == nullptr) {
        return nullptr;  // no pair yet, or a relayed one
    }
    NiceCandidate* local = nullptr;
    NiceCandidate* far = nullptr;
    bool udp = g_socket_get_protocol(socket) == G_SOCKET_PROTOCOL_UDP &&
               g_socket_get_socket_type(socket) == G_SOCKET_TYPE_DATAGRAM;
    if (!udp || !nice_agent_get_selected_pair(agent, stream, component, &local, &far) ||
        local->transport != NICE_CANDIDATE_TRANSPORT_UDP ||
        far->transport != NICE_CANDIDATE_TRANSPORT_UDP) {
        g_object_unref(socket);
        return nullptr;
    }
    // The peer's address is written only on success; a caller getting null must not use `remote`.
    nice_address_copy_to_sockaddr(&far->addr, reinterpret_cast<sockaddr*>(remote));
    return socket;
}

void DirectSend::look_up(NiceAgent* agent, guint stream, guint component) {
    looked_up_ = true;
    stream_ = stream;
    socket_ = selected_udp_socket(agent, stream, component, &remote_);
    if (socket_ == nullptr) {
        return;
    }
    // The address length follows the family that was copied, since sendto needs the exact length.
    remote_len_ = remote_.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    // The descriptor stays owned by libnice's socket and is never closed here.
    fd_ = g_socket_get_fd(socket_);
}

void DirectSend::reset() {
    // What waits is flushed on the old path before the socket reference is dropped.
    flush();
    if (socket_ != nullptr) {
        g_object_unref(socket_);
    }
    socket_ = nullptr;
    fd_ = -1;
    remote_len_ = 0;
    looked_up_ = false;
    stream_ = 0;
}

}  // namespace platform::rtc::ice
