"""An aiortc peer that offers a data channel and speaks the tunnel framing over it, driven over
stdin/stdout.

Usage: tunnel_aiortc_peer.py LABEL SIZE

It prints its offer as a JSON line {"type": "offer", "sdp": ...} and reads the answer the same
way. Once the channel is open it asks for connection 1 (OpenConnection), waits for
ConnectionOpened, pings on the control connection and waits for the Pong, then sends SIZE bytes
(byte j is (7 * j + 3) % 256) on connection 1 and reads them back. It prints one line
{"event": "tunnel", "opened": ..., "pong": ..., "sent": ..., "echoed": ..., "match": ...} and closes
connection 1. On the line {"cmd": "close"} it closes the control connection (connection 0) with
the reason AdminClosed and prints {"event": "close sent"}. It exits when stdin ends. Pings from
the other side are answered; other control messages are ignored.

A frame is conn_no (u32), a timestamp in ms (u64) and the payload length (u32), all big-endian,
then the payload and ";". A control payload (connection 0) starts with its type (u16).
"""
import asyncio
import json
import struct
import sys
import time

import aioice.ice
from aiortc import RTCPeerConnection, RTCSessionDescription

# Loopback only: the tests run in a network namespace with nothing else.
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]

PING, PONG, OPEN_CONNECTION, CLOSE_CONNECTION, CONNECTION_OPENED = 1, 2, 101, 102, 103
ADMIN_CLOSED = 12
CONN = 1
CHUNK = 16384
HEADER = struct.Struct(">IQI")


def emit(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


def frame(conn_no, payload):
    return HEADER.pack(conn_no, int(time.time() * 1000), len(payload)) + payload + b";"


def control(kind, data):
    return frame(0, struct.pack(">H", kind) + data)


class Tunnel:
    def __init__(self, channel):
        self.channel = channel
        self.buffer = bytearray()
        self.received = bytearray()
        self.opened = asyncio.get_running_loop().create_future()
        self.pong = asyncio.get_running_loop().create_future()
        self.want = 0
        self.echoed = asyncio.get_running_loop().create_future()

    def feed(self, data):
        self.buffer += data
        while len(self.buffer) >= HEADER.size:
            conn_no, _, length = HEADER.unpack_from(self.buffer)
            end = HEADER.size + length
            if len(self.buffer) < end + 1:
                return
            if self.buffer[end] != ord(";"):
                raise ValueError("frame without its terminator")
            payload = bytes(self.buffer[HEADER.size:end])
            del self.buffer[: end + 1]
            self.dispatch(conn_no, payload)

    def dispatch(self, conn_no, payload):
        if conn_no == CONN:
            self.received += payload
            if len(self.received) >= self.want > 0 and not self.echoed.done():
                self.echoed.set_result(True)
            return
        if conn_no != 0 or len(payload) < 2:
            return
        (kind,) = struct.unpack_from(">H", payload)
        data = payload[2:]
        target = struct.unpack_from(">I", data)[0] if len(data) >= 4 else None
        if kind == PING:
            self.channel.send(control(PONG, data))
        elif kind == PONG and not self.pong.done():
            self.pong.set_result(True)
        elif kind == CONNECTION_OPENED and target == CONN and not self.opened.done():
            self.opened.set_result(True)
        elif kind == CLOSE_CONNECTION and target == CONN and not self.opened.done():
            self.opened.set_result(False)

    async def run(self, size):
        body = bytes((7 * j + 3) % 256 for j in range(size))
        self.want = size
        report = {"event": "tunnel", "opened": False, "pong": False, "sent": 0, "echoed": 0}
        try:
            self.channel.send(control(OPEN_CONNECTION, struct.pack(">I", CONN)))
            report["opened"] = await asyncio.wait_for(self.opened, 20)
            self.channel.send(control(PING, struct.pack(">I", 0)))
            report["pong"] = await asyncio.wait_for(self.pong, 20)
            for start in range(0, size, CHUNK):
                self.channel.send(frame(CONN, body[start : start + CHUNK]))
            report["sent"] = size
            await asyncio.wait_for(self.echoed, 30)
        except asyncio.TimeoutError:
            pass
        report["echoed"] = len(self.received)
        report["match"] = bytes(self.received) == body
        emit(report)
        self.channel.send(control(CLOSE_CONNECTION, struct.pack(">IB", CONN, 0)))


async def read_line(loop):
    return await loop.run_in_executor(None, sys.stdin.readline)


async def main(label, size):
    loop = asyncio.get_running_loop()
    pc = RTCPeerConnection()
    channel = pc.createDataChannel(label)
    tunnel = Tunnel(channel)
    channel.on("message", lambda message: tunnel.feed(message))
    channel.on("open", lambda: asyncio.ensure_future(tunnel.run(size)))

    await pc.setLocalDescription(await pc.createOffer())
    emit({"type": "offer", "sdp": pc.localDescription.sdp})
    line = await read_line(loop)
    if not line:
        await pc.close()
        return
    answer = json.loads(line)
    await pc.setRemoteDescription(RTCSessionDescription(answer["sdp"], answer["type"]))

    while True:
        line = await read_line(loop)
        if not line:
            break
        if json.loads(line).get("cmd") == "close":
            channel.send(control(CLOSE_CONNECTION, struct.pack(">IB", 0, ADMIN_CLOSED)))
            emit({"event": "close sent"})
    await pc.close()


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1], int(sys.argv[2])))
