"""Connections that ask for a built-in protocol handler ("use_tessel": "true") on a tube made with
a Python handler are served by that handler: two real tubes, a client on the listening tube's
port, and the Python handler on the other tube answering through send_handler_data and
close_handler_connection. Without a Python handler the request is refused.

Named to run after test_statistics.py: the probe module it loads carries a second copy of the
WebRTC stack, and once this module's peer connections have come first, the probe's own first one
leaves this module's later connections unable to connect."""

import socket
import threading

import pytest

from tube_life_support import TubePair, pattern, registry, wait_for  # noqa: F401

BUILTIN_RDP = {"conversationType": "rdp", "guacd_params": {"use_tessel": "true"}}


class EchoingHandler:
    """A Python handler that echoes every payload and keeps every event."""

    def __init__(self, registry, echo=True):
        self.registry = registry
        self.echo = echo
        self.events = []
        self.cond = threading.Condition()

    def __call__(self, batch):
        for event in batch:
            if self.echo and event["type"] == "data":
                self.registry.send_handler_data(event["conversation_id"], event["conn_no"],
                                                event["payload"])
        with self.cond:
            self.events.extend(batch)
            self.cond.notify_all()

    def wait(self, predicate, limit=20.0):
        with self.cond:
            return self.cond.wait_for(lambda: predicate(self.events), timeout=limit)

    def received(self, conn_no):
        with self.cond:
            return b"".join(e["payload"] for e in self.events
                            if e["type"] == "data" and e["conn_no"] == conn_no)

    def kinds(self, conn_no):
        with self.cond:
            return [e["type"] for e in self.events if e["conn_no"] == conn_no]


def receive_exactly(sock, size, limit=30.0):
    sock.settimeout(limit)
    out = bytearray()
    while len(out) < size:
        chunk = sock.recv(65536)
        if not chunk:
            break
        out.extend(chunk)
    return bytes(out)


def reads_end_of_stream(sock, limit=20.0):
    sock.settimeout(limit)
    try:
        return sock.recv(1) == b""
    except ConnectionResetError:
        return True


@pytest.fixture
def served(registry):  # noqa: F811
    handler = EchoingHandler(registry)
    pair = TubePair(registry, 0, True, client_settings=BUILTIN_RDP, handler_callback=handler)
    try:
        assert pair.wait_connected()
        yield pair, handler
    finally:
        pair.close_what_is_left()


def connect(pair):
    host, port = pair.listening.rsplit(":", 1)
    return socket.create_connection((host, int(port)), timeout=10)


def test_bytes_cross_both_ways_exactly(served):
    pair, handler = served
    body = pattern(300_000, 7)
    with connect(pair) as client:
        assert handler.wait(lambda events: any(e["type"] == "connection_opened"
                                               for e in events))
        opened = [e for e in handler.events if e["type"] == "connection_opened"]
        assert opened == [{"type": "connection_opened", "conn_no": 1,
                           "conversation_id": pair.client_conversation}]
        sender = threading.Thread(target=client.sendall, args=(body,))
        sender.start()
        echoed = receive_exactly(client, len(body))
        sender.join(10)
        assert handler.received(1) == body
        assert echoed == body


def test_the_client_closing_tells_python(served):
    pair, handler = served
    with connect(pair) as client:
        client.sendall(b"last words")
        assert receive_exactly(client, 10) == b"last words"
    assert handler.wait(lambda events: any(e["type"] == "connection_closed" for e in events))
    assert handler.kinds(1) == ["connection_opened", "data", "connection_closed"]
    # The listening side let the connection go as well: a new client gets a new number.
    with connect(pair) as again:
        again.sendall(b"next")
        assert receive_exactly(again, 4) == b"next"
    assert handler.wait(lambda events: any(e["conn_no"] == 2 for e in events))


def test_python_closing_ends_the_client(served, registry):  # noqa: F811
    pair, handler = served
    with connect(pair) as client:
        client.sendall(b"hello")
        assert receive_exactly(client, 5) == b"hello"
        assert registry.close_handler_connection(pair.client_conversation, 1, 0) is None
        assert reads_end_of_stream(client)
    # Python asked for the close, so it is not told of it again.
    assert handler.kinds(1) == ["connection_opened", "data"]


def test_without_a_python_handler_the_request_is_refused(registry):  # noqa: F811
    pair = TubePair(registry, 0, True, client_settings=BUILTIN_RDP)
    try:
        assert pair.wait_connected()
        with connect(pair) as client:
            client.sendall(b"anyone there?")
            assert reads_end_of_stream(client)
    finally:
        pair.close_what_is_left()
