/*
 * The caller reads guacd's output into read_room() and reports the count with take_read(), or
 * hands in leftover handshake bytes with take_bytes(); process() cuts whole instructions from
 * accumulate_ and keeps an unfinished tail for the next read. Most instructions are packed into
 * batch_, which encode_ turns into a data frame for the peer at the end of each read or when it
 * would overflow, while sync, layer-0 size and close instructions go out alone behind the batch. A
 * close, a protocol error or a failed send sets stop_forwarding_, after which the relay clears its
 * buffers and drops all later input.
 */
#include "velmora-qor-webrtc/src/channel/connections/guacd_relay.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/log/log.hpp"
#include "platform/text/text.hpp"
#include "tessel-protocol/src/instruction_kind.hpp"
#include "tessel-protocol/src/streaming.hpp"
#include "velmora-qor-webrtc/src/channel/log_ids.hpp"
#include "velmora-qor-webrtc/src/tube_protocol.hpp"
#include "velmora-qor-webrtc/src/verbose.hpp"

namespace velmora_qor_webrtc::channel {

using platform::async::Task;
using platform::bytes::Bytes;

namespace {

// Free bytes read_room() reserves behind the held bytes before each read.
constexpr size_t kGuacdReadRoom = 8192;
// protocol_error logs at most this many bytes from the front of accumulate_.
constexpr size_t kGuacdLoggedBytes = 100;
// handle_close waits at most this long for the WebRTC send buffer to drain before it stops
// forwarding.
constexpr auto kGuacdDrainBound = std::chrono::milliseconds(500);
// idle_check sends this text, with the code below, in an error instruction and in the close frame,
// and stores it as the channel's error message.
constexpr const char* kGuacdIdleMessage = "Database connection failed: authentication failed";
constexpr uint32_t kGuacdIdleErrorCode = 512;

std::span<const uint8_t> instruction_bytes(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// A stream index as guacd writes it: decimal digits of a u32, with at most one leading '+'.
std::optional<uint32_t> guacd_stream_index(std::string_view text) {
    // Traced cases: "+7" gives 7, "++7" and "-7" fail the digit check, "12a" fails the end check,
    // and "4294967296" fails because from_chars reports it out of range.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    if (text.empty() || text.front() < '0' || text.front() > '9') {
        return std::nullopt;
    }
    uint32_t index = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), index);
    if (ec != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return index;
}

// The first argument of a whole instruction read as a stream index; none when the peek fails or
// there are no arguments.
std::optional<uint32_t> guacd_first_arg_index(std::string_view instruction) {
    const auto peeked = tessel_protocol::peek_instruction(instruction);
    if (!peeked || peeked->args.empty()) {
        return std::nullopt;
    }
    return guacd_stream_index(peeked->args[0]);
}

// The instruction's texts, or none when they do not parse.
std::optional<tessel_protocol::OwnedInstruction> parse_guacd_instruction(
    std::string_view instruction) {
    // The last byte, the ';' that ends every instruction, is cut off before the content is parsed;
    // an empty instruction is passed on empty.
    auto parsed = tessel_protocol::parse_instruction_content(
        instruction.substr(0, instruction.empty() ? 0 : instruction.size() - 1));
    if (!parsed) {
        return std::nullopt;
    }
    return std::move(*parsed);
}

}  // namespace

// The idle deadline counts from construction; accumulate_ and batch_ are cleared so they start
// empty whatever the pool hands out.
GuacdRelay::GuacdRelay(const OutboundContext& ctx, std::shared_ptr<platform::async::Clock> clock)
    : ctx_(ctx),
      clock_(std::move(clock)),
      idle_deadline_(platform::async::add(clock_->now(), kGuacdIdleLimit)),
      accumulate_(ctx.buffer_pool.acquire()),
      batch_(ctx.buffer_pool.acquire()),
      encode_(ctx.buffer_pool.acquire()) {
    accumulate_.clear();
    batch_.clear();
}

