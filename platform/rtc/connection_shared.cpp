/*
 * Builds the connection's event queues, each on a strand of its own made from the same io_context,
 * and empties all of them at once, as close does.
 */
#include "platform/rtc/connection_shared.hpp"

#include <asio/strand.hpp>

namespace platform::rtc {

ConnectionEvents::ConnectionEvents(asio::io_context& io)
    : ice_candidate(asio::make_strand(io)),
      ice_gathering_state(asio::make_strand(io)),
      ice_connection_state(asio::make_strand(io)),
      connection_state(asio::make_strand(io)),
      signaling_state(asio::make_strand(io)),
      data_channel(asio::make_strand(io)),
      negotiation_needed(asio::make_strand(io)) {}

void ConnectionEvents::clear_all() {
    ice_candidate.clear();
    ice_gathering_state.clear();
    ice_connection_state.clear();
    connection_state.clear();
    signaling_state.clear();
    data_channel.clear();
    negotiation_needed.clear();
}

}  // namespace platform::rtc
