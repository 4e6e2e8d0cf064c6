#pragma once
// One DTLS 1.2 association over whatever carries its datagrams. Datagrams go down through the
// send function and come up through `handle_incoming`; application records come out through
// the data handler once the peer is authenticated by the fingerprint from its description.
//
// Threading: every method, the destructor included, runs on the executor given at creation (a
// strand), and every handler and the send function are called on it, from inside the method or
// timer that caused them. A handler may close or destroy the transport; the send function must
// not call back into it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/steady_timer.hpp>
#include <tl/expected.hpp>

#include "platform/async/task.hpp"
#include "platform/rtc/dtls/certificate.hpp"
#include "platform/rtc/dtls/datagram_bio.hpp"
#include "platform/rtc/dtls/dtls_state.hpp"
#include "platform/rtc/dtls/fingerprint.hpp"
#include "platform/rtc/dtls/ossl.hpp"

namespace platform::rtc::dtls {

struct DtlsConfig {
    // The handshake, retransmissions included, must complete within this time or the transport
    // fails.
    std::chrono::milliseconds handshake_timeout{30000};
    // The first retransmission of an unanswered flight; each further one waits twice as long,
    // up to a minute.
    std::chrono::milliseconds initial_retransmit_timeout{1000};
};

class DtlsTransport {
  public:
    using SendFn = std::function<void(std::span<const uint8_t>)>;
    using StateHandler = std::function<void(DtlsState)>;
    using DataHandler = std::function<void(std::span<const uint8_t>)>;
    using ErrorHandler = std::function<void(const std::string&)>;

    // Handshake datagrams stay within a size every path carries, ICE and TURN overhead included.
    static constexpr size_t kHandshakeMtu = 1200;
    // The largest application record (the DTLS plaintext limit).
    static constexpr size_t kMaxRecordSize = SSL3_RT_MAX_PLAIN_LENGTH;
    // The MTU once the handshake is done: one datagram carries one full record with its header
    // and the largest cipher overhead (16421 bytes with AES-GCM). SCTP above sends packets of up
    // to kMaxRecordSize bytes, each in one record; in-process they travel whole, on a real path
    // IP fragments them.
    static constexpr size_t kApplicationMtu =
        DTLS1_RT_HEADER_LENGTH + kMaxRecordSize + SSL3_RT_MAX_ENCRYPTED_OVERHEAD;
    // Records that arrive after the handshake but before the remote fingerprint are kept up to
    // this many bytes, and delivered once the peer is authenticated; more are dropped (SCTP
    // retransmits what it misses).
    static constexpr size_t kHeldBytesLimit = 1 << 20;
    // Datagrams kept that arrive before `start` (the peer may finish ICE first).
    static constexpr size_t kEarlyDatagramLimit = 8;

    static tl::expected<std::unique_ptr<DtlsTransport>, std::string> create(
        async::Executor executor, std::shared_ptr<const Certificate> certificate, SendFn send,
        DtlsConfig config = {});
    ~DtlsTransport();
    DtlsTransport(const DtlsTransport&) = delete;
    DtlsTransport& operator=(const DtlsTransport&) = delete;

    void on_state(StateHandler handler);
    void on_data(DataHandler handler);
    void on_error(ErrorHandler handler);

    // The expected fingerprint of the peer's certificate, from its description. Sha-256,
    // sha-1, sha-384 and sha-512 are accepted. Set after the handshake, it is checked at once;
    // set again later, the new value is checked against the same certificate.
    tl::expected<void, std::string> set_remote_fingerprint(std::string_view algorithm,
                                                           std::string_view value);

    // SRTP protection profiles to offer, colon-separated ("SRTP_AES128_CM_SHA1_80:..."). Only
    // before `start`.
    tl::expected<void, std::string> set_srtp_profiles(std::string_view profiles);

    // Begins the handshake: the client sends its hello, the server waits for one.
    void start(DtlsRole role);
    void handle_incoming(std::span<const uint8_t> datagram);
    // One application record of at most kMaxRecordSize bytes. Only when connected.
    tl::expected<void, std::string> send(std::span<const uint8_t> record);
    // Sends close_notify when a handshake has completed; the state becomes closed.
    void close();

    DtlsState state() const { return state_; }
    std::optional<DtlsRole> role() const { return role_; }
    const std::shared_ptr<const Certificate>& certificate() const { return certificate_; }
    // The handshake is complete but the peer cannot be authenticated yet: no fingerprint.
    bool awaiting_remote_fingerprint() const;
    // The negotiated SRTP profile, once connected.
    std::optional<std::string> srtp_profile() const;
    // Keying material derived from the connected session (for SRTP keys).
    tl::expected<std::vector<uint8_t>, std::string> export_keying_material(std::string_view label,
                                                                           size_t length) const;

  private:
    DtlsTransport(async::Executor executor, std::shared_ptr<const Certificate> certificate,
                  SendFn send, DtlsConfig config);
    tl::expected<void, std::string> init();

    // Each of these returns false when a handler destroyed the transport: the caller must then
    // return without touching any member.
    bool handle_record(std::span<const uint8_t> datagram);
    bool advance_handshake();
    bool complete_handshake();
    bool verify_and_connect();
    bool read_records();
    bool deliver(std::span<const uint8_t> record);
    bool flush_held();
    bool peer_closed();
    // Takes the text by value: a handler may destroy the transport, and with it a member text.
    bool fail(std::string text);
    bool set_state(DtlsState state);

    // Calls the handler in the slot, kept alive by a copy of its pointer (it may replace
    // itself). False when the handler destroyed the transport.
    template <class Handler, class... Args>
    bool call(const std::shared_ptr<const Handler>& slot, Args&&... args) {
        auto handler = slot;
        if (!handler) {
            return true;
        }
        auto alive = alive_;
        (*handler)(std::forward<Args>(args)...);
        return *alive;
    }

    // Stops the timer and drops datagrams and records that wait for a state that will not come.
    void discard_pending();
    void send_close_notify();
    void arm_timer();
    void on_timer();
    std::string mismatch_text(X509* peer) const;
    bool is_open() const {
        return state_ == DtlsState::Connecting || state_ == DtlsState::Connected;
    }

    static int verify_callback(int preverify_ok, X509_STORE_CTX* store);
    static unsigned int retransmit_timer_callback(SSL* ssl, unsigned int previous_us);

    std::shared_ptr<const Certificate> certificate_;
    DtlsConfig config_;
    DatagramPort port_;
    SslCtxPtr ctx_;
    SslPtr ssl_;
    asio::steady_timer timer_;
    std::chrono::steady_clock::time_point deadline_;
    // Shared with pending timer waits and with frames that call handlers: false once destroyed.
    std::shared_ptr<bool> alive_;

    std::shared_ptr<const StateHandler> on_state_;
    std::shared_ptr<const DataHandler> on_data_;
    std::shared_ptr<const ErrorHandler> on_error_;

    DtlsState state_ = DtlsState::New;
    std::optional<DtlsRole> role_;
    bool handshake_done_ = false;
    std::optional<Fingerprint> expected_;
    std::string verify_failure_;

    std::vector<std::vector<uint8_t>> early_;
    std::vector<std::vector<uint8_t>> held_;
    size_t held_bytes_ = 0;
    std::unique_ptr<uint8_t[]> read_buffer_;
};

}  // namespace platform::rtc::dtls
