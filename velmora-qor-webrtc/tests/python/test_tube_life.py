"""Tubes made, joined and closed from Python: the refusals of each method, and two tubes of this
process carrying TCP connections to a loopback echo server. Everything talks to 127.0.0.1
only."""

import base64
import json
import re
import socket
import threading

import pytest

import velmora_qor_webrtc as m
from tube_life_support import (CLIENT_VERSION, TEST_MODE, TubePair, assert_registry_empty,
                               echo, echo_through, is_registered, pattern, registry,  # noqa: F401
                               wait_for)

Reason = m.PyCloseConnectionReason
VERSION_LINE = "a=velmora-webrtc:2.2.8\r\n"
SIGNAL_KEYS = ["tube_id", "kind", "data", "conversation_id", "signal_id"]


def b64(data):
    return base64.b64encode(data if isinstance(data, bytes) else data.encode()).decode()


def decoded_sdp(text):
    assert len(text) % 4 == 0, text
    return base64.b64decode(text, validate=True).decode()


def make_tube(registry, **overrides):
    arguments = dict(conversation_id="life-lone", settings={"conversationType": "tunnel"},
                     trickle_ice=True, callback_token="life-token", vrelay_server="",
                     client_version=CLIENT_VERSION, vlt_config=TEST_MODE)
    arguments.update(overrides)
    return registry.create_tube(**arguments)


@pytest.fixture(scope="class")
def lone_tube(registry):
    """A server-mode tube without a signal callback and without a peer: its offer is made, no
    answer ever comes."""
    made = make_tube(registry, conversation_id="life-lone",
                     settings={"conversationType": "tunnel", "local_listen_addr": "127.0.0.1:0"})
    yield made
    registry.close_tube(made["tube_id"])


MISSING = "no-such-tube"
# Readable, but without the ICE credentials and fingerprint the stack needs.
BARE_SDP = ("v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
            "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n")

# (call, exception, message): the message is matched whole; a compiled pattern matches the start.
# "{tube}" stands for the lone tube's id.
ERRORS = [
    (lambda r, t: r.create_offer(MISSING), RuntimeError, f"Tube not found: {MISSING}"),
    (lambda r, t: r.create_answer(MISSING), RuntimeError, f"Tube not found: {MISSING}"),
    (lambda r, t: r.restart_ice(MISSING), RuntimeError, f"Tube not found: {MISSING}"),
    (lambda r, t: r.set_remote_description(MISSING, "!!!!"), RuntimeError,
     f"Tube not found: {MISSING}"),
    (lambda r, t: r.set_remote_description(t, "!!!!"), RuntimeError,
     "Failed to decode SDP from base64: Invalid symbol 33, offset 0."),
    (lambda r, t: r.set_remote_description(t, b64(b"v=0\xff\xfe")), RuntimeError,
     "Failed to convert decoded SDP to String: invalid utf-8 sequence of 1 bytes from index 3"),
    # The tube's text wrapped once more: the prefix stands twice, or three times when the stack
    # itself refused.
    (lambda r, t: r.set_remote_description(t, b64("not a session description"), True),
     RuntimeError,
     re.compile(r'Failed to set remote description: Failed to set remote description: Unknown '
                r'\{ tube_id: "unknown", reason: "Failed to create session description: .+" '
                r'\}$')),
    (lambda r, t: r.set_remote_description(t, b64(BARE_SDP), True),
     RuntimeError,
     re.compile(r'Failed to set remote description: Failed to set remote description: '
                r'RemoteDescriptionFailed \{ tube_id: "[^"]+", reason: "Failed to set remote '
                r'description: .+" \}$')),
    (lambda r, t: r.set_remote_description(t, "!!!!", is_answer=None), TypeError,
     "'None' is not an instance of 'bool'"),
    # The lone tube holds its own offer: there is nothing to answer, and no second offer.
    (lambda r, t: r.create_offer(t), RuntimeError,
     "Failed to create offer: Cannot create offer when already have local offer (trickle ICE)"),
    (lambda r, t: r.create_answer(t), RuntimeError,
     re.compile(r"Failed to create answer: Cannot create answer when in state \S+ - must have "
                r"remote offer$")),
    (lambda r, t: r.close_tube(MISSING), RuntimeError,
     f"Native: Failed to close tube {MISSING}: Tube not found: {MISSING}"),
    (lambda r, t: r.close_tube(MISSING, Reason.Error), TypeError, None),
    (lambda r, t: r.close_tube(MISSING, 70000), OverflowError,
     "number too large to fit in target type"),
    (lambda r, t: r.close_tube(MISSING, reason=-1), OverflowError,
     "number too small to fit in target type"),
    (lambda r, t: r.close_tube(None), TypeError, "'None' is not an instance of 'str'"),
    (lambda r, t: r.close_connection(MISSING), RuntimeError,
     f"Native: No tube found for connection ID: {MISSING}"),
    (lambda r, t: r.close_connection(MISSING, reason="1"), TypeError, None),
    (lambda r, t: make_tube(r, client_version=None, settings=["not", "a", "dict"]), RuntimeError,
     "client_version is required and must be provided"),
    (lambda r, t: make_tube(r, settings=["not", "a", "dict"]), RuntimeError,
     "Settings parameter must be a dictionary."),
    (lambda r, t: make_tube(r, conversation_id=5), TypeError,
     "'int' object is not an instance of 'str'"),
    (lambda r, t: make_tube(r, trickle_ice=None), TypeError, "'None' is not an instance of 'bool'"),
    (lambda r, t: make_tube(r, enable_multi_channel="yes"), TypeError,
     "'str' object is not an instance of 'bool'"),
    (lambda r, t: r.create_tube("c", {}, True, "token"), TypeError,
     "PyTubeRegistry.create_tube() missing 1 required positional argument: 'vrelay_server'"),
    (lambda r, t: make_tube(r, conversation_id="life-bad-offer", offer="!!!!"), RuntimeError,
     "Failed to create tube: Failed to decode initial_offer_sdp from base64"),
]


