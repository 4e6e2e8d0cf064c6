// What the SCTP layer reads from the peer before any channel sees it: messages and notifications
// handed over in parts (partial delivery), abandoned messages, and the data-channel establishment
// messages. Reassembly is held to a plain model (per stream the parts since the last message end;
// a message over the limit is dropped whole), and every message handed out must keep its bytes
// while later ones are put together. An establishment message decoded and encoded again reads
// back the same, and the decoder accepts exactly the well-formed OPEN and ACK messages.
// Input: a limit byte, then operations (a kind byte, a stream or length byte, the part's bytes).
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.hpp"
#include "platform/rtc/sctp/dcep.hpp"
#include "platform/rtc/sctp/reassembly.hpp"

namespace {

using namespace platform::rtc::sctp;

// Reads the decoded OPEN's fields straight from the bytes.
void check_dcep(std::span<const uint8_t> d) {
    auto decoded = dcep::decode(d);
    auto u16 = [&](size_t at) { return static_cast<uint16_t>(d[at] << 8 | d[at + 1]); };
    bool well_formed = false;
    if (!d.empty() && d[0] == 0x02) {
        well_formed = true;
    } else if (!d.empty() && d[0] == 0x03 && d.size() >= 12) {
        const uint8_t type = d[1];
        const bool known_type = (type & 0x7F) <= 0x02;
        well_formed = known_type && d.size() >= size_t{12} + u16(8) + u16(10);
    }
    FUZZ_CHECK(decoded.has_value() == well_formed);
    if (!decoded) {
        return;
    }
    if (std::holds_alternative<dcep::Ack>(*decoded)) {
        FUZZ_CHECK(dcep::encode_ack() == std::vector<uint8_t>{0x02});
        return;
    }
    const auto& open = std::get<dcep::Open>(*decoded);
    FUZZ_CHECK(open.ordered == ((d[1] & 0x80) == 0));
    FUZZ_CHECK(open.priority == u16(2));
    FUZZ_CHECK(open.label == std::string(reinterpret_cast<const char*>(d.data()) + 12, u16(8)));
    FUZZ_CHECK(open.protocol ==
               std::string(reinterpret_cast<const char*>(d.data()) + 12 + u16(8), u16(10)));
    if (open.reliability == dcep::Reliability::Reliable) {
        FUZZ_CHECK(open.reliability_parameter == 0);
    }
    auto encoded = dcep::encode_open(open);
    FUZZ_CHECK(encoded.has_value());
    FUZZ_CHECK(encoded->size() == 12 + open.label.size() + open.protocol.size());
    auto again = dcep::decode(*encoded);
    FUZZ_CHECK(again.has_value() && std::holds_alternative<dcep::Open>(*again));
    const auto& back = std::get<dcep::Open>(*again);
    FUZZ_CHECK(back.ordered == open.ordered && back.reliability == open.reliability &&
               back.reliability_parameter == open.reliability_parameter &&
               back.priority == open.priority && back.label == open.label &&
               back.protocol == open.protocol);
}

struct Model {
    std::map<uint16_t, std::string> partial;  // stream -> bytes so far
    std::string notification;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    // One reader per limit for the whole run, as an association keeps one: building one per
    // input would spend the run mapping its megabyte of shared buffer. Each input starts it clean.
    static std::unique_ptr<detail::Reassembly> readers[8];
    const size_t limit = 1 + size_t{data[0]} % 8 * 97;
    auto& reader = readers[data[0] % 8];
    if (!reader) {
        reader = std::make_unique<detail::Reassembly>(limit);
    }
    detail::Reassembly& reassembly = *reader;
    for (uint16_t stream = 0; stream < 4; ++stream) {
        reassembly.abandon(stream);
    }
    reassembly.add_notification({}, true);
    Model model;
    std::vector<std::pair<platform::bytes::Bytes, std::string>> delivered;
    size_t pos = 1;
    auto next = [&]() -> uint8_t { return pos < size ? data[pos++] : 0; };
    auto part = [&](size_t len) {
        len = std::min(len, size - pos);
        std::span<const uint8_t> p(data + pos, len);
        pos += len;
        return p;
    };
    while (pos < size) {
        const uint8_t op = next();
        const bool last = (op & 0x04) != 0;
        switch (op & 0x03) {
            case 0: {
                const uint16_t stream = next() % 4;
                const auto p = part(next());
                bool dropped = true;
                auto message = reassembly.add(stream, p, last, dropped);
                model.partial[stream].append(reinterpret_cast<const char*>(p.data()), p.size());
                if (!last) {
                    FUZZ_CHECK(!message && !dropped);
                    break;
                }
                std::string whole = std::move(model.partial[stream]);
                model.partial.erase(stream);
                FUZZ_CHECK(dropped == (whole.size() > limit));
                FUZZ_CHECK(message.has_value() == !dropped);
                if (message) {
                    FUZZ_CHECK(message->view() == whole);
                    delivered.emplace_back(std::move(*message), std::move(whole));
                }
                break;
            }
            case 1: {
                const uint16_t stream = next() % 4;
                reassembly.abandon(stream);
                model.partial.erase(stream);
                break;
            }
            case 2: {
                const auto p = part(next());
                model.notification.append(reinterpret_cast<const char*>(p.data()), p.size());
                auto whole = reassembly.add_notification(p, last);
                FUZZ_CHECK(whole.has_value() == last);
                if (last) {
                    FUZZ_CHECK(std::string(reinterpret_cast<const char*>(whole->data()),
                                           whole->size()) == model.notification);
                    model.notification.clear();
                }
                break;
            }
            default:
                check_dcep(part(next()));
                break;
        }
    }
    // Messages handed out earlier still hold their own bytes.
    for (const auto& [message, expected] : delivered) {
        FUZZ_CHECK(message.view() == expected);
    }
    return 0;
}
