// The lookups that read the registry's maps on the calling thread, without waiting for the actor
// or for any tube: each takes one shard's read lock at a time, so a listing is a snapshot per
// shard and never blocks behind a creation or a close.
#include "velmora-qor-webrtc/src/python/tube_registry_binding/query_methods.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log/log.hpp"
#include "velmora-qor-webrtc/src/python/gil.hpp"
#include "velmora-qor-webrtc/src/python/tube_registry_binding.hpp"
#include "velmora-qor-webrtc/src/python/tube_registry_binding/bound_registry.hpp"
#include "velmora-qor-webrtc/src/python/tube_registry_binding/text_argument.hpp"
#include "velmora-qor-webrtc/src/python/utils.hpp"
#include "velmora-qor-webrtc/src/tube_registry/maps.hpp"

namespace velmora_qor_webrtc::python {

namespace {

// The list is built by appending rather than by sizing it first. A failure at any item therefore
// releases the partial list through the PyRef and returns null with the exception set.
PyObject* text_list(const std::vector<std::string>& items) {
    PyRef list = PyRef::steal(PyList_New(0));
    if (!list) {
        return nullptr;
    }
    for (const auto& s : items) {
        PyRef item = PyRef::steal(py_text(s));
        if (!item || PyList_Append(list.get(), item.get()) < 0) {
            return nullptr;
        }
    }
    return list.release();
}

// Fetches the maps again from bound_registry() on every call instead of caching them.
TubeMaps& maps() {
    return *bound_registry().maps();
}

// Scans every conversation mapping and keeps those whose tube id equals tube_id, so the cost grows
// with the number of conversations. The ids are moved out of the snapshot that entries() returns,
// which leaves the map itself untouched.
std::vector<std::string> conversations_of(std::string_view tube_id) {
    std::vector<std::string> ids;
    for (auto& [conversation_id, mapped] : maps().conversations.entries()) {
        if (mapped == tube_id) {
            ids.push_back(std::move(conversation_id));
        }
    }
    return ids;
}

void log_tube_lines(const std::string& tube_id) {
    VQ_DEBUG(kTubeRegistryBindingTarget, "Tube ID: {}", tube_id);
    const auto conversations = conversations_of(tube_id);
    if (conversations.empty()) {
        VQ_DEBUG(kTubeRegistryBindingTarget, "  └─ No conversations");
    } else {
        VQ_DEBUG(kTubeRegistryBindingTarget, "  └─ Conversations ({}):", conversations.size());
        for (size_t i = 0; i < conversations.size(); ++i) {
            // The last conversation gets the closing branch; for example, with two conversations
            // "a" and "b", the lines read "├─ a" and then "└─ b".
            const char* branch = i + 1 == conversations.size() ? "└─" : "├─";
            VQ_DEBUG(kTubeRegistryBindingTarget, "     {}  {}", branch, conversations[i]);
        }
    }
    // Looked up again: the tube may have left the registry since the snapshot.
    TubePtr tube = maps().get_by_tube_id(tube_id);
    // This is true only when the tube still exists and holds a signal sender; a tube that has gone
    // logs "None".
    const bool signalling = tube && tube->signal_sender.has_value();
    VQ_DEBUG(kTubeRegistryBindingTarget, "  └─ Signal channel: {} (conversation_id: -)",
             signalling ? "Active" : "None");
}

// One snapshot serves for both the total and the printed lines, so the count always matches the
// number of lines that follow.
void log_conversation_mappings() {
    const auto mappings = maps().conversations.entries();
    VQ_DEBUG(kTubeRegistryBindingTarget, "=== Conversation Mappings === (conversation_id: -)");
    VQ_DEBUG(kTubeRegistryBindingTarget, "Total mappings: {} (conversation_id: -)",
             mappings.size());
    for (const auto& [conversation_id, tube_id] : mappings) {
        VQ_DEBUG(kTubeRegistryBindingTarget, "  {} → {} (conversation_id: -)", conversation_id,
                 tube_id);
    }
    VQ_DEBUG(kTubeRegistryBindingTarget, "=========================== (conversation_id: -)");
}

}  // namespace

// Any non-zero size in the tube map gives True.
PyObject* registry_has_active_tubes(PyObject*, PyObject*) {
    return guarded([]() -> PyObject* { return PyBool_FromLong(maps().tubes.size() != 0); });
}

PyObject* registry_active_tube_count(PyObject*, PyObject*) {
    return guarded([]() -> PyObject* { return PyLong_FromSize_t(maps().tubes.size()); });
}

// Checks only the tube map; a tube id that appears only in conversation mappings gives False.
PyObject* registry_tube_found(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto tube_id = one_text_argument("tube_found", "tube_id", args, kwargs);
        if (!tube_id) {
            return nullptr;
        }
        return PyBool_FromLong(maps().tubes.get(*tube_id).has_value());
    });
}

