"""Every clean-up, query and server-mode method of PyTubeRegistry refuses bad arguments with the
binder's exception and text before doing any work, and reports an unknown id as RuntimeError
with its own text. Nothing here creates a tube; ids are unique to this file, so the table holds
whatever else the process has registered."""

import re
import uuid

import pytest

import velmora_qor_webrtc as m

UNKNOWN = "unknown-" + uuid.uuid4().hex
Q = "PyTubeRegistry."

NO_ARGUMENTS = ["cleanup_all", "__del__", "do_force_cleanup", "shutdown_runtime",
                "has_active_tubes", "active_tube_count", "is_server_mode", "all_tube_ids",
                "print_tubes_with_connections", "check_capacity"]


@pytest.fixture(scope="module")
def registry():
    r = m.PyTubeRegistry()
    # Marked as cleaned up, so that its drop does not make the registry forget the tubes that
    # other tests of this process may hold.
    r.cleanup_tubes([])
    return r


@pytest.mark.parametrize("method", NO_ARGUMENTS)
def test_methods_without_parameters_refuse_any_argument(registry, method):
    with pytest.raises(TypeError, match=re.escape(f"{method}() takes no arguments (1 given)")):
        getattr(registry, method)(1)
    with pytest.raises(TypeError, match="takes no keyword arguments"):
        getattr(registry, method)(x=1)


# (method, args, kwargs, exception type, exact message, parameter named by the note or None)
ERRORS = [
    ("cleanup_tubes", (), {}, TypeError,
     Q + "cleanup_tubes() missing 1 required positional argument: 'tube_ids'", None),
    ("cleanup_tubes", ("abc",), {}, TypeError, "Can't extract `str` to a list", "tube_ids"),
    ("cleanup_tubes", (["a", 1],), {}, TypeError,
     "'int' object is not an instance of 'str'", "tube_ids"),
    ("cleanup_tubes", ((None,),), {}, TypeError, "'None' is not an instance of 'str'", "tube_ids"),
    ("cleanup_tubes", (5,), {}, TypeError, "'int' object is not an instance of 'Sequence'",
     "tube_ids"),
    ("cleanup_tubes", ([],), {"ids": []}, TypeError,
     Q + "cleanup_tubes() got an unexpected keyword argument 'ids'", None),
    ("get_connection_state", (5,), {}, TypeError,
     "'int' object is not an instance of 'str'", "tube_id"),
    ("get_connection_state", (UNKNOWN,), {}, RuntimeError,
     f"Failed to get connection state: Tube not found: {UNKNOWN}", None),
    ("get_tube_status", (None,), {}, TypeError, "'None' is not an instance of 'str'", "tube_id"),
    ("get_tube_status", (), {"tube_id": UNKNOWN}, RuntimeError,
     f"Failed to get tube status: Tube not found: {UNKNOWN}", None),
    ("set_server_mode", (), {}, TypeError,
     Q + "set_server_mode() missing 1 required positional argument: 'server_mode'", None),
    ("set_server_mode", (1,), {}, TypeError,
     "'int' object is not an instance of 'bool'", "server_mode"),
    ("set_server_mode", ("yes",), {}, TypeError,
     "'str' object is not an instance of 'bool'", "server_mode"),
    ("associate_conversation", ("t",), {}, TypeError,
     Q + "associate_conversation() missing 1 required positional argument: 'connection_id'",
     None),
    ("associate_conversation", (), {}, TypeError,
     Q + "associate_conversation() missing 2 required positional arguments: "
     "'tube_id' and 'connection_id'", None),
    ("associate_conversation", ("t", "c", "x"), {}, TypeError,
     Q + "associate_conversation() takes 2 positional arguments but 3 were given", None),
    ("associate_conversation", (1, 2), {}, TypeError,
     "'int' object is not an instance of 'str'", "tube_id"),
    ("associate_conversation", ("t", 2), {}, TypeError,
     "'int' object is not an instance of 'str'", "connection_id"),
    ("tube_found", (b"t",), {}, TypeError, "'bytes' object is not an instance of 'str'", "tube_id"),
    ("tube_found", ("t",), {"tube_id": "u"}, TypeError,
     Q + "tube_found() got multiple values for argument 'tube_id'", None),
    ("get_conversation_ids_by_tube_id", (), {"tube_id": 1.5}, TypeError,
     "'float' object is not an instance of 'str'", "tube_id"),
    ("tube_id_from_connection_id", (), {"connection_id": None}, TypeError,
     "'None' is not an instance of 'str'", "connection_id"),
    ("find_tubes", (), {"term": "x"}, TypeError,
     Q + "find_tubes() got an unexpected keyword argument 'term'", None),
    ("find_tubes", (["x"],), {}, TypeError,
     "'list' object is not an instance of 'str'", "search_term"),
    ("get_tube_id_by_conversation_id", (7,), {}, TypeError,
     "'int' object is not an instance of 'str'", "conversation_id"),
    ("get_tube_id_by_conversation_id", (UNKNOWN,), {}, RuntimeError,
     f"No tube found for conversation: {UNKNOWN}", None),
]


