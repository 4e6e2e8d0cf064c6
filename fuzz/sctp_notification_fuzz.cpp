// usrsctp's notifications as the association reads them, held to a reading of the same bytes by
// the fields' offsets in the library's layout (this host's byte order): each kind the association
// uses gives exactly its fields, a notification too short for them gives nothing, and a stream
// reset lists exactly the streams its length and the bytes hold.
// Input: one whole notification.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <variant>

#include "fuzz/fuzz_check.hpp"
#include "platform/rtc/sctp/notification.hpp"

namespace {

using namespace platform::rtc::sctp::detail;

template <class T>
T at(std::span<const uint8_t> d, size_t offset) {
    T v;
    std::memcpy(&v, d.data() + offset, sizeof v);
    return v;
}

void check(std::span<const uint8_t> d) {
    const auto note = read_notification(d);
    if (d.size() < 8) {
        FUZZ_CHECK(!note);
        return;
    }
    const uint32_t length = at<uint32_t>(d, 4);
    switch (at<uint16_t>(d, 0)) {
        case 0x0001: {  // association change
            if (d.size() < 20) {
                FUZZ_CHECK(!note);
                return;
            }
            const auto* ac = note ? std::get_if<AssocChangeNote>(&*note) : nullptr;
            FUZZ_CHECK(ac != nullptr);
            FUZZ_CHECK(ac->state == at<uint16_t>(d, 8));
            FUZZ_CHECK(ac->outbound_streams == at<uint16_t>(d, 12));
            FUZZ_CHECK(ac->inbound_streams == at<uint16_t>(d, 14));
            FUZZ_CHECK(ac->abort_included == (length > 20));
            return;
        }
        case 0x0003: {  // the peer's error
            if (d.size() < 16) {
                FUZZ_CHECK(!note);
                return;
            }
            const auto* re = note ? std::get_if<RemoteErrorNote>(&*note) : nullptr;
            FUZZ_CHECK(re != nullptr && re->cause == at<uint16_t>(d, 8));
            return;
        }
        case 0x0005:  // shutdown
            FUZZ_CHECK(note && std::holds_alternative<ShutdownNote>(*note));
            return;
        case 0x0007: {  // partial delivery
            const bool aborted =
                d.size() >= 24 && at<uint32_t>(d, 8) == 1 && at<uint32_t>(d, 12) <= 0xFFFF;
            if (!aborted) {
                FUZZ_CHECK(!note);
                return;
            }
            const auto* pd = note ? std::get_if<PartialDeliveryAbortedNote>(&*note) : nullptr;
            FUZZ_CHECK(pd != nullptr && pd->stream == at<uint32_t>(d, 12));
            return;
        }
        case 0x0009: {  // stream reset
            if (d.size() < 12 || length < 12) {
                FUZZ_CHECK(!note);
                return;
            }
            const auto* reset = note ? std::get_if<StreamResetNote>(&*note) : nullptr;
            FUZZ_CHECK(reset != nullptr && reset->flags == at<uint16_t>(d, 2));
            const size_t listed = (std::min<size_t>(length, d.size()) - 12) / 2;
            FUZZ_CHECK(reset->streams.size() == listed);
            for (size_t i = 0; i < listed; ++i) {
                FUZZ_CHECK(reset->streams[i] == at<uint16_t>(d, 12 + 2 * i));
            }
            return;
        }
        case 0x000d: {  // stream count change
            if (d.size() < 16) {
                FUZZ_CHECK(!note);
                return;
            }
            const auto* sc = note ? std::get_if<StreamChangeNote>(&*note) : nullptr;
            FUZZ_CHECK(sc != nullptr && sc->flags == at<uint16_t>(d, 2));
            FUZZ_CHECK(sc->inbound_streams == at<uint16_t>(d, 12));
            FUZZ_CHECK(sc->outbound_streams == at<uint16_t>(d, 14));
            return;
        }
        default:
            FUZZ_CHECK(!note);
            return;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    check(std::span<const uint8_t>(data, size));
    return 0;
}