GuacdRelay::~GuacdRelay() {
    ctx_.buffer_pool.return_buffer(std::move(accumulate_));
    ctx_.buffer_pool.return_buffer(std::move(batch_));
    ctx_.buffer_pool.return_buffer(std::move(encode_));
}

// Example: with 300 unforwarded bytes held, the buffer is grown to its capacity and the span
// starts at byte 300; take_read cuts the unused tail away again, so each read_room() must be
// followed by its take_read().
std::span<uint8_t> GuacdRelay::read_room() {
    held_before_read_ = accumulate_.size();
    accumulate_.reserve(kGuacdReadRoom);
    accumulate_.resize(accumulate_.capacity());
    return accumulate_.span().subspan(held_before_read_);
}

// Continuing the example, a 500-byte read leaves 800 bytes. A read of zero only trims; any other
// read marks guacd as heard, which disarms the idle check, and in discard mode the bytes are
// dropped at once.
Task<void> GuacdRelay::take_read(size_t n) {
    accumulate_.truncate(held_before_read_ + n);
    if (n == 0) {
        co_return;
    }
    data_seen_ = true;
    if (discard_mode_) {
        accumulate_.clear();
        co_return;
    }
    co_await process();
}

Task<void> GuacdRelay::take_bytes(std::span<const uint8_t> bytes) {
    if (bytes.empty()) {
        co_return;
    }
    data_seen_ = true;
    if (discard_mode_) {
        co_return;
    }
    accumulate_.extend(bytes);
    co_await process();
}

Task<void> GuacdRelay::process() {
    // processed counts the bytes of handled instructions; nothing leaves accumulate_ until the
    // loop ends, so the instruction views stay unchanged while handlers await.
    size_t processed = 0;
    while (processed < accumulate_.size()) {
        const std::string_view rest = accumulate_.view().substr(processed);
        const auto peeked = tessel_protocol::peek_instruction_kind(rest);
        if (std::holds_alternative<tessel_protocol::NeedMoreBytes>(peeked)) {
            // Past kGuacdMaxInstruction the unfinished tail counts as broken input; protocol_error
            // sets stop_forwarding_, so the break below leads to discard mode.
            if (rest.size() > kGuacdMaxInstruction) {
                co_await protocol_error(
                    tessel_protocol::InstructionPeekError::invalid_format(
                        fmt::format("Instruction exceeds {} bytes without its end",
                                    kGuacdMaxInstruction))
                        .debug_form());
            }
            break;
        }
        if (const auto* error = std::get_if<tessel_protocol::InstructionPeekError>(&peeked)) {
            co_await protocol_error(error->debug_form());
            break;
        }
        const auto& complete = std::get<tessel_protocol::CompleteInstruction>(peeked);
        const std::string_view instruction = rest.substr(0, complete.length);
        using Tag = tessel_protocol::InstructionKind::Tag;
        const Tag tag = complete.kind.tag();
        // Every instruction of the Special kind is handled as 'size'; all kinds not listed here
        // are batched.
        if (tag == Tag::Sync) {
            co_await handle_sync(instruction);
        } else if (tag == Tag::Special) {
            co_await handle_size(instruction);
        } else if (tag == Tag::Close) {
            co_await handle_close(instruction);
        } else {
            co_await handle_normal(instruction);
        }
        // A handler that stopped forwarding ends the loop before its instruction is counted; the
        // buffers are cleared below anyway.
        if (stop_forwarding_) {
            break;
        }
        processed += complete.length;
    }
    // The whole instructions a read brought reach the peer before the next read, however small the
    // batch.
    if (!stop_forwarding_) {
        co_await flush("per-read flush");
    }
    // discard_mode_ is never cleared again in this class; stop_forwarding_ is reset because
    // discard_mode_ now carries the state.
    if (stop_forwarding_) {
        accumulate_.clear();
        batch_.clear();
        discard_mode_ = true;
        stop_forwarding_ = false;
        co_return;
    }
    // What stays is the front of an instruction still to come; moved to the buffer's start so
    // the room behind it does not shrink read after read.
    const size_t left = accumulate_.size() - processed;
    // Example: 1000 bytes with 950 processed moves the last 50 to the front and truncates to 50;
    // with nothing processed the buffer stays as it is.
    if (processed > 0 && left > 0) {
        std::memmove(accumulate_.data(), accumulate_.data() + processed, left);
    }
    accumulate_.truncate(left);
}

