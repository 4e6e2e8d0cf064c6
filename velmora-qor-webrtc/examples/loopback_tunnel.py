"""A TCP tunnel through two tubes of one process.

The listening tube (server mode) accepts TCP connections on 127.0.0.1; every connection travels
over the WebRTC data channel to the other tube, which connects it to an echo server. The two
tubes' signals (ICE candidates, state changes) are carried by plain callbacks, as an application
would carry them between two hosts. At the end it prints what a user of a tunnel cares about:
how long the set-up took, how many bytes went through and how fast, and the round trip.

    PYTHONPATH=build/python /usr/bin/python3 velmora-qor-webrtc/examples/loopback_tunnel.py

Everything talks to 127.0.0.1 only; scripts/demo runs it inside a loopback-only network
namespace.
"""

import argparse
import json
import logging
import socket
import statistics
import threading
import time

import velmora_qor_webrtc as vq

# The device configuration of the built-in test mode: no router calls, host candidates only, so
# two tubes on one machine need nothing but loopback.
NO_ROUTER = "QA_HARNESS_DRYRUN_ON"


def start_echo_server():
    """A TCP echo server on 127.0.0.1; returns its port."""
    listener = socket.create_server(("127.0.0.1", 0))

    def echo(conn):
        with conn:
            while data := conn.recv(65536):
                conn.sendall(data)

    def accept():
        while True:
            conn, _ = listener.accept()
            threading.Thread(target=echo, args=(conn,), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    return listener.getsockname()[1]


class SignalLink:
    """One tube's signal callback. It hands every local ICE candidate to the other tube (holding
    those that come before the other tube exists) and remembers what happened."""

    def __init__(self, registry, name):
        self.registry = registry
        self.name = name
        self.peer_tube_id = None
        self.held = []
        self.connected = threading.Event()
        self.closed = threading.Event()
        self.lock = threading.Lock()

    def __call__(self, signal):
        kind, data = signal["kind"], signal["data"]
        if kind == "icecandidate":
            with self.lock:
                peer = self.peer_tube_id
                if peer is None:
                    self.held.append(data)
            if peer is not None:
                self.registry.add_ice_candidate(peer, data)
        elif kind == "connection_state_changed":
            print(f"  {self.name}: {data}")
            if data == "connected":
                self.connected.set()
        elif kind == "channel_closed":
            reason = json.loads(data).get("close_reason", {})
            print(f"  {self.name}: channel closed ({reason.get('name')})")
            self.closed.set()

    def link_to(self, peer_tube_id):
        with self.lock:
            self.peer_tube_id = peer_tube_id
            held, self.held = self.held, []
        for candidate in held:
            self.registry.add_ice_candidate(peer_tube_id, candidate)


def push_through(address, size):
    """Sends `size` bytes through `address` and reads the echo back; the seconds it took and
    whether every byte came back in order."""
    body = bytes(i * 31 % 251 for i in range(size))
    received = bytearray()
    start = time.monotonic()
    with socket.create_connection(address, timeout=30) as s:
        def send():
            s.sendall(body)
            s.shutdown(socket.SHUT_WR)

        sender = threading.Thread(target=send)
        sender.start()
        while chunk := s.recv(1 << 20):
            received += chunk
        sender.join()
    return time.monotonic() - start, bytes(received) == body


def round_trips(address, count=200, size=64):
    """Milliseconds per round trip of `size` bytes on one connection."""
    times = []
    message = b"x" * size
    with socket.create_connection(address, timeout=10) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        for _ in range(count):
            start = time.perf_counter()
            s.sendall(message)
            got = b""
            while len(got) < size:
                got += s.recv(size - len(got))
            times.append((time.perf_counter() - start) * 1000)
    return times


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--mib", type=int, default=16, help="MiB to push through (default 16)")
    parser.add_argument("--verbose", action="store_true", help="show the module's debug log")
    args = parser.parse_args()

    level = logging.DEBUG if args.verbose else logging.ERROR
    logging.basicConfig(level=level, format="%(name)s %(levelname)s %(message)s")
    vq.initialize_logger("loopback-tunnel", verbose=args.verbose, level=level)

    echo_port = start_echo_server()
    registry = vq.PyTubeRegistry()
    listener_link = SignalLink(registry, "listening tube")
    forwarder_link = SignalLink(registry, "forwarding tube")

    print(f"velmora_qor_webrtc {vq.__version__}: echo server on 127.0.0.1:{echo_port}")
    started = time.monotonic()
    # The listening side makes the offer; it accepts local TCP connections at once.
    listener = registry.create_tube(
        conversation_id="demo-listener",
        settings={"conversationType": "tunnel", "local_listen_addr": "127.0.0.1:0"},
        trickle_ice=True,
        callback_token="demo-token",
        vrelay_server="",
        client_version="demo-1.0",
        vlt_config=NO_ROUTER,
        signal_callback=listener_link,
    )
    # The other side answers it and connects each tunnelled connection to the echo server.
    forwarder = registry.create_tube(
        conversation_id="demo-forwarder",
        settings={"conversationType": "tunnel", "target_host": "127.0.0.1",
                  "target_port": echo_port},
        trickle_ice=True,
        callback_token="demo-token",
        vrelay_server="",
        client_version="demo-1.0",
        vlt_config=NO_ROUTER,
        offer=listener["offer"],
        signal_callback=forwarder_link,
    )
    registry.set_remote_description(listener["tube_id"], forwarder["answer"], is_answer=True)
    listener_link.link_to(forwarder["tube_id"])
    forwarder_link.link_to(listener["tube_id"])
    if not (listener_link.connected.wait(20) and forwarder_link.connected.wait(20)):
        raise SystemExit("the tubes did not connect within 20 s")

    host, port = listener["actual_local_listen_addr"].rsplit(":", 1)
    address = (host, int(port))
    print(f"tunnel: 127.0.0.1:{port} -> WebRTC data channel -> 127.0.0.1:{echo_port}")
    _, intact = push_through(address, 64)
    setup = time.monotonic() - started
    if not intact:
        raise SystemExit("the first echo through the tunnel came back wrong")

    size = args.mib << 20
    took, intact = push_through(address, size)
    if not intact:
        raise SystemExit("the echo through the tunnel came back wrong")
    tunnel_rtt = round_trips(address)
    direct_rtt = round_trips(("127.0.0.1", echo_port))

    def ms(times):
        p95 = sorted(times)[len(times) * 95 // 100]
        return f"median {statistics.median(times):.3f} ms, p95 {p95:.3f} ms"

    print()
    print(f"setup time:   {setup * 1000:.0f} ms from the first create_tube to the first echo")
    print(f"bytes through: {args.mib} MiB each way, byte-exact, in {took:.2f} s "
          f"({args.mib / took:.1f} MiB/s each way)")
    print(f"round trip:   {ms(tunnel_rtt)} for 64 bytes ({len(tunnel_rtt)} round trips)")
    print(f"              {ms(direct_rtt)} straight to the echo server, for comparison")
    print()

    # Closing one tube closes its channel's control connection, and the other tube follows.
    registry.close_tube(listener["tube_id"], vq.PyCloseConnectionReason.Normal.value())
    if not (listener_link.closed.wait(10) and forwarder_link.closed.wait(10)):
        raise SystemExit("the tubes did not report their close within 10 s")
    try:
        socket.create_connection(address, timeout=2).close()
        raise SystemExit("the listener still accepts after the close")
    except OSError:
        pass
    print("closed: both tubes closed their channel and the listening port is free")
    vq.shutdown_runtime_from_python()


if __name__ == "__main__":
    main()
