#pragma once
// The outgoing messages of one association, in the order they were sent. A message goes
// straight to usrsctp when nothing waits ahead of it and usrsctp has room; otherwise it waits
// here until usrsctp reports free space, so no message overtakes an earlier one. Counts each
// channel's buffered amount: what waits here, plus what usrsctp holds and has not yet freed.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "platform/bytes/bytes.hpp"
#include "platform/rtc/sctp/error.hpp"
#include "platform/rtc/sctp/socket.hpp"

namespace platform::rtc::sctp {
class DataChannel;
}

namespace platform::rtc::sctp::detail {

class SendPath {
  public:
    // What a call found out, for the association to act on once the send path is consistent.
    struct Outcome {
        std::vector<std::shared_ptr<DataChannel>> low;      // crossed their low threshold
        std::vector<std::shared_ptr<DataChannel>> drained;  // their last waiting message left
        std::vector<std::pair<std::shared_ptr<DataChannel>, Error>> failed;

        void clear() {
            low.clear();
            drained.clear();
            failed.clear();
        }
    };

    struct Message {
        uint32_t ppid = 0;
        std::span<const uint8_t> wire;        // what goes into the DATA chunks
        const bytes::Bytes* owned = nullptr;  // the same bytes, shared instead of copied to wait
        uint64_t counted = 0;                 // what it adds to the buffered amount
        bool control = false;                 // DCEP: always ordered and reliable
    };

    explicit SendPath(Socket& socket) : socket_(socket) {}

    tl::expected<void, Error> send(const std::shared_ptr<DataChannel>& channel,
                                   const Message& message);
    // usrsctp reports `free_bytes` free in its send buffer. Any thread: the report may come from
    // the library's timer thread while this end sends, so it only ever raises what is known to
    // be released, by what was certainly handed over before it.
    void note_free_space(uint32_t free_bytes);
    // On the executor: counts what usrsctp let go, then sends what waits.
    void on_send_space(Outcome& out);
    // Drops everything; buffered amounts become 0 without events.
    void clear();

    bool has_waiting() const { return !waiting_.empty(); }

  private:
    struct Waiting {
        std::shared_ptr<DataChannel> channel;
        uint32_t ppid;
        bytes::Bytes data;
        uint64_t counted;
        bool control;
    };
    struct InFlight {
        std::shared_ptr<DataChannel> channel;
        uint64_t wire_left;
        uint64_t counted_left;
    };

    static SendOptions options_for(const DataChannel& channel, uint32_t ppid, bool control);
    // Bytes sent, or minus an errno value.
    long attempt(const std::shared_ptr<DataChannel>& channel, uint32_t ppid,
                 std::span<const uint8_t> wire, uint64_t counted, bool control);
    void flush(Outcome& out);
    void release(uint64_t wire_bytes, Outcome& out);

    Socket& socket_;
    std::deque<Waiting> waiting_;
    std::deque<InFlight> in_flight_;
    // Wire bytes ever handed to usrsctp; raised only after usrsctp took them.
    std::atomic<uint64_t> handed_{0};
    // Wire bytes usrsctp is known to have let go of; `released_` of them are accounted for.
    std::atomic<uint64_t> release_target_{0};
    uint64_t released_ = 0;
};

}  // namespace platform::rtc::sctp::detail
