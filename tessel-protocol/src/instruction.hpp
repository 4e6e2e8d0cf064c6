#pragma once
// One Guacamole instruction that owns its texts, as the parser produces it and the byte writer
// consumes it.
#include <string>
#include <vector>

namespace tessel_protocol {

struct OwnedInstruction {
    std::string opcode;
    std::vector<std::string> args;

    friend bool operator==(const OwnedInstruction&, const OwnedInstruction&) = default;
};

// OwnedInstruction { opcode: "size", args: ["0", "1024"] }
std::string debug_form(const OwnedInstruction& instruction);

}  // namespace tessel_protocol