class TestOneTube:
    """Methods against one tube that has no peer, and against ids that name no tube."""

    @pytest.mark.parametrize("call, exception, message", ERRORS)
    def test_each_method_refuses_with_its_own_text(self, registry, lone_tube, call, exception,
                                                   message):
        tube_id = lone_tube["tube_id"]
        with pytest.raises(exception) as info:
            call(registry, tube_id)
        if isinstance(message, str):
            assert str(info.value) == message
        elif message is not None:
            assert message.match(str(info.value)), str(info.value)
        # A refusal leaves the lone tube in place.
        assert is_registered(registry, tube_id)

    def test_conversion_failures_name_the_argument(self, registry):
        with pytest.raises(TypeError) as info:
            make_tube(registry, conversation_id=5)
        assert "while processing 'conversation_id'" in getattr(info.value, "__notes__", [])
        with pytest.raises(OverflowError) as info:
            registry.close_connection(MISSING, 65536)
        assert "while processing 'reason'" in getattr(info.value, "__notes__", [])

    def test_offers_carry_the_version_line_and_a_restart_offer_does_not(self, registry,
                                                                        lone_tube):
        # Without trickle ICE a second offer is the first one again, candidates and all.
        made = make_tube(registry, conversation_id="life-lone-whole", trickle_ice=False,
                         settings={"conversationType": "tunnel",
                                   "local_listen_addr": "127.0.0.1:0"})
        try:
            again = decoded_sdp(registry.create_offer(made["tube_id"]))
        finally:
            registry.close_tube(made["tube_id"])
        assert again.endswith(VERSION_LINE) and again.count(VERSION_LINE) == 1
        assert again == decoded_sdp(made["offer"])
        assert "a=candidate:" in again
        # The restart offer carries fresh ICE credentials and no version line.
        offer = decoded_sdp(lone_tube["offer"])
        restart = decoded_sdp(registry.restart_ice(lone_tube["tube_id"]))
        assert VERSION_LINE.strip() not in restart
        ufrag = re.compile(r"^a=ice-ufrag:(\S+)", re.M)
        assert ufrag.search(restart).group(1) != ufrag.search(offer).group(1)


def test_add_ice_candidate_never_raises_and_logs_what_failed(run_py):
    r = run_py(f"""
import logging, re, time
import velmora_qor_webrtc as m
seen = []
class Keep(logging.Handler):
    def emit(self, record):
        seen.append((record.name, record.levelno, record.getMessage()))
logging.getLogger().addHandler(Keep())
logging.getLogger().setLevel(logging.DEBUG)
m.initialize_logger("host", level=10)
reg = m.PyTubeRegistry()
def tube(conversation, offer=None):
    return reg.create_tube(conversation_id=conversation, settings={{"conversationType": "tunnel"}},
                           trickle_ice=True, callback_token="t", vrelay_server="",
                           client_version="{CLIENT_VERSION}", vlt_config="{TEST_MODE}",
                           offer=offer)
# A tube that holds the peer's offer hands a candidate to the stack at once.
client = tube("cand-client", tube("cand-server")["offer"])["tube_id"]
# (tube, candidate, the start of the warning)
rows = [
    ("ghost", "candidate:1 1 udp 1 127.0.0.1 9 typ host",
     re.escape("Error adding ICE candidate for tube ghost: Tube not found: ghost "
               "(conversation_id: -)")),
    # The stack refused it: the prefix stands twice.
    (client, "candidate:garbage",
     re.escape(f"Error adding ICE candidate for tube {{client}}: Failed to add ICE candidate: "
               "Failed to add ICE candidate: ") + r".+ \\(conversation_id: -\\)"),
]
for tube_id, candidate, want in rows:
    assert reg.add_ice_candidate(tube_id, candidate) is None
    end = time.time() + 10
    while time.time() < end and not any(re.match(want, msg) for _, _, msg in seen):
        time.sleep(0.02)
    hits = [(n, lvl) for n, lvl, msg in seen if re.match(want, msg)]
    assert hits == [("velmora_qor_webrtc.python.tube_registry_binding", logging.WARNING)], [
        msg for n, _, msg in seen if n.endswith("binding")]
for tube_id in reg.all_tube_ids():
    reg.close_tube(tube_id)
print("ok")
""")
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "ok"


