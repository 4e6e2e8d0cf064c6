// The process-wide pieces of the bridge: the tube lookup, the outbound sender slot and the call
// that hands one batch to Python.
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "velmora-qor-webrtc/src/python/handler_task.hpp"
#include "velmora-qor-webrtc/src/python/utils.hpp"
#include "velmora-qor-webrtc/src/tube_registry.hpp"

namespace velmora_qor_webrtc::python {

namespace {

// One mutex guards both the lookup and the outbound sender.
struct HandlerBridgeSlots {
    std::mutex mu;
    HandlerTubeLookup lookup;
    std::optional<OutboundHandlerSender> outbound;
};

HandlerBridgeSlots& handler_bridge_slots() {
    // Never destroyed: runtime threads may still queue data while the process exits.
    static auto* slots = new HandlerBridgeSlots();
    return *slots;
}

// The return after the switch covers a value outside the listed kinds.
const char* handler_event_type(HandlerEvent::Kind kind) {
    switch (kind) {
        case HandlerEvent::Kind::ConnectionOpened:
            return "connection_opened";
        case HandlerEvent::Kind::Data:
            return "data";
        case HandlerEvent::Kind::ConnectionClosed:
            return "connection_closed";
    }
    return "data";
}

// A null value from a failed creation gives false without touching the dict. The PyRef drops its
// own reference afterwards, and the dict keeps the one it took.
bool set_handler_dict_item(PyObject* dict, const char* key, PyRef value) {
    return value && PyDict_SetItemString(dict, key, value.get()) == 0;
}

// {"type", "conn_no", "conversation_id"} and then "payload" (data) or "reason" (closed).
PyRef handler_event_dict(const HandlerEvent& event, PyObject* conversation_id) {
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) {
        return dict;
    }
    // The && chain stops at the first failed insert. On any failure the partial dict is dropped
    // and an empty PyRef is returned, leaving the Python error set for the caller.
    bool ok =
        set_handler_dict_item(dict.get(), "type",
                              PyRef::steal(PyUnicode_FromString(handler_event_type(event.kind)))) &&
        set_handler_dict_item(dict.get(), "conn_no",
                              PyRef::steal(PyLong_FromUnsignedLong(event.conn_no))) &&
        set_handler_dict_item(dict.get(), "conversation_id", PyRef::borrow(conversation_id));
    // An opened event carries only the three common keys; payload goes only with data, reason only
    // with closed.
    if (ok && event.kind == HandlerEvent::Kind::Data) {
        const auto* bytes = reinterpret_cast<const char*>(event.payload.data());
        ok = set_handler_dict_item(dict.get(), "payload",
                                   PyRef::steal(PyBytes_FromStringAndSize(
                                       bytes, static_cast<Py_ssize_t>(event.payload.size()))));
    } else if (ok && event.kind == HandlerEvent::Kind::ConnectionClosed) {
        ok = set_handler_dict_item(dict.get(), "reason",
                                   PyRef::steal(PyLong_FromLong(to_code(event.reason))));
    }
    return ok ? std::move(dict) : PyRef();
}

PyRef handler_event_list(const std::string& conversation_id,
                         const std::vector<HandlerEvent>& batch) {
    // The conversation string is built once and each event dict borrows it. An empty batch yields
    // an empty list.
    PyRef conversation = PyRef::steal(PyUnicode_FromStringAndSize(
        conversation_id.data(), static_cast<Py_ssize_t>(conversation_id.size())));
    PyRef list = PyRef::steal(PyList_New(0));
    if (!conversation || !list) {
        return PyRef();
    }
    for (const HandlerEvent& event : batch) {
        PyRef dict = handler_event_dict(event, conversation.get());
        if (!dict || PyList_Append(list.get(), dict.get()) < 0) {
            return PyRef();
        }
    }
    return list;
}

// The exception with its traceback, as Python prints it; the pending exception stays set.
std::string handler_exception_debug_text() {
    // Fetching takes the exception out, so the traceback calls run with no exception pending.
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    std::string text;
    PyRef traceback = PyRef::steal(PyImport_ImportModule("traceback"));
    PyRef lines;
    if (traceback && value != nullptr) {
        lines = PyRef::steal(PyObject_CallMethod(traceback.get(), "format_exception", "OOO", type,
                                                 value, tb != nullptr ? tb : Py_None));
    }
    PyRef empty = PyRef::steal(PyUnicode_FromString(""));
    PyRef joined;
    if (lines && empty) {
        joined = PyRef::steal(PyUnicode_Join(empty.get(), lines.get()));
    }
    Py_ssize_t size = 0;
    const char* utf8 = joined ? PyUnicode_AsUTF8AndSize(joined.get(), &size) : nullptr;
    if (utf8 != nullptr) {
        text.assign(utf8, static_cast<size_t>(size));
        while (!text.empty() && text.back() == '\n') {
            text.pop_back();
        }
    }
    // This clears any error raised while formatting. The original exception is then put back so
    // that take_error_text can still read it. If formatting failed, the text is empty.
    PyErr_Clear();
    PyErr_Restore(type, value, tb);
    return text;
}

}  // namespace

