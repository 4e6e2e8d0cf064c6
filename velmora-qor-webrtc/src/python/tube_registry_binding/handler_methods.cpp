// The Python handler's side of its virtual connections: bytes for a connection, and the opening
// and closing of one on the peer. All three may be called from inside the handler callback:
// sending never waits, and opening and closing wait at most the bounded time.
#include <array>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "platform/bytes/bytes.hpp"
#include "platform/log/log.hpp"
#include "velmora-qor-webrtc/src/python/handler_task.hpp"
#include "velmora-qor-webrtc/src/python/safe_execute.hpp"
#include "velmora-qor-webrtc/src/python/tube_registry_binding.hpp"
#include "velmora-qor-webrtc/src/python/tube_registry_binding/admin_methods.hpp"
#include "velmora-qor-webrtc/src/python/utils.hpp"
#include "velmora-qor-webrtc/src/tube/connection_operations.hpp"

namespace velmora_qor_webrtc::python {

// Like the other documentation strings, it opens with the signature block CPython parses into the
// method's text signature.
const char kSendHandlerDataDoc[] =
    "send_handler_data($self, conversation_id, conn_no, data)\n--\n\n"
    "Send data from Python handler to WebRTC for forwarding to the remote peer\n"
    "Used in PythonHandler protocol mode where Python code processes data\n"
    "\n"
    "**NON-BLOCKING**: This method queues the message for async sending and returns\n"
    "immediately. This prevents deadlocks when called from within Python callbacks\n"
    "that are invoked by the handler task.\n"
    "\n"
    "# Arguments\n"
    "* `conversation_id` - The conversation/channel ID\n"
    "* `conn_no` - The connection number within the channel\n"
    "* `data` - The data to send (as bytes)\n"
    "\n"
    "# Returns\n"
    "* `Ok(())` if the message was queued successfully\n"
    "* `Err` if the outbound queue is not initialized or full";
const char kOpenHandlerConnectionDoc[] =
    "open_handler_connection($self, conversation_id, conn_no, connect_as_payload=None)\n--\n\n"
    "Open a virtual connection in PythonHandler protocol mode\n"
    "Used when Python handler wants to initiate a connection (e.g., guacd tunnel)\n"
    "\n"
    "This sends an OpenConnection control message to the remote peer.\n"
    "The remote peer (e.g., Ostrel running guacd protocol) will receive this\n"
    "and establish the backend connection.\n"
    "\n"
    "# Arguments\n"
    "* `conversation_id` - The conversation/channel ID\n"
    "* `conn_no` - The connection number to open\n"
    "* `connect_as_payload` - Optional ConnectAs payload for credential passing (bytes)\n"
    "  Format: [encrypted_data_len: 4 bytes][public_key: 65 bytes][nonce: 12 bytes]"
    "[encrypted_data: N bytes]\n"
    "\n"
    "# Returns\n"
    "* `Ok(())` if the OpenConnection message was sent successfully; the remote peer will send "
    "ConnectionOpened when ready\n"
    "* `Err` if the conversation/channel is not found or sending fails";
const char kCloseHandlerConnectionDoc[] =
    "close_handler_connection($self, conversation_id, conn_no, reason)\n--\n\n"
    "Close a virtual connection in PythonHandler protocol mode\n"
    "Used when Python handler wants to close a connection\n"
    "\n"
    "# Arguments\n"
    "* `conversation_id` - The conversation/channel ID\n"
    "* `conn_no` - The connection number to close\n"
    "* `reason` - Optional close reason code";

namespace {

// A uint32_t, so any conn_no that does not fit 32 bits is refused at conversion rather than
// truncated.
struct HandlerTarget {
    std::string conversation_id;
    uint32_t conn_no = 0;
};

// The two leading parameters every handler method shares.
std::optional<HandlerTarget> handler_target(const std::vector<PyObject*>& a) {
    // This relies on every handler method's parameter table listing conversation_id and conn_no
    // first, in that order.
    auto conversation_id = to_text(a[0], "conversation_id");
    if (!conversation_id) {
        return std::nullopt;
    }
    auto conn_no = to_u32(a[1], "conn_no");
    if (!conn_no) {
        return std::nullopt;
    }
    return HandlerTarget{std::move(*conversation_id), *conn_no};
}

// The outcome of a bounded handler operation, raised as RuntimeError when it failed.
PyObject* handler_outcome(const BoundedResult<tl::expected<void, std::string>>& done) {
    if (!done) {
        PyErr_SetString(PyExc_RuntimeError, done.error().text.c_str());
        return nullptr;
    }
    if (!*done) {
        PyErr_SetString(PyExc_RuntimeError, done->error().c_str());
        return nullptr;
    }
    Py_RETURN_NONE;
}

}  // namespace

PyObject* registry_send_handler_data(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static constexpr std::array<Param, 3> kParams{
            {{"conversation_id", false}, {"conn_no", false}, {"data", false}}};
        std::vector<PyObject*> a;
        if (!bind_arguments(registry_method_qualname("send_handler_data"), args, kwargs, kParams,
                            a)) {
            return nullptr;
        }
        auto target = handler_target(a);
        if (!target) {
            return nullptr;
        }
        auto data = to_bytes(a[2], "data");
        if (!data) {
            return nullptr;
        }
        VQ_DEBUG(kTubeRegistryBindingTarget,
                 "send_handler_data called (conversation_id: {}, conn_no: {}, data_len: {})",
                 target->conversation_id, target->conn_no, data->size());
        // The size is taken here for the success log that follows the queueing call.
        const size_t size = data->size();
        // Queueing returns without waiting for the send, which is why this method alone needs no
        // bounded executor when called from inside the handler callback.
        auto queued = queue_handler_data(OutboundHandlerMessage{
            target->conversation_id, target->conn_no, platform::bytes::Bytes::copy_from(*data)});
        if (!queued) {
            VQ_ERROR(kTubeRegistryBindingTarget,
                     "send_handler_data: Failed to queue message (conversation_id: {}, error: {})",
                     target->conversation_id, queued.error());
            // The queue's error is prefixed, for example "Failed to queue handler data: " followed
            // by its text, and is also logged at error level.
            const std::string text = "Failed to queue handler data: " + queued.error();
            PyErr_SetString(PyExc_RuntimeError, text.c_str());
            return nullptr;
        }
        VQ_DEBUG(kTubeRegistryBindingTarget,
                 "send_handler_data: Message queued successfully (conversation_id: {}, conn_no: "
                 "{}, bytes: {})",
                 target->conversation_id, target->conn_no, size);
        Py_RETURN_NONE;
    });
}

