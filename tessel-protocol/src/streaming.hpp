#pragma once
// The Guacamole instruction format: writers, the content parser and the two stream readers that
// look at the front of a receive buffer without consuming it. None of them does I/O, keeps state
// or logs; every failure is a value.
//
// Reader loop: append received bytes; peek at the unconsumed bytes; on a complete instruction use
// it and drop its length from the front, then peek again; on Incomplete read more; on any other
// error stop reading that stream. For owned texts, parse the first length - 1 bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <tl/expected.hpp>

#include "tessel-protocol/src/arg_views.hpp"
#include "tessel-protocol/src/instruction.hpp"
#include "tessel-protocol/src/parser.hpp"
#include "tessel-protocol/src/peek_error.hpp"
#include "tessel-protocol/src/protocol_error.hpp"
#include "tessel-protocol/src/writers.hpp"

namespace tessel_protocol {

// One complete instruction at the front of a buffer; its views are valid while the buffer is
// unchanged.
struct PeekedInstruction {
    std::string_view opcode;
    ArgViews args;
    size_t length = 0;  // bytes, the terminating ";" included
};

// Element lengths are plain digits up to 1,000,000 characters, and every value must be strict
// UTF-8. Allocates nothing on success for up to four arguments.
tl::expected<PeekedInstruction, InstructionPeekError> peek_instruction(std::string_view buffer);

enum class OpcodeClass : uint8_t {
    Size,   // "size"
    Close,  // "error" or "disconnect"
    Sync,   // "sync"
    Other,
};

struct ClassifiedInstruction {
    size_t length = 0;
    OpcodeClass opcode_class = OpcodeClass::Other;
};

// The relay's reader, run on every forwarded chunk: it only measures values and classifies the
// opcode, collects no arguments and treats a missing "." as more bytes to come.
tl::expected<ClassifiedInstruction, InstructionPeekError> peek_instruction_class(
    std::string_view buffer);

}  // namespace tessel_protocol
