// The association's building blocks that need no peer: handler slots, reassembly, checksum.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <usrsctp.h>

#include "platform/rtc/handler_slot.hpp"
#include "platform/rtc/sctp/crc32c.hpp"
#include "platform/rtc/sctp/reassembly.hpp"

using platform::rtc::HandlerSlot;
using platform::rtc::sctp::detail::Reassembly;

// The first handler replaces itself and then still reads its own capture. The test therefore holds
// only if the slot keeps the running closure alive until it returns. invoke reports whether a
// handler ran, and after clear none does.
TEST(SctpHandlerSlot, AHandlerMayReplaceItselfWhileItRuns) {
    HandlerSlot<int> slot;
    std::vector<std::string> calls;
    std::string captured(64, 'x');  // heap-held state dies with the first handler
    slot.set([&, captured](int v) {
        slot.set([&](int w) { calls.push_back("second " + std::to_string(w)); });
        calls.push_back("first " + std::to_string(v) + " " + captured.substr(0, 1));
    });
    EXPECT_TRUE(slot.invoke(1));
    EXPECT_TRUE(slot.invoke(2));
    slot.clear();
    EXPECT_FALSE(slot.invoke(3));
    EXPECT_EQ(calls, (std::vector<std::string>{"first 1 x", "second 2"}));
}

namespace {

// A view of the string's bytes without the terminating zero. It owns nothing, so the string must
// outlive every use of the view.
std::span<const uint8_t> text(const char* s) {
    return {reinterpret_cast<const uint8_t*>(s), std::strlen(s)};
}

}  // namespace

TEST(SctpReassembly, JoinsPartsPerStreamAndBoundsWhatItHolds) {
    // The limit is 8 bytes per message. add takes the stream, a part, and whether that part ends
    // the message, and returns the message only when its last part arrives.
    Reassembly r(8);
    bool dropped = false;
    // Parts of two streams interleaved come out whole and apart.
    EXPECT_FALSE(r.add(1, text("abc"), false, dropped));
    EXPECT_FALSE(r.add(3, text("XY"), false, dropped));
    auto one = r.add(1, text("de"), true, dropped);
    auto three = r.add(3, text("Z"), true, dropped);
    ASSERT_TRUE(one && three);
    EXPECT_EQ(one->view(), "abcde");
    EXPECT_EQ(three->view(), "XYZ");

    // Larger than the limit: dropped whole, in one part or in several; what follows is intact.
    EXPECT_FALSE(r.add(1, text("123456789"), true, dropped));
    EXPECT_TRUE(dropped);
    // dropped is rewritten on every call: the 9-byte single part set it, and these calls clear it.
    // Parts over the limit are not flagged until the message ends: after 5 and then 9 bytes
    // dropped stays false, and the final part sets it.
    EXPECT_FALSE(r.add(1, text("12345"), false, dropped));
    EXPECT_FALSE(r.add(1, text("6789"), false, dropped));
    EXPECT_FALSE(dropped);
    EXPECT_FALSE(r.add(1, text("0"), true, dropped));
    EXPECT_TRUE(dropped);
    auto next = r.add(1, text("ok"), true, dropped);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->view(), "ok");

    // A message the peer abandoned halfway leaves nothing behind for the next one.
    EXPECT_FALSE(r.add(5, text("half"), false, dropped));
    // abandon discards stream 5's partial message, so the next part starts a fresh one.
    r.abandon(5);
    auto fresh = r.add(5, text("new"), true, dropped);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->view(), "new");
}

TEST(SctpReassembly, MessagesStayIntactWhileLaterOnesArrive) {
    // Each of 300 messages of 5000 bytes is kept while later ones arrive, and all are checked at
    // the end. So a returned buffer must not share storage that the reassembler reuses; the 1 <<
    // 20 byte limit leaves each message well inside it.
    Reassembly r(1 << 20);
    bool dropped = false;
    std::vector<platform::bytes::Bytes> kept;
    for (int i = 0; i < 300; ++i) {
        std::string body(5000, static_cast<char>('a' + i % 26));
        kept.push_back(*r.add(0, text(body.c_str()), true, dropped));
    }
    for (int i = 0; i < 300; ++i) {
        ASSERT_EQ(kept[i].view(), std::string(5000, static_cast<char>('a' + i % 26))) << i;
    }
}

TEST(SctpReassembly, AWholeMessageHandedOverIsPassedOnWithoutACopy) {
    Reassembly r(8);
    bool dropped = false;
    auto whole = platform::bytes::Bytes::copy_from(std::string_view("whole"));
    auto out = r.add(2, whole, true, dropped);
    ASSERT_TRUE(out);
    // Same data pointer: a complete message with nothing pending on its stream is handed back as
    // given.
    EXPECT_EQ(out->data(), whole.data());

    // The last part of a message begun in parts is joined to them, not passed on alone.
    EXPECT_FALSE(r.add(2, text("par"), false, dropped));
    auto joined =
        r.add(2, platform::bytes::Bytes::copy_from(std::string_view("ts")), true, dropped);
    ASSERT_TRUE(joined);
    EXPECT_EQ(joined->view(), "parts");

    // The limit holds for buffers handed over too.
    EXPECT_FALSE(
        r.add(2, platform::bytes::Bytes::copy_from(std::string_view("123456789")), true, dropped));
    EXPECT_TRUE(dropped);
}

TEST(SctpReassembly, NotificationsInPartsComeOutWhole) {
    Reassembly r(8);
    // Notifications take no stream but join their parts the same way. The single part afterwards
    // shows that nothing of the earlier notification is left.
    EXPECT_FALSE(r.add_notification(text("ab"), false));
    auto whole = r.add_notification(text("cd"), true);
    ASSERT_TRUE(whole);
    EXPECT_EQ(std::string(whole->begin(), whole->end()), "abcd");
    auto single = r.add_notification(text("xy"), true);
    ASSERT_TRUE(single);
    EXPECT_EQ(std::string(single->begin(), single->end()), "xy");
}

TEST(SctpCrc32c, MatchesUsrsctpForEveryLengthAndAlignment) {
    std::vector<uint8_t> data(1500);
    // A varied pattern, i * 131 + 7 cut to 8 bits. Offsets 1 and 3 start the input unaligned. The
    // lengths include 0 and values on and around multiples of 8 and of 384. The largest case, 3 +
    // 1497, ends exactly at the buffer's 1500 bytes.
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>(i * 131 + 7);
    }
    for (size_t offset : {0, 1, 3}) {
        for (size_t length : {0, 1, 7, 8, 9, 12, 63, 383, 384, 385, 391, 768, 1152, 1200, 1497}) {
            std::span<const uint8_t> part(data.data() + offset, length);
            EXPECT_EQ(platform::rtc::sctp::detail::crc32c(part),
                      usrsctp_crc32c(data.data() + offset, length))
                << "offset " << offset << " length " << length;
        }
    }
}
