/*
 * Looks up what a stream negotiated, builds each stream's interceptors from the registered
 * factories, and defines the three standard ones. NackResponder keeps the wire form of recent
 * packets and resends those the peer NACKs. SenderReports counts what was sent and emits a sender
 * report on each tick. TransportCcSender stamps every outgoing header with the next value of a
 * per-stream counter. The configure functions register the engine's feedback or header extension,
 * then add a factory that returns null for a stream that did not negotiate it.
 */
#include <array>
#include <atomic>

#include "platform/rtc/media/header_extensions.hpp"
#include "platform/rtc/media/interceptor.hpp"

namespace platform::rtc::media {

std::optional<uint8_t> StreamInfo::extension_id(std::string_view uri) const {
    for (const auto& [u, id] : extensions) {
        if (u == uri) {
            return id;
        }
    }
    return std::nullopt;
}

bool StreamInfo::has_feedback(std::string_view type, std::string_view parameter) const {
    for (const auto& f : feedback) {
        // The parameter defaults to empty, so has_feedback("nack") matches only plain "nack", not
        // "nack pli".
        if (f.type == type && f.parameter == parameter) {
            return true;
        }
    }
    return false;
}

void InterceptorRegistry::add(std::string name, Factory factory) {
    factories_.emplace_back(std::move(name), std::move(factory));
}

std::vector<std::unique_ptr<Interceptor>> InterceptorRegistry::build(
    const StreamInfo& stream) const {
    std::vector<std::unique_ptr<Interceptor>> out;
    for (const auto& [name, factory] : factories_) {
        // A factory returning null leaves that interceptor out for this stream; the rest keep
        // registration order.
        if (auto i = factory(stream)) {
            out.push_back(std::move(i));
        }
    }
    return out;
}

std::vector<std::string> InterceptorRegistry::names() const {
    std::vector<std::string> out;
    for (const auto& f : factories_) {
        out.push_back(f.first);
    }
    return out;
}

namespace {

// Keeps the wire form of the last kHistory packets, indexed by sequence number, and sends a
// NACKed one again as it was.
class NackResponder : public Interceptor {
  public:
    static constexpr size_t kHistory = 1024;

    explicit NackResponder(uint32_t ssrc) : ssrc_(ssrc) {}

    void sent(const RtpHeader& header, size_t, std::span<const uint8_t> wire,
              std::chrono::system_clock::time_point) override {
        // Sequence numbers share a slot every 1024 values, and 65536 is a multiple of 1024, so the
        // index stays consistent across wraparound; the stored sequence tells which packet holds
        // the slot now.
        auto& slot = history_[header.sequence % kHistory];
        slot.sequence = header.sequence;
        slot.valid = true;
        slot.wire.assign(wire.begin(), wire.end());
    }

    void on_rtcp(const rtcp::Packet& packet, const Outlet& out) override {
        const auto* nack = std::get_if<rtcp::Nack>(&packet);
        if (nack == nullptr || nack->media_ssrc != ssrc_ || !out.resend) {
            return;
        }
        for (uint16_t seq : nack->lost) {
            const auto& slot = history_[seq % kHistory];
            // Guards against a slot overwritten since: a NACK for 5 after 1029 was sent finds 1029
            // there and sends nothing.
            if (slot.valid && slot.sequence == seq) {
                out.resend(slot.wire);
            }
        }
    }

  private:
    struct Slot {
        bool valid = false;
        uint16_t sequence = 0;
        std::vector<uint8_t> wire;
    };
    uint32_t ssrc_;
    std::array<Slot, kHistory> history_{};
};

// NTP time: seconds since 1900 in the high word, the fraction in the low one.
uint64_t ntp_time(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    constexpr uint64_t kEpochOffset = 2208988800ULL;  // 1900 to 1970
    auto since = duration_cast<nanoseconds>(t.time_since_epoch()).count();
    uint64_t seconds = static_cast<uint64_t>(since / 1000000000) + kEpochOffset;
    // The remainder is below 2^30, so shifting it by 32 fits in 64 bits; half a second, 500000000
    // ns, gives 2^31.
    uint64_t fraction = (static_cast<uint64_t>(since % 1000000000) << 32) / 1000000000;
    return seconds << 32 | fraction;
}

class SenderReports : public Interceptor {
  public:
    explicit SenderReports(const StreamInfo& stream)
        : ssrc_(stream.ssrc), clock_rate_(stream.clock_rate) {}

