"""The administration methods as the class publishes them: their place in the method table,
their text signatures (which inspect reads) and the first line of their documentation."""

import inspect

import pytest

import velmora_qor_webrtc as m

# In table order.
METHODS = [
    ("refresh_connections", "($self, vlt_config_from_python, client_version)",
     "Refresh connections on router - collect all callback tokens and send to router"),
    ("configure_resource_limits", "($self, config)", "Configure resource management limits"),
    ("get_resource_status", "($self)", "Get current resource management status and statistics"),
    ("cleanup_stale_turn_connections", "($self)",
     "Clean up stale TURN connections from the connection pool"),
    ("post_connection_state",
     '($self, vlt_config, connection_state, token, is_terminated=None, client_version="unknown", '
     "recording_duration=None, closure_reason=None, ai_overall_risk_level=None, "
     "ai_overall_summary=None)", "Post connection state to the router"),
    ("get_tube_circuit_breaker_stats", "($self, tube_id)",
     "Get detailed circuit breaker statistics for a specific tube"),
    ("get_tube_circuit_breaker_health", "($self, tube_id)",
     "Check if a tube's circuit breaker is healthy (closed state)"),
    ("send_handler_data", "($self, conversation_id, conn_no, data)",
     "Send data from Python handler to WebRTC for forwarding to the remote peer"),
    ("open_handler_connection", "($self, conversation_id, conn_no, connect_as_payload=None)",
     "Open a virtual connection in PythonHandler protocol mode"),
    ("close_handler_connection", "($self, conversation_id, conn_no, reason)",
     "Close a virtual connection in PythonHandler protocol mode"),
    ("initialize_instance_id", "($self, instance_id=None)",
     "Initialize the global instance ID for all router requests"),
]


def test_the_methods_keep_their_table_order():
    mine = {name for name, _, _ in METHODS}
    listed = [name for name in vars(m.PyTubeRegistry) if name in mine]
    assert listed == [name for name, _, _ in METHODS]


@pytest.mark.parametrize("name, signature, first_line", METHODS)
def test_text_signature_and_documentation(name, signature, first_line):
    method = getattr(m.PyTubeRegistry, name)
    assert method.__text_signature__ == signature
    assert method.__doc__.splitlines()[0] == first_line
    # Every parameter binds by position or by keyword.
    params = list(inspect.signature(method).parameters.values())[1:]
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in params)
