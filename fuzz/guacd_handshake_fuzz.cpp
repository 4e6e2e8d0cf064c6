// guacd's answers during the handshake, as the handshake reader takes them off its buffer: args,
// then ready. Whatever the chunking of the bytes, the reader reaches the same outcome, consumes
// exactly the instruction it returns, never skips an instruction, and never fails on a prefix of
// bytes that would have made a whole instruction.
// Input: a chunk-size byte, then guacd's bytes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.hpp"
#include "tessel-guacd/src/receive.hpp"
#include "tessel-protocol/src/streaming.hpp"

namespace {

using namespace tessel_guacd;

struct Outcome {
    std::vector<tessel_protocol::OwnedInstruction> taken;
    bool failed = false;
    std::string failure;  // the text, when it does not show the buffer
    std::string left;     // bytes still buffered after the last success
};

bool shows_buffer(const std::string& text) {
    return text.find("Buffer content") != std::string::npos ||
           text.find("Content: ") != std::string::npos;
}

// The buffer always holds bytes[consumed, fed): the reader may only take whole instructions off
// its front, and the harness only appends. Holding it to the input instead of to a copy taken
// before each look keeps a byte-at-a-time feed linear.
Outcome run(std::string_view bytes, size_t chunk) {
    const LogContext ctx{"chan", "conv", 1};
    const char* expected[] = {"args", "ready"};
    Outcome out;
    // One buffer serves every run, emptied as a fresh one starts: its reserve is a page, and a
    // page allocated and freed per run is what the sanitizer's allocator spends most on.
    static ReceiveBuffer buffer;
    buffer.bytes.clear();
    buffer.scan.reset();
    size_t fed = 0;
    size_t consumed = 0;
    while (out.taken.size() < 2 && !out.failed) {
        const size_t held = buffer.bytes.size();
        auto taken = take_expected_instruction(buffer, expected[out.taken.size()], ctx);
        if (!taken) {
            // A look that needs more bytes takes nothing (the content is held to the input at
            // the next instruction taken and at the end).
            FUZZ_CHECK(buffer.bytes.size() == held);
            if (fed == bytes.size()) {
                break;
            }
            const size_t n = std::min(chunk, bytes.size() - fed);
            buffer.bytes.append(bytes.substr(fed, n));
            fed += n;
            continue;
        }
        if (!*taken) {
            out.failed = true;
            FUZZ_CHECK(taken->error().kind() == HandshakeError::Kind::Protocol);
            if (!shows_buffer(taken->error().display())) {
                out.failure = taken->error().display();
            }
            break;
        }
        const auto& instruction = **taken;
        FUZZ_CHECK(instruction.opcode == expected[out.taken.size()]);
        // Exactly the instruction went: what stays is the rest of what was buffered.
        FUZZ_CHECK(buffer.bytes.size() < held);
        const std::string_view used = bytes.substr(consumed, held - buffer.bytes.size());
        consumed += used.size();
        FUZZ_CHECK(buffer.bytes == bytes.substr(consumed, fed - consumed));
        FUZZ_CHECK(used.back() == ';');
        auto reparsed = tessel_protocol::parse_instruction_content(used.substr(0, used.size() - 1));
        FUZZ_CHECK(reparsed.has_value() && *reparsed == instruction);
        out.taken.push_back(instruction);
    }
    if (!out.failed) {
        FUZZ_CHECK(buffer.bytes == bytes.substr(consumed, fed - consumed));
    }
    out.left = std::string(bytes.substr(consumed));
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const size_t chunk = 1 + data[0] % 64;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    const Outcome whole = run(bytes, bytes.size() + 1);
    const Outcome chunked = run(bytes, chunk);
    FUZZ_CHECK(whole.taken == chunked.taken);
    FUZZ_CHECK(whole.failed == chunked.failed);
    FUZZ_CHECK(whole.failure == chunked.failure);
    if (!whole.failed) {
        FUZZ_CHECK(whole.left == chunked.left);
    }
    return 0;
}
