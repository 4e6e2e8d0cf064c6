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
#include "platform/rtc/tests/test_support.hpp"

namespace rtc_test {

using namespace std::chrono_literals;
using namespace platform::rtc;
using platform::async::Runtime;

// True when the host (the test's network namespace) has loopback only, so nothing leaves it.
bool only_loopback();

#define RTC_REQUIRE_LOOPBACK_ONLY()                                                    \
    do {                                                                               \
        if (!::rtc_test::only_loopback()) {                                            \
            GTEST_SKIP() << "opens sockets: run inside scripts/netns (loopback only)"; \
        }                                                                              \
    } while (0)

using rtc_test_support::eventually;
using rtc_test_support::Mailbox;
using rtc_test_support::pattern;

// What a channel's handlers saw: messages, and "open", "close", "error:<text>".
struct ChannelLog {
    Mailbox<DataChannelMessage> messages;
    Mailbox<std::string> events;
    bool saw(const std::string& event, std::chrono::milliseconds limit = 10s) {
        return events.wait_for([&](const std::string& e) { return e == event; }, limit);
    }
    static std::shared_ptr<ChannelLog> attach(const std::shared_ptr<DataChannel>& ch);
};

class Peer {
  public:
    Peer(std::shared_ptr<Runtime> runtime, std::shared_ptr<PeerConnection> pc);
    ~Peer();

    template <class T>
    T run(platform::async::Task<T> task) {
        return runtime_->block_on(std::move(task));
    }

    std::shared_ptr<DataChannel> create_channel(const std::string& label,
                                                DataChannelInit init = {});
    bool wait_state(PeerConnectionState state, std::chrono::milliseconds limit = 10s);
    bool wait_gathered(std::chrono::milliseconds limit = 10s);
    void close();

    std::shared_ptr<PeerConnection> pc;
    // Shared with the handlers, which may still run while the peer goes.
    std::shared_ptr<Mailbox<PeerConnectionState>> states;
    std::shared_ptr<Mailbox<std::shared_ptr<DataChannel>>> incoming;  // on_data_channel

    // Trickle: this peer's candidates go to `other` one at a time, once `other` has its remote
    // description.
    void trickle_to(Peer& other);
    void remote_description_set();

  private:
    static platform::async::Task<void> forward(
        std::shared_ptr<PeerConnection> to, platform::async::CancellationToken ready,
        platform::async::Receiver<std::optional<IceCandidate>> rx);

    std::shared_ptr<Runtime> runtime_;
    platform::async::CancellationToken remote_ready_;
    std::optional<platform::async::UnboundedSender<std::optional<IceCandidate>>> candidates_;
    platform::async::TaskHandle<void> forwarder_;
};

enum class Signalling { Trickle, AfterGathering };

// A runtime, an Api and the peers of one test, closed in order at the end.
class Fixture {
  public:
    explicit Fixture(SettingEngine settings = {}, size_t workers = 4);
    ~Fixture();

    Peer& add(RtcConfiguration configuration = {});
    // A peer the test owns (and closes) itself.
    std::unique_ptr<Peer> make(RtcConfiguration configuration = {});
    // Offer from `offerer`, answer from `answerer`.
    void negotiate(Peer& offerer, Peer& answerer, Signalling mode, OfferOptions options = {});
    // Negotiates and waits for both to be connected.
    bool connect(Peer& offerer, Peer& answerer, Signalling mode);

    std::shared_ptr<Runtime> runtime;
    std::unique_ptr<Api> api;

  private:
    std::vector<std::unique_ptr<Peer>> peers_;
};

// A channel opened by `from`, as both ends see it, with both ends' logs.
struct ChannelPair {
    std::shared_ptr<DataChannel> mine;
    std::shared_ptr<DataChannel> theirs;
    std::shared_ptr<ChannelLog> my_log;
    std::shared_ptr<ChannelLog> their_log;
};
ChannelPair open_channel(Peer& from, Peer& to, const std::string& label, DataChannelInit init = {});

}  // namespace rtc_test
