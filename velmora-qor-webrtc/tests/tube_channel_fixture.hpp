#pragma once
// Tubes made as the registry makes them (Tube::create on the process-wide runtime, a real peer
// connection in the slot), with channels on data channels the test drives: a fake one for faults
// and exact sends, or one end of a real pair. The runtime is shut down after every test.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/async/async.hpp"
#include "velmora-qor-webrtc/src/logger.hpp"
#include "velmora-qor-webrtc/src/runtime.hpp"
#include "velmora-qor-webrtc/src/tube.hpp"
#include "velmora-qor-webrtc/src/tube_protocol.hpp"
#include "velmora-qor-webrtc/src/tube_registry_access.hpp"
#include "velmora-qor-webrtc/src/webrtc_core.hpp"
#include "velmora-qor-webrtc/tests/support/fake_data_channel.hpp"

namespace tube_channel_test {

using namespace velmora_qor_webrtc;
using platform::async::Task;
using platform::bytes::Bytes;

template <class T>
T run_on_runtime(Task<T> task) {
    return get_runtime()->block_on(std::move(task));
}

struct FakeEnd {
    std::shared_ptr<test_support::FakeDataChannel> fake;
    WebRtcDataChannel data_channel;
};

inline FakeEnd make_fake_end(const std::string& label) {
    auto fake = std::make_shared<test_support::FakeDataChannel>(label);
    return FakeEnd{fake, WebRtcDataChannel::create(fake, SendObserverSlot{})};
}

// One control frame taken apart: conn_no 0, the type and the data after it.
struct DecodedControl {
    uint32_t conn_no = 0;
    uint16_t type = 0;
    std::vector<uint8_t> data;
    size_t wire_size = 0;
};

inline std::optional<DecodedControl> decode_control(const Bytes& wire) {
    auto buffer = platform::bytes::BytesMut::with_capacity(wire.size());
    buffer.extend(wire.span());
    auto parsed = try_parse_frame(buffer);
    if (!parsed || !*parsed || buffer.size() != 0) {
        return std::nullopt;
    }
    auto control = split_control_payload((*parsed)->payload);
    if (!control) {
        return std::nullopt;
    }
    DecodedControl out;
    out.conn_no = (*parsed)->conn_no;
    out.type = control->message_type;
    out.data.assign(control->data.span().begin(), control->data.span().end());
    out.wire_size = wire.size();
    return out;
}

// The registry as the tube's tasks reach it: lookups find the tubes of the test, and close
// requests are recorded (and answered at once, as for a tube already closing).
class TubeChannelRegistry : public TubeRegistryAccess {
  public:
    void add(const std::shared_ptr<Tube>& tube) {
        std::lock_guard lock(mu_);
        tubes_[tube->id] = tube;
    }
    std::vector<std::pair<std::string, CloseConnectionReason>> closes() const {
        std::lock_guard lock(mu_);
        return closes_;
    }
    std::vector<std::string> tube_ids() const override {
        std::lock_guard lock(mu_);
        std::vector<std::string> ids;
        for (const auto& entry : tubes_) {
            ids.push_back(entry.first);
        }
        return ids;
    }
    std::vector<std::pair<std::string, TubeRef>> entries() const override {
        std::lock_guard lock(mu_);
        std::vector<std::pair<std::string, TubeRef>> out;
        for (const auto& [id, tube] : tubes_) {
            out.emplace_back(id, tube->access());
        }
        return out;
    }
    TubeRef get(std::string_view tube_id) const override {
        std::lock_guard lock(mu_);
        auto it = tubes_.find(std::string(tube_id));
        return it == tubes_.end() ? nullptr : it->second->access();
    }
    Task<tl::expected<void, std::string>> close_tube(std::string tube_id,
                                                     CloseConnectionReason reason) override {
        std::lock_guard lock(mu_);
        closes_.emplace_back(std::move(tube_id), reason);
        co_return tl::expected<void, std::string>{};
    }
    void clear() {
        std::lock_guard lock(mu_);
        tubes_.clear();
    }

  private:
    mutable std::mutex mu_;
    std::map<std::string, std::shared_ptr<Tube>> tubes_;
    std::vector<std::pair<std::string, CloseConnectionReason>> closes_;
};

class TubeChannelTest : public ::testing::Test {
  protected:
    void SetUp() override { install_tube_registry(registry); }
    void TearDown() override {
        install_tube_registry(nullptr);
        registry->clear();
        for (auto& pc : pcs_) {
            (void)run_on_runtime(close_peer_connection(*pc));
            run_on_runtime(pc->peer_connection->close());
        }
        pcs_.clear();
        tubes_.clear();
        shutdown_runtime_sync();
    }

    // A tube with a peer connection whose signal sender (if any) is `signals`.
    std::shared_ptr<Tube> make_tube(bool server_mode, std::optional<std::string> conversation_id,
                                    std::optional<SignalSender> signals = std::nullopt,
                                    bool with_peer_connection = true) {
        auto tube =
            Tube::create(server_mode, conversation_id, signals, std::nullopt, Capabilities::NONE);
        if (with_peer_connection) {
            PeerConnectionOptions options;
            options.tube_id = tube->id;
            options.client_version = "ms16.5.0";
            options.conversation_id = conversation_id;
            options.signal_sender = std::move(signals);
            options.runtime = tube->runtime;
            auto created = run_on_runtime(WebRtcPeerConnection::create(std::move(options)));
            EXPECT_TRUE(created) << (created ? "" : created.error());
            if (created) {
                auto pc = std::make_shared<WebRtcPeerConnection>(std::move(*created));
                pcs_.push_back(pc);
                tube->peer_connection.store(pc);
            }
        }
        tubes_.push_back(tube);
        registry->add(tube);
        return tube;
    }

    std::shared_ptr<TubeChannelRegistry> registry = std::make_shared<TubeChannelRegistry>();

  private:
    std::vector<std::shared_ptr<WebRtcPeerConnection>> pcs_;
    std::vector<std::shared_ptr<Tube>> tubes_;
};

}  // namespace tube_channel_test