PyObject* registry_all_tube_ids(PyObject*, PyObject*) {
    return guarded([]() -> PyObject* { return text_list(bound_registry().all_tube_ids()); });
}

// Answered from a scan of the conversation map, so an unknown tube gives an empty list rather than
// an error.
PyObject* registry_get_conversation_ids_by_tube_id(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto tube_id =
            one_text_argument("get_conversation_ids_by_tube_id", "tube_id", args, kwargs);
        if (!tube_id) {
            return nullptr;
        }
        return text_list(conversations_of(*tube_id));
    });
}

// The connection id is looked up as a conversation id, and None is returned when no mapping
// exists.
PyObject* registry_tube_id_from_connection_id(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto connection_id =
            one_text_argument("tube_id_from_connection_id", "connection_id", args, kwargs);
        if (!connection_id) {
            return nullptr;
        }
        // The conversation map alone answers: the tube it names may already be gone.
        auto tube_id = bound_registry().tube_id_for_conversation(*connection_id);
        if (!tube_id) {
            Py_RETURN_NONE;
        }
        return py_text(*tube_id);
    });
}

// Does a case-sensitive substring match against tube ids. An empty search term matches every id,
// because find of an empty string returns 0.
PyObject* registry_find_tubes(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto term = one_text_argument("find_tubes", "search_term", args, kwargs);
        if (!term) {
            return nullptr;
        }
        std::vector<std::string> found;
        for (auto& id : bound_registry().all_tube_ids()) {
            if (id.find(*term) != std::string::npos) {
                found.push_back(std::move(id));
            }
        }
        return text_list(found);
    });
}

// A missing tube raises RuntimeError here instead of returning None. The result is the live tube's
// own id, so the tube must still exist and not just its mapping.
PyObject* registry_get_tube_id_by_conversation_id(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto conversation_id =
            one_text_argument("get_tube_id_by_conversation_id", "conversation_id", args, kwargs);
        if (!conversation_id) {
            return nullptr;
        }
        TubePtr tube = bound_registry().get_by_conversation_id(*conversation_id);
        if (!tube) {
            const std::string text = "No tube found for conversation: " + *conversation_id;
            PyErr_SetString(PyExc_RuntimeError, text.c_str());
            return nullptr;
        }
        return py_text(tube->id);
    });
}

// Writes only to the debug log and returns None. The total is read once, but the tubes are then
// listed from a fresh all_tube_ids(), so the lines can show changes made after the count was
// taken.
PyObject* registry_print_tubes_with_connections(PyObject*, PyObject*) {
    return guarded([]() -> PyObject* {
        const size_t total = maps().tubes.size();
        VQ_DEBUG(kTubeRegistryBindingTarget, "=== Tube Registry Status ===");
        VQ_DEBUG(kTubeRegistryBindingTarget, "Total tubes: {}", total);
        VQ_DEBUG(kTubeRegistryBindingTarget, "Has tubes: {}", total != 0 ? "true" : "false");
        if (total == 0) {
            VQ_DEBUG(kTubeRegistryBindingTarget, "No active tubes.");
            Py_RETURN_NONE;
        }
        for (const auto& tube_id : bound_registry().all_tube_ids()) {
            log_tube_lines(tube_id);
        }
        log_conversation_mappings();
        Py_RETURN_NONE;
    });
}

}  // namespace velmora_qor_webrtc::python
