// The resuming reader is the full reader made linear for a growing buffer: at every look, however
// the bytes were cut, it must answer exactly as a fresh full peek of the same bytes would.
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "tessel-protocol/src/resumable_peek.hpp"
#include "tessel-protocol/src/streaming.hpp"

namespace tessel_protocol {
namespace {

struct Case {
    const char* name;
    std::string bytes;
};

// Complete, unfinished and malformed instructions, with the failure at every place an element
// can break: its length text, its value, the byte after it.
const Case kCases[] = {
    {"sync", "4.sync;"},
    {"several arguments", "4.size,1.0,4.1024,3.768;4.sync;"},
    {"multi-byte characters", "3.ééé,1.€,1.😀;"},
    {"leading zeros in a length", "0000000000004.args,00001.a;"},
    {"empty values", "0.,0.,0.;"},
    {"an instruction that has not ended", "4.args,3.abc,5.de"},
    {"a length over the limit", "4.args,1000001.x;"},
    {"a length that is not a number", "4.args,1x.a;"},
    {"digits without a delimiter up to the end", "4.args,123;"},
    {"no opcode delimiter", "args;"},
    {"an empty length", "4.args,.;"},
    {"a wrong terminator", "4.args,1.ab;"},
    {"a stray byte before any dot", "4.args,\xff\xfe"},
    {"an invalid start byte in a value", "4.args,2.a\x80;"},
    {"an overlong sequence", "4.args,1.\xc0\x80;"},
    {"a surrogate", "4.args,1.\xed\xa0\x80;"},
    {"a truncated character then a wrong one", "4.args,2.\xe2\x82x;"},
    {"a malformed opcode length then a dot much later", "4a.args,1.x;"},
    {"a malformed second instruction", "4.args,1.x;4.rea\xffy;"},
};

void expect_same(const tl::expected<PeekedInstruction, InstructionPeekError>& fresh,
                 const tl::expected<PeekedInstruction, InstructionPeekError>& resumed,
                 const std::string& where) {
    ASSERT_EQ(fresh.has_value(), resumed.has_value()) << where;
    if (!fresh) {
        EXPECT_EQ(fresh.error(), resumed.error()) << where << ": " << fresh.error().debug_form();
        return;
    }
    EXPECT_EQ(fresh->length, resumed->length) << where;
    EXPECT_EQ(fresh->opcode, resumed->opcode) << where;
    ASSERT_EQ(fresh->args.size(), resumed->args.size()) << where;
    for (size_t i = 0; i < fresh->args.size(); ++i) {
        EXPECT_EQ(fresh->args[i], resumed->args[i]) << where;
    }
}

// Grows the buffer `step` bytes at a time and consumes each complete instruction, as the
// handshake readers do.
void check_growing(const Case& c, size_t step) {
    ResumablePeek resumable;
    std::string_view all = c.bytes;
    size_t front = 0;
    size_t end = 0;
    while (end < all.size()) {
        end = std::min(all.size(), end + step);
        for (;;) {
            const std::string_view buffer = all.substr(front, end - front);
            const auto fresh = peek_instruction(buffer);
            const auto resumed = resumable.peek(buffer);
            expect_same(fresh, resumed,
                        std::string(c.name) + ", step " + std::to_string(step) + ", at " +
                            std::to_string(end));
            if (!fresh) {
                if (!fresh.error().is_incomplete()) {
                    return;
                }
                break;
            }
            front += fresh->length;
        }
    }
}

TEST(ResumablePeek, AnswersEveryLookAsAFreshFullPeek) {
    for (const auto& c : kCases) {
        for (size_t step = 1; step <= c.bytes.size(); ++step) {
            check_growing(c, step);
        }
    }
}

// A buffer that was replaced by a shorter one is scanned from its front again.
TEST(ResumablePeek, StartsOverWhenTheBufferShrinks) {
    ResumablePeek resumable;
    ASSERT_TRUE(resumable.peek("4.args,3.abc,5.de").error().is_incomplete());
    const auto peeked = resumable.peek("4.sync;");
    ASSERT_TRUE(peeked.has_value());
    EXPECT_EQ(peeked->opcode, "sync");
}

// A megabyte instruction that never ends, looked at after every kilobyte as a handshake reader
// does: unfinished at every look, the last one included.
TEST(ResumablePeek, AnInstructionThatNeverEndsStaysIncomplete) {
    std::string bytes = "4.args";
    while (bytes.size() < 1024 * 1024) {
        bytes += ",5.abcde";
    }
    ResumablePeek resumable;
    for (size_t end = 1024; end <= bytes.size(); end += 1024) {
        const auto peeked = resumable.peek(std::string_view(bytes).substr(0, end));
        ASSERT_FALSE(peeked.has_value());
        ASSERT_TRUE(peeked.error().is_incomplete()) << end;
    }
}

}  // namespace
}  // namespace tessel_protocol
