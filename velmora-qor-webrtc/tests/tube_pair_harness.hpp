#pragma once
// Two real tubes in one process, each with the peer connection tube creation gives it, negotiated
// by hand as Python would: offer, answer and candidates passed from one to the other. The test
// marker as vlt_config keeps every router report on this machine.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/async/async.hpp"
#include "test-support/log_capture.hpp"
#include "test-support/wait.hpp"
#include "velmora-qor-webrtc/src/metrics/collector.hpp"
#include "velmora-qor-webrtc/src/tube.hpp"
#include "velmora-qor-webrtc/tests/webrtc_core_harness.hpp"

namespace tube_test {

using namespace velmora_qor_webrtc;
using platform::async::Receiver;
using platform::async::Task;

inline const std::string kTestConfig = "QA_HARNESS_DRYRUN_ON";
inline const std::string kSecretToken = "tok-never-logged-5e1";

struct TubeEnd {
    std::shared_ptr<Tube> tube;
    // What the relay saw on the signal queue, candidates included.
    std::shared_ptr<test_support::Mailbox<SignalMessage>> signals =
        std::make_shared<test_support::Mailbox<SignalMessage>>();
    std::optional<Receiver<SignalMessage>> receiver;

    std::shared_ptr<WebRtcPeerConnection> pc() const { return tube->peer_connection.load(); }
};

struct EndOptions {
    bool server_mode = false;
    std::optional<std::string> conversation_id = "conv-t";
    bool trickle = true;
    ProtocolSettings settings = {{"conversationType", "tunnel"}};
    std::string client_version = "ms16.5.0";
    bool with_peer_connection = true;
};

// The tubes of the test as the metrics tasks and the peer connection look them up; a close
// request is only recorded.
class PairRegistry : public TubeRegistryAccess {
  public:
    void add(const std::shared_ptr<Tube>& tube) {
        std::lock_guard lock(mu_);
        tubes_[tube->id] = tube->access();
    }
    std::vector<std::string> tube_ids() const override {
        std::lock_guard lock(mu_);
        std::vector<std::string> out;
        for (const auto& [id, t] : tubes_) {
            out.push_back(id);
        }
        return out;
    }
    std::vector<std::pair<std::string, TubeRef>> entries() const override {
        std::lock_guard lock(mu_);
        return {tubes_.begin(), tubes_.end()};
    }
    TubeRef get(std::string_view tube_id) const override {
        std::lock_guard lock(mu_);
        auto it = tubes_.find(std::string(tube_id));
        return it == tubes_.end() ? nullptr : it->second;
    }
    Task<tl::expected<void, std::string>> close_tube(std::string tube_id,
                                                     CloseConnectionReason reason) override {
        closes->push({std::move(tube_id), reason});
        co_return tl::expected<void, std::string>{};
    }

    std::shared_ptr<test_support::Mailbox<std::pair<std::string, CloseConnectionReason>>> closes =
        std::make_shared<test_support::Mailbox<std::pair<std::string, CloseConnectionReason>>>();

  private:
    mutable std::mutex mu_;
    std::map<std::string, TubeRef> tubes_;
};

class TubePair : public ::testing::Test {
  protected:
    void SetUp() override {
        // The network monitor started at the first Connected probes nothing here.
        setenv("VELMORA_WEBRTC_DISABLE_CONNECTIVITY_CHECK", "1", 1);
        capture = &test_support::LogCapture::get();
        runtime = get_runtime();
        registry = std::make_shared<PairRegistry>();
        install_tube_registry(registry);
    }
    void TearDown() override {
        // The registry's views hold the tubes: they go first.
        install_tube_registry(nullptr);
        registry.reset();
        for (auto& end : ends) {
            // Closed wrappers end their open-wait tasks now instead of leaving them waiting
            // through the runtime's shutdown.
            std::vector<WebRtcDataChannel> open_channels;
            for (const auto& [label, dc] : end->tube->data_channels.value) {
                open_channels.push_back(dc);
            }
            for (const auto& dc : open_channels) {
                (void)run(dc.close());
            }
            if (auto pc = end->tube->peer_connection.take()) {
                (void)run(close_taken_peer_connection(std::move(pc)));
            }
        }
        ends.clear();
        runtime.reset();
        shutdown_runtime_sync();
    }

    template <class T>
    T run(Task<T> task) {
        return runtime->block_on(std::move(task));
    }

    TubeEnd& make(EndOptions o = {}) {
        auto end = std::make_unique<TubeEnd>();
        auto [tx, rx] = platform::async::unbounded_channel<SignalMessage>();
        end->tube =
            Tube::create(o.server_mode, o.conversation_id, tx, std::nullopt, Capabilities::NONE);
        end->receiver.emplace(std::move(rx));
        registry->add(end->tube);
        // The collector's sweep drops a conversation whose tube it cannot find. A sweep that ran
        // between the tube's creation and its adding took the registration the tube made, so it
        // is made again now that the registry knows the tube.
        if (o.conversation_id) {
            metrics::METRICS_COLLECTOR().register_connection(*o.conversation_id, end->tube->id);
        }
        if (o.with_peer_connection) {
            auto created = run(end->tube->create_peer_connection(
                platform::rtc::RtcConfiguration{}, o.trickle, false, false, tx, kTestConfig,
                kSecretToken, o.client_version, o.settings));
            EXPECT_TRUE(created.has_value()) << (created ? "" : created.error());
        }
        ends.push_back(std::move(end));
        return *ends.back();
    }

    // Candidates of `from` go to `to`; every signal of `from` is kept in its mailbox.
    void relay(TubeEnd& from, TubeEnd& to) {
        runtime->spawn(
            webrtc_core_test::relay_candidates(std::move(*from.receiver), to.pc(), from.signals));
        from.receiver.reset();
    }

    // Offer from one, answer from the other, each applied where Python would apply it.
    void negotiate(TubeEnd& offerer, TubeEnd& answerer) {
        relay(offerer, answerer);
        relay(answerer, offerer);
        auto offer = run(create_session_description(offerer.pc(), true));
        ASSERT_TRUE(offer) << offer.error();
        auto applied = run(set_remote_description(*answerer.pc(), *offer, false));
        ASSERT_TRUE(applied) << applied.error().debug();
        auto answer = run(create_session_description(answerer.pc(), false));
        ASSERT_TRUE(answer) << answer.error();
        auto answered = run(set_remote_description(*offerer.pc(), *answer, true));
        ASSERT_TRUE(answered) << answered.error().debug();
    }

    bool connected(TubeEnd& end, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        return test_support::wait_until(
            [&] {
                return end.pc()->peer_connection->connection_state() ==
                       platform::rtc::PeerConnectionState::Connected;
            },
            limit);
    }

    TubeStatus status_of(TubeEnd& end) {
        auto cell = end.tube->status;
        return run([](SharedTubeStatus s) -> Task<TubeStatus> {
            auto guard = co_await s->lock.read();
            co_return s->value;
        }(cell));
    }

    test_support::LogCapture* capture = nullptr;
    RuntimeHandle runtime;
    std::shared_ptr<PairRegistry> registry;
    std::vector<std::unique_ptr<TubeEnd>> ends;
};

}  // namespace tube_test
