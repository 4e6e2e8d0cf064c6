#include "tessel-protocol/src/resumable_peek.hpp"

#include <algorithm>

#include "tessel-protocol/src/reader_support.hpp"
#include "tessel-protocol/src/values.hpp"

namespace tessel_protocol {

namespace {

// Bytes of the longest character.
constexpr size_t kMaxCharBytes = 4;

}  // namespace

tl::expected<PeekedInstruction, InstructionPeekError> ResumablePeek::peek(std::string_view buffer) {
    if (buffer.size() < pos_) {
        reset();
    }
    if (scan(buffer) == Verdict::Unfinished) {
        return tl::unexpected(InstructionPeekError::incomplete());
    }
    // Complete or malformed: the full reader, once, gives the instruction or the exact failure.
    reset();
    return peek_instruction(buffer);
}

ResumablePeek::Verdict ResumablePeek::scan(std::string_view buffer) {
    return in_value_ ? scan_value(buffer) : scan_length(buffer);
}

// A length text is final at its "."; without one it stays unfinished until a ";" shows the
// instruction ended, however malformed its digits.
ResumablePeek::Verdict ResumablePeek::scan_length(std::string_view buffer) {
    for (; pos_ < buffer.size(); ++pos_) {
        const char c = buffer[pos_];
        if (c == '.') {
            if (length_digits_ == 0 || length_malformed_) {
                return Verdict::Settled;
            }
            ++pos_;
            in_value_ = true;
            chars_left_ = length_;
            return scan_value(buffer);
        }
        if (c == ';') {
            return Verdict::Settled;
        }
        if (c < '0' || c > '9' || length_malformed_) {
            length_malformed_ = true;
            continue;
        }
        ++length_digits_;
        length_ = length_ * 10 + static_cast<uint32_t>(c - '0');
        length_malformed_ = length_ > detail::kMaxStreamLength;
    }
    return Verdict::Unfinished;
}

// Characters are taken one by one, so that an unfinished one is looked at again once the rest of
// it arrives; after the value comes "," (the next element) or the end.
ResumablePeek::Verdict ResumablePeek::scan_value(std::string_view buffer) {
    while (chars_left_ > 0) {
        if (pos_ == buffer.size()) {
            return Verdict::Unfinished;
        }
        if (static_cast<uint8_t>(buffer[pos_]) < 0x80) {
            ++pos_;
        } else {
            const std::string_view next =
                buffer.substr(pos_, std::min(kMaxCharBytes, buffer.size() - pos_));
            const auto width = detail::value_extent(next, 1, detail::CharCheck::Strict);
            if (!width) {
                return width.error().fault == detail::ValueFault::Incomplete ? Verdict::Unfinished
                                                                             : Verdict::Settled;
            }
            pos_ += *width;
        }
        --chars_left_;
    }
    if (pos_ == buffer.size()) {
        return Verdict::Unfinished;
    }
    if (buffer[pos_] != ',') {
        return Verdict::Settled;
    }
    ++pos_;
    in_value_ = false;
    length_ = 0;
    length_digits_ = 0;
    length_malformed_ = false;
    return scan_length(buffer);
}

}  // namespace tessel_protocol
