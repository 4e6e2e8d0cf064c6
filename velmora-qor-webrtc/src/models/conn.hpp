#pragma once
// The backend side of one tunnelled connection: its record in the channel's connection map, the
// task that writes the peer's bytes to the backend socket, and the bounded two-stage shutdown of
// the connection's tasks.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "platform/async/async.hpp"
#include "platform/bytes/bytes.hpp"
#include "velmora-qor-webrtc/src/models/backend_stream.hpp"
#include "velmora-qor-webrtc/src/models/direct_write.hpp"
#include "velmora-qor-webrtc/src/runtime.hpp"

namespace velmora_qor_webrtc {

inline constexpr const char* kModelsLogTarget = "velmora_qor_webrtc::models";

// How long graceful_shutdown waits for each task before aborting it; fixed, not settings.
inline constexpr auto kBackendShutdownBound = platform::async::Duration::from_secs(2);
inline constexpr auto kOutboundShutdownBound = platform::async::Duration::from_secs(3);

struct BackendMessage {
    enum class Kind : uint8_t { Data, Eof };

    static BackendMessage data(platform::bytes::Bytes bytes) {
        return {Kind::Data, std::move(bytes)};
    }
    // Shuts the backend's write direction; the task keeps running.
    static BackendMessage eof() { return {Kind::Eof, {}}; }

    Kind kind;
    platform::bytes::Bytes bytes;  // empty for Eof
};

// Told of every payload before the backend task writes it. Nothing installs one yet; the slot is
// what lets a later observer see the traffic without touching the task.
class TrafficObserver {
  public:
    virtual ~TrafficObserver() = default;
    virtual void on_traffic(std::string_view channel_id, uint32_t conn_no,
                            const platform::bytes::Bytes& bytes) = 0;
};

// Cheap to copy; copies share one slot. The lock is held only to take a reference, never while
// the observer runs.
class TrafficObserverSlot {
  public:
    void set(std::shared_ptr<TrafficObserver> observer) const;
    std::shared_ptr<TrafficObserver> get() const;

  private:
    struct State {
        mutable std::shared_mutex mu;
        std::shared_ptr<TrafficObserver> observer;
    };
    std::shared_ptr<State> st_ = std::make_shared<State>();
};

struct Conn {
    platform::async::UnboundedSender<BackendMessage> data_tx;
    platform::async::CancellationToken cancel_token;
    std::shared_ptr<std::atomic<bool>> closing;
    std::optional<platform::async::TaskHandle<void>> backend_task;
    std::optional<platform::async::TaskHandle<void>> to_webrtc;
    // Present where the backend task reads data_tx itself; the peer's bytes may then skip the
    // task (see DirectWrite). Every other message still goes through data_tx.
    std::shared_ptr<DirectWrite> direct = nullptr;

    // For a connection the local server accepted, whose outbound task already runs: spawns the
    // backend task on `rt` with a fresh, empty observer slot. Cannot fail.
    static Conn create(const RuntimeHandle& rt, std::string channel_id, uint32_t conn_no,
                       std::unique_ptr<BackendStream> stream,
                       platform::async::TaskHandle<void> to_webrtc);
};

// Writes each Data message in order, half-closes on Eof and carries on; ends when the queue is
// closed and drained or a write fails, shutting the write direction once more on the way out.
// With `direct`, the stream is also open to its direct writes while the task runs.
platform::async::Task<void> run_backend_task(std::string channel_id,
                                             std::unique_ptr<BackendStream> stream,
                                             platform::async::Receiver<BackendMessage> rx,
                                             TrafficObserverSlot observer, uint32_t conn_no,
                                             std::shared_ptr<DirectWrite> direct = nullptr);

// Ends both tasks of a connection the caller has taken out of the connection map: closes the
// backend queue so the backend drains and half-closes, waits for it (2 s, then abort), and only
// then cancels the token and waits for the outbound task (3 s, then abort). Never fails; leaves
// no task handles and a data_tx that refuses every send.
platform::async::Task<void> graceful_shutdown(Conn& conn, std::string channel_id, uint32_t conn_no);

}  // namespace velmora_qor_webrtc
