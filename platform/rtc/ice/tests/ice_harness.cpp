/*
 * Runs each peer's ICE agent on its own strand and records what the agent reports. The handlers
 * append states, packets, errors and gathering completions under `mu_` and then notify `cv_`, and
 * every `wait_*` waits on that condition. `on` and `call` block until the strand has run the work,
 * so the lambdas it runs may capture by reference. `trickle_to` installs forwarders that post to
 * the other peer's strand, which is why `PeerSet` closes every agent and drains every strand
 * before any peer is destroyed.
 */
#include "platform/rtc/ice/tests/ice_harness.hpp"

#include <cstring>
#include <set>
#include <thread>

#include "platform/rtc/ice/local_addresses.hpp"

namespace ice_test {

Peer::Peer(std::shared_ptr<Runtime> runtime, std::string name, IceSettings settings,
           IceConfig config, Role role)
    : runtime_(std::move(runtime)), name_(std::move(name)), strand_(runtime_->make_strand()) {
    IceAgent::Handlers h;
    // `forward_` stays empty until `trickle_to`, so a candidate reported before then is not passed
    // on.
    h.on_local_candidate = [this](const std::string& c) {
        if (forward_) {
            forward_(c);
        }
    };
    h.on_gathering_complete = [this] {
        {
            std::lock_guard lock(mu_);
            ++gathered_;
        }
        // The lock is released before notifying, so a woken waiter can take `mu_` and re-check its
        // predicate straight away.
        cv_.notify_all();
        if (forward_end_) {
            forward_end_();
        }
    };
    h.on_connection_state = [this](ConnectionState s) {
        {
            std::lock_guard lock(mu_);
            states_.push_back(s);
        }
        cv_.notify_all();
    };
    h.on_receive = [this](std::span<const uint8_t> p) {
        {
            std::lock_guard lock(mu_);
            received_.emplace_back(p.begin(), p.end());
        }
        cv_.notify_all();
    };
    h.on_error = [this](const std::string& e) {
        {
            std::lock_guard lock(mu_);
            errors_.push_back(e);
        }
        cv_.notify_all();
    };
    // `on` waits for the result, so `h` and the settings captured by reference are still alive
    // while `create` runs.
    auto created = on(strand_, [&] {
        return IceAgent::create(runtime_, strand_, settings, config, role, std::move(h));
    });
    if (!created) {
        throw std::runtime_error("IceAgent::create: " + created.error());
    }
    agent_ = std::move(*created);
}

Peer::~Peer() {
    // Closing first clears the forwarders, so no more candidates are posted to a peer that may be
    // going away.
    close();
    auto released = runtime_->spawn(agent_->wait_released());
    EXPECT_TRUE(released.wait_for(10s)) << name_ << ": libnice did not let go of the agent";
    // The agent is reset on its strand only after `wait_released` has finished or waiting for it
    // has timed out.
    on(strand_, [&] { agent_.reset(); });
}

void Peer::close() {
    on(strand_, [&] {
        agent_->close();
        forward_ = nullptr;
        forward_end_ = nullptr;
    });
}

void Peer::post_to(Peer& other, std::function<void(IceAgent&)> f) {
    // Only a reference to `other` is captured, so `other` must outlive every call posted here.
    asio::post(other.strand_, [&other, f = std::move(f)] { f(*other.agent_); });
}

void Peer::trickle_to(Peer& other) {
    on(strand_, [&] {
        // A new generation's credentials go first, once, as its description would.
        forward_ = [this, &other](const std::string& candidate) {
            auto creds = agent_->local_credentials();
            // A candidate counts as fresh when the credentials differ from the last ones sent.
            // Right after `send_credentials_to`, candidates are not fresh. After the local
            // credentials change, the first candidate carries the new ones. Both go in one posted
            // call, so the credentials are set before the candidate is added.
            bool fresh = !(creds == sent_credentials_);
            sent_credentials_ = creds;
            post_to(other, [creds, fresh, candidate](IceAgent& a) {
                if (fresh) {
                    a.set_remote_credentials(creds);
                }
                EXPECT_TRUE(a.add_remote_candidate(candidate)) << candidate;
            });
        };
        forward_end_ = [this, &other] {
            post_to(other, [](IceAgent& a) { a.add_remote_end_of_candidates(); });
        };
    });
}

void Peer::send_credentials_to(Peer& other) {
    // The sent credentials are recorded here so that trickled candidates do not send the same ones
    // again.
    auto creds = on(strand_, [&] { return sent_credentials_ = agent_->local_credentials(); });
    other.call([&](IceAgent& a) { return a.set_remote_credentials(creds); });
}

void Peer::send_all_candidates_to(Peer& other) {
    // This takes a snapshot on this peer's strand, then adds the candidates and the end marker on
    // the other peer's strand.
    auto all = call([](IceAgent& a) { return a.local_candidates(); });
    other.call([&](IceAgent& a) {
        for (const auto& c : all) {
            EXPECT_TRUE(a.add_remote_candidate(c)) << c;
        }
        a.add_remote_end_of_candidates();
    });
}

bool Peer::send(std::vector<uint8_t> packet) {
    return call([&](IceAgent& a) { return a.send(packet); });
}

bool Peer::wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    // The predicate runs while `mu_` is held, so the callers' predicates read the recorded fields
    // without locking.
    return cv_.wait_for(lock, limit, pred);
}

