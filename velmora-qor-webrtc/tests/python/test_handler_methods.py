"""The Python handler's methods: send_handler_data against the process-wide outbound queue (not
registered, registered, full, closed), open and close of handler connections without a serving
tube or channel, the argument errors of all three, and the bounded run mode from inside a
callback, where blocking methods are refused but these three still answer."""

import json

import pytest

import velmora_qor_webrtc_probe as probe

REFUSED_IN_RUNTIME = (
    "Cannot start a runtime from within a runtime. This happens because a function (like "
    "`block_on`) attempted to block the current thread while the thread is being used to drive "
    "asynchronous tasks.")

PRELUDE = """
import json
import velmora_qor_webrtc_probe as p
r = p.PyTubeRegistry()
def attempt(call):
    try:
        return call()
    except Exception as e:
        return [type(e).__name__, str(e)]
"""


def run_scenario(run_py, code):
    done = run_py(PRELUDE + code)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


def test_send_handler_data_through_the_outbound_queue(run_py):
    # The queue is process-wide and registered once, so the whole story runs in one process.
    steps = run_scenario(run_py, """
class Payload(bytes):
    pass
out = [attempt(lambda: r.send_handler_data("conv-a", 1, b"early"))]
p.register_outbound()
out.append(attempt(lambda: r.send_handler_data("conv-a", 1, b"abc")))
out.append(attempt(lambda: r.send_handler_data(conversation_id="conv-b", conn_no=4294967295,
                                               data=b"")))
out.append(attempt(lambda: r.send_handler_data("conv-a", 2, Payload(b"sub"))))
out.append([[c, n, d.decode()] for c, n, d in p.take_outbound()])
for i in range(1000):
    r.send_handler_data("conv-a", 7, b"x")
out.append(attempt(lambda: r.send_handler_data("conv-a", 7, b"one too many")))
out.append(len(p.take_outbound()))
p.drop_outbound()
out.append(attempt(lambda: r.send_handler_data("conv-a", 7, b"closed")))
print(json.dumps(out))
""")
    assert steps == [
        ["RuntimeError", "Failed to queue handler data: Outbound sender not initialized"],
        None,
        None,
        None,
        [["conv-a", 1, "abc"], ["conv-b", 4294967295, ""], ["conv-a", 2, "sub"]],
        ["RuntimeError", "Failed to queue handler data: Outbound queue full"],
        1000,
        ["RuntimeError", "Failed to queue handler data: Outbound channel closed"],
    ]


@pytest.mark.parametrize(
    "method, args, error, message, notes",
    [
        ("send_handler_data", ("c", 1, bytearray(b"x")), TypeError,
         "'bytearray' object is not an instance of 'bytes'", ["while processing 'data'"]),
        ("send_handler_data", ("c", 1, "text"), TypeError,
         "'str' object is not an instance of 'bytes'", ["while processing 'data'"]),
        ("send_handler_data", ("c", -1, b"x"), OverflowError,
         "number too small to fit in target type", ["while processing 'conn_no'"]),
        ("send_handler_data", ("c", 2**32, b"x"), OverflowError,
         "number too large to fit in target type", ["while processing 'conn_no'"]),
        ("send_handler_data", (None, 1, b"x"), TypeError, "'None' is not an instance of 'str'",
         ["while processing 'conversation_id'"]),
        ("send_handler_data", ("c", 1), TypeError, "PyTubeRegistry.send_handler_data() missing 1 "
         "required positional argument: 'data'", []),
        ("open_handler_connection", ("c", 1, "text"), TypeError, "Can't extract `str` to a list",
         ["while processing 'connect_as_payload'"]),
        ("open_handler_connection", ("c", 1, [1, 256]), OverflowError,
         "number too large to fit in target type", ["while processing 'connect_as_payload'"]),
        ("open_handler_connection", ("c", "1"), TypeError,
         "'str' object cannot be interpreted as an integer", ["while processing 'conn_no'"]),
        ("open_handler_connection", ("c",), TypeError, "PyTubeRegistry.open_handler_connection() "
         "missing 1 required positional argument: 'conn_no'", []),
        ("close_handler_connection", ("c", 1), TypeError, "PyTubeRegistry.close_handler_connection"
         "() missing 1 required positional argument: 'reason'", []),
        ("close_handler_connection", ("c", 1, -1), OverflowError,
         "number too small to fit in target type", ["while processing 'reason'"]),
        ("close_handler_connection", ("c", 1, 70000), OverflowError,
         "number too large to fit in target type", ["while processing 'reason'"]),
        ("close_handler_connection", ("c", 1, "4"), TypeError,
         "'str' object cannot be interpreted as an integer", ["while processing 'reason'"]),
    ],
)
def test_argument_errors(method, args, error, message, notes):
    with pytest.raises(error) as caught:
        getattr(probe.PyTubeRegistry(), method)(*args)
    assert str(caught.value) == message
    assert getattr(caught.value, "__notes__", []) == notes


