/*
 * Runs the background watchers of a peer connection, which only log what they observe. The NAT
 * keep-alive runs until its shared flag is cleared or the connection is Failed or Closed. The
 * statistics task samples the nominated candidate pair on each period, derives bandwidth from the
 * byte deltas, and stops once the closing flag is set. Short one-shot tasks check the remote
 * candidate count after a delay, dump candidate-pair states, follow a buffered-candidate flush,
 * and probe whether a peer's candidate address is routable. Each start_ function spawns its task
 * on the connection's runtime; only the keep-alive and stats handles are stored.
 */
#include "velmora-qor-webrtc/src/webrtc_core/monitoring.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <charconv>

#include <fmt/format.h>
#include <asio/ip/udp.hpp>

#include "platform/log/log.hpp"
#include "platform/text/text.hpp"
#include "velmora-qor-webrtc/src/metrics/collector.hpp"
#include "velmora-qor-webrtc/src/verbose.hpp"
#include "velmora-qor-webrtc/src/webrtc_core.hpp"

namespace velmora_qor_webrtc {

namespace {

using platform::async::Duration;
using platform::rtc::PeerConnection;
using platform::rtc::PeerConnectionState;
using PcHandle = std::shared_ptr<PeerConnection>;

// Shares `running` with the starter, which sets it true before spawning. Clearing it ends the loop
// at the next tick.
platform::async::Task<void> nat_keepalive_task(std::string tube_id, PcHandle pc, Duration interval,
                                               SharedFlag running) {
    VQ_DEBUG(kWebrtcCoreTarget,
             "NAT timeout prevention active - ensuring periodic activity every {} seconds "
             "(tube_id: {}, interval_minutes: {}, conversation_id: -)",
             interval.secs(), tube_id, interval.secs() / 60);
    auto ex = co_await asio::this_coro::executor;
    platform::async::Interval ticks(ex, interval);
    auto mark = std::chrono::steady_clock::now();
    while (running->load()) {
        co_await ticks.tick();
        // The flag is checked again after the wait, so a stop that comes during a tick ends the
        // loop before any more logging.
        if (!running->load()) {
            break;
        }
        auto now = std::chrono::steady_clock::now();
        // Degradation is checked at most once every 60 seconds, whatever the tick interval.
        // Disconnected and Failed are only logged here and do not stop the loop.
        if (now - mark >= std::chrono::seconds(60)) {
            auto state = pc->connection_state();
            if (state == PeerConnectionState::Disconnected ||
                state == PeerConnectionState::Failed) {
                VQ_DEBUG(kWebrtcCoreTarget,
                         "Connection quality degraded - keepalive continues (tube_id: {}, state: "
                         "{}, conversation_id: -)",
                         tube_id, connection_state_name(state));
            }
            mark = now;
        }
        VQ_DEBUG(kWebrtcCoreTarget,
                 "NAT timeout prevention tick - periodic activity to keep channel ping system "
                 "active (tube_id: {}, conversation_id: -)",
                 tube_id);
        auto state = pc->connection_state();
        VQ_DEBUG(kWebrtcCoreTarget,
                 "Connection state check (tube_id: {}, connection_state: {}, conversation_id: -)",
                 tube_id, connection_state_name(state));
        // Only Failed and Closed end the task; Disconnected keeps it running, since the connection
        // can still recover.
        if (state == PeerConnectionState::Failed || state == PeerConnectionState::Closed) {
            VQ_INFO(kWebrtcCoreTarget,
                    "NAT timeout prevention stopping - connection {} is terminal (tube_id: {}, "
                    "conversation_id: -)",
                    connection_state_name(state), tube_id);
            break;
        }
    }
    VQ_INFO(kWebrtcCoreTarget, "NAT timeout prevention stopped (tube_id: {}, conversation_id: -)",
            tube_id);
}

// True when a v6 socket could not be had and the machine lists no v6 address but ::1.
bool ipv6_unavailable() {
    // Tries to bind a UDP socket on the IPv6 wildcard address, port 0. Any exception from open or
    // bind counts as a failure.
    bool bind_failed = false;
    try {
        asio::io_context io;
        asio::ip::udp::socket s(io);
        s.open(asio::ip::udp::v6());
        s.bind({asio::ip::address_v6::any(), 0});
        std::error_code ec;
        auto local = s.local_endpoint(ec);
        bind_failed = !ec && !local.address().is_v6();
    } catch (const std::exception&) {
        bind_failed = true;
    }
    if (!bind_failed) {
        return false;
    }
    ifaddrs* list = nullptr;
    // If the interface list cannot be read, IPv6 is treated as available.
    if (getifaddrs(&list) != 0) {
        return false;
    }
    bool other_v6 = false;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
            if (!IN6_IS_ADDR_LOOPBACK(&a->sin6_addr)) {
                other_v6 = true;
            }
        }
    }
    freeifaddrs(list);
    // For example, a host whose only IPv6 address is ::1 returns true once the bind has failed.
    return !other_v6;
}