bool Peer::wait_state(std::initializer_list<ConnectionState> any_of,
                      std::chrono::milliseconds limit) {
    std::vector<ConnectionState> wanted(any_of);
    return wait_until(
        [&] {
            // Only the latest state counts. With states `Connected` then `Disconnected`, waiting
            // for `Connected` fails until a new `Connected` is reported.
            return !states_.empty() &&
                   std::find(wanted.begin(), wanted.end(), states_.back()) != wanted.end();
        },
        limit);
}

bool Peer::wait_gathered(size_t completions, std::chrono::milliseconds limit) {
    return wait_until([&] { return gathered_ >= completions; }, limit);
}

bool Peer::wait_received(size_t packets, std::chrono::milliseconds limit) {
    return wait_until([&] { return received_.size() >= packets; }, limit);
}

bool Peer::wait_error(std::chrono::milliseconds limit) {
    return wait_until([&] { return !errors_.empty(); }, limit);
}

std::vector<ConnectionState> Peer::states() {
    std::lock_guard lock(mu_);
    return states_;
}
std::vector<std::string> Peer::errors() {
    std::lock_guard lock(mu_);
    return errors_;
}
std::vector<std::vector<uint8_t>> Peer::received() {
    std::lock_guard lock(mu_);
    return received_;
}
size_t Peer::received_count() {
    std::lock_guard lock(mu_);
    return received_.size();
}
size_t Peer::gathering_completions() {
    std::lock_guard lock(mu_);
    return gathered_;
}

PeerSet::PeerSet() : runtime(Runtime::create(2)) {}

PeerSet::~PeerSet() {
    // Every agent is closed before any strand is drained. The empty `call` on each strand then
    // runs every call posted there before it, so no forwarded call reaches a peer after it is
    // destroyed.
    for (auto& p : peers_) {
        p->close();
    }
    for (auto& p : peers_) {
        p->call([](IceAgent&) {});
    }
    peers_.clear();
    runtime->shutdown(platform::async::Duration::from_secs(5));
}

Peer& PeerSet::add(std::string name, Role role, IceConfig config, IceSettings settings) {
    peers_.push_back(std::make_unique<Peer>(runtime, std::move(name), std::move(settings),
                                            std::move(config), role));
    return *peers_.back();
}

void signal(Peer& a, Peer& b, Signalling mode) {
    // The forwarders are installed before gathering starts, so no candidate is missed. The
    // credentials are sent before gathering too, so they reach the other peer ahead of any
    // candidate.
    if (mode == Signalling::Trickle) {
        a.trickle_to(b);
        b.trickle_to(a);
        a.send_credentials_to(b);
        b.send_credentials_to(a);
        ASSERT_TRUE(a.call([](IceAgent& x) { return x.gather(); }));
        ASSERT_TRUE(b.call([](IceAgent& x) { return x.gather(); }));
        return;
    }
    // Here each side first waits for one gathering completion, then sends its credentials, and
    // then sends its whole candidate list.
    ASSERT_TRUE(a.call([](IceAgent& x) { return x.gather(); }));
    ASSERT_TRUE(b.call([](IceAgent& x) { return x.gather(); }));
    ASSERT_TRUE(a.wait_gathered(1, 10s));
    ASSERT_TRUE(b.wait_gathered(1, 10s));
    a.send_credentials_to(b);
    b.send_credentials_to(a);
    a.send_all_candidates_to(b);
    b.send_all_candidates_to(a);
}

bool connected(Peer& peer, std::chrono::milliseconds limit) {
    return peer.wait_state({ConnectionState::Connected, ConnectionState::Completed}, limit);
}

std::vector<uint8_t> numbered_packet(uint32_t n, size_t size) {
    // The packet is at least 4 bytes long. `n` fills the first 4 bytes in host byte order, and
    // byte `i` is `n*31+i` truncated to 8 bits. For example, `n=2` with size 6 gives 66 and 67 in
    // bytes 4 and 5.
    std::vector<uint8_t> p(std::max(size, sizeof n));
    std::memcpy(p.data(), &n, sizeof n);
    for (size_t i = sizeof n; i < p.size(); ++i) {
        p[i] = static_cast<uint8_t>(n * 31 + i);
    }
    return p;
}

bool exchange(Peer& from, Peer& to, int count, size_t size, std::chrono::milliseconds limit) {
    size_t base = to.received_count();
    // A random first number tells this exchange's packets apart from earlier traffic that reached
    // `to`.
    uint32_t first = static_cast<uint32_t>(std::rand());
    for (int i = 0; i < count; ++i) {
        if (!from.send(numbered_packet(first + i, size))) {
            ADD_FAILURE() << from.name() << " could not send packet " << i;
            return false;
        }
        if (i % 20 == 19) {
            std::this_thread::sleep_for(1ms);  // stay within the loopback socket buffers
        }
    }
    if (!to.wait_received(base + count, limit)) {
        ADD_FAILURE() << to.name() << " got " << to.received_count() - base << " of " << count;
        return false;
    }
    // Packets are counted as distinct numbers, so a duplicate is counted only once.
    std::set<uint32_t> seen;
    auto all = to.received();
    for (size_t i = base; i < all.size(); ++i) {
        uint32_t n;
        std::memcpy(&n, all[i].data(), sizeof n);
        // Unsigned subtraction makes one comparison cover both bounds. With `first=100` and
        // `count=5`, `n=99` gives 0xFFFFFFFF and is skipped, while `n=104` gives 4 and is kept.
        if (n - first >= static_cast<uint32_t>(count) || all[i] != numbered_packet(n, size)) {
            continue;  // a packet from another exchange, or damaged
        }
        seen.insert(n);
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(count)) << "packets lost or damaged";
    return seen.size() == static_cast<size_t>(count);
}

}  // namespace ice_test
