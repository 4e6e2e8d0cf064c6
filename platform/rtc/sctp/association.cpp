/*
 * Wraps a shared AssociationCore in a handle with a single owner. create opens the core and, if
 * opening fails, shuts it down without notifying before it returns the error. Every other method
 * forwards to the core. The destructor shuts the core down silently, which clears its handlers.
 * close shuts it down and posts the channel and state events to the executor.
 */
#include "platform/rtc/sctp/association.hpp"

#include "platform/rtc/sctp/association_core.hpp"

namespace platform::rtc::sctp {

tl::expected<std::unique_ptr<SctpAssociation>, Error> SctpAssociation::create(
    async::Executor executor, LowerSend lower_send, LocalConfig config) {
    // Shared rather than owned outright: the posted tasks and the registry hold weak references to
    // the core and must be able to find it gone.
    auto core = std::make_shared<detail::AssociationCore>(std::move(executor),
                                                          std::move(lower_send), config);
    if (auto opened = core->open(); !opened) {
        core->shut_down(false);  // here, not later on whichever thread lets go of it last
        return tl::make_unexpected(std::move(opened.error()));
    }
    return std::unique_ptr<SctpAssociation>(new SctpAssociation(std::move(core)));
}

SctpAssociation::SctpAssociation(std::shared_ptr<detail::AssociationCore> core)
    : core_(std::move(core)) {}

SctpAssociation::~SctpAssociation() {
    // Silent shutdown: channels end closed with their handlers cleared, and no state change is
    // posted, so nothing runs for this association after it is destroyed.
    core_->shut_down(false);
}

void SctpAssociation::start(Role role, const RemoteConfig& remote) {
    core_->start(role, remote);
}

void SctpAssociation::handle_incoming(std::span<const uint8_t> packet) {
    core_->handle_incoming(packet);
}

void SctpAssociation::close() {
    // Unlike the destructor, this notifies: each channel's close and the Closed state are posted,
    // so they run after close returns.
    core_->shut_down(true);
}

AssociationState SctpAssociation::state() const {
    return core_->state();
}

std::optional<double> SctpAssociation::smoothed_round_trip_time() const {
    return core_->smoothed_round_trip_time();
}

uint64_t SctpAssociation::max_message_size() const {
    return core_->max_message_size();
}

tl::expected<std::shared_ptr<DataChannel>, Error> SctpAssociation::create_data_channel(
    std::string label, DataChannelOptions options) {
    return core_->create_data_channel(std::move(label), std::move(options));
}

void SctpAssociation::on_data_channel(std::function<void(std::shared_ptr<DataChannel>)> handler) {
    core_->on_data_channel.set(std::move(handler));
}

void SctpAssociation::on_state_change(std::function<void(AssociationState)> handler) {
    core_->on_state_change.set(std::move(handler));
}

}  // namespace platform::rtc::sctp