// Under a minute prints "45s", under an hour "2m5s" for 125 s, and otherwise "1h2m" for 3725 s.
// Seconds are dropped at the hour scale.
std::string uptime_text(std::chrono::system_clock::time_point since) {
    auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() - since)
            .count();
    // A start time in the future, for example after the system clock is set back, shows as "0s"
    // rather than a negative value.
    secs = std::max<int64_t>(secs, 0);
    if (secs < 60) {
        return fmt::format("{}s", secs);
    }
    if (secs < 3600) {
        return fmt::format("{}m{}s", secs / 60, secs % 60);
    }
    return fmt::format("{}h{}m", secs / 3600, (secs % 3600) / 60);
}

std::string optional_number(const std::optional<double>& v) {
    return platform::text::optional_form(v,
                                         [](double x) { return platform::text::float_debug(x); });
}

// Cumulative byte counters of the nominated pair in one sample. The RTT is in milliseconds and
// empty when the report has none.
struct StatsTick {
    uint64_t sent = 0;
    uint64_t received = 0;
    std::optional<double> rtt_ms;
};

void log_connection_metrics(const std::string& tube_id,
                            const std::optional<std::string>& conversation_id, const StatsTick& now,
                            uint64_t bits_per_second) {
    auto& collector = metrics::METRICS_COLLECTOR();
    // Looks the record up by tube id first, then by conversation id. Without either record nothing
    // is logged.
    auto record = collector.get_connection_metrics_by_tube(tube_id);
    if (!record && conversation_id) {
        record = collector.get_connection_metrics_by_tube(*conversation_id);
    }
    if (!record) {
        return;
    }
    std::string path = "unknown";
    if (record->webrtc_metrics.rtc_stats.ice_stats.selected_candidate_pair) {
        path = fmt::format("{}->{}",
                           record->webrtc_metrics.rtc_stats.ice_stats.selected_candidate_pair
                               ->local_candidate_type,
                           record->webrtc_metrics.rtc_stats.ice_stats.selected_candidate_pair
                               ->remote_candidate_type);
    }
    VQ_DEBUG(kWebrtcCoreTarget,
             "Connection Metrics ({}) | tube_id: {} | Uptime: {} | Path: {} | E2E: {}ms | "
             "{}<->VRelay: {}ms | RTT: {}ms | BW: {:.2f}Mbps | Sent: {:.2f}MB | Recv: {:.2f}MB "
             "(conversation_id: {})",
             "Ostrel", tube_id, uptime_text(record->established_at), path,
             optional_number(record->webrtc_metrics.connection_legs.end_to_end_latency_ms),
             "Ostrel",
             optional_number(record->webrtc_metrics.connection_legs.vrelay_to_ostrel_latency_ms),
             optional_number(now.rtt_ms), static_cast<double>(bits_per_second) / 1e6,
             static_cast<double>(now.sent) / 1e6, static_cast<double>(now.received) / 1e6,
             conversation_or_dash(conversation_id));
}

