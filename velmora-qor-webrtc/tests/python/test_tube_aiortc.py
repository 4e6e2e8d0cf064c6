"""A tube created from Python answering an aiortc peer written here: the peer speaks the tunnel
framing over its data channel, opens one connection that the tube forwards to a loopback echo
server, and closes the tube by closing the control connection."""

import asyncio
import base64
import struct
import time

import aioice.ice
import aiortc

import velmora_qor_webrtc as m
from tube_life_support import (CLIENT_VERSION, TEST_MODE, EchoServer, Signals,
                               assert_registry_empty, is_registered, pattern)

# Loopback only, as the namespace the tests run in has nothing else.
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]

PING, PONG, OPEN_CONNECTION, CLOSE_CONNECTION, CONNECTION_OPENED = 1, 2, 101, 102, 103
ADMIN_CLOSED = 12
HEADER = struct.Struct(">IQI")  # conn_no, milliseconds since the epoch, payload length
CONN = 1


def frame(conn_no, payload):
    return HEADER.pack(conn_no, int(time.time() * 1000), len(payload)) + payload + b";"


def control(kind, data):
    return frame(0, struct.pack(">H", kind) + data)


class TunnelPeer:
    """The framing side of the peer: reassembles frames from data-channel messages, keeps the
    bytes of connection 1 and wakes whoever waits for a control message."""

    def __init__(self, channel):
        self.channel = channel
        self.buffer = bytearray()
        self.received = bytearray()
        self.control = asyncio.Queue()
        channel.on("message", self.feed)

    def feed(self, message):
        self.buffer += message
        while len(self.buffer) >= HEADER.size:
            conn_no, _, length = HEADER.unpack_from(self.buffer)
            end = HEADER.size + length
            if len(self.buffer) < end + 1:
                return
            assert self.buffer[end] == ord(";"), "a frame without its terminator"
            payload = bytes(self.buffer[HEADER.size:end])
            del self.buffer[:end + 1]
            if conn_no == CONN:
                self.received += payload
            elif conn_no == 0:
                kind = struct.unpack_from(">H", payload)[0]
                if kind == PING:
                    self.channel.send(control(PONG, payload[2:]))
                self.control.put_nowait((kind, payload[2:]))

    async def expect(self, kind, limit=20):
        while True:
            got, data = await asyncio.wait_for(self.control.get(), limit)
            if got == kind:
                return data

    async def read(self, size, limit=30):
        end = time.monotonic() + limit
        while len(self.received) < size and time.monotonic() < end:
            await asyncio.sleep(0.01)
        return bytes(self.received)


async def wait_until(predicate, limit=20):
    end = time.monotonic() + limit
    while not predicate():
        if time.monotonic() > end:
            return False
        await asyncio.sleep(0.05)
    return True


async def answer_aiortc_and_tunnel(registry, echo_port):
    pc = aiortc.RTCPeerConnection()
    try:
        channel = pc.createDataChannel("life-aiortc")
        peer = TunnelPeer(channel)
        opened = asyncio.get_running_loop().create_future()
        channel.on("open", lambda: opened.done() or opened.set_result(True))
        await pc.setLocalDescription(await pc.createOffer())
        signals = Signals(registry)
        # aiortc puts every candidate in its description, so the tube answers with all of its
        # own. create_tube blocks; the loop must go on meanwhile.
        created = await asyncio.get_running_loop().run_in_executor(None, lambda: (
            registry.create_tube(
                conversation_id="life-aiortc",
                settings={"conversationType": "tunnel", "target_host": "127.0.0.1",
                          "target_port": echo_port},
                trickle_ice=False, callback_token="life-aiortc-token", vrelay_server="",
                client_version=CLIENT_VERSION, vlt_config=TEST_MODE,
                offer=base64.b64encode(pc.localDescription.sdp.encode()).decode(),
                signal_callback=signals)))
        assert sorted(created) == ["answer", "tube_id"]
        tube_id = created["tube_id"]
        answer = base64.b64decode(created["answer"]).decode()
        await pc.setRemoteDescription(aiortc.RTCSessionDescription(answer, "answer"))
        await asyncio.wait_for(opened, 20)

        channel.send(control(OPEN_CONNECTION, struct.pack(">I", CONN)))
        assert struct.unpack(">I", (await peer.expect(CONNECTION_OPENED))[:4])[0] == CONN
        channel.send(control(PING, struct.pack(">I", 0)))
        await peer.expect(PONG)
        body = pattern(300_000, 11)
        for start in range(0, len(body), 16384):
            channel.send(frame(CONN, body[start:start + 16384]))
        assert await peer.read(len(body)) == body

        assert is_registered(registry, tube_id)
        channel.send(control(CLOSE_CONNECTION, struct.pack(">IB", 0, ADMIN_CLOSED)))
        assert await wait_until(lambda: not is_registered(registry, tube_id)), \
            "the tube outlived its control connection"
        return signals
    finally:
        await pc.close()


def test_tube_answers_an_aiortc_peer_and_forwards_its_connection():
    registry = m.PyTubeRegistry()
    echo = EchoServer()
    try:
        signals = asyncio.run(answer_aiortc_and_tunnel(registry, echo.port))
        assert signals.wait("connection_state_changed", "connected", limit=1)
        assert signals.of_kind("icecandidate") == []
        assert_registry_empty(registry)
    finally:
        echo.close()
        # The tube's signal callback keeps this object alive until the tube's last task ends,
        # which can be during a later test; dropped then without a clean-up, it would make the
        # registry forget that test's tubes.
        registry.cleanup_all()
