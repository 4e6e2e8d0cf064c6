"""A connection that asks for a built-in protocol handler ("use_tessel": "true") is refused, also
on a tube made with a Python handler: two real tubes, a client on the listening tube's port, and
the Python handler of the other tube, which never hears of the refused connection.

Named to run after test_statistics.py: the probe module it loads carries a second copy of the
WebRTC stack, and once this module's peer connections have come first, the probe's own first one
leaves this module's later connections unable to connect."""

import socket
import threading

import pytest

from tube_life_support import TubePair, registry  # noqa: F401

BUILTIN_RDP = {"conversationType": "rdp", "guacd_params": {"use_tessel": "true"}}


class RecordingHandler:
    """A Python handler that keeps every event it is handed."""

    def __init__(self):
        self.events = []
        self.lock = threading.Lock()

    def __call__(self, batch):
        with self.lock:
            self.events.extend(batch)

    def seen(self):
        with self.lock:
            return list(self.events)


def reads_end_of_stream(sock, limit=20.0):
    sock.settimeout(limit)
    try:
        return sock.recv(1) == b""
    except ConnectionResetError:
        return True


@pytest.mark.parametrize("with_handler", [True, False], ids=["python-handler", "no-handler"])
def test_a_builtin_handler_request_is_refused(registry, with_handler):  # noqa: F811
    handler = RecordingHandler() if with_handler else None
    pair = TubePair(registry, 0, True, client_settings=BUILTIN_RDP, handler_callback=handler)
    try:
        assert pair.wait_connected()
        host, port = pair.listening.rsplit(":", 1)
        with socket.create_connection((host, int(port)), timeout=10) as client:
            client.sendall(b"anyone there?")
            assert reads_end_of_stream(client)
        if handler is not None:
            assert handler.seen() == []
    finally:
        pair.close_what_is_left()
