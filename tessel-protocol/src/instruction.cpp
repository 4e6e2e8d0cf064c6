/*
 * Renders an OwnedInstruction as a record with two fields: the quoted opcode, and each argument
 * quoted and joined by ", " inside square brackets, so an instruction with no arguments shows
 * "[]".
 */
#include "tessel-protocol/src/instruction.hpp"

#include "platform/text/text.hpp"

namespace tessel_protocol {

std::string debug_form(const OwnedInstruction& instruction) {
    std::string args = "[";
    for (size_t i = 0; i < instruction.args.size(); ++i) {
        if (i > 0) {
            args += ", ";
        }
        args += platform::text::quoted(instruction.args[i]);
    }
    args += "]";
    return platform::text::RecordForm("OwnedInstruction")
        .field("opcode", platform::text::quoted(instruction.opcode))
        .field("args", args)
        .str();
}

}  // namespace tessel_protocol
