/*
 * Hands channels' messages to the SCTP socket in the order sent and tracks how many bytes each
 * channel still has buffered. send writes to the socket directly only while nothing waits, so a
 * later message never passes an earlier one; when the socket is full, the message goes to
 * waiting_. Each accepted send enters in_flight_ and adds to handed_. note_free_space only
 * publishes a release target through atomics. on_send_space releases up to that target from
 * in_flight_, oldest first, then retries waiting_, reporting failed, drained and low channels
 * through Outcome.
 */
#include "platform/rtc/sctp/send_path.hpp"

#include <algorithm>
#include <cerrno>

#include "platform/rtc/sctp/data_channel.hpp"

namespace platform::rtc::sctp::detail {

namespace {

bool is_full(long result) {
    return result == -EWOULDBLOCK || result == -EAGAIN;
}

}  // namespace

SendOptions SendPath::options_for(const DataChannel& ch, uint32_t ppid, bool control) {
    SendOptions o;
    o.stream = ch.id().value_or(0);
    o.ppid = ppid;
    if (control) {
        return o;
    }
    // Until the ACK is in, the peer may not know the channel yet: an unordered message could
    // overtake the OPEN.
    o.unordered = !ch.ordered() && !ch.awaiting_ack_;
    // When both limits are set, max retransmits wins.
    if (auto r = ch.max_retransmits()) {
        o.policy = PrPolicy::MaxRetransmits;
        o.policy_value = *r;
    } else if (auto t = ch.max_packet_life_time()) {
        o.policy = PrPolicy::MaxLifetime;
        o.policy_value = *t;
    }
    return o;
}

tl::expected<void, Error> SendPath::send(const std::shared_ptr<DataChannel>& channel,
                                         const Message& m) {
    // The charge comes first so that it covers both sent and queued messages; only an immediate
    // hard error gives it back.
    channel->add_buffered(m.counted);
    if (waiting_.empty()) {
        long r = attempt(channel, m.ppid, m.wire, m.counted, m.control);
        if (r >= 0) {
            return {};
        }
        if (!is_full(r)) {
            channel->release_buffered(m.counted);
            return tl::make_unexpected(Error::transport("send", static_cast<int>(-r)));
        }
    }
    // Queued bytes must outlive the caller's span: the owned buffer is used when present,
    // otherwise the wire bytes are copied.
    bytes::Bytes data = m.owned != nullptr ? *m.owned : bytes::Bytes::copy_from(m.wire);
    waiting_.push_back(Waiting{channel, m.ppid, std::move(data), m.counted, m.control});
    ++channel->queued_;
    return {};
}

long SendPath::attempt(const std::shared_ptr<DataChannel>& channel, uint32_t ppid,
                       std::span<const uint8_t> wire, uint64_t counted, bool control) {
    long r = socket_.send(wire, options_for(*channel, ppid, control));
    if (r >= 0) {
        in_flight_.push_back(InFlight{channel, static_cast<uint64_t>(r), counted});
        handed_.fetch_add(static_cast<uint64_t>(r), std::memory_order_release);
    }
    return r;
}

void SendPath::note_free_space(uint32_t free_bytes) {
    uint64_t handed = handed_.load(std::memory_order_acquire);
    uint64_t size = socket_.send_buffer_size();
    // Example: buffer 1024 KiB, free 900 KiB, so usrsctp still holds 124 KiB. With 300 KiB handed
    // in total, the target becomes 176 KiB released.
    uint64_t held = size - std::min<uint64_t>(free_bytes, size);
    if (handed <= held) {
        return;
    }
    uint64_t target = handed - held;
    uint64_t seen = release_target_.load(std::memory_order_relaxed);
    // The target only grows; the CAS loop keeps the largest value among concurrent callers.
    while (seen < target && !release_target_.compare_exchange_weak(seen, target)) {
    }
}

void SendPath::on_send_space(Outcome& out) {
    uint64_t target = release_target_.load(std::memory_order_acquire);
    if (target > released_) {
        release(target - released_, out);
    }
    flush(out);
}

void SendPath::flush(Outcome& out) {
    while (!waiting_.empty()) {
        Waiting& w = waiting_.front();
        long r = attempt(w.channel, w.ppid, w.data.span(), w.counted, w.control);
        // A full socket stops the flush, leaving the message at the front for the next send space.
        // Any other result, success or error, removes it.
        if (is_full(r)) {
            return;
        }
        auto channel = std::move(w.channel);
        if (r < 0) {
            channel->release_buffered(w.counted);
            out.failed.emplace_back(channel, Error::transport("send", static_cast<int>(-r)));
        }
        waiting_.pop_front();
        if (--channel->queued_ == 0) {
            out.drained.push_back(std::move(channel));
        }
    }
}

void SendPath::release(uint64_t wire_bytes, Outcome& out) {
    while (wire_bytes > 0 && !in_flight_.empty()) {
        InFlight& f = in_flight_.front();
        uint64_t take = std::min(wire_bytes, f.wire_left);
        // Counted bytes are released no faster than wire bytes. Example: counted_left 10,
        // wire_left 11, take 11 frees 10 counted bytes.
        uint64_t counted = std::min(take, f.counted_left);
        f.wire_left -= take;
        f.counted_left -= counted;
        wire_bytes -= take;
        released_ += take;
        if (counted > 0 && f.channel->release_buffered(counted)) {
            out.low.push_back(f.channel);
        }
        if (f.wire_left == 0) {
            in_flight_.pop_front();
        }
    }
    released_ += wire_bytes;  // more than was in flight: nothing left to attribute it to
}

void SendPath::clear() {
    for (auto& w : waiting_) {
        // Zeroes the counts of every channel still referenced, instead of releasing them part by
        // part.
        w.channel->buffered_.store(0, std::memory_order_release);
        w.channel->queued_ = 0;
    }
    for (auto& f : in_flight_) {
        f.channel->buffered_.store(0, std::memory_order_release);
    }
    waiting_.clear();
    in_flight_.clear();
}

}  // namespace platform::rtc::sctp::detail
