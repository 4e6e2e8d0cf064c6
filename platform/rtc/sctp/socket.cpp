#include "platform/rtc/sctp/socket.hpp"

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/log/log.hpp"
#include "platform/rtc/sctp/library.hpp"
#include "platform/rtc/sctp/log_target.hpp"

namespace platform::rtc::sctp::detail {

namespace {

sockaddr_conn conn_address(Key key, uint16_t port) {
    sockaddr_conn a{};
    a.sconn_family = AF_CONN;
    a.sconn_port = htons(port);
    a.sconn_addr = reinterpret_cast<void*>(key);
    return a;
}

template <class T>
int set(struct socket* s, int level, int name, const T& value) {
    if (usrsctp_setsockopt(s, level, name, &value, sizeof value) < 0) {
        return errno;
    }
    return 0;
}

uint16_t policy_code(PrPolicy p) {
    switch (p) {
        case PrPolicy::MaxRetransmits:
            return SCTP_PR_SCTP_RTX;
        case PrPolicy::MaxLifetime:
            return SCTP_PR_SCTP_TTL;
        case PrPolicy::None:
            break;
    }
    return SCTP_PR_SCTP_NONE;
}

}  // namespace

Socket::~Socket() {
    abort_and_close();
}

int Socket::open(Key key, const LocalConfig& config) {
    key_ = key;
    config_ = config;
    sock_ = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, receive_callback, send_callback, 0,
                           reinterpret_cast<void*>(key));
    if (sock_ == nullptr) {
        return errno;
    }
    if (int e = configure()) {
        return e;
    }
    sockaddr_conn local = conn_address(key, config.port);
    if (usrsctp_bind(sock_, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) {
        return errno;
    }
    return 0;
}

int Socket::configure() {
    if (usrsctp_set_non_blocking(sock_, 1) < 0) {
        return errno;
    }
    // Closing sends ABORT and frees the association at once: by then the transport below is
    // going away too, so a graceful SHUTDOWN could not complete.
    linger no_linger{1, 0};
    sctp_assoc_value reset{SCTP_FUTURE_ASSOC, SCTP_ENABLE_RESET_STREAM_REQ};
    sctp_initmsg init{};
    init.sinit_num_ostreams = kStreams;
    init.sinit_max_instreams = kStreams;
    int on = 1;
    int results[] = {
        set(sock_, SOL_SOCKET, SO_LINGER, no_linger),
        set(sock_, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, reset),
        set(sock_, IPPROTO_SCTP, SCTP_INITMSG, init),
        set(sock_, IPPROTO_SCTP, SCTP_NODELAY, on),
        set(sock_, IPPROTO_SCTP, SCTP_RECVRCVINFO, on),
    };
    for (int e : results) {
        if (e != 0) {
            return e;
        }
    }
    const uint16_t events[] = {SCTP_ASSOC_CHANGE,           SCTP_STREAM_RESET_EVENT,
                               SCTP_PARTIAL_DELIVERY_EVENT, SCTP_STREAM_CHANGE_EVENT,
                               SCTP_REMOTE_ERROR,           SCTP_SHUTDOWN_EVENT};
    for (uint16_t type : events) {
        sctp_event ev{};
        ev.se_assoc_id = SCTP_ALL_ASSOC;
        ev.se_type = type;
        ev.se_on = 1;
        if (int e = set(sock_, IPPROTO_SCTP, SCTP_EVENT, ev)) {
            return e;
        }
    }
    // First come, first served across streams: usrsctp then frees its send buffer in the order
    // messages were handed over, which lets each channel's buffered amount be counted exactly.
    sctp_assoc_value scheduler{SCTP_FUTURE_ASSOC, SCTP_SS_FIRST_COME};
    if (int e = set(sock_, IPPROTO_SCTP, SCTP_PLUGGABLE_SS, scheduler)) {
        VQ_WARN(kLog, "first-come scheduler unavailable ({}); buffered amounts are estimates",
                std::strerror(e));
    }
    int size = 0;
    socklen_t len = sizeof size;
    if (usrsctp_getsockopt(sock_, SOL_SOCKET, SO_SNDBUF, &size, &len) == 0 && size > 0) {
        send_buffer_size_ = static_cast<uint32_t>(size);
    } else {
        send_buffer_size_ = kSocketBufferSize;
    }
    return set_mtu();
}

std::optional<uint32_t> Socket::smoothed_rtt_ms() const {
    if (sock_ == nullptr) {
        return std::nullopt;
    }
    // One association per socket: usrsctp takes it without an id.
    sctp_status status{};
    socklen_t len = sizeof status;
    if (usrsctp_getsockopt(sock_, IPPROTO_SCTP, SCTP_STATUS, &status, &len) != 0) {
        return std::nullopt;
    }
    return status.sstat_primary.spinfo_srtt;
}

int Socket::connect(uint16_t remote_port) {
    sockaddr_conn remote = conn_address(key_, remote_port);
    if (usrsctp_connect(sock_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) < 0 &&
        errno != EINPROGRESS) {
        return errno;
    }
    return 0;
}

// Path MTU discovery cannot see through DTLS and ICE: use the fixed size that fits. Set on the
// endpoint before connecting, as the association takes its size from there when it is made;
// usrsctp would only ever lower the size of one that exists.
int Socket::set_mtu() {
    sctp_paddrparams params{};
    // An AF_CONN address without a pointer names no particular path; usrsctp refuses an address
    // without a family.
    sockaddr_conn every = conn_address(0, 0);
    std::memcpy(&params.spp_address, &every, sizeof every);
    params.spp_flags = SPP_PMTUD_DISABLE;
    // usrsctp adds the common header to what it is given: the packet then fills `mtu` exactly.
    params.spp_pathmtu = config_.mtu - static_cast<uint32_t>(sizeof(sctp_common_header));
    return set(sock_, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, params);
}

long Socket::send(std::span<const uint8_t> data, const SendOptions& o) {
    sctp_sendv_spa spa{};
    spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
    spa.sendv_sndinfo.snd_sid = o.stream;
    spa.sendv_sndinfo.snd_ppid = htonl(o.ppid);
    spa.sendv_sndinfo.snd_flags = o.unordered ? SCTP_UNORDERED : 0;
    if (o.policy != PrPolicy::None) {
        spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
        spa.sendv_prinfo.pr_policy = policy_code(o.policy);
        spa.sendv_prinfo.pr_value = o.policy_value;
    }
    ssize_t n = usrsctp_sendv(sock_, data.data(), data.size(), nullptr, 0, &spa, sizeof spa,
                              SCTP_SENDV_SPA, 0);
    return n < 0 ? -static_cast<long>(errno) : static_cast<long>(n);
}

int Socket::reset_outgoing(std::span<const uint16_t> streams) {
    size_t size = sizeof(sctp_reset_streams) + streams.size() * sizeof(uint16_t);
    std::vector<uint8_t> buf(size);
    auto* req = reinterpret_cast<sctp_reset_streams*>(buf.data());
    req->srs_assoc_id = 0;  // a one-to-one socket has just the one
    req->srs_flags = SCTP_STREAM_RESET_OUTGOING;
    req->srs_number_streams = static_cast<uint16_t>(streams.size());
    std::memcpy(buf.data() + sizeof(sctp_reset_streams), streams.data(),
                streams.size() * sizeof(uint16_t));
    if (usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_RESET_STREAMS, buf.data(),
                           static_cast<socklen_t>(size)) < 0) {
        return errno;
    }
    return 0;
}

void Socket::abort_and_close() {
    if (sock_ == nullptr) {
        return;
    }
    usrsctp_close(sock_);
    sock_ = nullptr;
}

}  // namespace platform::rtc::sctp::detail
