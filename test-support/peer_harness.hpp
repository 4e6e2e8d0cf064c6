#pragma once
// Real peer connections for the tests: one runtime, an Api, peers that record what their
// handlers saw, and signalling between two peers the way an application would do it (trickled
// candidates one at a time, or whole descriptions once gathering is complete).
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/async/async.hpp"
#include "platform/rtc/api.hpp"
#include "test-support/loopback.hpp"
#include "test-support/wait.hpp"

namespace test_support {

namespace rtc = platform::rtc;

// What a channel's handlers saw: messages, and "open", "close", "error:<text>".
struct ChannelLog {
    Mailbox<rtc::DataChannelMessage> messages;
    Mailbox<std::string> events;
    bool saw(const std::string& event, std::chrono::milliseconds limit = kDefaultWait) {
        return events.wait_for([&](const std::string& e) { return e == event; }, limit);
    }
    static std::shared_ptr<ChannelLog> attach(const std::shared_ptr<rtc::DataChannel>& ch);
};

class Peer {
  public:
    Peer(std::shared_ptr<platform::async::Runtime> runtime,
         std::shared_ptr<rtc::PeerConnection> pc);
    ~Peer();

    template <class T>
    T run(platform::async::Task<T> task) {
        return runtime_->block_on(std::move(task));
    }

    std::shared_ptr<rtc::DataChannel> create_channel(const std::string& label,
                                                     rtc::DataChannelInit init = {});
    bool wait_state(rtc::PeerConnectionState state, std::chrono::milliseconds limit = kDefaultWait);
    bool wait_gathered(std::chrono::milliseconds limit = kDefaultWait);
    void close();

    std::shared_ptr<rtc::PeerConnection> pc;
    // Shared with the handlers, which may still run while the peer goes.
    std::shared_ptr<Mailbox<rtc::PeerConnectionState>> states;
    std::shared_ptr<Mailbox<std::shared_ptr<rtc::DataChannel>>> incoming;  // on_data_channel

    // Trickle: this peer's candidates go to `other` one at a time, once `other` has its remote
    // description.
    void trickle_to(Peer& other);
    void remote_description_set();

  private:
    static platform::async::Task<void> forward(
        std::shared_ptr<rtc::PeerConnection> to, platform::async::CancellationToken ready,
        platform::async::Receiver<std::optional<rtc::IceCandidate>> rx);

    std::shared_ptr<platform::async::Runtime> runtime_;
    platform::async::CancellationToken remote_ready_;
    std::optional<platform::async::UnboundedSender<std::optional<rtc::IceCandidate>>> candidates_;
    platform::async::TaskHandle<void> forwarder_;
};

enum class Signalling { Trickle, AfterGathering };

// A runtime, an Api and the peers of one test, closed in order at the end.
class PeerFixture {
  public:
    explicit PeerFixture(rtc::SettingEngine settings = {}, size_t workers = 4);
    ~PeerFixture();

    Peer& add(rtc::RtcConfiguration configuration = {});
    // A peer the test owns (and closes) itself.
    std::unique_ptr<Peer> make(rtc::RtcConfiguration configuration = {});
    // Offer from `offerer`, answer from `answerer`.
    void negotiate(Peer& offerer, Peer& answerer, Signalling mode, rtc::OfferOptions options = {});
    // Negotiates and waits for both to be connected.
    bool connect(Peer& offerer, Peer& answerer, Signalling mode);

    std::shared_ptr<platform::async::Runtime> runtime;
    std::unique_ptr<rtc::Api> api;

  private:
    std::vector<std::unique_ptr<Peer>> peers_;
};

// A channel opened by `from`, as both ends see it, with both ends' logs.
struct ChannelEnds {
    std::shared_ptr<rtc::DataChannel> mine;
    std::shared_ptr<rtc::DataChannel> theirs;
    std::shared_ptr<ChannelLog> my_log;
    std::shared_ptr<ChannelLog> their_log;
};
ChannelEnds open_channel(Peer& from, Peer& to, const std::string& label,
                         rtc::DataChannelInit init = {});

}  // namespace test_support
