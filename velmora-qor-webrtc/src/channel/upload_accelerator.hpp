#pragma once
// Lets the peer send the chunks of a file upload without waiting for guacd's acknowledgement of
// each one: the peer's instructions are cut out of the byte stream, and for every upload stream
// guacd is handed one "blob" at a time, the following ones (and the stream's "end") waiting here
// until guacd answers the previous blob with "ack". Everything else passes at once, one
// instruction at a time. The instructions the outbound task itself addresses to guacd (download
// acks, keep-alive nops) come in on a queue of their own and go out between two of the peer's
// instructions, never inside one.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "platform/async/async.hpp"
#include "platform/bytes/bytes.hpp"
#include "tessel-protocol/src/streaming.hpp"
#include "velmora-qor-webrtc/src/buffer_pool.hpp"
#include "velmora-qor-webrtc/src/models/conn.hpp"

namespace velmora_qor_webrtc::channel {

inline constexpr const char* kUploadAcceleratorTarget =
    "velmora_qor_webrtc::channel::upload_accelerator";

// The input is not read while any stream holds this many instructions back: the queues are
// unbounded, so this is the only back-pressure between the peer and guacd on this path.
inline constexpr size_t kMaxHeldPerStream = 32;

// The stream index an instruction names in its first argument: unsigned 32-bit decimal digits.
std::optional<uint32_t> stream_index_of(const tessel_protocol::ArgViews& args);

// The upload streams being tracked; written by the accelerator, read by the outbound task.
class TrackedStreams {
  public:
    bool contains(uint32_t index) const;
    size_t size() const;
    void insert(uint32_t index);
    void erase(uint32_t index);
    void clear();

  private:
    mutable std::mutex mu_;
    std::unordered_set<uint32_t> indexes_;
};

// What the connection's outbound task holds of the accelerator.
struct UploadAcceleratorHandle {
    platform::async::UnboundedSender<uint32_t> ack_tx;
    // True exactly while at least one upload stream is tracked.
    std::shared_ptr<std::atomic<bool>> active;
    std::shared_ptr<TrackedStreams> tracked;

    // While it is false guacd's output need not be inspected at all.
    bool inspecting() const { return active->load(std::memory_order_acquire); }
    // The outbound task's part, for every instruction guacd sends while inspecting: the index of
    // an "ack" for a tracked stream goes to the accelerator (the ack itself still goes to the
    // peer). True when it was passed on.
    bool notice_guacd_instruction(const tessel_protocol::PeekedInstruction& instruction) const;
};

class UploadAccelerator {
  public:
    static std::pair<UploadAccelerator, UploadAcceleratorHandle> create(
        platform::async::Receiver<BackendMessage> input,
        platform::async::UnboundedSender<BackendMessage> output, std::string channel_id,
        uint32_t conn_no);

    UploadAccelerator(UploadAccelerator&&) noexcept = default;
    UploadAccelerator& operator=(UploadAccelerator&&) = delete;

    // The task's steps, one per event; public so that a test can drive them one at a time.
    void process(BackendMessage message);
    void on_ack(uint32_t index);
    // The end of the input (an Eof message, or the queue closing): whatever is still held goes
    // out first, in arrival order, then the end of stream.
    void finish_input();
    bool input_paused() const;
    // The queue for the connection's own instructions to guacd; handed out once (later calls
    // give none). Its senders do not keep the accelerator running: it ends with the peer's input.
    std::optional<platform::async::UnboundedSender<BackendMessage>> take_own_instruction_sender();
    // One of those instructions: passes at once, whatever the upload streams hold back.
    void pass_own_instruction(BackendMessage message);

  private:
    struct HeldInstruction {
        uint64_t arrival;  // orders the held instructions of all streams when they are flushed
        platform::bytes::Bytes bytes;
    };
    struct StreamState {
        std::deque<HeldInstruction> queue;
        bool awaiting_ack = false;
        bool end_pending = false;
    };

    UploadAccelerator(platform::async::Receiver<BackendMessage> input,
                      platform::async::UnboundedSender<BackendMessage> output,
                      platform::async::Receiver<uint32_t> ack_rx,
                      const UploadAcceleratorHandle& shared, std::string channel_id,
                      uint32_t conn_no);
    UploadAccelerator(platform::async::Receiver<BackendMessage> input,
                      platform::async::UnboundedSender<BackendMessage> output,
                      platform::async::Receiver<uint32_t> ack_rx,
                      const UploadAcceleratorHandle& shared, std::string channel_id,
                      uint32_t conn_no,
                      std::pair<platform::async::UnboundedSender<BackendMessage>,
                                platform::async::Receiver<BackendMessage>>
                          own);

    void process_data(const platform::bytes::Bytes& bytes);
    void handle_instruction(std::string_view opcode, std::optional<uint32_t> index,
                            platform::bytes::Bytes instruction);
    void handle_blob(StreamState& stream, platform::bytes::Bytes instruction);
    void handle_end(uint32_t index, StreamState& stream, platform::bytes::Bytes instruction);
    void open_stream(uint32_t index, platform::bytes::Bytes file_instruction);
    void stop_tracking(uint32_t index);
    StreamState* tracked_stream(std::optional<uint32_t> index);
    void hold(StreamState& stream, platform::bytes::Bytes instruction);
    void flush_stream(StreamState& stream);
    void flush_all(std::string_view before);
    void forward(platform::bytes::Bytes bytes);
    void forward_eof();

    friend platform::async::Task<void> run_upload_accelerator(UploadAccelerator accelerator);

    std::string channel_id_;
    platform::async::Receiver<BackendMessage> input_;
    platform::async::UnboundedSender<BackendMessage> output_;
    platform::async::Receiver<uint32_t> ack_rx_;
    platform::async::Receiver<BackendMessage> own_rx_;
    std::optional<platform::async::UnboundedSender<BackendMessage>> own_tx_;
    // Shared with the outbound task. No ack sender is kept here: it would hold the ack queue open
    // after the outbound task is gone.
    std::shared_ptr<std::atomic<bool>> active_;
    std::shared_ptr<TrackedStreams> tracked_;
    std::unordered_map<uint32_t, StreamState> streams_;
    platform::bytes::BytesMut parse_buffer_;
    uint64_t next_arrival_ = 0;
    uint32_t conn_no_;
};

// The task body; connection code spawns it right after `create`. Ends when the input closes
// (after passing the end of stream on) or when every ack sender is gone (sending nothing more).
platform::async::Task<void> run_upload_accelerator(UploadAccelerator accelerator);

}  // namespace velmora_qor_webrtc::channel