@pytest.mark.parametrize("method, args, kwargs, exc, message, param", ERRORS,
                         ids=[f"{e[0]}-{i}" for i, e in enumerate(ERRORS)])
def test_error_table(registry, method, args, kwargs, exc, message, param):
    with pytest.raises(exc) as info:
        getattr(registry, method)(*args, **kwargs)
    assert type(info.value) is exc
    assert str(info.value) == message
    notes = getattr(info.value, "__notes__", [])
    assert notes == ([f"while processing '{param}'"] if param else [])


def test_docs_and_text_signatures():
    expected = {
        "cleanup_all": ("($self)", "Clean up all tubes and resources in the registry"),
        "cleanup_tubes": ("($self, tube_ids)", "Clean up specific tubes by ID"),
        "__del__": ("($self)", "Python destructor - safety net cleanup"),
        "do_force_cleanup": ("($self)",
                             "Internal Force cleanup for __del__ - more permissive error handling"),
        "get_connection_state": (
            "($self, tube_id)",
            "Get connection state of a tube (ICE connection state: Connected, Disconnected, etc.)"),
        "has_active_tubes": ("($self)", "Check if there are any active tubes"),
        "active_tube_count": ("($self)", "Get count of active tubes"),
        "set_server_mode": ("($self, server_mode)", "Set server mode in the registry"),
        "is_server_mode": ("($self)", "Check if the registry is in server mode"),
        "associate_conversation": ("($self, tube_id, connection_id)",
                                   "Associate a conversation ID with a tube"),
        "tube_found": ("($self, tube_id)", "find if a tube already exists"),
        "all_tube_ids": ("($self)", "Get all tube IDs"),
        "get_conversation_ids_by_tube_id": ("($self, tube_id)",
                                            "Get all Conversation IDs by Tube ID"),
        "tube_id_from_connection_id": ("($self, connection_id)", "find tube by connection ID"),
        "find_tubes": ("($self, search_term)",
                       "Find tubes by partial match of tube ID or conversation ID"),
        "get_tube_id_by_conversation_id": ("($self, conversation_id)",
                                           "Get a tube object by conversation ID"),
        "print_tubes_with_connections": (
            "($self)", "Print all existing tubes with their connections for debugging"),
    }
    for name, (signature, doc) in expected.items():
        method = getattr(m.PyTubeRegistry, name)
        assert method.__text_signature__ == signature, name
        assert method.__doc__ == doc, name
    assert m.PyTubeRegistry.shutdown_runtime.__doc__.startswith(
        "Shutdown the runtime - useful for clean process termination.\n")
    assert m.PyTubeRegistry.get_tube_status.__doc__.splitlines() == [
        "Get tube status (new, initializing, connecting, active, ready, failed, closing, closed, "
        "disconnected)",
        "\"ready\" indicates the data channel is open and operational - safe to send/receive data.",
        "Use this instead of get_connection_state() when you need to know if the tube is ready "
        "for data.",
    ]
    assert m.PyTubeRegistry.check_capacity.__doc__.splitlines() == [
        "Check registry capacity for backpressure coordination",
        "Returns metrics that Python can use to decide whether to create more tubes",
    ]
