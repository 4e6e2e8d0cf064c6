#pragma once
// Real ICE agents for the tests: each on its own strand of a real runtime, recording what it
// reports, and wired to a peer the way signalling would (a candidate travels with the
// credentials of its generation, as a description precedes its candidates).
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <asio/post.hpp>

#include "platform/async/async.hpp"
#include "platform/rtc/ice/ice_agent.hpp"
#include "test-support/loopback.hpp"

namespace ice_test {

using namespace platform::rtc::ice;
using platform::async::Executor;
using platform::async::Runtime;
using namespace std::chrono_literals;

// Runs `f` on `ex` and waits for its result.
template <class F>
auto on(const Executor& ex, F f) -> decltype(f()) {
    using R = decltype(f());
    std::promise<R> done;
    asio::post(ex, [&] {
        if constexpr (std::is_void_v<R>) {
            f();
            done.set_value();
        } else {
            done.set_value(f());
        }
    });
    return done.get_future().get();
}

class Peer {
  public:
    Peer(std::shared_ptr<Runtime> runtime, std::string name, IceSettings settings, IceConfig config,
         Role role);
    ~Peer();

    template <class F>
    auto call(F f) {
        return on(strand_, [&] { return f(*agent_); });
    }
    const std::string& name() const { return name_; }

    // Candidates and end of candidates go to `other` as they come.
    void trickle_to(Peer& other);
    // The credentials of the current generation, to `other`.
    void send_credentials_to(Peer& other);
    // Everything gathered so far, then the end of candidates.
    void send_all_candidates_to(Peer& other);
    bool send(std::vector<uint8_t> packet);

    // Waits for the last reported state to be one of `any_of`.
    bool wait_state(std::initializer_list<ConnectionState> any_of, std::chrono::milliseconds limit);
    bool wait_gathered(size_t completions, std::chrono::milliseconds limit);
    bool wait_received(size_t packets, std::chrono::milliseconds limit);
    bool wait_error(std::chrono::milliseconds limit);

    // Snapshots of what was recorded.
    std::vector<ConnectionState> states();
    std::vector<std::string> errors();
    std::vector<std::vector<uint8_t>> received();
    size_t received_count();
    size_t gathering_completions();

    void close();

  private:
    void post_to(Peer& other, std::function<void(IceAgent&)> f);
    bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit);

    std::shared_ptr<Runtime> runtime_;
    std::string name_;
    Executor strand_;
    std::unique_ptr<IceAgent> agent_;
    std::function<void(const std::string&)> forward_;  // on the strand
    std::function<void()> forward_end_;
    Credentials sent_credentials_;  // on the strand

    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<ConnectionState> states_;
    std::vector<std::string> errors_;
    std::vector<std::vector<uint8_t>> received_;
    size_t gathered_ = 0;
};

// Owns the runtime and the peers of one test, and takes them down in order: every agent closed
// and every strand drained before any peer goes, so no forwarded call outlives its target.
class PeerSet {
  public:
    PeerSet();
    ~PeerSet();
    Peer& add(std::string name, Role role, IceConfig config = {}, IceSettings settings = {});
    std::shared_ptr<Runtime> runtime;

  private:
    std::vector<std::unique_ptr<Peer>> peers_;
};

// Connects two peers with signalling of either kind; returns when both are connected.
enum class Signalling { Trickle, AfterGathering };
void signal(Peer& a, Peer& b, Signalling mode);
bool connected(Peer& peer, std::chrono::milliseconds limit = 10s);

// Sends `count` numbered packets of `size` bytes from one peer; true when the other got them all
// intact (in any order) within `limit`.
bool exchange(Peer& from, Peer& to, int count, size_t size, std::chrono::milliseconds limit = 5s);

std::vector<uint8_t> numbered_packet(uint32_t n, size_t size);

}  // namespace ice_test