# (trickle ICE, multi-channel fragmentation on both sides, the side that closes, the reason
# given, the reason the closed tube reports)
CLOSES = [
    (True, None, "server", None, (12, "AdminClosed")),
    (True, True, "client", 21, (21, "ProxyError")),
    (False, False, "server", 3, (6, "Unknown")),
    (False, True, "client", Reason.Normal.value(), (0, "Normal")),
]


@pytest.mark.parametrize("trickle, multi, closer, reason, reported", CLOSES)
def test_two_tubes_forward_tcp_byte_exact_and_leave_nothing(registry, echo, trickle, multi,
                                                           closer, reason, reported):
    pair = TubePair(registry, echo.port, trickle, multi_channel=multi)
    try:
        assert sorted(pair.server) == ["actual_local_listen_addr", "offer", "tube_id"]
        assert sorted(pair.client) == ["answer", "tube_id"]
        assert pair.answer_result is None
        assert re.fullmatch(r"127\.0\.0\.1:\d+", pair.listening)
        offer, answer = decoded_sdp(pair.server["offer"]), decoded_sdp(pair.client["answer"])
        for sdp in (offer, answer):
            assert sdp.endswith(VERSION_LINE) and sdp.count(VERSION_LINE) == 1
        assert pair.wait_connected(), (pair.server_signals.seen, pair.client_signals.seen)

        for signals, tube_id in ((pair.server_signals, pair.server_id),
                                 (pair.client_signals, pair.client_id)):
            candidates = [s["data"] for s in signals.of_kind("icecandidate")]
            if trickle:
                # Each candidate as it is gathered, then the empty end of gathering.
                assert candidates[-1] == "" and candidates[0].startswith("candidate:"), candidates
            else:
                assert candidates == []
            for s in signals.seen:
                assert list(s) == SIGNAL_KEYS and s["tube_id"] == tube_id, s
        if not trickle:
            assert "a=candidate:" in offer and "a=candidate:" in answer

        big = pattern(1 << 20, 7)
        assert echo_through(pair.listening, big) == big
        bodies = [pattern(64 * 1024, 100 + i) for i in range(8)]
        results = [None] * len(bodies)

        def one(i):
            results[i] = echo_through(pair.listening, bodies[i])

        clients = [threading.Thread(target=one, args=(i,)) for i in range(len(bodies))]
        for t in clients:
            t.start()
        for t in clients:
            t.join(timeout=60)
        assert [r == b for r, b in zip(results, bodies)] == [True] * len(bodies)
        assert wait_for(lambda: echo.ended == 1 + len(bodies), 10)

        closed_id, closed_signals = ((pair.server_id, pair.server_signals) if closer == "server"
                                     else (pair.client_id, pair.client_signals))
        assert registry.close_tube(closed_id, reason) is None
        # The peer of the closed tube follows it: its control connection was closed.
        assert pair.wait_gone(), "a tube outlived the close"
        assert closed_signals.wait("channel_closed"), closed_signals.seen
        outcome = json.loads(closed_signals.of_kind("channel_closed")[-1]["data"])
        assert outcome["outcome"] == "tube_closed"
        assert (outcome["close_reason"]["code"], outcome["close_reason"]["name"]) == reported
        with pytest.raises(OSError):
            host, port = pair.listening.rsplit(":", 1)
            socket.create_connection((host, int(port)), timeout=2).close()
        assert_registry_empty(registry)
    finally:
        pair.close_what_is_left()


class HandlerEvents:
    """A handler callback: keeps every batch it is given."""

    def __init__(self):
        self.batches = []
        self._cond = threading.Condition()

    def __call__(self, batch):
        with self._cond:
            self.batches.append(batch)
            self._cond.notify_all()

    def events(self):
        with self._cond:
            return [e for b in self.batches for e in b]

    def wait(self, predicate, limit=20.0):
        with self._cond:
            return self._cond.wait_for(lambda: predicate(self.events()), timeout=limit)


def test_handler_callback_hears_of_a_connection_the_peer_opens(registry):
    # Only the opening is told: the bytes of a connection the Python side did not open itself
    # are not handed to Python.
    handler = HandlerEvents()
    pair = TubePair(registry, 0, True, client_settings={"conversationType": "python_handler"},
                    handler_callback=handler)
    try:
        assert pair.wait_connected()
        host, port = pair.listening.rsplit(":", 1)
        with socket.create_connection((host, int(port)), timeout=10):
            assert handler.wait(lambda events: len(events) >= 1)
        assert handler.batches[0] == [{"type": "connection_opened", "conn_no": 1,
                                       "conversation_id": pair.client_conversation}]
        assert list(handler.batches[0][0]) == ["type", "conn_no", "conversation_id"]
        assert registry.close_tube(pair.client_id) is None
        assert pair.wait_gone()
    finally:
        pair.close_what_is_left()
