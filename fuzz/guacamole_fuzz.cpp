// Feeds arbitrary bytes to the Guacamole content parser and to both stream readers, and holds them
// to each other and to the writer: what one accepts the others must read the same way. The reader
// that resumes its scan as the buffer grows answers every prefix as the full reader does.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.hpp"
#include "tessel-protocol/src/resumable_peek.hpp"
#include "tessel-protocol/src/streaming.hpp"

namespace {

using namespace tessel_protocol;

OwnedInstruction owned(const PeekedInstruction& peeked) {
    OwnedInstruction instruction{std::string(peeked.opcode), {}};
    for (std::string_view arg : peeked.args) {
        instruction.args.emplace_back(arg);
    }
    return instruction;
}

OpcodeClass class_of(std::string_view opcode) {
    if (opcode == "size") {
        return OpcodeClass::Size;
    }
    if (opcode == "error" || opcode == "disconnect") {
        return OpcodeClass::Close;
    }
    return opcode == "sync" ? OpcodeClass::Sync : OpcodeClass::Other;
}

// The writer's bytes parse back to the same instruction, by the content parser and the reader.
void check_round_trip(const OwnedInstruction& instruction) {
    const std::string wire(instruction_to_bytes(instruction).view());
    FUZZ_CHECK(!wire.empty() && wire.back() == ';');
    const auto again = parse_instruction_content(std::string_view(wire).substr(0, wire.size() - 1));
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == instruction);
    const auto peeked = peek_instruction(wire);
    FUZZ_CHECK(peeked.has_value());
    FUZZ_CHECK(peeked->length == wire.size());
    FUZZ_CHECK(owned(*peeked) == instruction);
}

// The reader loop over a buffer: every instruction read is owned the same way by the parser, and
// the relay's reader measures it the same.
void check_readers(std::string_view buffer) {
    while (!buffer.empty()) {
        const auto classified = peek_instruction_class(buffer);
        if (classified) {
            FUZZ_CHECK(classified->length > 0 && classified->length <= buffer.size());
        }
        const auto peeked = peek_instruction(buffer);
        if (!peeked) {
            return;
        }
        FUZZ_CHECK(peeked->length > 0 && peeked->length <= buffer.size());
        FUZZ_CHECK(buffer[peeked->length - 1] == ';');
        FUZZ_CHECK(classified.has_value());
        FUZZ_CHECK(classified->length == peeked->length);
        FUZZ_CHECK(classified->opcode_class == class_of(peeked->opcode));
        const auto parsed = parse_instruction_content(buffer.substr(0, peeked->length - 1));
        FUZZ_CHECK(parsed.has_value());
        FUZZ_CHECK(*parsed == owned(*peeked));
        buffer.remove_prefix(peeked->length);
    }
}

// The handshake loop: the buffer grows by `step` bytes at a time and a complete instruction is
// consumed from its front; the resuming reader must agree with a fresh full peek at every look.
void check_resumed(std::string_view input, size_t step) {
    ResumablePeek resumable;
    size_t front = 0;
    size_t end = 0;
    while (end < input.size()) {
        end = std::min(input.size(), end + step);
        for (;;) {
            const std::string_view buffer = input.substr(front, end - front);
            const auto fresh = peek_instruction(buffer);
            const auto resumed = resumable.peek(buffer);
            FUZZ_CHECK(fresh.has_value() == resumed.has_value());
            if (!fresh) {
                FUZZ_CHECK(fresh.error() == resumed.error());
                if (!fresh.error().is_incomplete()) {
                    return;
                }
                break;
            }
            FUZZ_CHECK(fresh->length == resumed->length);
            FUZZ_CHECK(owned(*fresh) == owned(*resumed));
            front += fresh->length;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto parsed = parse_instruction_content(input);
    if (parsed) {
        check_round_trip(*parsed);
    }
    check_readers(input);
    // About 32 looks per input, byte by byte for short ones: the full peek at every look is what
    // costs.
    check_resumed(input, input.size() / 32 + 1);
    if (input.size() > 32 && input.size() <= 128) {
        check_resumed(input, 1);
    }
    return 0;
}