    void sent(const RtpHeader& header, size_t payload_size, std::span<const uint8_t>,
              std::chrono::system_clock::time_point now) override {
        ++packets_;
        octets_ += static_cast<uint32_t>(payload_size);
        last_rtp_ = header.timestamp;
        last_wall_ = now;
        any_ = true;
    }

    // The RTP time is the last packet's, carried forward to now on the media clock.
    void on_tick(std::chrono::system_clock::time_point now, const Outlet& out) override {
        if (!any_ || !out.send_rtcp) {
            return;
        }
        auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(now - last_wall_);
        // At 90000 Hz, 500 ms since the last packet adds 500000 * 90000 / 1000000 = 45000 ticks;
        // the sum wraps modulo 2^32 like RTP timestamps.
        auto advance = static_cast<uint32_t>(elapsed.count() * int64_t{clock_rate_} / 1000000);
        rtcp::SenderReport sr{ssrc_, ntp_time(now), last_rtp_ + advance, packets_, octets_, {}};
        // The buffer is reused across ticks and write appends, so it must be emptied first.
        buffer_.clear();
        rtcp::write(sr, buffer_);
        out.send_rtcp(buffer_);
    }

  private:
    uint32_t ssrc_;
    uint32_t clock_rate_;
    uint32_t packets_ = 0;
    uint32_t octets_ = 0;
    uint32_t last_rtp_ = 0;
    std::chrono::system_clock::time_point last_wall_{};
    bool any_ = false;
    std::vector<uint8_t> buffer_;
};

// The sequence is meant to run across a transport; a connection here sends one stream, so the
// stream's own counter is the transport's.
class TransportCcSender : public Interceptor {
  public:
    TransportCcSender(uint8_t id, std::shared_ptr<std::atomic<uint16_t>> counter)
        : id_(id), counter_(std::move(counter)) {}

    void before_send(RtpHeader& header) override {
        // fetch_add returns the value before the increment, so the first packet carries 0, and the
        // 16-bit counter wraps after 65535.
        header.extensions.push_back(transport_cc_extension(counter_->fetch_add(1), id_));
    }

  private:
    uint8_t id_;
    std::shared_ptr<std::atomic<uint16_t>> counter_;
};

}  // namespace

void configure_nack(MediaEngine& engine, InterceptorRegistry& registry) {
    // register_feedback touches only codecs already in the engine, so codecs must be registered
    // before this call.
    engine.register_feedback({"nack", ""}, MediaKind::Video);
    engine.register_feedback({"nack", "pli"}, MediaKind::Video);
    registry.add("nack", [](const StreamInfo& s) -> std::unique_ptr<Interceptor> {
        if (!s.has_feedback("nack")) {
            return nullptr;
        }
        return std::make_unique<NackResponder>(s.ssrc);
    });
}

void configure_rtcp_reports(InterceptorRegistry& registry) {
    registry.add("rtcp-reports",
                 [](const StreamInfo& s) { return std::make_unique<SenderReports>(s); });
}

tl::expected<void, std::string> configure_twcc_sender(MediaEngine& engine,
                                                      InterceptorRegistry& registry) {
    // Returns at the first failure, so video may stay registered when audio fails.
    for (auto kind : {MediaKind::Video, MediaKind::Audio}) {
        if (auto r = engine.register_header_extension(kTransportCcUri, kind); !r) {
            return r;
        }
    }
    registry.add("twcc-sender", [](const StreamInfo& s) -> std::unique_ptr<Interceptor> {
        auto id = s.extension_id(kTransportCcUri);
        if (!id) {
            return nullptr;
        }
        // Each built stream gets its own counter starting at 0.
        return std::make_unique<TransportCcSender>(*id, std::make_shared<std::atomic<uint16_t>>(0));
    });
    return {};
}

}  // namespace platform::rtc::media
