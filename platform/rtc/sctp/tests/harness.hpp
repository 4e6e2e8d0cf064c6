#pragma once
// Two associations back to back in one process: each one's packets are posted into the other's
// handle_incoming on the other's executor, as DTLS would deliver them. A tap reads the DATA
// chunks on the way, so tests can check what went on the wire.
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <asio/post.hpp>

#include "platform/async/async.hpp"
#include "platform/rtc/sctp/association.hpp"
#include "test-support/bytes.hpp"
#include "test-support/wait.hpp"

namespace sctp_test {

using namespace std::chrono_literals;
namespace sctp = platform::rtc::sctp;
using platform::async::Executor;

std::shared_ptr<platform::async::Runtime> runtime();

// Runs `fn` on the executor and returns its result to the calling (non-runtime) thread.
template <class F>
auto on(const Executor& ex, F fn) -> decltype(fn()) {
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto result = task.get_future();
    asio::post(ex, [&task] { task(); });
    return result.get();
}

using test_support::Mailbox;
using test_support::pattern;
using test_support::wait_until;

struct DataChunk {
    uint16_t stream;
    uint32_t ppid;
    bool unordered;
    size_t length;
};

// Records every DATA chunk of the SCTP packets passing one way.
class Tap {
  public:
    std::atomic<bool> enabled{true};
    void record(std::span<const uint8_t> packet);
    std::vector<DataChunk> chunks() const;
    bool saw(uint16_t stream, uint32_t ppid) const;
    // The common header and first chunk header of the latest packet.
    std::vector<uint8_t> last_head() const;

  private:
    mutable std::mutex mu_;
    std::vector<DataChunk> chunks_;
    std::vector<uint8_t> last_head_;
};

// What one end's handlers saw.
struct Observed {
    Mailbox<sctp::AssociationState> states;
    Mailbox<std::shared_ptr<sctp::DataChannel>> incoming;
};

class End {
  public:
    Executor strand;
    std::unique_ptr<sctp::SctpAssociation> assoc;
    std::shared_ptr<Observed> seen = std::make_shared<Observed>();
    Tap outgoing;

    // Runs on this end's executor.
    template <class F>
    auto run(F fn) -> decltype(fn()) {
        return on(strand, std::move(fn));
    }
    std::shared_ptr<sctp::DataChannel> create(const std::string& label,
                                              sctp::DataChannelOptions options = {});
    bool connected() const;
};

// `a` is the DTLS client (even ids), `b` the server (odd ids).
class Pair {
  public:
    struct Options {
        // Both ends advertise what this stack offers.
        sctp::RemoteConfig a_sees_b{.max_message_size = sctp::kLocalMaxMessageSize};
        sctp::RemoteConfig b_sees_a{.max_message_size = sctp::kLocalMaxMessageSize};
        std::chrono::milliseconds b_starts_later{0};
    };
    Pair() : Pair(Options{}) {}
    explicit Pair(Options options);
    ~Pair();

    // Starts both ends and waits until both are connected.
    bool start();
    void start_without_waiting();

    std::shared_ptr<End> a;
    std::shared_ptr<End> b;

  private:
    Options options_;
};

// Collects a channel's messages and events from its handlers.
struct ChannelLog {
    Mailbox<sctp::Message> messages;
    Mailbox<std::string> events;  // "open", "close", "low", "error:<text>"

    // Installs the handlers on the channel's executor.
    static std::shared_ptr<ChannelLog> attach(End& end,
                                              const std::shared_ptr<sctp::DataChannel>& ch);
    bool saw(const std::string& event, std::chrono::milliseconds limit = 10s) {
        return events.wait_for([&](const std::string& e) { return e == event; }, limit);
    }
};

// A connected pair with one channel that `a` opened, and the peer's end of it, both logged.
struct ConnectedChannel {
    explicit ConnectedChannel(Pair::Options options = {}, sctp::DataChannelOptions channel = {});

    Pair pair;
    std::shared_ptr<sctp::DataChannel> mine;
    std::shared_ptr<sctp::DataChannel> theirs;
    std::shared_ptr<ChannelLog> my_log;
    std::shared_ptr<ChannelLog> their_log;
};

}  // namespace sctp_test
