#include "velmora-qor-webrtc/src/models/direct_write.hpp"

#include "platform/async/wait_list.hpp"
#include "platform/log/log.hpp"
#include "velmora-qor-webrtc/src/models/backend_stream.hpp"
#include "velmora-qor-webrtc/src/models/conn.hpp"

namespace velmora_qor_webrtc {

using platform::async::Task;
using platform::bytes::Bytes;

DirectWrite::DirectWrite(std::string channel_id, uint32_t conn_no)
    : channel_id_(std::move(channel_id)), conn_no_(conn_no) {}

DirectWrite::Outcome DirectWrite::write_or_queue(
    const Bytes& payload, const platform::async::UnboundedSender<BackendMessage>& queue) {
    std::lock_guard lock(mu_);
    Bytes rest = payload;
    // The queue is looked at under the same lock the task takes its next message under, so a
    // message the task has not taken yet and one it is still writing both count.
    if (stream_ != nullptr && !held_ && queue.len() == 0 && !payload.empty()) {
        const size_t n = stream_->write_now(payload.span());
        if (n > 0) {
            if (auto o = observer_->get()) {
                o->on_traffic(channel_id_, conn_no_,
                              n == payload.size() ? payload : payload.slice(0, n));
            }
        }
        if (n == payload.size()) {
            return Outcome::Written;
        }
        rest = payload.slice(n, payload.size());
    }
    // Whatever the socket did not take (a full buffer, or an error the task will meet and end on)
    // waits for the task.
    auto sent = queue.send(BackendMessage::data(std::move(rest)));
    return sent ? Outcome::Queued : Outcome::Refused;
}

void DirectWrite::attach(BackendStream& stream, const TrafficObserverSlot& observer) {
    std::lock_guard lock(mu_);
    stream_ = &stream;
    observer_ = &observer;
}

void DirectWrite::detach() {
    std::lock_guard lock(mu_);
    stream_ = nullptr;
    observer_ = nullptr;
}

Task<std::optional<BackendMessage>> DirectWrite::take(
    platform::async::Receiver<BackendMessage>& queue) {
    for (;;) {
        co_await platform::async::wait_until(queue.mutex(), queue.waiters(),
                                             [&queue] { return queue.ready_locked(); });
        std::lock_guard lock(mu_);
        auto next = queue.try_recv();
        if (next) {
            held_ = true;
            co_return std::move(*next);
        }
        if (next.error() == platform::async::TryRecvError::Closed) {
            co_return std::nullopt;
        }
    }
}

void DirectWrite::done() {
    std::lock_guard lock(mu_);
    held_ = false;
}

}  // namespace velmora_qor_webrtc
