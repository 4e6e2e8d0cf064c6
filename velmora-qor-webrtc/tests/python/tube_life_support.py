"""What the tube life-cycle tests share: an echo server on loopback, a signal callback that
carries one tube's candidates to the other, two tubes joined the way an application joins them,
and the probes that tell whether a tube is still registered."""

import socket
import threading
import time

import pytest

import velmora_qor_webrtc as m

# The vlt_config that keeps a tube off the router and on host candidates only.
TEST_MODE = "QA_HARNESS_DRYRUN_ON"
CLIENT_VERSION = "ms16.5.0"


@pytest.fixture(scope="module")
def registry():
    """One object per test module, cleaned up at the module's end: the tubes' signal callbacks
    keep it alive until their last tasks end, and one dropped then without a clean-up would make
    the registry forget the tubes of whatever test runs at that moment."""
    r = m.PyTubeRegistry()
    yield r
    r.cleanup_all()


@pytest.fixture
def echo():
    server = EchoServer()
    yield server
    server.close()


def assert_registry_empty(registry):
    assert registry.active_tube_count() == 0
    assert registry.all_tube_ids() == []


def wait_for(predicate, limit=20.0, step=0.02):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


class EchoServer:
    """Echoes every byte back on 127.0.0.1 and closes its side once the client has closed its
    own. Counts the connections that reached their end."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.ended = 0
        self._lock = threading.Lock()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._echo, args=(conn,), daemon=True).start()

    def _echo(self, conn):
        with conn:
            while data := conn.recv(65536):
                conn.sendall(data)
        with self._lock:
            self.ended += 1

    def close(self):
        self.listener.close()


def pattern(size, seed):
    """Bytes that differ at every offset, so a lost, doubled or reordered chunk shows."""
    return bytes((seed + 7 * i + (i >> 8)) % 256 for i in range(size))


def echo_through(address, body, limit=30.0):
    """Sends `body` to host:port, closes the sending side and reads until the end of stream.
    What came back; an incomplete echo if the limit passed first."""
    host, port = address.rsplit(":", 1)
    received = bytearray()
    with socket.create_connection((host, int(port)), timeout=limit) as s:
        def send():
            s.sendall(body)
            s.shutdown(socket.SHUT_WR)

        sender = threading.Thread(target=send, daemon=True)
        sender.start()
        end = time.monotonic() + limit
        while time.monotonic() < end:
            chunk = s.recv(65536)
            if not chunk:
                break
            received += chunk
        sender.join(timeout=1)
    return bytes(received)


class Signals:
    """A tube's signal callback: keeps every signal and hands each local candidate to the peer
    tube, holding those that come before the peer's id is known."""

    def __init__(self, registry, on_signal=None):
        self.registry = registry
        self.on_signal = on_signal
        self.seen = []
        self.peer = None
        self._held = []
        self._cond = threading.Condition()

    def __call__(self, signal):
        with self._cond:
            self.seen.append(signal)
            self._cond.notify_all()
            forward = signal["kind"] == "icecandidate"
            if forward and self.peer is None:
                self._held.append(signal["data"])
                forward = False
            peer = self.peer
        if forward:
            self.registry.add_ice_candidate(peer, signal["data"])
        if self.on_signal is not None:
            self.on_signal(signal)

    def route_to(self, peer_tube_id):
        with self._cond:
            self.peer = peer_tube_id
            held, self._held = self._held, []
        for candidate in held:
            self.registry.add_ice_candidate(peer_tube_id, candidate)

    def of_kind(self, kind):
        with self._cond:
            return [s for s in self.seen if s["kind"] == kind]

    def wait(self, kind, data=None, limit=20.0):
        def found():
            return any(s["kind"] == kind and (data is None or s["data"] == data) for s in self.seen)

        with self._cond:
            return self._cond.wait_for(found, timeout=limit)


def is_registered(registry, tube_id):
    """Whether the registry still holds the tube, asked without changing it: a text that is not
    base64 is refused after the look-up and before anything is applied."""
    try:
        registry.set_remote_description(tube_id, "!!!!")
    except RuntimeError as e:
        if str(e) == f"Tube not found: {tube_id}":
            return False
        assert str(e).startswith("Failed to decode SDP from base64: "), str(e)
        return True
    raise AssertionError("a text that is not base64 was accepted")


_pair_counter = iter(range(1_000_000))


class TubePair:
    """A server-mode tube listening on 127.0.0.1 and a client tube, made from the server's offer,
    whose connections reach `target_port` (or whatever `client_settings` say). Their signals
    travel through Signals callbacks."""

    def __init__(self, registry, target_port, trickle_ice, on_server_signal=None,
                 client_settings=None, handler_callback=None, multi_channel=None):
        n = next(_pair_counter)
        self.registry = registry
        self.server_conversation = f"life-{n}-listener"
        self.client_conversation = f"life-{n}-forwarder"
        self.server_signals = Signals(registry, on_server_signal)
        self.client_signals = Signals(registry)
        self.server = registry.create_tube(
            conversation_id=self.server_conversation,
            settings={"conversationType": "tunnel", "local_listen_addr": "127.0.0.1:0"},
            trickle_ice=trickle_ice,
            callback_token="life-server-token",
            vrelay_server="",
            client_version=CLIENT_VERSION,
            vlt_config=TEST_MODE,
            signal_callback=self.server_signals,
            enable_multi_channel=multi_channel,
        )
        self.client = registry.create_tube(
            conversation_id=self.client_conversation,
            settings=client_settings or {"conversationType": "tunnel",
                                         "target_host": "127.0.0.1", "target_port": target_port},
            trickle_ice=trickle_ice,
            callback_token="life-client-token",
            vrelay_server="",
            client_version=CLIENT_VERSION,
            vlt_config=TEST_MODE,
            offer=self.server["offer"],
            signal_callback=self.client_signals,
            handler_callback=handler_callback,
            enable_multi_channel=multi_channel,
        )
        self.server_signals.route_to(self.client_id)
        self.client_signals.route_to(self.server_id)
        self.answer_result = registry.set_remote_description(
            self.server_id, self.client["answer"], is_answer=True)

    @property
    def server_id(self):
        return self.server["tube_id"]

    @property
    def client_id(self):
        return self.client["tube_id"]

    @property
    def listening(self):
        return self.server["actual_local_listen_addr"]

    def wait_connected(self, limit=20.0):
        return all(s.wait("connection_state_changed", "connected", limit)
                   for s in (self.server_signals, self.client_signals))

    def wait_gone(self, limit=20.0):
        return wait_for(lambda: not is_registered(self.registry, self.server_id)
                        and not is_registered(self.registry, self.client_id), limit)

    def close_what_is_left(self):
        for tube_id in (self.server_id, self.client_id):
            if is_registered(self.registry, tube_id):
                try:
                    self.registry.close_tube(tube_id)
                except RuntimeError:
                    pass
