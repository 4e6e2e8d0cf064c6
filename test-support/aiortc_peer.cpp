/*
 * Connects one of our peers to an aiortc script in a child process, which takes and gives session
 * descriptions as single JSON lines. connect_aiortc starts the script in the chosen role and
 * creates our channel when we offer. It then runs exchange and waits for the connection and, when
 * aiortc offers, for aiortc's channel. Descriptions are sent only once gathering has ended, so
 * each one carries every candidate.
 */
#include "test-support/aiortc_peer.hpp"

#include <nlohmann/json.hpp>

namespace test_support {
using namespace std::chrono_literals;
using namespace platform::rtc;

std::optional<SessionDescriptionInit> read_aiortc_description(ChildProcess& p) {
    // No line within 30 s, or a closed stdout, gives no description. A line that is not JSON, or
    // that lacks "type" or "sdp", throws from nlohmann.
    auto line = p.read_line(30s);
    if (!line) {
        return std::nullopt;
    }
    auto j = nlohmann::json::parse(*line);
    auto type = sdp::parse_sdp_type(j.at("type").get<std::string>());
    // A type the sdp parser does not know is taken as an offer.
    return SessionDescriptionInit{type.value_or(sdp::SdpType::Offer),
                                  j.at("sdp").get<std::string>()};
}

bool write_aiortc_description(ChildProcess& p, const SessionDescriptionInit& d) {
    nlohmann::json j{{"type", std::string(sdp::to_string(d.type))}, {"sdp", d.sdp}};
    return p.write_line(j.dump());
}

namespace {

// Our description with every candidate in it.
SessionDescriptionInit gathered(Peer& peer) {
    EXPECT_TRUE(peer.wait_gathered());
    return peer.run(peer.pc->local_description()).value();
}

void exchange(Peer& peer, ChildProcess& aiortc, AiortcRole role) {
    // A failed ASSERT returns from exchange only, so connect_aiortc still goes on to wait for the
    // connection and reports that too.
    if (role == AiortcRole::Offers) {
        auto offer = read_aiortc_description(aiortc);
        ASSERT_TRUE(offer) << "aiortc sent no offer";
        auto applied = peer.run(peer.pc->set_remote_description(*offer));
        ASSERT_TRUE(applied) << applied.error().message;
        auto answer = peer.run(peer.pc->create_answer());
        ASSERT_TRUE(answer) << answer.error().message;
        ASSERT_TRUE(peer.run(peer.pc->set_local_description(*answer)));
        ASSERT_TRUE(write_aiortc_description(aiortc, gathered(peer)));
        return;
    }
    auto offer = peer.run(peer.pc->create_offer());
    ASSERT_TRUE(offer) << offer.error().message;
    ASSERT_TRUE(peer.run(peer.pc->set_local_description(*offer)));
    ASSERT_TRUE(write_aiortc_description(aiortc, gathered(peer)));
    auto answer = read_aiortc_description(aiortc);
    ASSERT_TRUE(answer) << "aiortc sent no answer";
    auto applied = peer.run(peer.pc->set_remote_description(*answer));
    ASSERT_TRUE(applied) << applied.error().message;
}

}  // namespace

std::vector<uint8_t> aiortc_greeting(size_t n) {
    std::vector<uint8_t> out(n);
    for (size_t j = 0; j < n; ++j) {
        // Each length gives its own bytes: for n = 1000, byte 0 is 1000 % 256 = 232 and byte 1 is
        // 1007 % 256 = 239.
        out[j] = static_cast<uint8_t>((7 * j + n) % 256);
    }
    return out;
}

AiortcSession connect_aiortc(Peer& peer, AiortcRole role) {
    AiortcSession s;
    bool offers = role == AiortcRole::Offers;
    s.aiortc = std::make_unique<ChildProcess>(std::vector<std::string>{
        "/usr/bin/python3", support_file("aiortc_peer.py").string(), offers ? "offer" : "answer"});
    if (!s.aiortc->running()) {
        ADD_FAILURE() << "aiortc did not start";
        return s;
    }
    // When aiortc answers, we offer; our channel is created before the exchange, so the offer we
    // send already includes it.
    if (!offers) {
        s.channel = peer.create_channel("from-us");
        s.log = ChannelLog::attach(s.channel);
    }
    exchange(peer, *s.aiortc, role);
    EXPECT_TRUE(peer.wait_state(PeerConnectionState::Connected, 20s)) << "never connected";
    if (offers) {
        auto is_it = [](const auto& ch) { return ch->label() == "from-aiortc"; };
        // When aiortc offers, it opens the channel itself, so we can only pick it up after it has
        // reached our side.
        if (!peer.incoming->wait_for(is_it)) {
            ADD_FAILURE() << "aiortc's channel never arrived";
            return s;
        }
        s.channel = peer.incoming->snapshot().front();
        s.log = ChannelLog::attach(s.channel);
    }
    EXPECT_TRUE(s.log->saw("open"));
    return s;
}

}  // namespace test_support
