#pragma once
// Interceptors see one outgoing stream's packets and the peer's RTCP about it, and add what the
// feedback loop needs: retransmissions, sender reports, transport-wide sequence numbers. A
// registry holds their factories; every stream a connection sends gets its own set, in the
// order they were added.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "platform/rtc/media/media_engine.hpp"
#include "platform/rtc/media/rtcp.hpp"
#include "platform/rtc/media/rtp_packet.hpp"

namespace platform::rtc::media {

// What the description negotiated for one outgoing stream.
struct StreamInfo {
    uint32_t ssrc = 0;
    uint8_t payload_type = 0;
    uint32_t clock_rate = 0;
    std::vector<RtcpFeedback> feedback;
    // Negotiated extensions: URI and id.
    std::vector<std::pair<std::string, uint8_t>> extensions;

    std::optional<uint8_t> extension_id(std::string_view uri) const;
    bool has_feedback(std::string_view type, std::string_view parameter = {}) const;
};

// How an interceptor puts packets on the wire beside the stream's own.
struct Outlet {
    // An SRTP packet exactly as it went out before.
    std::function<void(std::span<const uint8_t>)> resend;
    // Plain RTCP packets (a compound is fine); they are protected on the way.
    std::function<void(std::span<const uint8_t>)> send_rtcp;
};

class Interceptor {
  public:
    virtual ~Interceptor() = default;
    // Before the header is written: may add header extensions.
    virtual void before_send(RtpHeader&) {}
    // The packet as it went on the wire (protected), with its header and payload size.
    virtual void sent(const RtpHeader&, size_t /*payload_size*/, std::span<const uint8_t> /*wire*/,
                      std::chrono::system_clock::time_point) {}
    virtual void on_rtcp(const rtcp::Packet&, const Outlet&) {}
    // About once a second.
    virtual void on_tick(std::chrono::system_clock::time_point, const Outlet&) {}
};

class InterceptorRegistry {
  public:
    using Factory = std::function<std::unique_ptr<Interceptor>(const StreamInfo&)>;

    void add(std::string name, Factory factory);
    std::vector<std::unique_ptr<Interceptor>> build(const StreamInfo& stream) const;
    // The names in order, for diagnostics.
    std::vector<std::string> names() const;

  private:
    std::vector<std::pair<std::string, Factory>> factories_;
};

// The standard setups. NACK: answers the peer's NACKs from the packets kept of the last
// moments, and registers "nack" and "nack pli" for video. This end sends media only, so the
// generating half has no stream to watch.
void configure_nack(MediaEngine& engine, InterceptorRegistry& registry);
// Sender reports for every stream this end sends, once a second.
void configure_rtcp_reports(InterceptorRegistry& registry);
// Transport-wide sequence numbers on every packet; registers their header extension for audio
// and video. Fails when the extension cannot be registered.
tl::expected<void, std::string> configure_twcc_sender(MediaEngine& engine,
                                                      InterceptorRegistry& registry);

}  // namespace platform::rtc::media
