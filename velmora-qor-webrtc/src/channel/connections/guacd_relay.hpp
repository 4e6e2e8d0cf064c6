#pragma once
// The Guacamole side of a guacd connection: guacd's output cut into whole instructions and packed
// into frames for the peer, the few instructions that ask for more handled on the way ('sync' and
// a layer-0 'size' at once, 'error' and 'disconnect' ending the connection, download blobs
// acknowledged, upload acks reported to the accelerator), and the keep-alive towards guacd.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async/async.hpp"
#include "platform/async/clock.hpp"
#include "platform/bytes/bytes.hpp"
#include "velmora-qor-webrtc/src/channel/connections.hpp"

namespace velmora_qor_webrtc::channel {

// Instructions are packed into frames of at most this many bytes, close to the size above which
// a frame is cut into fragments; one longer than kGuacdLargeInstruction travels alone.
inline constexpr size_t kGuacdBatchLimit = 16384;
inline constexpr size_t kGuacdLargeInstruction = 32767;
// The most bytes one unfinished instruction may hold; a guacd that never ends one would otherwise
// be buffered without end. The same bound as the database proxy's handshake.
inline constexpr size_t kGuacdMaxInstruction = 1024 * 1024;
// guacd says nothing at all after the handshake when the database refused the login.
inline constexpr auto kGuacdIdleLimit = platform::async::Duration::from_secs(10);
inline constexpr auto kGuacdKeepaliveInterval = platform::async::Duration::from_secs(5);

class GuacdRelay {
  public:
    // `ctx` must outlive the relay. The idle limit runs from now on `clock`.
    GuacdRelay(const OutboundContext& ctx, std::shared_ptr<platform::async::Clock> clock);
    ~GuacdRelay();
    GuacdRelay(const GuacdRelay&) = delete;
    GuacdRelay& operator=(const GuacdRelay&) = delete;

    // Free room behind the bytes not yet forwarded, at least 8192 bytes, for the next read.
    std::span<uint8_t> read_room();
    // The n bytes the last read put at the front of read_room().
    platform::async::Task<void> take_read(size_t n);
    // Bytes that reached the relay otherwise: what the handshake read past its own end.
    platform::async::Task<void> take_bytes(std::span<const uint8_t> bytes);
    // A read found nothing within its bound. True when guacd has been silent since the start for
    // longer than the idle limit: the peer has been told, the channel told to end, and the task
    // must end now.
    platform::async::Task<bool> idle_check();

    // guacd said 'disconnect': its end of stream is an expected one.
    bool clean_disconnect() const { return clean_disconnect_; }
    // Everything guacd sends from now on is dropped.
    bool discarding() const { return discard_mode_; }

  private:
    platform::async::Task<void> process();
    platform::async::Task<void> handle_normal(std::string_view instruction);
    platform::async::Task<void> handle_sync(std::string_view instruction);
    platform::async::Task<void> handle_size(std::string_view instruction);
    platform::async::Task<void> handle_close(std::string_view instruction);
    platform::async::Task<void> protocol_error(std::string debug_form);
    void notice_upload_ack(std::string_view instruction) const;
    void notice_download(std::string_view instruction);
    platform::async::Task<void> batch(std::string_view instruction);
    // False when the send failed (which also stops forwarding).
    platform::async::Task<bool> flush(const char* label);
    platform::async::Task<bool> send_alone(std::string_view instruction, const char* label);
    platform::async::Task<bool> send_encoded(const char* label);
    platform::async::Task<bool> send_close(CloseConnectionReason reason,
                                           std::optional<std::string_view> message,
                                           const char* label);

    const OutboundContext& ctx_;
    std::shared_ptr<platform::async::Clock> clock_;
    platform::async::Instant idle_deadline_;
    platform::bytes::BytesMut accumulate_;
    platform::bytes::BytesMut batch_;
    platform::bytes::BytesMut encode_;
    std::vector<uint32_t> download_streams_;
    std::string close_message_;
    size_t held_before_read_ = 0;
    bool data_seen_ = false;
    bool clean_disconnect_ = false;
    bool discard_mode_ = false;
    bool stop_forwarding_ = false;
};

// Puts a Guacamole 'nop' on `to_guacd` every `interval` (the first one `interval` after the
// start) until the channel's exit flag is set; a closed queue only loses the nop.
platform::async::Task<void> guacd_keepalive_task(
    std::shared_ptr<std::atomic<bool>> should_exit,
    platform::async::UnboundedSender<BackendMessage> to_guacd,
    std::shared_ptr<platform::async::Clock> clock,
    platform::async::Duration interval = kGuacdKeepaliveInterval);

// Hands guacd's report of the session's real size (the instruction as text) to Python as a
// signal of the tube that holds the channel. Nothing happens when no tube does.
platform::async::Task<void> send_actual_size_signal(std::string channel_id,
                                                    std::string conversation_id, std::string data);

}  // namespace velmora_qor_webrtc::channel