// Acks count only while the upload accelerator is inspecting, and only for a parsed index among
// the tracked uploads; the instruction still reaches the peer through handle_normal.
void GuacdRelay::notice_upload_ack(std::string_view instruction) const {
    if (!ctx_.upload || !ctx_.upload->inspecting() || !instruction.starts_with("3.ack,")) {
        return;
    }
    const auto index = guacd_first_arg_index(instruction);
    if (index && ctx_.upload->tracked->contains(*index)) {
        // A closed queue means the accelerator is gone: nothing is waiting for the ack.
        (void)ctx_.upload->ack_tx.send(*index);
    }
}

// download_streams_ holds the indexes guacd opened with 'file', each once. A 'blob' on one is
// acknowledged straight back to guacd and an 'end' forgets it; other streams are ignored here.
void GuacdRelay::notice_download(std::string_view instruction) {
    if (instruction.starts_with("4.file,")) {
        const auto index = guacd_first_arg_index(instruction);
        if (index && std::find(download_streams_.begin(), download_streams_.end(), *index) ==
                         download_streams_.end()) {
            download_streams_.push_back(*index);
        }
        return;
    }
    if (download_streams_.empty()) {
        return;
    }
    const bool blob = instruction.starts_with("4.blob,");
    if (!blob && !instruction.starts_with("3.end,")) {
        return;
    }
    const auto index = guacd_first_arg_index(instruction);
    auto it = index ? std::find(download_streams_.begin(), download_streams_.end(), *index)
                    : download_streams_.end();
    if (it == download_streams_.end()) {
        return;
    }
    if (!blob) {
        download_streams_.erase(it);
        return;
    }
    // guacd sends the next blob of a download only once the last one is acknowledged; the peer
    // is not waited for.
    if (ctx_.download_ack_tx) {
        (void)ctx_.download_ack_tx->send(
            BackendMessage::data(tessel_protocol::ack_instruction(*index)));
    }
}

Task<void> GuacdRelay::handle_normal(std::string_view instruction) {
    notice_upload_ack(instruction);
    notice_download(instruction);
    co_await batch(instruction);
}

// Example: with 16000 bytes batched, a 500-byte instruction flushes first and starts a new batch;
// one over kGuacdLargeInstruction flushes and travels alone, and one up to that size joins an
// empty batch whole. A failed flush drops the instruction.
Task<void> GuacdRelay::batch(std::string_view instruction) {
    if (instruction.size() > kGuacdLargeInstruction) {
        const bool flushed = co_await flush("(pre-large) batch");
        if (flushed) {
            co_await send_alone(instruction, "large instruction");
        }
        co_return;
    }
    if (!batch_.empty() && batch_.size() + instruction.size() > kGuacdBatchLimit) {
        const bool flushed = co_await flush("batch");
        if (!flushed) {
            co_return;
        }
    }
    batch_.extend(instruction);
}

// The sync skips the per-read flush: the batch goes first to keep the order, then the sync in its
// own frame; nothing is sent after a failed flush.
Task<void> GuacdRelay::handle_sync(std::string_view instruction) {
    const bool flushed = co_await flush("pre-sync batch flush");
    if (!flushed) {
        co_return;
    }
    const bool forwarded = co_await send_alone(instruction, "Guacd sync forward to client");
    if (!forwarded) {
        VQ_DEBUG(kConnectionsTarget,
                 "Channel({}): Conn {}: WebRTC channel closed, exiting guacd outbound task "
                 "(conversation_id: {})",
                 ctx_.channel_id, ctx_.conn_no, ctx_.conversation_id);
    }
}

