/*
 * Implements DataChannel's calls by forwarding them to its association through a weak reference.
 * When the association is gone, a send fails with not_open and close just marks the channel
 * Closed. Accepted sends update the stats, and the association drives the events through
 * deliver_open, deliver_close and the buffered-amount helpers.
 */
#include "platform/rtc/sctp/data_channel.hpp"

#include "platform/rtc/sctp/association_core.hpp"

namespace platform::rtc::sctp {

DataChannel::DataChannel(Passkey, std::weak_ptr<detail::AssociationCore> core, std::string label,
                         DataChannelOptions options)
    : core_(std::move(core)), label_(std::move(label)), options_(std::move(options)) {}

tl::expected<size_t, Error> DataChannel::send_binary(std::span<const uint8_t> data) {
    return send(true, data, nullptr);
}

tl::expected<size_t, Error> DataChannel::send_binary(bytes::Bytes data) {
    // Hands over the Bytes itself, so a message that must wait can be queued without a copy.
    return send(true, data.span(), &data);
}

tl::expected<size_t, Error> DataChannel::send_text(std::string_view text) {
    return send(false, {reinterpret_cast<const uint8_t*>(text.data()), text.size()}, nullptr);
}

tl::expected<size_t, Error> DataChannel::send(bool binary, std::span<const uint8_t> data,
                                              const bytes::Bytes* owned) {
    auto core = core_.lock();
    if (!core) {
        return tl::make_unexpected(Error::not_open());
    }
    auto sent = core->send_user_message(*this, binary, data, owned);
    if (!sent) {
        return tl::make_unexpected(std::move(sent.error()));
    }
    // Only accepted messages are counted; a failed send leaves the stats unchanged.
    stats_.messages_sent += 1;
    stats_.bytes_sent += data.size();
    return data.size();
}

void DataChannel::on_open(std::function<void()> handler) {
    open_.set(std::move(handler));
    if (ready_state() == ReadyState::Open) {
        open_delivered_ = true;
        open_.invoke();
    }
}

void DataChannel::deliver_open() {
    if (ready_state() != ReadyState::Open) {
        return;  // closed before the event ran
    }
    // open_delivered_ is set only when invoke reports true, so a handler set later through on_open
    // can still get the event.
    if (!open_delivered_ && open_.invoke()) {
        open_delivered_ = true;
    }
}

void DataChannel::deliver_close() {
    close_.invoke();
    clear_handlers();
}

void DataChannel::clear_handlers() {
    open_.clear();
    message_.clear();
    close_.clear();
    error_.clear();
    low_.clear();
}

void DataChannel::close() {
    if (auto core = core_.lock()) {
        core->close_channel(*this);
        return;
    }
    set_state(ReadyState::Closed);
}

void DataChannel::add_buffered(uint64_t n) {
    buffered_.fetch_add(n, std::memory_order_acq_rel);
}

bool DataChannel::release_buffered(uint64_t n) {
    // Clamped at zero: releasing 300 bytes with 200 buffered leaves 0.
    uint64_t before = buffered_.load(std::memory_order_relaxed);
    uint64_t after = before - std::min(before, n);
    buffered_.store(after, std::memory_order_release);
    // With a threshold of 100, going from 150 to 80 returns true, but from 80 to 50 returns false,
    // so each crossing is reported once.
    return before > low_threshold_ && after <= low_threshold_;
}

}  // namespace platform::rtc::sctp
