/*
 * Declares the PyTubeRegistry methods that query tubes and conversations or set registry-wide
 * values, together with their Python docstrings. The declarations fall into two groups: the first
 * reads the registry maps directly on the calling thread, and the second waits on the runtime.
 * Each docstring begins with a "name($self, ...)\n--\n\n" line, which CPython turns into the
 * method's __text_signature__. That signature line must therefore list the same arguments the
 * method accepts.
 */
#pragma once
// The PyTubeRegistry methods that look into the process-wide registry and set its few
// registry-wide values: lookups of tubes and conversations, a tube's status and its peer
// connection's state, the debugging dump, server mode, conversation association and the
// admission figures.
#include <Python.h>

namespace velmora_qor_webrtc::python {

// Read the maps on the calling thread.
PyObject* registry_has_active_tubes(PyObject* self, PyObject* unused);
// The (self, unused) forms are registered with METH_NOARGS, for which CPython always passes null
// as the second argument.
PyObject* registry_active_tube_count(PyObject* self, PyObject* unused);
// The (self, args, kwargs) forms are registered with METH_VARARGS | METH_KEYWORDS, so callers may
// name the argument, as in tube_found(tube_id="x").
PyObject* registry_tube_found(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* registry_all_tube_ids(PyObject* self, PyObject* unused);
PyObject* registry_get_conversation_ids_by_tube_id(PyObject* self, PyObject* args,
                                                   PyObject* kwargs);
PyObject* registry_tube_id_from_connection_id(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* registry_find_tubes(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* registry_get_tube_id_by_conversation_id(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* registry_print_tubes_with_connections(PyObject* self, PyObject* unused);

// Wait for the runtime with the interpreter lock released.
PyObject* registry_get_connection_state(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* registry_get_tube_status(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* registry_set_server_mode(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* registry_is_server_mode(PyObject* self, PyObject* unused);
PyObject* registry_associate_conversation(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* registry_check_capacity(PyObject* self, PyObject* unused);

inline constexpr const char* kGetConnectionStateDoc =
    "get_connection_state($self, tube_id)\n--\n\n"
    "Get connection state of a tube (ICE connection state: Connected, Disconnected, etc.)";
// The text after the signature line is the method's Python help; it lists the status strings that
// callers may compare against.
inline constexpr const char* kGetTubeStatusDoc =
    "get_tube_status($self, tube_id)\n--\n\n"
    "Get tube status (new, initializing, connecting, active, ready, failed, closing, closed, "
    "disconnected)\n"
    "\"ready\" indicates the data channel is open and operational - safe to send/receive data.\n"
    "Use this instead of get_connection_state() when you need to know if the tube is ready for "
    "data.";
inline constexpr const char* kHasActiveTubesDoc =
    "has_active_tubes($self)\n--\n\nCheck if there are any active tubes";
inline constexpr const char* kActiveTubeCountDoc =
    "active_tube_count($self)\n--\n\nGet count of active tubes";
// The signature line names the argument server_mode, which is the keyword callers can pass.
inline constexpr const char* kSetServerModeDoc =
    "set_server_mode($self, server_mode)\n--\n\nSet server mode in the registry";
inline constexpr const char* kIsServerModeDoc =
    "is_server_mode($self)\n--\n\nCheck if the registry is in server mode";
// Both arguments appear in the signature, in the order positional callers must use.
inline constexpr const char* kAssociateConversationDoc =
    "associate_conversation($self, tube_id, connection_id)\n--\n\n"
    "Associate a conversation ID with a tube";
inline constexpr const char* kTubeFoundDoc =
    "tube_found($self, tube_id)\n--\n\nfind if a tube already exists";
inline constexpr const char* kAllTubeIdsDoc = "all_tube_ids($self)\n--\n\nGet all tube IDs";
inline constexpr const char* kGetConversationIdsByTubeIdDoc =
    "get_conversation_ids_by_tube_id($self, tube_id)\n--\n\nGet all Conversation IDs by Tube ID";
inline constexpr const char* kTubeIdFromConnectionIdDoc =
    "tube_id_from_connection_id($self, connection_id)\n--\n\nfind tube by connection ID";
inline constexpr const char* kFindTubesDoc =
    "find_tubes($self, search_term)\n--\n\n"
    "Find tubes by partial match of tube ID or conversation ID";
inline constexpr const char* kGetTubeIdByConversationIdDoc =
    "get_tube_id_by_conversation_id($self, conversation_id)\n--\n\n"
    "Get a tube object by conversation ID";
inline constexpr const char* kPrintTubesWithConnectionsDoc =
    "print_tubes_with_connections($self)\n--\n\n"
    "Print all existing tubes with their connections for debugging";
// The lines after the blank line make up the docstring body; only the first line is the signature.
inline constexpr const char* kCheckCapacityDoc =
    "check_capacity($self)\n--\n\n"
    "Check registry capacity for backpressure coordination\n"
    "Returns metrics that Python can use to decide whether to create more tubes";

}  // namespace velmora_qor_webrtc::python
