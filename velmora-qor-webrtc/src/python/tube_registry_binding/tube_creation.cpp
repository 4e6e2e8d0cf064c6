// create_tube: the registry actor makes the tube; this side prepares the queues through which the
// tube talks back to Python before the tube exists, so nothing it says while it is being made is
// lost, and starts the tasks that empty them once the tube is there.
#include <array>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "velmora-qor-webrtc/src/python/handler_task.hpp"
#include "velmora-qor-webrtc/src/python/runtime_bridge.hpp"
#include "velmora-qor-webrtc/src/python/signal_handler.hpp"
#include "velmora-qor-webrtc/src/python/tube_registry_binding.hpp"
#include "velmora-qor-webrtc/src/python/tube_registry_binding/bound_registry.hpp"
#include "velmora-qor-webrtc/src/python/tube_registry_binding/life_cycle_methods.hpp"
#include "velmora-qor-webrtc/src/python/utils.hpp"
#include "velmora-qor-webrtc/src/tube_registry.hpp"
#include "velmora-qor-webrtc/src/verbose.hpp"

namespace velmora_qor_webrtc::python {

namespace {

using platform::async::Task;
using CreateTubeOutcomeText = tl::expected<CreateTubeResult, std::string>;

// The positional order Python callers use; the first five have no default and must be given, and
// any other argument left out stays null after binding; client_version is optional here yet is
// required later in create_tube.
constexpr std::array<Param, 12> kCreateTubeParams{{
    {"conversation_id", false},
    {"settings", false},
    {"trickle_ice", false},
    {"callback_token", false},
    {"vrelay_server", false},
    {"client_version", true},
    {"vlt_config", true},
    {"offer", true},
    {"signal_callback", true},
    {"tube_id", true},
    {"enable_multi_channel", true},
    {"handler_callback", true},
}};

// The arguments after conversion, in signature order.
struct CreateTubeArguments {
    std::string conversation_id;
    // Borrowed from the call's arguments and read only by settings_from_py_dict, so it must not
    // outlive the call.
    PyObject* settings = nullptr;
    // Always overwritten, since trickle_ice has no default in the signature.
    bool trickle_ice = true;
    std::string callback_token;
    std::string vrelay_server;
    std::optional<std::string> client_version;
    std::optional<std::string> vlt_config;
    std::optional<std::string> offer;
    // Null when absent by is_absent; stored borrowed and not checked for being callable.
    PyObject* signal_callback = nullptr;
    std::optional<std::string> tube_id;
    // Empty when absent; create_tube treats that as False.
    std::optional<bool> enable_multi_channel;
    PyObject* handler_callback = nullptr;
};

// Reads the slots in kCreateTubeParams order and stops at the first failure, leaving that
// conversion's exception set and `out` partly filled; the first five slots are non-null once
// bind_arguments has succeeded.
bool convert_create_tube_arguments(const std::vector<PyObject*>& a, CreateTubeArguments& out) {
    auto conversation_id = to_text(a[0], "conversation_id");
    if (!conversation_id) {
        return false;
    }
    out.conversation_id = std::move(*conversation_id);
    out.settings = a[1];
    auto trickle_ice = to_flag(a[2], "trickle_ice");
    if (!trickle_ice) {
        return false;
    }
    out.trickle_ice = *trickle_ice;
    auto callback_token = to_text(a[3], "callback_token");
    if (!callback_token) {
        return false;
    }
    out.callback_token = std::move(*callback_token);
    auto vrelay_server = to_text(a[4], "vrelay_server");
    if (!vrelay_server) {
        return false;
    }
    out.vrelay_server = std::move(*vrelay_server);
    // Short-circuits, so only the first bad optional text raises.
    if (!optional_text(a[5], "client_version", out.client_version) ||
        !optional_text(a[6], "vlt_config", out.vlt_config) ||
        !optional_text(a[7], "offer", out.offer)) {
        return false;
    }
    out.signal_callback = is_absent(a[8]) ? nullptr : a[8];
    if (!optional_text(a[9], "tube_id", out.tube_id)) {
        return false;
    }
    if (!is_absent(a[10])) {
        out.enable_multi_channel = to_flag(a[10], "enable_multi_channel");
        if (!out.enable_multi_channel) {
            return false;
        }
    }
    out.handler_callback = is_absent(a[11]) ? nullptr : a[11];
    return true;
}

Task<CreateTubeOutcomeText> create_tube_body(CreateTubeRequest request) {
    // Copied before the request is moved into the registry, so the failure log can still name the
    // conversation.
    const std::string conversation_id = request.conversation_id;
    if (verbose_enabled()) {
        VQ_DEBUG(kTubeRegistryBindingTarget,
                 "PyBind: Creating tube via actor (conversation_id: {})", conversation_id);
    }
    auto creating = bound_registry().create_tube(std::move(request));
    CreateTubeOutcomeText created = co_await std::move(creating);
    if (!created) {
        VQ_ERROR(kTubeRegistryBindingTarget,
                 "PyBind: Tube creation via actor failed: {} (conversation_id: {})",
                 created.error(), conversation_id);
        co_return tl::make_unexpected(fmt::format("Failed to create tube: {}", created.error()));
    }
    co_return created;
}

// Only the first outbound queue of the process is kept; a later one closes at once, and its
// task, finding it closed, ends.
void start_created_tube_handler_tasks(const RuntimeHandle& runtime,
                                      const std::string& conversation_id,
                                      platform::async::Receiver<HandlerEvent> inbound,
                                      PyObject* callback) {
    spawn_python_handler_task(runtime, conversation_id, std::move(inbound),
                              PyRef::borrow(callback));
    // A new outbound channel is made on each call, and its sender is registered before the tasks
    // that read the receiver start.
    auto [tx, rx] = platform::async::bounded_channel<OutboundHandlerMessage>(kHandlerQueueCapacity);
    register_outbound_sender(std::move(tx));
    start_python_handler_tasks(runtime, conversation_id, std::move(rx));
    VQ_DEBUG(kTubeRegistryBindingTarget,
             "Python handler tasks started for conversation_id: {} (inbound + outbound)",
             conversation_id);
}

// Each key and value of the result becomes a str entry; on any failure the partial dict is
// released by its PyRef and null is returned with the exception set.
PyObject* created_tube_dict(const CreateTubeResult& result) {
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) {
        return nullptr;
    }
    for (const auto& [key, value] : result) {
        PyRef v = PyRef::steal(
            PyUnicode_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size())));
        if (!v || PyDict_SetItemString(dict.get(), key.c_str(), v.get()) != 0) {
            return nullptr;
        }
    }
    return dict.release();
}

}  // namespace

