// Reading usrsctp's notifications: each kind gives its fields, and bytes too short for them give
// nothing, so that a cut notification never reads as zeros (no streams, a reset of every stream).
#include <cstring>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include <usrsctp.h>

#include "platform/rtc/sctp/notification.hpp"

using namespace platform::rtc::sctp::detail;

namespace {

// The raw bytes of a usrsctp struct, as the stack would deliver them, followed by extra zero bytes
// for a variable tail the struct does not hold.
template <class T>
std::vector<uint8_t> bytes_of(const T& value, size_t extra = 0) {
    std::vector<uint8_t> out(sizeof(T) + extra);
    std::memcpy(out.data(), &value, sizeof(T));
    return out;
}

// Truncates to size; the cases use it to cut a notification short of fields its kind needs.
std::vector<uint8_t> cut(std::vector<uint8_t> bytes, size_t size) {
    bytes.resize(size);
    return bytes;
}

// An association coming up with 300 outbound and 200 inbound streams. Its length is exactly the
// struct, with nothing after it.
sctp_assoc_change comm_up() {
    sctp_assoc_change ac{};
    ac.sac_type = SCTP_ASSOC_CHANGE;
    ac.sac_length = sizeof ac;
    ac.sac_state = SCTP_COMM_UP;
    ac.sac_outbound_streams = 300;
    ac.sac_inbound_streams = 200;
    return ac;
}

// Appends each stream id in host order after the fixed struct. By default the length field matches
// the bytes, 2 per id, so three ids give the struct size plus 6. Passing length makes the field
// disagree with the bytes.
std::vector<uint8_t> stream_reset(uint16_t flags, std::vector<uint16_t> streams,
                                  std::optional<uint32_t> length = std::nullopt) {
    sctp_stream_reset_event ev{};
    ev.strreset_type = SCTP_STREAM_RESET_EVENT;
    ev.strreset_flags = flags;
    ev.strreset_length = length.value_or(sizeof ev + streams.size() * 2);
    auto out = bytes_of(ev, streams.size() * 2);
    for (size_t i = 0; i < streams.size(); ++i) {
        std::memcpy(out.data() + sizeof ev + 2 * i, &streams[i], 2);
    }
    return out;
}

std::vector<uint8_t> pdapi(uint32_t indication, uint32_t stream) {
    sctp_pdapi_event pd{};
    pd.pdapi_type = SCTP_PARTIAL_DELIVERY_EVENT;
    pd.pdapi_length = sizeof pd;
    pd.pdapi_indication = indication;
    pd.pdapi_stream = stream;
    return bytes_of(pd);
}

std::vector<uint8_t> stream_change(uint16_t in, uint16_t out) {
    sctp_stream_change_event sc{};
    sc.strchange_type = SCTP_STREAM_CHANGE_EVENT;
    sc.strchange_length = sizeof sc;
    sc.strchange_instrms = in;
    sc.strchange_outstrms = out;
    return bytes_of(sc);
}

// Flattens a result into one string so that each case needs one comparison. nullopt reads as
// "none", and anything that matches none of the five kinds checked is taken as the shutdown note.
std::string describe(const std::optional<Notification>& n) {
    if (!n) {
        return "none";
    }
    if (const auto* ac = std::get_if<AssocChangeNote>(&*n)) {
        return "assoc state " + std::to_string(ac->state) + " out " +
               std::to_string(ac->outbound_streams) + " in " + std::to_string(ac->inbound_streams) +
               (ac->abort_included ? " abort" : "");
    }
    if (const auto* r = std::get_if<StreamResetNote>(&*n)) {
        std::string s = "reset flags " + std::to_string(r->flags) + " streams";
        for (auto id : r->streams) {
            s += " " + std::to_string(id);
        }
        return s;
    }
    if (const auto* pd = std::get_if<PartialDeliveryAbortedNote>(&*n)) {
        return "aborted delivery on " + std::to_string(pd->stream);
    }
    if (const auto* sc = std::get_if<StreamChangeNote>(&*n)) {
        return "streams in " + std::to_string(sc->inbound_streams) + " out " +
               std::to_string(sc->outbound_streams);
    }
    if (const auto* re = std::get_if<RemoteErrorNote>(&*n)) {
        return "remote error " + std::to_string(re->cause);
    }
    return "shutdown";
}

}  // namespace