# Every accepted form of the optional values reaches the tube lookup.
@pytest.mark.parametrize(
    "method, args, kwargs",
    [
        ("open_handler_connection", ("handler-nope", 1), {}),
        ("open_handler_connection", ("handler-nope", 1, None), {}),
        ("open_handler_connection", ("handler-nope", 1, b"\x00\x01"), {}),
        ("open_handler_connection", ("handler-nope", 1, bytearray(b"\xff")), {}),
        ("open_handler_connection", ("handler-nope", 1), {"connect_as_payload": [0, 255]}),
        ("close_handler_connection", ("handler-nope", 1, None), {}),
        ("close_handler_connection", ("handler-nope", 1), {"reason": 22}),
        ("close_handler_connection", ("handler-nope", 0, 500), {}),
    ],
)
def test_an_unknown_conversation_has_no_tube(method, args, kwargs):
    with pytest.raises(RuntimeError) as caught:
        getattr(probe.PyTubeRegistry(), method)(*args, **kwargs)
    assert str(caught.value) == "No tube found for conversation ID: handler-nope"


def test_a_tube_without_the_conversations_channel_names_the_failed_operation():
    registry = probe.PyTubeRegistry()
    probe.add_bare_tube("handler-bare-tube", "handler-bare-conversation", ["token"])
    try:
        with pytest.raises(RuntimeError) as opened:
            registry.open_handler_connection("handler-bare-conversation", 3, b"payload")
        with pytest.raises(RuntimeError) as closed:
            registry.close_handler_connection("handler-bare-conversation", 3, 0)
    finally:
        probe.forget_tube("handler-bare-tube")
    assert str(opened.value) == (
        "Failed to open handler connection: Channel not found: handler-bare-conversation")
    assert str(closed.value) == (
        "Failed to close handler connection: Channel not found: handler-bare-conversation")


def test_inside_a_callback_the_bounded_methods_answer_and_blocking_ones_are_refused():
    registry = probe.PyTubeRegistry()

    def callback():
        out = []
        for call in (
            lambda: registry.open_handler_connection("handler-cb", 1),
            lambda: registry.close_handler_connection("handler-cb", 1, None),
            lambda: registry.send_handler_data("handler-cb", 1, b"x"),
            lambda: registry.get_tube_circuit_breaker_health("handler-cb"),
            lambda: registry.refresh_connections("cfg", "v"),
        ):
            try:
                out.append(call())
            except RuntimeError as e:
                out.append(str(e))
        return out

    opened, closed, sent, health, refreshed = probe.in_callback(callback)
    assert opened == "No tube found for conversation ID: handler-cb"
    assert closed == "No tube found for conversation ID: handler-cb"
    # Never waits: it only offers the bytes to the queue.
    assert sent.startswith("Failed to queue handler data: ")
    for refused in (health, refreshed):
        assert refused == REFUSED_IN_RUNTIME, refused
