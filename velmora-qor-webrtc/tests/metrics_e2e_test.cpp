// The collector fed by real peer connections on loopback: what two peers send each other shows
// up once in the conversation's totals, however often their reports are folded in, and a peer
// asking over a real channel gets those figures back.
#include <chrono>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/async/clock.hpp"
#include "test-support/bytes.hpp"
#include "test-support/peer_harness.hpp"
#include "velmora-qor-webrtc/src/metrics/collector.hpp"
#include "velmora-qor-webrtc/src/models.hpp"
#include "velmora-qor-webrtc/src/tube_protocol.hpp"
#include "velmora-qor-webrtc/tests/support/channel_pair.hpp"

namespace velmora_qor_webrtc::metrics::e2e_test {
namespace {

using platform::async::Duration;
using platform::async::ManualClock;
using namespace test_support;

// Folds each peer's report into its own conversation, as the statistics task would.
struct Folding {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<MetricsCollector> collector = MetricsCollector::create(clock);

    Folding() {
        collector->register_connection("offerer", "tube-a");
        collector->register_connection("answerer", "tube-b");
    }

    void fold(Peer& a, Peer& b) {
        clock->advance(Duration::from_secs(1));
        collector->update_webrtc_stats("offerer", a.run(a.pc->get_stats()));
        collector->update_webrtc_stats("answerer", b.run(b.pc->get_stats()));
    }
    ConnectionMetrics of(const char* id) { return collector->get_connection_metrics(id).value(); }
};

// Sends every message and waits until the other end has them all.
void transfer(ChannelEnds& ch, const std::vector<size_t>& to_theirs,
              const std::vector<size_t>& to_mine) {
    const size_t theirs_before = ch.their_log->messages.snapshot().size();
    const size_t mine_before = ch.my_log->messages.snapshot().size();
    for (size_t size : to_theirs) {
        ASSERT_TRUE(ch.mine->send_binary(pattern(size, 3)));
    }
    for (size_t size : to_mine) {
        ASSERT_TRUE(ch.theirs->send_binary(pattern(size, 4)));
    }
    ASSERT_TRUE(ch.their_log->messages.wait_size(theirs_before + to_theirs.size()));
    ASSERT_TRUE(ch.my_log->messages.wait_size(mine_before + to_mine.size()));
}

uint64_t sum(const std::vector<size_t>& sizes) {
    return std::accumulate(sizes.begin(), sizes.end(), uint64_t{0});
}

TEST(MetricsOverRealPeers, TotalsEqualTheBytesSentHoweverOftenReportsAreFolded) {
    REQUIRE_LOOPBACK_ONLY();
    PeerFixture f;
    Peer& a = f.add();
    Peer& b = f.add();
    ASSERT_TRUE(f.connect(a, b, Signalling::Trickle));
    ChannelEnds ch = open_channel(a, b, "metered");
    ASSERT_TRUE(ch.theirs);
    Folding folding;

    const std::vector<size_t> first_out = {10, 2000, 30000, 65536};
    const std::vector<size_t> first_back = {4, 1200};
    transfer(ch, first_out, first_back);
    for (int round = 0; round < 3; ++round) {
        folding.fold(a, b);
        auto sent = folding.of("offerer");
        EXPECT_EQ(sent.total_bytes_sent, sum(first_out)) << round;
        EXPECT_EQ(sent.messages_sent, first_out.size()) << round;
        EXPECT_EQ(sent.total_bytes_received, sum(first_back)) << round;
        EXPECT_EQ(sent.messages_received, first_back.size()) << round;
        auto got = folding.of("answerer");
        EXPECT_EQ(got.total_bytes_received, sum(first_out)) << round;
        EXPECT_EQ(got.total_bytes_sent, sum(first_back)) << round;
    }

    const std::vector<size_t> second_out = {100, 200};
    transfer(ch, second_out, {});
    folding.fold(a, b);
    auto sent = folding.of("offerer");
    EXPECT_EQ(sent.total_bytes_sent, sum(first_out) + sum(second_out));
    EXPECT_EQ(sent.messages_sent, first_out.size() + second_out.size());
    EXPECT_EQ(folding.of("answerer").total_bytes_received, sum(first_out) + sum(second_out));

    // What the stack tells of the path itself.
    const auto& rtc = sent.webrtc_metrics.rtc_stats;
    ASSERT_TRUE(rtc.ice_stats.selected_candidate_pair);
    EXPECT_EQ(rtc.ice_stats.selected_candidate_pair->local_candidate_type, "host");
    EXPECT_GE(rtc.ice_stats.selected_candidate_pair->bytes_sent, sum(first_out) + sum(second_out))
        << "the pair carries the data channel's bytes and every layer's framing";
    EXPECT_GE(rtc.ice_stats.total_candidates, 1u);
    EXPECT_GE(rtc.ice_stats.host_candidates, 1u) << "loopback gathers host candidates";
    ASSERT_TRUE(rtc.rtt_ms) << "SCTP measures the round trip over the selected pair";
    EXPECT_GE(*rtc.rtt_ms, 0.0);
    EXPECT_LT(*rtc.rtt_ms, 1000.0);
    EXPECT_EQ(sent.webrtc_metrics.connection_legs.end_to_end_latency_ms, rtc.rtt_ms);
}

// The data channel's counts as one end's stack reports them.
platform::rtc::DataChannelStats channel_counts(ChannelPair& pair, size_t end) {
    auto report = pair.block_on(pair.peer_connection(end).get_stats());
    return report.data_channels.empty() ? platform::rtc::DataChannelStats{}
                                        : report.data_channels.front();
}

// Waits until neither end has anything on its way: each end received all the other sent, twice
// in a row a little apart.
bool settled(ChannelPair& pair) {
    int agreeing = 0;
    for (int i = 0; i < 200 && agreeing < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        auto a = channel_counts(pair, 0);
        auto b = channel_counts(pair, 1);
        const bool agree = a.bytes_sent == b.bytes_received && b.bytes_sent == a.bytes_received &&
                           a.messages_sent == b.messages_received &&
                           b.messages_sent == a.messages_received;
        agreeing = agree ? agreeing + 1 : 0;
    }
    return agreeing == 2;
}

platform::bytes::Bytes control_frame(ControlMessage type, std::vector<uint8_t> body) {
    auto frame = new_control_frame(static_cast<uint16_t>(type), body);
    return encode_frame(frame, BufferPool::create());
}

// Collects the MetricsResponse documents one end sends.
class ResponseWatch : public DataChannelSendObserver {
  public:
    void on_send(std::string_view, const platform::bytes::Bytes& message) override {
        auto span = message.span();
        constexpr size_t kTypeAt = kFrameHeaderLen;
        if (span.size() < kFrameOverhead + 2) {
            return;
        }
        const uint16_t type = static_cast<uint16_t>((span[kTypeAt] << 8) | span[kTypeAt + 1]);
        if (type != static_cast<uint16_t>(ControlMessage::MetricsResponse)) {
            return;
        }
        const auto body = span.subspan(kTypeAt + 2, span.size() - kTypeAt - 2 - 1);
        documents.push(std::string(body.begin(), body.end()));
    }
    Mailbox<std::string> documents;
};

TEST(MetricsOverRealPeers, AMetricsResponseCarriesTheCountsOfTheChannel) {
    REQUIRE_LOOPBACK_ONLY();
    auto started = ChannelPair::start({
        .offerer = {.channel_id = "metrics-asker", .settings = {{"conversationType", "tunnel"}}},
        .answerer = {.channel_id = "metrics-teller", .settings = {{"conversationType", "tunnel"}}},
    });
    ASSERT_TRUE(started) << started.error();
    ChannelPair& pair = **started;
    // Both conversations were registered while the pair started.
    const auto registered_by = std::chrono::steady_clock::now();
    auto watch = std::make_shared<ResponseWatch>();
    pair.answerer().send_observer.set(watch);

    // Traffic of the tunnel's own: pings of the control connection, each answered.
    for (int i = 0; i < 5; ++i) {
        auto sent = pair.block_on(pair.offerer().webrtc.send(
            control_frame(ControlMessage::Ping, {0, 0, 0, 0, uint8_t(i)})));
        ASSERT_TRUE(sent);
    }
    ASSERT_TRUE(settled(pair));
    // The statistics task's part: the teller's report folded into its conversation, past the
    // half-second gate that follows registration.
    std::this_thread::sleep_until(registered_by + std::chrono::milliseconds(600));
    const auto teller = channel_counts(pair, 1);
    const auto asker = channel_counts(pair, 0);
    METRICS_COLLECTOR().update_webrtc_stats("metrics-teller",
                                            pair.block_on(pair.peer_connection(1).get_stats()));
    ASSERT_GT(teller.bytes_received, 0u);

    auto asked = pair.block_on(
        pair.offerer().webrtc.send(control_frame(ControlMessage::MetricsRequest, {})));
    ASSERT_TRUE(asked);
    ASSERT_TRUE(watch->documents.wait_size(1));
    const auto doc = nlohmann::json::parse(watch->documents.snapshot().front());
    ASSERT_TRUE(doc.contains("bytes")) << doc.dump();
    const auto& bytes = doc["bytes"];
    // What the asker itself sent and received, as its own stack counted it.
    EXPECT_EQ(bytes["received_total"], asker.bytes_sent);
    EXPECT_EQ(bytes["sent_total"], asker.bytes_received);
    EXPECT_EQ(bytes["messages_received_total"], asker.messages_sent);
    EXPECT_EQ(bytes["messages_sent_total"], asker.messages_received);
    EXPECT_EQ(bytes["received_total"], teller.bytes_received);
    EXPECT_GE(asker.messages_sent, 5u) << "the pings at least";
    ASSERT_TRUE(pair.stop());
}

}  // namespace
}  // namespace velmora_qor_webrtc::metrics::e2e_test