TEST(SctpNotification, EachKindReadsItsFieldsAndCutOnesReadAsNothing) {
    auto with_abort = comm_up();
    with_abort.sac_state = SCTP_COMM_LOST;
    // The length claims 8 bytes beyond the struct, and the case appends those 8 bytes so the
    // length fits what arrives.
    with_abort.sac_length = sizeof with_abort + 8;
    sctp_remote_error remote{};
    // Only the type and the cause are set; the expected text reads the cause back as 13.
    remote.sre_type = SCTP_REMOTE_ERROR;
    remote.sre_error = 13;
    sctp_notification::sctp_tlv shutdown{};
    shutdown.sn_type = SCTP_SHUTDOWN_EVENT;
    shutdown.sn_length = 12;
    sctp_notification::sctp_tlv unknown{};
    // Sender-dry is a usrsctp kind that the reader is expected not to return.
    unknown.sn_type = SCTP_SENDER_DRY_EVENT;

    // Expected strings print states as numbers: COMM_UP reads 1 and COMM_LOST reads 2. In the
    // first cut reset, 15 bytes hold the fixed part and only the first id whole; in the second, a
    // length of 14 admits one id though three follow. A length of 4, or only 8 bytes in all, gives
    // nothing. Stream 0x10009 does not fit 16 bits, and indication 0 is not an abort.
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        std::string expected;
    } cases[] = {
        {"association up", bytes_of(comm_up()), "assoc state 1 out 300 in 200"},
        {"association lost with the peer's abort", bytes_of(with_abort, 8),
         "assoc state 2 out 300 in 200 abort"},
        {"association change without its stream counts", cut(bytes_of(comm_up()), 12), "none"},
        {"reset of two streams", stream_reset(SCTP_STREAM_RESET_INCOMING_SSN, {3, 5}),
         "reset flags 1 streams 3 5"},
        {"reset of every stream", stream_reset(SCTP_STREAM_RESET_OUTGOING_SSN, {}),
         "reset flags 2 streams"},
        {"reset list cut to the bytes that came",
         cut(stream_reset(SCTP_STREAM_RESET_INCOMING_SSN, {3, 5, 7}), 15),
         "reset flags 1 streams 3"},
        {"reset list cut to its own length",
         stream_reset(SCTP_STREAM_RESET_INCOMING_SSN, {3, 5, 7}, 14), "reset flags 1 streams 3"},
        {"reset whose length is shorter than its header",
         stream_reset(SCTP_STREAM_RESET_INCOMING_SSN, {3}, 4), "none"},
        {"reset without its header", cut(stream_reset(SCTP_STREAM_RESET_INCOMING_SSN, {}), 8),
         "none"},
        {"aborted partial delivery", pdapi(SCTP_PARTIAL_DELIVERY_ABORTED, 9),
         "aborted delivery on 9"},
        {"partial delivery on a stream that cannot exist",
         pdapi(SCTP_PARTIAL_DELIVERY_ABORTED, 0x10009), "none"},
        {"partial delivery that was not aborted", pdapi(0, 9), "none"},
        {"partial delivery without its stream", cut(pdapi(SCTP_PARTIAL_DELIVERY_ABORTED, 9), 12),
         "none"},
        {"stream count change", stream_change(100, 200), "streams in 100 out 200"},
        {"stream count change without its counts", cut(stream_change(100, 200), 14), "none"},
        {"peer error", bytes_of(remote), "remote error 13"},
        {"peer error without its cause", cut(bytes_of(remote), 9), "none"},
        {"shutdown", bytes_of(shutdown), "shutdown"},
        {"a kind the association does not use", bytes_of(unknown), "none"},
        {"less than a header", cut(bytes_of(comm_up()), 7), "none"},
        {"nothing", {}, "none"},
    };
    // Every case runs in one loop, so a failure is reported with the case's name.
    for (const auto& c : cases) {
        EXPECT_EQ(describe(read_notification(c.bytes)), c.expected) << c.name;
    }
}
