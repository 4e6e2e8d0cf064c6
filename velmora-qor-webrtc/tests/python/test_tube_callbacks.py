"""What a signal callback may call back into the registry: the bounded closes work from there,
a method that blocks on the runtime is refused with a RuntimeError instead of hanging the tube's
signal task."""

import json
import threading
import time

import pytest

import velmora_qor_webrtc as m
from tube_life_support import (TubePair, assert_registry_empty, echo, echo_through,  # noqa: F401
                               pattern, registry)

REFUSED_IN_CALLBACK = (
    "Cannot start a runtime from within a runtime. This happens because a function (like "
    "`block_on`) attempted to block the current thread while the thread is being used to drive "
    "asynchronous tasks.")


class CloseFromCallback:
    """The server tube's extra signal handler: once its connection reports "connected", it waits
    (holding the tube's signal task, never its network) until the test lets it go, asks for an
    offer (refused there), then runs `close` on its own tube and keeps what each call gave."""

    def __init__(self, registry, close):
        self.registry = registry
        self.close = close
        self.go = threading.Event()
        self.done = threading.Event()
        self.refusal = None
        self.outcome = "not called"
        self.took = None

    def __call__(self, signal):
        if (signal["kind"], signal["data"]) != ("connection_state_changed", "connected"):
            return
        self.go.wait(timeout=60)
        try:
            self.registry.create_offer(signal["tube_id"])
            self.refusal = "create_offer returned"
        except RuntimeError as e:
            self.refusal = str(e)
        start = time.monotonic()
        try:
            self.outcome = self.close(self.registry, signal)
        except Exception as e:  # noqa: BLE001 - whatever it was is the finding
            self.outcome = e
        self.took = time.monotonic() - start
        self.done.set()


# Each bounded close, called from the callback with the tube's own ids.
CLOSES = [
    pytest.param(lambda r, s: r.close_tube(s["tube_id"], m.PyCloseConnectionReason.Error.value()),
                 id="close_tube"),
    pytest.param(lambda r, s: r.close_connection(s["conversation_id"], 1), id="close_connection"),
]


@pytest.mark.parametrize("close", CLOSES)
def test_callback_closes_its_own_tube_and_cannot_block(registry, echo, close):
    hook = CloseFromCallback(registry, close)
    pair = TubePair(registry, echo.port, trickle_ice=True, on_server_signal=hook)
    try:
        assert pair.wait_connected()
        # The tunnel works while the callback holds the signal task.
        body = pattern(256 * 1024, 3)
        assert echo_through(pair.listening, body) == body
        hook.go.set()
        # Both ends follow the close the callback made, and the listener stops with them.
        assert hook.done.wait(20)
        assert pair.wait_gone(), (hook.refusal, hook.outcome)
        assert hook.refusal == REFUSED_IN_CALLBACK
        assert hook.outcome is None
        assert hook.took < 10
        # The reason given in the callback reached the peer with the close.
        # Queued while the callback ran; delivered once it returned.
        assert pair.server_signals.wait("channel_closed"), pair.server_signals.seen
        assert pair.client_signals.wait("channel_closed"), pair.client_signals.seen
        heard = [json.loads(n["data"])["close_reason"]
                 for n in pair.client_signals.of_kind("channel_closed")]
        assert [(r["code"], r["name"]) for r in heard] == [(1, "Error")], heard
        with pytest.raises(OSError):
            echo_through(pair.listening, pattern(16, 1), limit=2)
        assert_registry_empty(registry)
    finally:
        pair.close_what_is_left()
