#pragma once
// Turns the bytes of one instruction (without its ";") into owned texts.
#include <string_view>

#include <tl/expected.hpp>

#include "tessel-protocol/src/instruction.hpp"
#include "tessel-protocol/src/protocol_error.hpp"

namespace tessel_protocol {

// Accepts any 64-bit element length, written with an optional "+"; empty content and "0." are the
// empty instruction.
tl::expected<OwnedInstruction, GuacProtocolError> parse_instruction_content(
    std::string_view content);

}  // namespace tessel_protocol