// Example: 4.size,1.0,4.1024,3.768; parses to args 0, 1024 and 768, so it triggers the size signal
// and, being layer 0, is sent alone behind the batch; other layers are batched, and an unparsable
// size passes on untouched.
Task<void> GuacdRelay::handle_size(std::string_view instruction) {
    const bool verbose = verbose_enabled(platform::log::Level::Debug);
    const ChannelIds ids{ctx_.channel_id, ctx_.conversation_id};
    if (verbose) {
        VQ_DEBUG(kConnectionsTarget,
                 "OUTBOUND: Special opcode detected - dispatching to handler ({}, conn_no: {}, "
                 "opcode_name: {}, opcode: {})",
                 ids, ctx_.conn_no, "size", "Size");
    }
    const auto parsed = parse_guacd_instruction(instruction);
    if (!parsed) {
        if (verbose) {
            VQ_DEBUG(kConnectionsTarget,
                     "OUTBOUND: Failed to parse size instruction - skipping signal ({}, "
                     "opcode_name: {})",
                     ids, "size");
        }
        co_await handle_normal(instruction);
        co_return;
    }
    if (parsed->args.size() <= 1) {
        if (verbose) {
            VQ_DEBUG(kConnectionsTarget,
                     "OUTBOUND: Size instruction with insufficient args - skipping signal ({}, "
                     "opcode_name: {})",
                     ids, "size");
        }
    } else {
        if (verbose) {
            const auto arg = [&](size_t i) -> std::string_view {
                return i < parsed->args.size() ? std::string_view(parsed->args[i]) : "unknown";
            };
            VQ_DEBUG(kConnectionsTarget,
                     "OUTBOUND: Server size instruction (actual session size) - sending to signal "
                     "system ({}, conn_no: {}, layer: {}, width: {}, height: {})",
                     ids, ctx_.conn_no, arg(0), arg(1), arg(2));
        }
        const Bytes text = tessel_protocol::instruction_to_bytes(*parsed);
        std::string data(text.view());
        if (platform::text::validate_utf8(data)) {
            data.clear();
        }
        // The signal is spawned, not awaited, so the tube lookup does not hold up guacd's output;
        // without a current runtime it is skipped.
        if (auto runtime = platform::async::Runtime::current()) {
            runtime->spawn(
                send_actual_size_signal(ctx_.channel_id, ctx_.conversation_id, std::move(data)));
        }
    }
    if (parsed->args.empty() || parsed->args[0] != "0") {
        co_await handle_normal(instruction);
        co_return;
    }
    const bool flushed = co_await flush("pre-size,0 batch flush");
    if (flushed) {
        co_await send_alone(instruction, "size,0 direct send");
    }
}

