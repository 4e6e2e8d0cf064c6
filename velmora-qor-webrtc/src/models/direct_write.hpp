#pragma once
// The short way from the peer to a connection's backend socket. Handing each payload to the
// connection's backend task costs a wake-up of that task, and a round trip pays it twice per
// direction; when the task holds nothing and nothing waits in its queue, the payload is written to
// the socket at once on the caller's thread instead. Only what the socket does not take then goes
// to the task, so the bytes still leave in the order they came.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/async/async.hpp"
#include "platform/bytes/bytes.hpp"

namespace velmora_qor_webrtc {

class BackendStream;
class TrafficObserverSlot;
struct BackendMessage;

// Shared by a connection's record and its backend task; the task attaches its stream while it runs.
class DirectWrite {
  public:
    enum class Outcome { Written, Queued, Refused };

    DirectWrite(std::string channel_id, uint32_t conn_no);

    // Written: the socket took every byte. Queued: the backend task has the payload, or the part
    // the socket did not take, behind whatever it held. Refused: the queue refused it as well (the
    // task is gone); the caller still owns the failure.
    Outcome write_or_queue(const platform::bytes::Bytes& payload,
                           const platform::async::UnboundedSender<BackendMessage>& queue);

    // The backend task's side. attach() before the first take; detach() before the stream goes.
    void attach(BackendStream& stream, const TrafficObserverSlot& observer);
    void detach();
    // The next message off `queue`, marked as held until done(); none once the queue is closed
    // and drained.
    platform::async::Task<std::optional<BackendMessage>> take(
        platform::async::Receiver<BackendMessage>& queue);
    void done();

  private:
    std::mutex mu_;
    BackendStream* stream_ = nullptr;
    const TrafficObserverSlot* observer_ = nullptr;
    bool held_ = false;
    std::string channel_id_;
    uint32_t conn_no_;
};

// Detaches on every way out of the backend task, an abort included.
struct DetachOnExit {
    std::shared_ptr<DirectWrite> direct;
    ~DetachOnExit() {
        if (direct) {
            direct->detach();
        }
    }
};

}  // namespace velmora_qor_webrtc