// Unlike raise_runtime in state_methods.cpp, no prefix is added; the text is used as it is.
PyObject* raise_runtime_error(const std::string& text) {
    PyErr_SetString(PyExc_RuntimeError, text.c_str());
    return nullptr;
}

// Absence counts as success with `out` empty; a present non-str fails with TypeError and also
// leaves `out` empty, because to_text then returns nothing.
bool optional_text(PyObject* o, std::string_view param, std::optional<std::string>& out) {
    if (is_absent(o)) {
        out.reset();
        return true;
    }
    out = to_text(o, param);
    return out.has_value();
}

// Order: bind, convert, check client_version, convert settings, make the channels, create the
// tube, then start the callback tasks; the receivers are consumed only after creation succeeds, so
// on any failure they are dropped along with their tasks never started.
PyObject* registry_create_tube(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        std::vector<PyObject*> a;
        if (!bind_arguments(registry_method_qualname("create_tube"), args, kwargs,
                            kCreateTubeParams, a)) {
            return nullptr;
        }
        CreateTubeArguments in;
        if (!convert_create_tube_arguments(a, in)) {
            return nullptr;
        }
        RuntimeHandle runtime = get_runtime();
        // Checked before the settings: nothing is made for a call that cannot succeed.
        if (!in.client_version) {
            return raise_runtime_error("client_version is required and must be provided");
        }
        // Null means settings_from_py_dict has already set the Python exception.
        auto settings = settings_from_py_dict(in.settings);
        if (!settings) {
            return nullptr;
        }
        // Made even without a signal callback, because the request always carries a sender; with
        // no callback the receiver is dropped when this call returns.
        auto [signal_tx, signal_rx] = platform::async::unbounded_channel<SignalMessage>();
        std::optional<platform::async::Receiver<HandlerEvent>> inbound_rx;
        std::optional<PythonHandlerSender> inbound_tx;
        // The inbound handler channel exists only with a handler callback and is bounded by
        // kHandlerQueueCapacity; without one the request's python_handler_tx stays empty.
        if (in.handler_callback != nullptr) {
            auto [tx, rx] = platform::async::bounded_channel<HandlerEvent>(kHandlerQueueCapacity);
            inbound_tx.emplace(std::move(tx));
            inbound_rx.emplace(std::move(rx));
        }
        // True gives MULTI_CHANNEL together with FRAGMENTATION; False or an absent argument gives
        // NONE.
        const bool multi_channel = in.enable_multi_channel.value_or(false);
        CreateTubeRequest request{
            .conversation_id = in.conversation_id,
            .settings = std::move(*settings),
            .trickle_ice = in.trickle_ice,
            .callback_token = std::move(in.callback_token),
            .vrelay_server = std::move(in.vrelay_server),
            .client_version = std::move(*in.client_version),
            .vlt_config = std::move(in.vlt_config),
            .offer = std::move(in.offer),
            .signal_sender = std::move(signal_tx),
            .tube_id = std::move(in.tube_id),
            .python_handler_tx = std::move(inbound_tx),
            .capabilities = multi_channel
                                ? Capabilities::MULTI_CHANNEL | Capabilities::FRAGMENTATION
                                : Capabilities::NONE,
        };
        Task<CreateTubeOutcomeText> operation = create_tube_body(std::move(request));
        // The runtime handle fetched above is passed explicitly, so the later task spawns use the
        // same runtime.
        CreateTubeOutcomeText created =
            block_on_without_gil(GilToken{}, runtime, std::move(operation));
        if (!created) {
            return raise_runtime_error(created.error());
        }
        if (verbose_enabled()) {
            VQ_DEBUG(kTubeRegistryBindingTarget,
                     "PyBind: TubeRegistry::create_tube call complete. Result map has {} keys. "
                     "(conversation_id: {})",
                     created->size(), in.conversation_id);
        }
        // The id comes from the result rather than from in.tube_id, which may be empty.
        auto tube_id = created->find("tube_id");
        if (tube_id == created->end()) {
            return raise_runtime_error("Tube ID missing from create_tube response");
        }
        // The signal task is keyed by tube id, while the handler tasks below are keyed by
        // conversation id.
        if (in.signal_callback != nullptr) {
            spawn_signal_handler_task(runtime, tube_id->second, std::move(signal_rx),
                                      PyRef::borrow(in.signal_callback));
        }
        if (in.handler_callback != nullptr) {
            start_created_tube_handler_tasks(runtime, in.conversation_id, std::move(*inbound_rx),
                                             in.handler_callback);
        }
        return created_tube_dict(*created);
    });
}

}  // namespace velmora_qor_webrtc::python