// 'disconnect' gets reason Normal; any other close-kind instruction is an error, e.g.
// 5.error,4.oops,1.7; gives 'Guacd error: oops, 7'. The instruction itself is forwarded behind the
// batch before the CloseConnection frame.
Task<void> GuacdRelay::handle_close(std::string_view instruction) {
    const ChannelIds ids{ctx_.channel_id, ctx_.conversation_id};
    const auto parsed = parse_guacd_instruction(instruction);
    if (!parsed) {
        VQ_ERROR(kConnectionsTarget,
                 "Guacd sent close opcode but failed to parse - closing connection ({}, conn_no: "
                 "{})",
                 ids, ctx_.conn_no);
        close_message_ = "Guacd close opcode (parse failed)";
    } else if (parsed->opcode == "disconnect") {
        clean_disconnect_ = true;
        VQ_WARN(kConnectionsTarget,
                "Guacd sent disconnect instruction - closing connection cleanly ({}, conn_no: {})",
                ids, ctx_.conn_no);
        close_message_ = "Guacd disconnect";
    } else {
        close_message_ = parsed->args.empty()
                             ? std::string("Guacd error")
                             : fmt::format("Guacd error: {}", fmt::join(parsed->args, ", "));
        std::vector<std::string> quoted;
        for (const auto& a : parsed->args) {
            quoted.push_back(platform::text::quoted(a));
        }
        VQ_ERROR(kConnectionsTarget,
                 "Guacd sent error opcode - closing connection ({}, conn_no: {}, opcode: {}, "
                 "args: [{}])",
                 ids, ctx_.conn_no, parsed->opcode, fmt::join(quoted, ", "));
    }
    // What guacd sent before its last word reaches the peer ahead of it, as everything else does.
    co_await flush("pre-close batch flush");
    const bool forwarded = co_await send_alone(instruction, "Guacd close instruction forward");
    if (!forwarded) {
        VQ_ERROR(kConnectionsTarget,
                 "Channel({}): Conn {}: Failed to forward Guacd close instruction "
                 "(conversation_id: {})",
                 ctx_.channel_id, ctx_.conn_no, ctx_.conversation_id);
    }
    // A reason already stored for the channel wins and is sent without a message; if the lock is
    // busy, stored stays empty and this connection's own reason is sent.
    std::optional<CloseConnectionReason> stored;
    if (auto slot = ctx_.close_reason.try_lock()) {
        stored = **slot;
    }
    if (stored) {
        if (verbose_enabled(platform::log::Level::Debug)) {
            VQ_DEBUG(kConnectionsTarget,
                     "Channel({}): Conn {}: Sending CloseConnection with existing reason {} "
                     "(conversation_id: {})",
                     ctx_.channel_id, ctx_.conn_no, to_string(*stored), ctx_.conversation_id);
        }
        const bool closed =
            co_await send_close(*stored, std::nullopt, "Guacd close (existing reason)");
        if (!closed) {
            VQ_ERROR(kConnectionsTarget,
                     "Channel({}): Conn {}: Failed to send CloseConnection with existing reason "
                     "(conversation_id: {})",
                     ctx_.channel_id, ctx_.conn_no, ctx_.conversation_id);
        }
    } else {
        const CloseConnectionReason reason =
            clean_disconnect_ ? CloseConnectionReason::Normal : CloseConnectionReason::GuacdError;
        const bool closed = co_await send_close(reason, close_message_, "Guacd close");
        if (!closed) {
            VQ_ERROR(kConnectionsTarget,
                     "Channel({}): Conn {}: Failed to send CloseConnection frame for Guacd close "
                     "via event-driven system (conversation_id: {})",
                     ctx_.channel_id, ctx_.conn_no, ctx_.conversation_id);
        }
        if (auto slot = ctx_.close_reason.try_lock()) {
            **slot = reason;
            if (verbose_enabled(platform::log::Level::Debug)) {
                VQ_DEBUG(kConnectionsTarget,
                         "Stored {} as close reason for channel ({}, conn_no: {})",
                         to_string(reason), ids, ctx_.conn_no);
            }
        }
        if (reason == CloseConnectionReason::GuacdError) {
            if (auto slot = ctx_.error_message.try_lock()) {
                **slot = close_message_;
            }
        }
    }
    // The close frames get up to 500 ms to leave before stop_forwarding_ makes process() clear the
    // buffers and start discarding.
    co_await ctx_.webrtc.wait_for_buffer_drain(kGuacdDrainBound);
    stop_forwarding_ = true;
}