// `previous` starts at zero, so the first rate covers every byte counted since the nominated pair
// began, divided by the time since this task started.
platform::async::Task<void> stats_task(std::string tube_id,
                                       std::optional<std::string> conversation_id,
                                       SharedFlag closing, PcHandle pc, Duration period) {
    auto conversation = std::string(conversation_or_dash(conversation_id));
    auto ex = co_await asio::this_coro::executor;
    platform::async::Interval ticks(ex, period);
    StatsTick previous;
    auto previous_at = std::chrono::steady_clock::now();
    while (true) {
        co_await ticks.tick();
        // The closing flag is checked only after each wait, so the task can outlive closing by up
        // to one period.
        if (closing->load()) {
            VQ_DEBUG(kWebrtcCoreTarget,
                     "Stats collection stopping due to connection closing (tube_id: {}, "
                     "conversation_id: {})",
                     tube_id, conversation);
            VQ_DEBUG(kWebrtcCoreTarget,
                     "Stats collection task finished (tube_id: {}, conversation_id: {})", tube_id,
                     conversation);
            co_return;
        }
        if (ipv6_unavailable()) {
            VQ_DEBUG(kWebrtcCoreTarget,
                     "[IPV6_MONITOR] Multiple IPv6 binding failures detected (count: {}) - normal "
                     "on macOS, may reduce candidate pool (tube_id: {}, conversation_id: {})",
                     6, tube_id, conversation);
        }
        auto t = std::chrono::steady_clock::now();
        auto report = co_await pc->get_stats();
        StatsTick now;
        // If several pairs are nominated, the last one in the report supplies the numbers. With
        // none, the sample stays at zero and the RTT empty.
        for (const auto& pair : report.candidate_pairs) {
            if (pair.nominated) {
                now.sent = pair.bytes_sent;
                now.received = pair.bytes_received;
                now.rtt_ms.reset();
                if (pair.current_round_trip_time) {
                    // The report gives the round-trip time in seconds; 0.042 becomes 42 ms.
                    now.rtt_ms = *pair.current_round_trip_time * 1000.0;
                }
            }
        }
        if (verbose_enabled()) {
            for (const auto& dc : report.data_channels) {
                VQ_DEBUG(kWebrtcCoreTarget,
                         "DataChannel stats (tube_id: {}, label: {}): msgs_sent={}, msgs_recv={}, "
                         "bytes_sent={:.2f} KB, bytes_recv={:.2f} KB (conversation_id: {})",
                         tube_id, dc.label, dc.messages_sent, dc.messages_received,
                         static_cast<double>(dc.bytes_sent) / 1024.0,
                         static_cast<double>(dc.bytes_received) / 1024.0, conversation);
            }
        }
        double elapsed = std::chrono::duration<double>(t - previous_at).count();
        uint64_t bits = 0;
        uint64_t total = now.sent + now.received;
        uint64_t before = previous.sent + previous.received;
        // Example: 1,000,000 bytes before and 1,500,000 now over 5 s gives 500,000 × 8 / 5 =
        // 800,000 bit/s, logged as 0.80 Mbps. When the total shrinks, as when another pair is
        // nominated, the rate is 0 rather than a wrapped unsigned value.
        if (elapsed > 0) {
            bits = static_cast<uint64_t>(static_cast<double>(total > before ? total - before : 0) *
                                         8.0 / elapsed);
        }
        // The sample and its time are taken before the verbose check, so the next delta stays
        // correct when verbose logging is switched on between ticks.
        previous = now;
        previous_at = t;
        if (verbose_enabled()) {
            log_connection_metrics(tube_id, conversation_id, now, bits);
        }
    }
}

// Counts the peer's candidates, not this side's. After the delay it warns when 2 or fewer have
// arrived and ends silently otherwise.
platform::async::Task<void> low_candidate_watch(std::string tube_id, SharedCounter count,
                                                SharedCounter first_ms, Duration delay) {
    co_await platform::async::sleep(delay);
    uint64_t n = count->load();
    if (n > 2) {
        co_return;
    }
    auto secs = static_cast<uint64_t>(seconds_since_reading(first_ms->load()));
    VQ_WARN(kWebrtcCoreTarget,
            "[LOW_CANDIDATE_COUNT] Received only {} remote candidates after {}s (tube_id: {}) - "
            "connection may fail (conversation_id: -)",
            n, secs, tube_id);
}

platform::async::Task<void> connectivity_debug(std::string tube_id, PcHandle pc) {
    co_await platform::async::sleep(Duration::from_millis(100));
    (void)co_await pc->get_stats();
    auto report = co_await pc->get_stats();
    auto ice = pc->ice_connection_state();
    auto peer = pc->connection_state();
    for (const auto& pair : report.candidate_pairs) {
        if (verbose_enabled()) {
            VQ_DEBUG(kWebrtcCoreTarget,
                     "Candidate pair (tube_id: {}, pair_id: {}, state: {}, conversation_id: -)",
                     tube_id, pair.id, candidate_pair_state_name(pair.state));
        }
    }
    // Zero pairs means no local and remote candidates were paired, which gets its own explicit log
    // line.
    size_t p = report.candidate_pairs.size();
    VQ_DEBUG(kWebrtcCoreTarget,
             "[CONNECTIVITY_DEBUG] Data channel connectivity (tube_id: {}, candidate_pairs: {}, "
             "data_channels: {}, ice_state: {}, peer_state: {}, conversation_id: -)",
             tube_id, p, report.data_channels.size(), ice_state_name(ice),
             connection_state_name(peer));
    if (p == 0) {
        VQ_DEBUG(kWebrtcCoreTarget,
                 "[CONNECTIVITY_DEBUG] NO CANDIDATE PAIRS FORMED! Data channel connectivity "
                 "impossible. Check that both local and remote candidates are being added. "
                 "(tube_id: {}, conversation_id: -)",
                 tube_id);
    }
}

platform::async::Task<void> post_flush_check(std::string tube_id,
                                             std::optional<std::string> conversation_id,
                                             PcHandle pc, size_t flushed) {
    co_await platform::async::sleep(Duration::from_millis(100));
    (void)co_await pc->get_stats();
    VQ_DEBUG(kWebrtcCoreTarget,
             "Triggered ICE connectivity check after flushing {} buffered trickle candidates "
             "(tube_id: {}, conversation_id: {})",
             flushed, tube_id, conversation_or_dash(conversation_id));
}

