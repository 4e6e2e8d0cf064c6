/*
 * Keeps weak references to the RTP senders bound to a track, under a mutex, and fans each written
 * sample out to them. write_sample copies the live senders out under the lock, then for each one
 * runs send_sample on that sender's own context and awaits it before moving to the next. The first
 * error is returned, later ones are dropped, and every sender is still tried; with no live sender
 * the result is success.
 */
#include "platform/rtc/media/track_local.hpp"

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/rtc/media/rtp_sender.hpp"

namespace platform::rtc::media {

// kind_ reads codec_, which is already moved in because it is declared earlier; a mime type not
// starting with audio/ counts as video.
TrackLocalStaticSample::TrackLocalStaticSample(CodecCapability codec, std::string id,
                                               std::string stream_id)
    : codec_(std::move(codec)),
      id_(std::move(id)),
      stream_id_(std::move(stream_id)),
      kind_(codec_.mime_type.starts_with("audio/") ? MediaKind::Audio : MediaKind::Video) {}

void TrackLocalStaticSample::bind(const std::shared_ptr<RtpSender>& sender) {
    std::lock_guard lock(mu_);
    senders_.push_back(sender);
}

void TrackLocalStaticSample::unbind(const RtpSender* sender) {
    std::lock_guard lock(mu_);
    // Expired senders are dropped along with the one named.
    std::erase_if(senders_, [&](const auto& w) {
        auto s = w.lock();
        return !s || s.get() == sender;
    });
}

namespace {

async::Task<tl::expected<void, std::string>> send_on_context(
    std::shared_ptr<RtpSender> sender, const Sample& sample,
    const std::vector<SampleExtension>& extensions) {
    co_return sender->send_sample(sample, extensions);
}

}  // namespace

async::Task<tl::expected<void, std::string>> TrackLocalStaticSample::write_sample(
    Sample sample, std::vector<SampleExtension> extensions) {
    std::vector<std::shared_ptr<RtpSender>> senders;
    {
        // The lock is released before any await, so bind and unbind never wait for a send.
        std::lock_guard lock(mu_);
        for (const auto& w : senders_) {
            if (auto s = w.lock()) {
                senders.push_back(std::move(s));
            }
        }
    }
    tl::expected<void, std::string> result;
    for (auto& sender : senders) {
        auto context = sender->context();
        auto sending = asio::co_spawn(context, send_on_context(sender, sample, extensions),
                                      asio::use_awaitable);
        auto sent = co_await std::move(sending);
        if (!sent && result) {
            result = std::move(sent);
        }
    }
    co_return result;
}

}  // namespace platform::rtc::media
