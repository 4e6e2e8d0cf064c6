"""A data-channel peer on aiortc for the interoperability tests, driven over stdin/stdout.

Usage: aiortc_peer.py offer|answer

Descriptions travel as JSON lines {"type": ..., "sdp": ...}: the offerer prints its offer and
reads the answer; the answerer reads the offer and prints its answer. On every channel, once
open, it sends three messages of 1, 1000 and 65536 bytes (byte j of a message of n bytes is
(7 * j + n) % 256) and echoes back every message it receives. It prints {"event": "channel
closed"} when a channel closes, {"event": "closed"} or {"event": "failed"} when the connection
does, and exits when stdin ends.
"""
import asyncio
import json
import sys

import aioice.ice
from aiortc import RTCPeerConnection, RTCSessionDescription

# Loopback only: the tests run in a network namespace with nothing else.
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]

HELLO_SIZES = (1, 1000, 65536)


def hello(n):
    return bytes((7 * j + n) % 256 for j in range(n))


def emit(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


async def read_line(loop):
    return await loop.run_in_executor(None, sys.stdin.readline)


def serve(channel):
    @channel.on("message")
    def on_message(message):
        channel.send(message)

    @channel.on("close")
    def on_close():
        emit({"event": "channel closed"})

    def greet():
        for n in HELLO_SIZES:
            channel.send(hello(n))

    if channel.readyState == "open":
        greet()
    else:
        channel.on("open", greet)


async def main(role):
    loop = asyncio.get_running_loop()
    pc = RTCPeerConnection()

    @pc.on("datachannel")
    def on_datachannel(channel):
        serve(channel)

    @pc.on("connectionstatechange")
    def on_state():
        if pc.connectionState in ("closed", "failed"):
            emit({"event": pc.connectionState})

    if role == "offer":
        serve(pc.createDataChannel("from-aiortc"))
        await pc.setLocalDescription(await pc.createOffer())
        emit({"type": "offer", "sdp": pc.localDescription.sdp})
        answer = json.loads(await read_line(loop))
        await pc.setRemoteDescription(RTCSessionDescription(answer["sdp"], answer["type"]))
    else:
        offer = json.loads(await read_line(loop))
        await pc.setRemoteDescription(RTCSessionDescription(offer["sdp"], offer["type"]))
        await pc.setLocalDescription(await pc.createAnswer())
        emit({"type": "answer", "sdp": pc.localDescription.sdp})

    await read_line(loop)  # until stdin ends
    await pc.close()


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1]))