// The probe runs even when verbose logging is off; only reporting its result depends on it.
platform::async::Task<void> pair_probe(std::string tube_id, std::string address, std::string port) {
    auto probing = probe_candidate_pair(std::move(address), std::move(port));
    auto result = co_await std::move(probing);
    if (!verbose_enabled()) {
        co_return;
    }
    if (result) {
        VQ_DEBUG(kWebrtcCoreTarget,
                 "[PAIR_TEST] Candidate pair viable (tube_id: {}, result: Reachable, "
                 "conversation_id: -)",
                 tube_id);
    } else {
        VQ_DEBUG(kWebrtcCoreTarget,
                 "[PAIR_TEST] Candidate pair not viable (tube_id: {}, result: {}, "
                 "conversation_id: -)",
                 tube_id, result.error());
    }
}

// Accepts an optional leading '+' followed by digits only, and the whole text must parse. "+443"
// gives 443. "70000" overflows uint16_t, "80x" has trailing text and " 80" does not start with a
// digit, so each yields nothing. "0" is accepted.
std::optional<uint16_t> parse_port_token(std::string_view text) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    if (text.empty() || text.front() < '0' || text.front() > '9') {
        return std::nullopt;
    }
    uint16_t port = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return port;
}

}  // namespace

platform::async::Task<tl::expected<void, std::string>> probe_candidate_pair(std::string address,
                                                                            std::string port_text) {
    auto port = parse_port_token(port_text);
    if (!port) {
        co_return tl::make_unexpected(std::string("Invalid port number"));
    }
    std::string_view literal = address;
    // "[2001:db8::1]" becomes "2001:db8::1"; an unbracketed address is used as it is.
    if (literal.size() >= 2 && literal.front() == '[' && literal.back() == ']') {
        literal = literal.substr(1, literal.size() - 2);
    }
    std::error_code ec;
    // make_address only parses numeric literals, so a host name fails here instead of being
    // resolved.
    auto ip = asio::ip::make_address(literal, ec);
    if (ec) {
        co_return tl::make_unexpected(fmt::format("invalid IP address: {}", address));
    }
    auto ex = co_await asio::this_coro::executor;
    asio::ip::udp::socket socket(ex);
    // The wildcard endpoint matches the target's family, so an IPv4 target is never tried from an
    // IPv6 socket.
    auto any = ip.is_v6() ? asio::ip::udp::endpoint(asio::ip::address_v6::any(), 0)
                          : asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0);
    socket.open(any.protocol(), ec);
    if (!ec) {
        socket.bind(any, ec);
    }
    if (ec) {
        co_return tl::make_unexpected(ec.message());
    }
    // A UDP connect only asks the local system for a route; it sends nothing and does not wait.
    socket.connect(asio::ip::udp::endpoint(ip, *port), ec);
    socket.close();
    if (ec) {
        co_return tl::make_unexpected(ec.message());
    }
    co_return tl::expected<void, std::string>{};
}

// The flag is stored before spawning, so the task's first check of `running` sees true.
void start_nat_timeout_prevention(const WebRtcPeerConnection& pc) {
    pc.keepalive_running->store(true);
    auto handle = pc.runtime->spawn(nat_keepalive_task(
        pc.tube_id, pc.peer_connection, pc.keepalive_interval, pc.keepalive_running));
    // Storing the handle replaces whatever handle the slot held before.
    pc.keepalive_task->with([&](auto& slot) { slot = std::move(handle); });
}

void start_stats_collection(const WebRtcPeerConnection& pc, Duration period) {
    auto handle = pc.runtime->spawn(
        stats_task(pc.tube_id, pc.conversation_id, pc.is_closing, pc.peer_connection, period));
    pc.stats_task->with([&](auto& slot) { slot = std::move(handle); });
}

// Nothing keeps the handle; the task ends by itself after one check.
void start_low_candidate_watch(const WebRtcPeerConnection& pc, Duration delay) {
    pc.runtime->spawn(low_candidate_watch(pc.tube_id, pc.remote_candidate_count,
                                          pc.first_remote_candidate_ms, delay));
}

void start_connectivity_debug(const WebRtcPeerConnection& pc) {
    pc.runtime->spawn(connectivity_debug(pc.tube_id, pc.peer_connection));
}

void start_post_flush_check(const WebRtcPeerConnection& pc, size_t flushed) {
    pc.runtime->spawn(
        post_flush_check(pc.tube_id, pc.conversation_id, pc.peer_connection, flushed));
}

void start_pair_probe(const WebRtcPeerConnection& pc, std::string address, std::string port) {
    pc.runtime->spawn(pair_probe(pc.tube_id, std::move(address), std::move(port)));
}

}  // namespace velmora_qor_webrtc