PyObject* registry_open_handler_connection(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static constexpr std::array<Param, 3> kParams{
            {{"conversation_id", false}, {"conn_no", false}, {"connect_as_payload", true}}};
        std::vector<PyObject*> a;
        if (!bind_arguments(registry_method_qualname("open_handler_connection"), args, kwargs,
                            kParams, a)) {
            return nullptr;
        }
        auto target = handler_target(a);
        if (!target) {
            return nullptr;
        }
        // When the argument is absent, an empty optional goes to open_handler_connection, so no
        // ConnectAs payload is sent.
        std::optional<std::vector<uint8_t>> payload;
        if (!is_absent(a[2])) {
            payload = to_byte_list(a[2], "connect_as_payload");
            if (!payload) {
                return nullptr;
            }
        }
        auto operation = open_handler_connection(std::move(target->conversation_id),
                                                 target->conn_no, std::move(payload));
        // Bounded, so an open called from inside a handler callback ends in an error instead of
        // waiting forever.
        auto done = safe_python_async_execute(GilToken{}, std::move(operation));
        return handler_outcome(done);
    });
}

PyObject* registry_close_handler_connection(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static constexpr std::array<Param, 3> kParams{
            {{"conversation_id", false}, {"conn_no", false}, {"reason", false}}};
        std::vector<PyObject*> a;
        if (!bind_arguments(registry_method_qualname("close_handler_connection"), args, kwargs,
                            kParams, a)) {
            return nullptr;
        }
        auto target = handler_target(a);
        if (!target) {
            return nullptr;
        }
        std::optional<uint16_t> reason;
        if (!is_absent(a[2])) {
            reason = to_u16(a[2], "reason");
            if (!reason) {
                return nullptr;
            }
        }
        auto operation =
            close_handler_connection(std::move(target->conversation_id), target->conn_no, reason);
        // The same bounded wait as the open, with the result turned into None or a RuntimeError by
        // handler_outcome.
        auto done = safe_python_async_execute(GilToken{}, std::move(operation));
        return handler_outcome(done);
    });
}

}  // namespace velmora_qor_webrtc::python
