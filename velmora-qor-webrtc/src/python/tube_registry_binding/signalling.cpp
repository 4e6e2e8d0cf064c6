// The signalling of a tube as Python carries it to the peer: session descriptions in base64,
// candidates as text. Local candidates and state changes go the other way through the signal
// callback, not through these methods.
#include <array>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "velmora-qor-webrtc/src/python/runtime_bridge.hpp"
#include "velmora-qor-webrtc/src/python/tube_registry_binding.hpp"
#include "velmora-qor-webrtc/src/python/tube_registry_binding/bound_registry.hpp"
#include "velmora-qor-webrtc/src/python/tube_registry_binding/life_cycle_methods.hpp"
#include "velmora-qor-webrtc/src/python/tube_registry_binding/text_argument.hpp"
#include "velmora-qor-webrtc/src/python/utils.hpp"
#include "velmora-qor-webrtc/src/tube/remote_signalling.hpp"
#include "velmora-qor-webrtc/src/tube_registry.hpp"
#include "velmora-qor-webrtc/src/webrtc_core.hpp"

namespace velmora_qor_webrtc::python {

namespace {

using platform::async::Task;
using SignallingText = tl::expected<std::string, std::string>;

TubePtr signalling_tube(const std::string& tube_id) {
    return bound_registry().get_by_tube_id(tube_id);
}

// A fresh local description, marked with the version attribute. The tube reference is held to
// the end, so a tube removed meanwhile still answers (or fails) from its own peer connection.
Task<SignallingText> local_description_body(std::string tube_id, bool is_offer) {
    TubePtr tube = signalling_tube(tube_id);
    if (!tube) {
        co_return tl::make_unexpected(fmt::format("Tube not found: {}", tube_id));
    }
    auto making = create_session_description(tube->peer_connection.load(), is_offer);
    auto made = co_await std::move(making);
    if (!made) {
        co_return tl::make_unexpected(
            fmt::format("Failed to create {}: {}", is_offer ? "offer" : "answer", made.error()));
    }
    co_return encode_local_sdp(std::move(*made));
}

// None for an answer; the base64 answer to an offer.
Task<tl::expected<std::optional<std::string>, std::string>> set_remote_description_body(
    std::string tube_id, std::string sdp64, bool is_answer) {
    TubePtr tube = signalling_tube(tube_id);
    if (!tube) {
        co_return tl::make_unexpected(fmt::format("Tube not found: {}", tube_id));
    }
    auto sdp = decode_remote_sdp(sdp64);
    if (!sdp) {
        co_return tl::make_unexpected(std::move(sdp.error()));
    }
    auto applying = set_remote_description(tube, std::move(*sdp), is_answer);
    auto applied = co_await std::move(applying);
    if (!applied) {
        co_return tl::make_unexpected(
            fmt::format("Failed to set remote description: {}", applied.error()));
    }
    if (is_answer) {
        co_return std::optional<std::string>();
    }
    auto making = create_session_description(tube->peer_connection.load(), false);
    auto answer = co_await std::move(making);
    if (!answer) {
        co_return tl::make_unexpected(fmt::format("Failed to create answer: {}", answer.error()));
    }
    co_return encode_local_sdp(std::move(*answer));
}

// Nothing waits for it: a failure is only logged.
Task<void> add_ice_candidate_body(std::string tube_id, std::string candidate) {
    tl::expected<void, std::string> added;
    if (TubePtr tube = signalling_tube(tube_id)) {
        auto adding = add_ice_candidate(tube, std::move(candidate));
        auto outcome = co_await std::move(adding);
        if (!outcome) {
            added = tl::make_unexpected(
                fmt::format("Failed to add ICE candidate: {}", outcome.error()));
        }
    } else {
        added = tl::make_unexpected(fmt::format("Tube not found: {}", tube_id));
    }
    if (!added) {
        VQ_WARN(kTubeRegistryBindingTarget,
                "Error adding ICE candidate for tube {}: {} (conversation_id: -)", tube_id,
                added.error());
    }
}

// The entry point of the two methods that take only a tube id and hand back a base64 text.
template <class MakeBody>
PyObject* tube_id_to_text(const char* method, PyObject* args, PyObject* kwargs, MakeBody body) {
    return guarded([&]() -> PyObject* {
        auto tube_id = one_text_argument(method, "tube_id", args, kwargs);
        if (!tube_id) {
            return nullptr;
        }
        Task<SignallingText> operation = body(std::move(*tube_id));
        SignallingText result = block_on_without_gil(GilToken{}, std::move(operation));
        if (!result) {
            return raise_runtime_error(result.error());
        }
        return py_text(*result);
    });
}

}  // namespace

PyObject* registry_create_offer(PyObject*, PyObject* args, PyObject* kwargs) {
    return tube_id_to_text("create_offer", args, kwargs, [](std::string tube_id) {
        return local_description_body(std::move(tube_id), true);
    });
}

PyObject* registry_create_answer(PyObject*, PyObject* args, PyObject* kwargs) {
    return tube_id_to_text("create_answer", args, kwargs, [](std::string tube_id) {
        return local_description_body(std::move(tube_id), false);
    });
}

PyObject* registry_restart_ice(PyObject*, PyObject* args, PyObject* kwargs) {
    return tube_id_to_text("restart_ice", args, kwargs,
                           [](std::string tube_id) { return restart_ice(std::move(tube_id)); });
}

PyObject* registry_set_remote_description(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static constexpr std::array<Param, 3> kParams{
            {{"tube_id", false}, {"sdp", false}, {"is_answer", true}}};
        std::vector<PyObject*> a;
        if (!bind_arguments(registry_method_qualname("set_remote_description"), args, kwargs,
                            kParams, a)) {
            return nullptr;
        }
        auto tube_id = to_text(a[0], "tube_id");
        if (!tube_id) {
            return nullptr;
        }
        auto sdp = to_text(a[1], "sdp");
        if (!sdp) {
            return nullptr;
        }
        // Omitted is False; an explicit None is a wrong type like any other.
        std::optional<bool> is_answer = false;
        if (a[2] != nullptr) {
            is_answer = to_flag(a[2], "is_answer");
            if (!is_answer) {
                return nullptr;
            }
        }
        auto operation =
            set_remote_description_body(std::move(*tube_id), std::move(*sdp), *is_answer);
        auto result = block_on_without_gil(GilToken{}, std::move(operation));
        if (!result) {
            return raise_runtime_error(result.error());
        }
        if (!*result) {
            Py_RETURN_NONE;
        }
        return py_text(**result);
    });
}

PyObject* registry_add_ice_candidate(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static constexpr std::array<Param, 2> kParams{{{"tube_id", false}, {"candidate", false}}};
        std::vector<PyObject*> a;
        if (!bind_arguments(registry_method_qualname("add_ice_candidate"), args, kwargs, kParams,
                            a)) {
            return nullptr;
        }
        auto tube_id = to_text(a[0], "tube_id");
        if (!tube_id) {
            return nullptr;
        }
        auto candidate = to_text(a[1], "candidate");
        if (!candidate) {
            return nullptr;
        }
        // Nothing is awaited, so the lock stays held; a callback may call this too.
        Task<void> task = add_ice_candidate_body(std::move(*tube_id), std::move(*candidate));
        get_runtime()->spawn(std::move(task));
        Py_RETURN_NONE;
    });
}

}  // namespace velmora_qor_webrtc::python
