#pragma once
// The bridge between a tube in Python-handler mode and the Python handler: inbound, the events
// of the tube's handler connections (opened, data, closed) reach the handler callback in batches
// of one to ten, in arrival order; outbound, the bytes Python queues with send_handler_data go
// out as data frames on the channel of their conversation.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "platform/async/channel.hpp"
#include "platform/async/task.hpp"
#include "platform/bytes/bytes.hpp"
#include "velmora-qor-webrtc/src/channel/core/record.hpp"
#include "velmora-qor-webrtc/src/python/gil.hpp"
#include "velmora-qor-webrtc/src/runtime.hpp"
#include "velmora-qor-webrtc/src/tube.hpp"

namespace velmora_qor_webrtc::python {

inline constexpr const char* kHandlerTaskTarget = "velmora_qor_webrtc::python::handler_task";
// Both the inbound event queue of a conversation and the process-wide outbound queue.
inline constexpr size_t kHandlerQueueCapacity = 1000;
inline constexpr size_t kHandlerBatchLimit = 10;

using HandlerEvent = channel::PythonHandlerMessage;

// Bytes from Python for one connection of a conversation.
struct OutboundHandlerMessage {
    std::string conversation_id;
    uint32_t conn_no = 0;
    platform::bytes::Bytes data;
};
using OutboundHandlerSender = platform::async::BoundedSender<OutboundHandlerMessage>;

// How the handler tasks find the tube that serves a conversation: the process-wide registry
// unless a lookup is installed in its place.
using HandlerTubeLookup = std::function<TubePtr(std::string_view conversation_id)>;
void set_handler_tube_lookup(HandlerTubeLookup lookup);
TubePtr find_handler_tube(std::string_view conversation_id);

// The closed event that tells Python a connection was cut because some of its bytes were lost.
HandlerEvent handler_error_notice(uint32_t conn_no);

// Keeps the first sender of the process, and replaces it once its queue has closed (its task
// ended, for example with a runtime that was shut down), so handler data never stays refused for
// the rest of the process. Any other sender is dropped, which closes its queue.
void register_outbound_sender(OutboundHandlerSender sender);

// Never waits. Fails with "Outbound sender not initialized", "Outbound channel closed" or
// "Outbound queue full"; the message is then dropped.
tl::expected<void, std::string> queue_handler_data(OutboundHandlerMessage message);

// Takes the interpreter lock, hands the batch to the callback as one list of event dicts and
// reports what the callback raised as "Handler callback failed: {}".
tl::expected<void, std::string> invoke_handler_callback(const std::string& conversation_id,
                                                        const std::vector<HandlerEvent>& batch,
                                                        PyObject* callback);

// Ends once every sending end is gone and every queued event was handed over. A batch the
// callback refused is not handed over again: each of its connections is closed with
// HandlerError (towards the peer, and towards Python in a further call), and the connection's
// later events are held back until it opens anew, so Python never sees a stream with a hole.
platform::async::Task<void> python_handler_task(std::string conversation_id,
                                                platform::async::Receiver<HandlerEvent> rx,
                                                std::shared_ptr<PyRef> callback);
void spawn_python_handler_task(const RuntimeHandle& runtime, std::string conversation_id,
                               platform::async::Receiver<HandlerEvent> rx, PyRef callback);

// Sends each message as a data frame on the channel of the message's own conversation, so the
// one registered queue serves every conversation. A message whose send fails closes its
// connection with HandlerError, so the peer never gets the bytes after it without the ones lost.
platform::async::Task<void> outbound_sender_task(
    std::string conversation_id, platform::async::Receiver<OutboundHandlerMessage> rx);

// Starts outbound_sender_task on `runtime` (detached).
void start_python_handler_tasks(const RuntimeHandle& runtime, std::string conversation_id,
                                platform::async::Receiver<OutboundHandlerMessage> rx);

namespace testing {
// Forgets the registered outbound sender, as a fresh process has none.
void reset_outbound_sender();
}  // namespace testing

}  // namespace velmora_qor_webrtc::python
