/*
 * Cuts the peer's byte stream into guacd instructions and paces file uploads. After a "file" its
 * index is tracked, one "blob" goes out, and later blobs wait in a per-stream queue until the
 * outbound task reports guacd's "ack" through the handle. The handle and the accelerator share the
 * active flag and the TrackedStreams set, so the outbound task looks for acks only while a stream
 * is tracked. run_upload_accelerator drives it all from one task, polling acks, own instructions
 * and input in that order. An end of input, a parse error or a reused index flushes held
 * instructions rather than dropping them.
 */
#include "velmora-qor-webrtc/src/channel/upload_accelerator.hpp"

#include <algorithm>
#include <charconv>
#include <vector>

#include "platform/async/select.hpp"
#include "platform/log/log.hpp"

namespace velmora_qor_webrtc::channel {

using platform::async::Receiver;
using platform::async::Task;
using platform::async::TryRecvError;
using platform::async::UnboundedSender;
using platform::bytes::Bytes;

// Only all-digit text counts: "12" gives 12, while "", "12a", "-1" and anything above 4294967295
// (from_chars reports it out of range) give nullopt.
std::optional<uint32_t> stream_index_of(const tessel_protocol::ArgViews& args) {
    if (args.empty()) {
        return std::nullopt;
    }
    const std::string_view text = args[0];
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

// Each member holds the mutex for that one call only, so the set can change between a contains and
// whatever the caller does next.
bool TrackedStreams::contains(uint32_t index) const {
    std::lock_guard lock(mu_);
    return indexes_.contains(index);
}

size_t TrackedStreams::size() const {
    std::lock_guard lock(mu_);
    return indexes_.size();
}

void TrackedStreams::insert(uint32_t index) {
    std::lock_guard lock(mu_);
    indexes_.insert(index);
}

void TrackedStreams::erase(uint32_t index) {
    std::lock_guard lock(mu_);
    indexes_.erase(index);
}

void TrackedStreams::clear() {
    std::lock_guard lock(mu_);
    indexes_.clear();
}

bool UploadAcceleratorHandle::notice_guacd_instruction(
    const tessel_protocol::PeekedInstruction& instruction) const {
    if (!inspecting() || instruction.opcode != "ack") {
        return false;
    }
    const auto index = stream_index_of(instruction.args);
    // An index that is not a number, or not tracked at this moment, is not passed on; on_ack
    // checks again, since tracking may end before the index arrives.
    if (!index || !tracked->contains(*index)) {
        return false;
    }
    // False once the accelerator has dropped its ack receiver, that is, once its task has ended.
    return ack_tx.send(*index).has_value();
}

std::pair<UploadAccelerator, UploadAcceleratorHandle> UploadAccelerator::create(
    Receiver<BackendMessage> input, UnboundedSender<BackendMessage> output, std::string channel_id,
    uint32_t conn_no) {
    // The accelerator takes the ack receiver and the handle keeps the sender, so dropping every
    // copy of the handle closes the ack queue and ends the task.
    auto [ack_tx, ack_rx] = platform::async::unbounded_channel<uint32_t>();
    UploadAcceleratorHandle handle{std::move(ack_tx), std::make_shared<std::atomic<bool>>(false),
                                   std::make_shared<TrackedStreams>()};
    UploadAccelerator accelerator(std::move(input), std::move(output), std::move(ack_rx), handle,
                                  std::move(channel_id), conn_no);
    return {std::move(accelerator), std::move(handle)};
}

// Delegates so that the own-instruction queue exists before the members that take its two ends are
// initialised.
UploadAccelerator::UploadAccelerator(Receiver<BackendMessage> input,
                                     UnboundedSender<BackendMessage> output,
                                     Receiver<uint32_t> ack_rx,
                                     const UploadAcceleratorHandle& shared, std::string channel_id,
                                     uint32_t conn_no)
    : UploadAccelerator(std::move(input), std::move(output), std::move(ack_rx), shared,
                        std::move(channel_id), conn_no,
                        platform::async::unbounded_channel<BackendMessage>()) {}

UploadAccelerator::UploadAccelerator(
    Receiver<BackendMessage> input, UnboundedSender<BackendMessage> output,
    Receiver<uint32_t> ack_rx, const UploadAcceleratorHandle& shared, std::string channel_id,
    uint32_t conn_no, std::pair<UnboundedSender<BackendMessage>, Receiver<BackendMessage>> own)
    : channel_id_(std::move(channel_id)),
      input_(std::move(input)),
      output_(std::move(output)),
      ack_rx_(std::move(ack_rx)),
      own_rx_(std::move(own.second)),
      own_tx_(std::move(own.first)),
      active_(shared.active),
      tracked_(shared.tracked),
      // Instructions are handed out as slices of this storage; sized like a pooled buffer, a new
      // block is needed only once the previous one is used up.
      parse_buffer_(platform::bytes::BytesMut::with_capacity(kBufferPoolConfig.buffer_size)),
      conn_no_(conn_no) {}

std::optional<UnboundedSender<BackendMessage>> UploadAccelerator::take_own_instruction_sender() {
    // std::exchange leaves nullopt behind, which is why a second call gets none.
    return std::exchange(own_tx_, std::nullopt);
}

void UploadAccelerator::pass_own_instruction(BackendMessage message) {
    // The peer's partial instruction waits in the parse buffer, so what goes out here lands
    // between two whole instructions. An end of stream is the peer's to give, not ours.
    if (message.kind == BackendMessage::Kind::Data) {
        forward(std::move(message.bytes));
    }
}

void UploadAccelerator::process(BackendMessage message) {
    // After an Eof the run loop keeps going; only the input closing or the ack queue closing ends
    // it.
    if (message.kind == BackendMessage::Kind::Eof) {
        finish_input();
        return;
    }
    process_data(message.bytes);
}

// Appends the chunk, then cuts out every whole instruction it now holds; a partial one at the end
// stays for the next chunk. A chunk holding one whole instruction and half of another forwards the
// first and keeps the half.
void UploadAccelerator::process_data(const Bytes& bytes) {
    parse_buffer_.extend(bytes.span());
    while (!parse_buffer_.empty()) {
        const auto peeked = tessel_protocol::peek_instruction(parse_buffer_.view());
        if (!peeked) {
            if (peeked.error().is_incomplete()) {
                return;
            }
            VQ_WARN(kUploadAcceleratorTarget,
                    "UploadAccelerator: parse error, forwarding remainder raw (channel_id: {}, "
                    "conn_no: {}): {}",
                    channel_id_, conn_no_, peeked.error().debug_form());
            // After a real parse error the rest cannot be framed: every held instruction goes out
            // first, then the whole remainder unparsed, and the buffer is left empty.
            Bytes remainder = parse_buffer_.split().freeze();
            flush_all("raw remainder");
            forward(std::move(remainder));
            return;
        }
        const auto index = stream_index_of(peeked->args);
        // The opcode view stays valid: splitting hands the same storage to the instruction.
        Bytes instruction = parse_buffer_.split_to(peeked->length).freeze();
        handle_instruction(peeked->opcode, index, std::move(instruction));
    }
}

void UploadAccelerator::handle_instruction(std::string_view opcode, std::optional<uint32_t> index,
                                           Bytes instruction) {
    // A "file" with a numeric index always starts tracking, or restarts it; a "file" without one
    // falls through to the final branch and is forwarded untouched.
    if (opcode == "file" && index) {
        open_stream(*index, std::move(instruction));
        return;
    }
    // Only "blob" and "end" of a tracked stream are paced; every other instruction goes out at
    // once, in the order it was parsed.
    StreamState* stream = tracked_stream(index);
    if (stream != nullptr && opcode == "blob") {
        handle_blob(*stream, std::move(instruction));
    } else if (stream != nullptr && opcode == "end") {
        handle_end(*index, *stream, std::move(instruction));
    } else {
        forward(std::move(instruction));
    }
}

void UploadAccelerator::handle_blob(StreamState& stream, Bytes instruction) {
    // Only one blob per stream is outstanding: with blobs 1, 2 and 3 arriving together, 1 is
    // forwarded, 2 and 3 wait, and each ack releases the next.
    if (stream.awaiting_ack) {
        hold(stream, std::move(instruction));
        return;
    }
    forward(std::move(instruction));
    stream.awaiting_ack = true;
}

void UploadAccelerator::handle_end(uint32_t index, StreamState& stream, Bytes instruction) {
    // The end waits behind held blobs and an outstanding ack, so guacd never sees it before the
    // last blob; with nothing pending it goes out and tracking ends at once.
    stream.end_pending = true;
    if (!stream.queue.empty() || stream.awaiting_ack) {
        hold(stream, std::move(instruction));
        return;
    }
    forward(std::move(instruction));
    stop_tracking(index);
}

// Acks for streams no longer tracked are ignored.
void UploadAccelerator::on_ack(uint32_t index) {
    StreamState* stream = tracked_stream(index);
    if (stream == nullptr) {
        return;
    }
    stream->awaiting_ack = false;
    if (stream->queue.empty()) {
        return;
    }
    Bytes next = std::move(stream->queue.front().bytes);
    stream->queue.pop_front();
    forward(std::move(next));
    // The end is always the last instruction held, so once it has arrived and the queue is empty,
    // the instruction just sent was that end and nothing is left to pace.
    if (stream->end_pending && stream->queue.empty()) {
        stop_tracking(index);
        return;
    }
    // Whatever was just sent, blob or other held instruction, the stream now waits for the next
    // ack.
    stream->awaiting_ack = true;
}

void UploadAccelerator::finish_input() {
    flush_all("end of stream");
    forward_eof();
}

// Checked before every input read: one stream holding 32 instructions stops input until acks bring
// its queue back below that, while acks and own instructions keep flowing.
bool UploadAccelerator::input_paused() const {
    return std::any_of(streams_.begin(), streams_.end(), [](const auto& entry) {
        return entry.second.queue.size() >= kMaxHeldPerStream;
    });
}

void UploadAccelerator::open_stream(uint32_t index, Bytes file_instruction) {
    auto [it, inserted] = streams_.try_emplace(index);
    if (!inserted) {
        // A reused index must not overtake what the previous stream still holds back, nor
        // discard it: that would truncate the earlier upload.
        flush_stream(it->second);
        // A fresh state clears awaiting_ack and end_pending, so the new stream's first blob goes
        // out without waiting for an ack meant for the old one.
        it->second = StreamState{};
    }
    forward(std::move(file_instruction));
    tracked_->insert(index);
    // Release order so that the outbound task, reading the flag with acquire, also sees the index
    // just inserted.
    active_->store(true, std::memory_order_release);
}

// The shared flag is cleared only when the last stream goes, so inspecting() stays true while any
// stream is tracked.
void UploadAccelerator::stop_tracking(uint32_t index) {
    streams_.erase(index);
    tracked_->erase(index);
    if (streams_.empty()) {
        active_->store(false, std::memory_order_release);
    }
}

UploadAccelerator::StreamState* UploadAccelerator::tracked_stream(std::optional<uint32_t> index) {
    if (!index) {
        return nullptr;
    }
    auto it = streams_.find(*index);
    return it == streams_.end() ? nullptr : &it->second;
}

void UploadAccelerator::hold(StreamState& stream, Bytes instruction) {
    // next_arrival_ counts across all streams, which gives flush_all a single order over every
    // queue.
    stream.queue.push_back({next_arrival_++, std::move(instruction)});
}

void UploadAccelerator::flush_stream(StreamState& stream) {
    for (auto& held : stream.queue) {
        forward(std::move(held.bytes));
    }
    stream.queue.clear();
}

// Merges every stream's queue and sorts by arrival, so the held instructions leave in the order
// the peer sent them, whichever stream they belong to.
void UploadAccelerator::flush_all(std::string_view before) {
    std::vector<HeldInstruction> held;
    for (auto& [index, stream] : streams_) {
        std::move(stream.queue.begin(), stream.queue.end(), std::back_inserter(held));
    }
    if (!held.empty()) {
        VQ_DEBUG(kUploadAcceleratorTarget,
                 "UploadAccelerator: forwarding {} held instructions ahead of the {} (channel_id: "
                 "{}, conn_no: {})",
                 held.size(), before, channel_id_, conn_no_);
    }
    std::sort(held.begin(), held.end(), [](const HeldInstruction& a, const HeldInstruction& b) {
        return a.arrival < b.arrival;
    });
    for (auto& h : held) {
        forward(std::move(h.bytes));
    }
    // Once held instructions went out unpaced, nothing is left to pace.
    streams_.clear();
    tracked_->clear();
    active_->store(false, std::memory_order_release);
}

void UploadAccelerator::forward(Bytes bytes) {
    // A closed output means the backend task is gone; dropping is all that is left to do.
    (void)output_.send(BackendMessage::data(std::move(bytes)));
}

void UploadAccelerator::forward_eof() {
    (void)output_.send(BackendMessage::eof());
}

namespace {

// Waits until an ack, an own instruction while that queue is open, or input while it is open,
// can be taken.
Task<void> next_event(const Receiver<uint32_t>& acks, const Receiver<BackendMessage>& own,
                      bool own_open, const Receiver<BackendMessage>& input, bool input_open) {
    // The ack queue is always a source, so its closing wakes the loop and the task can end even
    // while input is paused.
    std::vector<platform::async::SelectSource> sources;
    sources.push_back(platform::async::source(acks));
    if (own_open) {
        sources.push_back(platform::async::source(own));
    }
    if (input_open) {
        sources.push_back(platform::async::source(input));
    }
    co_await platform::async::select_ready_from(std::move(sources), 0);
}

}  // namespace

Task<void> run_upload_accelerator(UploadAccelerator accelerator) {
    // A sender never handed out would keep this queue open for nothing.
    accelerator.own_tx_.reset();
    // Once the own queue has closed it is neither polled nor waited on again.
    bool own_open = true;
    for (;;) {
        // Acks first: an ack that frees a stream is handled before more input for it is parsed.
        auto ack = accelerator.ack_rx_.try_recv();
        if (ack) {
            accelerator.on_ack(*ack);
            continue;
        }
        // A closed ack queue means every handle is gone: the task ends without flushing or sending
        // an end of stream.
        if (ack.error() == TryRecvError::Closed) {
            co_return;
        }
        if (own_open) {
            auto own = accelerator.own_rx_.try_recv();
            if (own) {
                accelerator.pass_own_instruction(std::move(*own));
                continue;
            }
            own_open = own.error() != TryRecvError::Closed;
        }
        // While input is paused it is neither read nor waited on, so only an ack can resume it; an
        // own instruction wakes the loop but does not unpause it.
        const bool input_open = !accelerator.input_paused();
        if (input_open) {
            auto message = accelerator.input_.try_recv();
            if (message) {
                accelerator.process(std::move(*message));
                continue;
            }
            if (message.error() == TryRecvError::Closed) {
                // An input that closes without an Eof still gets its held instructions flushed and
                // an end of stream forwarded.
                accelerator.finish_input();
                co_return;
            }
        }
        // Nothing was ready: sleep until one of the sources has something, then poll again in the
        // same order, acks first.
        co_await next_event(accelerator.ack_rx_, accelerator.own_rx_, own_open, accelerator.input_,
                            input_open);
    }
}

}  // namespace velmora_qor_webrtc::channel
