#pragma once
// The full stream reader for a buffer that only grows while one instruction is awaited. Handshake
// readers look again after every read; peeking the whole buffer each time would cost the square of
// its size before their bound is reached. This one remembers how far the front instruction has
// already been found well formed but unfinished, and looks only at the bytes after that.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <tl/expected.hpp>

#include "tessel-protocol/src/streaming.hpp"

namespace tessel_protocol {

class ResumablePeek {
  public:
    // The same result as peek_instruction(buffer). Between two calls the buffer may only have
    // grown at its end; once anything but Incomplete is returned (the instruction is complete or
    // malformed), the next call starts from the front again, so the caller may then consume it.
    tl::expected<PeekedInstruction, InstructionPeekError> peek(std::string_view buffer);

    // Forgets what was scanned, for a buffer that changed otherwise.
    void reset() { *this = ResumablePeek{}; }

  private:
    enum class Verdict : uint8_t { Unfinished, Settled };
    Verdict scan(std::string_view buffer);
    Verdict scan_length(std::string_view buffer);
    Verdict scan_value(std::string_view buffer);

    // Where the scan stands: in an element's length text or in its value.
    bool in_value_ = false;
    size_t pos_ = 0;            // the next byte to look at
    uint32_t length_ = 0;       // the length read so far (in the length text)
    size_t length_digits_ = 0;  // digits seen of the length text
    bool length_malformed_ = false;
    uint64_t chars_left_ = 0;  // characters of the value still to come (in the value)
};

}  // namespace tessel_protocol
