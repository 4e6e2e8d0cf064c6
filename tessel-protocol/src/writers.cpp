/*
 * Writes instructions in the length-prefixed text form. Each element is its character count, ".",
 * and its value; elements are separated by "," and the instruction ends with ";". A put callback
 * appends the pieces either to a std::string or to a byte buffer.
 */
#include "tessel-protocol/src/writers.hpp"

#include "tessel-protocol/src/values.hpp"

namespace tessel_protocol {

namespace {

using platform::bytes::Bytes;
using platform::bytes::BytesMut;

// Decimal digits of any count, written leftwards so no formatting machinery is needed.
std::string_view write_digits(uint64_t value, char* end) {
    char* p = end;
    // The do-while makes 0 write "0" rather than nothing.
    do {
        *--p = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    return {p, static_cast<size_t>(end - p)};
}

template <class Put>
void put_element(Put& put, std::string_view value) {
    std::array<char, 20> scratch;
    // The length counts characters, so "é" gives "1.é", not "2.é". 20 bytes hold any uint64_t in
    // decimal.
    put(write_digits(detail::char_count(value), scratch.data() + scratch.size()));
    put(".");
    put(value);
}

template <class Put, class Args>
void put_instruction(Put& put, std::string_view opcode, const Args& args) {
    // Example: opcode "size" with args "1024" and "768" gives "4.size,4.1024,3.768;".
    put_element(put, opcode);
    for (const auto& arg : args) {
        put(",");
        put_element(put, arg);
    }
    put(";");
}

template <class Args>
std::string format_any(std::string_view opcode, const Args& args) {
    std::string out;
    auto put = [&out](std::string_view s) { out.append(s); };
    put_instruction(put, opcode, args);
    return out;
}

}  // namespace

std::string format_instruction(std::string_view opcode, std::span<const std::string> args) {
    return format_any(opcode, args);
}

std::string format_instruction(std::string_view opcode, std::span<const std::string_view> args) {
    return format_any(opcode, args);
}

std::string format_instruction(std::string_view opcode,
                               std::initializer_list<std::string_view> args) {
    return format_any(opcode, args);
}

std::string error_instruction(std::string_view message, uint32_t code) {
    std::array<char, 10> scratch;
    // Example: message "bad" with code 519 gives "5.error,3.bad,3.519;". 10 digits fit any
    // uint32_t.
    return format_instruction("error", {message, write_u32_digits(code, scratch)});
}

size_t instruction_capacity_estimate(const OwnedInstruction& instruction) {
    // This is a reserve size, not an exact one. Byte sizes stand in for character counts, each
    // element gets 10 bytes of room for length digits and separators, and each argument gets 2
    // more.
    size_t capacity = instruction.opcode.size() + 10;
    for (const auto& arg : instruction.args) {
        capacity += arg.size() + 10 + 2;
    }
    return capacity;
}

Bytes instruction_to_bytes(const OwnedInstruction& instruction) {
    auto buf = BytesMut::with_capacity(instruction_capacity_estimate(instruction));
    auto put = [&buf](std::string_view s) { buf.extend(s); };
    put_instruction(put, instruction.opcode, instruction.args);
    return std::move(buf).freeze();
}

Bytes ack_instruction(uint32_t stream_index) {
    std::array<char, 10> index_scratch;
    std::array<char, 10> length_scratch;
    const std::string_view index = write_u32_digits(stream_index, index_scratch);
    const std::string_view length =
        write_u32_digits(static_cast<uint32_t>(index.size()), length_scratch);
    // 17 is the fixed text: 6 bytes of "3.ack,", the ".", and 10 bytes of ",2.OK,1.0;", so the
    // capacity is exact. Example: stream 12 gives "3.ack,2.12,2.OK,1.0;".
    auto buf = BytesMut::with_capacity(index.size() + length.size() + 17);
    buf.extend(std::string_view("3.ack,"));
    buf.extend(length);
    buf.put_u8('.');
    buf.extend(index);
    buf.extend(std::string_view(",2.OK,1.0;"));
    return std::move(buf).freeze();
}

std::string_view write_u32_digits(uint32_t value, std::span<char, 10> scratch) {
    return write_digits(value, scratch.data() + scratch.size());
}

}  // namespace tessel_protocol