Task<void> GuacdRelay::protocol_error(std::string debug_form) {
    const std::string message = fmt::format("Guacd protocol parsing error: {}", debug_form);
    // The whole instructions guacd sent before the bad bytes are the peer's as well.
    co_await flush("pre-close batch flush");
    // These bytes come from the front of accumulate_, which can still hold instructions this read
    // already forwarded.
    const auto shown = accumulate_.span().first(std::min(kGuacdLoggedBytes, accumulate_.size()));
    VQ_ERROR(kConnectionsTarget,
             "Channel({}): Conn {}: Error peeking/parsing Guacd instruction: {}. Buffer content "
             "(approx): [{}]. Closing connection. (conversation_id: {})",
             ctx_.channel_id, ctx_.conn_no, debug_form, fmt::join(shown, ", "),
             ctx_.conversation_id);
    const bool closed = co_await send_close(CloseConnectionReason::ProtocolError, message,
                                            "Guacd parsing error close");
    if (!closed) {
        VQ_ERROR(kConnectionsTarget,
                 "Channel({}): Conn {}: Failed to send CloseConnection frame for Guacd parsing "
                 "error via event-driven system (conversation_id: {})",
                 ctx_.channel_id, ctx_.conn_no, ctx_.conversation_id);
    }
    stop_forwarding_ = true;
}

// Returns false at once after any byte from guacd or before idle_deadline_. Otherwise it stores
// reason and message, sends the error instruction and close frame without checking them, sets
// should_exit and wakes the shutdown waiters.
Task<bool> GuacdRelay::idle_check() {
    if (data_seen_ || clock_->now() <= idle_deadline_) {
        co_return false;
    }
    VQ_ERROR(kConnectionsTarget,
             "Guacd idle timeout - no data received after handshake ({}, conn_no: {}). Likely DB "
             "auth failure.",
             ChannelIds{ctx_.channel_id, ctx_.conversation_id}, ctx_.conn_no);
    if (auto slot = ctx_.close_reason.try_lock()) {
        **slot = CloseConnectionReason::GuacdError;
    }
    if (auto slot = ctx_.error_message.try_lock()) {
        **slot = std::string(kGuacdIdleMessage);
    }
    const std::string error =
        tessel_protocol::error_instruction(kGuacdIdleMessage, kGuacdIdleErrorCode);
    co_await send_alone(error, "Guacd idle timeout error instruction");
    co_await send_close(CloseConnectionReason::GuacdError, kGuacdIdleMessage,
                        "Guacd idle timeout close");
    ctx_.should_exit->store(true);
    platform::async::Notify shutdown = ctx_.shutdown_notify;
    shutdown.notify_waiters();
    co_return true;
}

// An empty batch is a success with nothing sent; otherwise the batch is framed into encode_ and
// emptied before the send, so a failure never resends it.
Task<bool> GuacdRelay::flush(const char* label) {
    if (batch_.empty()) {
        co_return true;
    }
    encode_data_frame_into(encode_, ctx_.conn_no, batch_.span());
    batch_.clear();
    co_return co_await send_encoded(label);
}

// Skips batch_, so callers flush first to keep guacd's order.
Task<bool> GuacdRelay::send_alone(std::string_view instruction, const char* label) {
    encode_data_frame_into(encode_, ctx_.conn_no, instruction_bytes(instruction));
    co_return co_await send_encoded(label);
}

// send_frame returns true on failure; the result is turned round so callers get true on success,
// and a failure stops forwarding.
Task<bool> GuacdRelay::send_encoded(const char* label) {
    Bytes frame = encode_.split().freeze();
    const bool failed = co_await send_frame(ctx_.sender, std::move(frame), label, ctx_.channel_id,
                                            ctx_.conversation_id, ctx_.conn_no, ctx_.fragmentation);
    if (failed) {
        stop_forwarding_ = true;
    }
    co_return !failed;
}

// Unlike send_encoded, a failed close frame does not set stop_forwarding_.
Task<bool> GuacdRelay::send_close(CloseConnectionReason reason,
                                  std::optional<std::string_view> message, const char* label) {
    Bytes frame = close_connection_frame(ctx_.buffer_pool, ctx_.conn_no, reason, message);
    const bool failed = co_await send_frame(ctx_.sender, std::move(frame), label, ctx_.channel_id,
                                            ctx_.conversation_id, ctx_.conn_no, ctx_.fragmentation);
    co_return !failed;
}

}  // namespace velmora_qor_webrtc::channel
