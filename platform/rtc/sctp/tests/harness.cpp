/*
 * Builds the in-process link between two associations. Each End owns its association, its own
 * strand on a shared runtime, and a Tap. The LowerSend given to an association records each
 * outgoing packet on that End's Tap, copies it, and posts it to the peer's strand for
 * handle_incoming. Setup runs on each End's strand through run, which blocks the test thread until
 * it finishes. A Pair creates both Ends before either association so that each can hold the other
 * weakly; start() begins a as client and b as server, and ConnectedChannel then opens one channel
 * from a and logs both of its ends.
 */
#include "harness.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

namespace sctp_test {

// Created once, on the first call, and shared by every test in the process, with four threads.
std::shared_ptr<platform::async::Runtime> runtime() {
    static auto rt = platform::async::Runtime::create(4);
    return rt;
}

// Walks the chunks after the 12-byte common header, each a type, flags and a big-endian 16-bit
// length. It stops quietly at a length below 4 or one that runs past the packet, keeping the
// chunks already read.
void Tap::record(std::span<const uint8_t> packet) {
    constexpr size_t kCommonHeader = 12;
    constexpr uint8_t kData = 0;
    constexpr uint8_t kUnorderedFlag = 0x04;
    if (!enabled) {
        return;
    }
    std::lock_guard lock(mu_);
    // Set before any parsing, so packets without DATA update it too; 16 bytes are the common
    // header plus the first chunk header.
    last_head_.assign(packet.begin(), packet.begin() + std::min<size_t>(packet.size(), 16));
    size_t at = kCommonHeader;
    while (at + 4 <= packet.size()) {
        uint8_t type = packet[at];
        uint8_t flags = packet[at + 1];
        uint16_t length = static_cast<uint16_t>((packet[at + 2] << 8) | packet[at + 3]);
        if (length < 4 || at + length > packet.size()) {
            return;
        }
        // A DATA chunk's header is 16 bytes, with the stream id at offset 8 and the PPID at 12.
        // memcpy reads them unaligned, ntohs and ntohl convert from network order, and the payload
        // length is the chunk length less 16.
        if (type == kData && length >= 16) {
            uint16_t sid;
            uint32_t ppid;
            std::memcpy(&sid, &packet[at + 8], 2);
            std::memcpy(&ppid, &packet[at + 12], 4);
            chunks_.push_back(
                {ntohs(sid), ntohl(ppid), (flags & kUnorderedFlag) != 0, length - 16u});
        }
        // Chunks are padded to four bytes, so a chunk of length 17 advances the position by 20.
        at += (length + 3u) & ~3u;
    }
}

std::vector<DataChunk> Tap::chunks() const {
    std::lock_guard lock(mu_);
    return chunks_;
}

std::vector<uint8_t> Tap::last_head() const {
    std::lock_guard lock(mu_);
    return last_head_;
}

bool Tap::saw(uint16_t stream, uint32_t ppid) const {
    std::lock_guard lock(mu_);
    for (auto& c : chunks_) {
        if (c.stream == stream && c.ppid == ppid) {
            return true;
        }
    }
    return false;
}

// Creates the channel on the strand; if creation fails, the caller gets null.
std::shared_ptr<sctp::DataChannel> End::create(const std::string& label,
                                               sctp::DataChannelOptions options) {
    return run([&] {
        auto ch = assoc->create_data_channel(label, options);
        return ch ? *ch : nullptr;
    });
}

// Only the latest state counts, so an end that connected and then closed reports false.
bool End::connected() const {
    auto s = seen->states.snapshot();
    return !s.empty() && s.back() == sctp::AssociationState::Connected;
}

namespace {

// The tap is the sending End's own member. The span is only valid during the call, so the packet
// is copied before posting. The weak pointer is locked once to skip a peer that is already gone.
// It is locked again when the post runs, since the peer or its association may be torn down in
// between.
sctp::LowerSend pipe_to(End& from, std::weak_ptr<End> to) {
    return [tap = &from.outgoing, to](std::span<const uint8_t> packet) {
        tap->record(packet);
        auto peer = to.lock();
        if (!peer) {
            return;
        }
        asio::post(peer->strand, [to, copy = std::vector<uint8_t>(packet.begin(), packet.end())] {
            auto p = to.lock();
            if (p && p->assoc) {
                p->assoc->handle_incoming(copy);
            }
        });
    };
}

// The handlers capture the shared Observed, not the End. They push each state, and each channel
// the peer opens, into its mailboxes.
void make_association(End& end, std::weak_ptr<End> peer) {
    end.run([&] {
        auto made = sctp::SctpAssociation::create(end.strand, pipe_to(end, std::move(peer)));
        end.assoc = std::move(*made);
        auto seen = end.seen;
        end.assoc->on_state_change([seen](sctp::AssociationState s) { seen->states.push(s); });
        end.assoc->on_data_channel(
            [seen](std::shared_ptr<sctp::DataChannel> ch) { seen->incoming.push(ch); });
    });
}

}  // namespace

// Both Ends exist before either association, so each pipe's weak pointer already names its peer.
Pair::Pair(Options options) : options_(options) {
    a = std::make_shared<End>();
    b = std::make_shared<End>();
    a->strand = runtime()->make_strand();
    b->strand = runtime()->make_strand();
    make_association(*a, b);
    make_association(*b, a);
}

// Each association is reset on its own strand, a's first, so the reset cannot interleave with
// packet handling already posted to that strand. Later posts find a null association and drop the
// packet.
Pair::~Pair() {
    for (auto* end : {&a, &b}) {
        (*end)->run([&] { (*end)->assoc.reset(); });
    }
}

// b starts only after b_starts_later, so a's first packets may reach b before b has started.
void Pair::start_without_waiting() {
    a->run([&] { a->assoc->start(sctp::Role::Client, options_.a_sees_b); });
    std::this_thread::sleep_for(options_.b_starts_later);
    b->run([&] { b->assoc->start(sctp::Role::Server, options_.b_sees_a); });
}

// Returns false if wait_until gives up before both ends report Connected.
bool Pair::start() {
    start_without_waiting();
    return wait_until([&] { return a->connected() && b->connected(); });
}

std::shared_ptr<ChannelLog> ChannelLog::attach(End& end,
                                               const std::shared_ptr<sctp::DataChannel>& ch) {
    // Each handler captures the log by shared pointer, so the log lives as long as the channel
    // keeps its handlers.
    auto log = std::make_shared<ChannelLog>();
    end.run([&] {
        ch->on_message([log](const sctp::Message& m) { log->messages.push(m); });
        ch->on_close([log] { log->events.push("close"); });
        ch->on_buffered_amount_low([log] { log->events.push("low"); });
        ch->on_error([log](const sctp::Error& e) { log->events.push("error:" + e.text); });
        ch->on_open([log] { log->events.push("open"); });
    });
    return log;
}

// The association must be connected before the channel is created, and b's end is the first
// channel b sees arrive. Failures are recorded with EXPECT, so construction goes on, and at()
// throws if no channel came.
ConnectedChannel::ConnectedChannel(Pair::Options options, sctp::DataChannelOptions channel)
    : pair(options) {
    EXPECT_TRUE(pair.start());
    mine = pair.a->create("main", channel);
    EXPECT_TRUE(pair.b->seen->incoming.wait_size(1));
    theirs = pair.b->seen->incoming.snapshot().at(0);
    my_log = ChannelLog::attach(*pair.a, mine);
    their_log = ChannelLog::attach(*pair.b, theirs);
    EXPECT_TRUE(my_log->saw("open"));
}

}  // namespace sctp_test