HandlerEvent handler_error_notice(uint32_t conn_no) {
    HandlerEvent notice;
    notice.kind = HandlerEvent::Kind::ConnectionClosed;
    notice.reason = CloseConnectionReason::HandlerError;
    notice.conn_no = conn_no;
    return notice;
}

// Installing an empty function makes find_handler_tube use the registry again.
void set_handler_tube_lookup(HandlerTubeLookup lookup) {
    auto& slots = handler_bridge_slots();
    std::lock_guard lock(slots.mu);
    slots.lookup = std::move(lookup);
}

// The lookup is copied under the mutex and then called without it, so a slow lookup never blocks
// the other slot users.
TubePtr find_handler_tube(std::string_view conversation_id) {
    HandlerTubeLookup lookup;
    {
        auto& slots = handler_bridge_slots();
        std::lock_guard lock(slots.mu);
        lookup = slots.lookup;
    }
    if (lookup) {
        return lookup(conversation_id);
    }
    return TubeRegistry::instance().get_by_conversation_id(conversation_id);
}

void register_outbound_sender(OutboundHandlerSender sender) {
    // Declared before the lock_guard, so it is destroyed after the mutex is released, and closing
    // the dropped queue happens outside the lock.
    std::optional<OutboundHandlerSender> dropped;
    auto& slots = handler_bridge_slots();
    std::lock_guard lock(slots.mu);
    if (slots.outbound && !slots.outbound->is_closed()) {
        dropped.emplace(std::move(sender));  // released after the lock, closing its queue
        return;
    }
    // A closed queue would refuse handler data for the rest of the process.
    dropped = std::exchange(slots.outbound, std::move(sender));
}

// try_send under the lock never waits; a refused message is dropped and only the error text
// reaches the caller.
tl::expected<void, std::string> queue_handler_data(OutboundHandlerMessage message) {
    auto& slots = handler_bridge_slots();
    std::lock_guard lock(slots.mu);
    if (!slots.outbound) {
        return tl::make_unexpected(std::string("Outbound sender not initialized"));
    }
    auto queued = slots.outbound->try_send(std::move(message));
    if (queued) {
        return {};
    }
    if (queued.error().first == platform::async::TrySendError::Closed) {
        return tl::make_unexpected(std::string("Outbound channel closed"));
    }
    return tl::make_unexpected(std::string("Outbound queue full"));
}

tl::expected<void, std::string> invoke_handler_callback(const std::string& conversation_id,
                                                        const std::vector<HandlerEvent>& batch,
                                                        PyObject* callback) {
    // When the interpreter is finalizing, nothing is built or called and no Python state is
    // touched.
    GilAcquired gil;
    if (!gil.ok()) {
        return tl::make_unexpected(
            std::string("Handler callback failed: interpreter is finalizing"));
    }
    PyRef list = handler_event_list(conversation_id, batch);
    if (!list) {
        // A failed list build leaves a Python error set, which take_error_text turns into the
        // returned text.
        return tl::make_unexpected(take_error_text());
    }
    PyRef result = PyRef::steal(PyObject_CallFunctionObjArgs(callback, list.get(), nullptr));
    if (result) {
        return {};
    }
    // The full traceback goes only to the log. The exception is still pending, so the returned
    // text comes from take_error_text.
    std::string debug = handler_exception_debug_text();
    VQ_WARN(kHandlerTaskTarget, "Python handler callback error (conversation_id: {}): {}",
            conversation_id, debug);
    return tl::make_unexpected(fmt::format("Handler callback failed: {}", take_error_text()));
}

namespace testing {

void reset_outbound_sender() {
    // Destroyed after the lock is released, so the old sender closes its queue outside the mutex.
    std::optional<OutboundHandlerSender> dropped;
    auto& slots = handler_bridge_slots();
    std::lock_guard lock(slots.mu);
    dropped = std::exchange(slots.outbound, std::nullopt);
}

}  // namespace testing

}  // namespace velmora_qor_webrtc::python
