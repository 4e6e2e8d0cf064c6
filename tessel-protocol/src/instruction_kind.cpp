/*
 * Maps the stream reader's opcode classes and peek results onto the relay's InstructionKind and
 * InstructionPeek shapes, and names kinds for debugging. peek_instruction_kind calls
 * peek_instruction_class once and sorts its result three ways: a complete instruction keeps its
 * length and gets a kind, an Incomplete error becomes NeedMoreBytes, and any other error is passed
 * on as it is.
 */
#include "tessel-protocol/src/instruction_kind.hpp"

namespace tessel_protocol {

std::string_view name(SpecialOpcode opcode) {
    switch (opcode) {
        case SpecialOpcode::Error:
            return "Error";
        case SpecialOpcode::Size:
            return "Size";
        case SpecialOpcode::Disconnect:
            return "Disconnect";
    }
    // Reached only by a value outside the enumerators, since every enumerator returns above.
    return "Size";
}

InstructionKind InstructionKind::of(OpcodeClass opcode_class) {
    switch (opcode_class) {
        case OpcodeClass::Size:
            return special(SpecialOpcode::Size);
        case OpcodeClass::Close:
            return close();
        case OpcodeClass::Sync:
            return sync();
        case OpcodeClass::Other:
            return normal();
    }
    // Every class returns above, so only an out-of-range value lands here and is treated as
    // Normal.
    return normal();
}

std::string InstructionKind::debug_form() const {
    switch (tag_) {
        case Tag::Sync:
            return "Sync";
        case Tag::Special:
            return "Special(" + std::string(name(special_)) + ")";
        case Tag::Close:
            return "Close";
        case Tag::Normal:
            return "Normal";
    }
    return "Normal";
}

InstructionPeek peek_instruction_kind(std::string_view buffer) {
    auto peeked = peek_instruction_class(buffer);
    if (peeked) {
        return CompleteInstruction{peeked->length, InstructionKind::of(peeked->opcode_class)};
    }
    if (peeked.error().is_incomplete()) {
        return NeedMoreBytes{};
    }
    // The error is moved out because peeked is not used again.
    return std::move(peeked.error());
}

}  // namespace tessel_protocol
