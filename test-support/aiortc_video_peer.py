"""A video-receiving peer on aiortc for the video track tests, driven over stdin/stdout.

Usage: aiortc_video_peer.py offer|answer

Descriptions travel as JSON lines {"type": ..., "sdp": ...} as in aiortc_peer.py. The offerer
offers a receive-only video section and a data channel. Every decoded frame is reported as
{"event": "frame", "width": w, "height": h}. Commands read as JSON lines:
  {"cmd": "pli"}                  sends a picture-loss indication for the stream received
  {"cmd": "remb", "bitrate": n}   sends a receiver-estimated maximum bitrate of n bit/s
  {"cmd": "stats"}                prints {"event": "stats", "sender_reports": n} with n the
                                  packets the sender's reports say were sent
Stdin ending closes the connection.
"""
import asyncio
import json
import sys

import aioice.ice
from aiortc import RTCPeerConnection, RTCSessionDescription
from aiortc.rtp import RTCP_PSFB_APP, RtcpPsfbPacket, pack_remb_fci

aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]


def emit(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


async def read_line(loop):
    return await loop.run_in_executor(None, sys.stdin.readline)


async def consume(track):
    while True:
        try:
            frame = await track.recv()
        except Exception:
            return
        emit({"event": "frame", "width": frame.width, "height": frame.height})


def media_ssrc(receiver):
    sources = receiver.getSynchronizationSources()
    return sources[0].source if sources else 0


async def command(pc, line):
    cmd = json.loads(line)
    receiver = next(t.receiver for t in pc.getTransceivers() if t.kind == "video")
    ssrc = media_ssrc(receiver)
    if cmd["cmd"] == "pli":
        await receiver._send_rtcp_pli(ssrc)
    elif cmd["cmd"] == "remb":
        fci = pack_remb_fci(int(cmd["bitrate"]), [ssrc])
        await receiver._send_rtcp(RtcpPsfbPacket(fmt=RTCP_PSFB_APP, ssrc=1, media_ssrc=0, fci=fci))
    elif cmd["cmd"] == "stats":
        report = await receiver.getStats()
        sent = [s.packetsSent for s in report.values() if s.type == "remote-outbound-rtp"]
        emit({"event": "stats", "sender_reports": max(sent, default=0)})


async def main(role):
    loop = asyncio.get_running_loop()
    pc = RTCPeerConnection()

    @pc.on("track")
    def on_track(track):
        if track.kind == "video":
            asyncio.ensure_future(consume(track))

    @pc.on("connectionstatechange")
    def on_state():
        if pc.connectionState in ("closed", "failed"):
            emit({"event": pc.connectionState})

    if role == "offer":
        pc.addTransceiver("video", direction="recvonly")
        pc.createDataChannel("from-aiortc")
        await pc.setLocalDescription(await pc.createOffer())
        emit({"type": "offer", "sdp": pc.localDescription.sdp})
        answer = json.loads(await read_line(loop))
        await pc.setRemoteDescription(RTCSessionDescription(answer["sdp"], answer["type"]))
    else:
        offer = json.loads(await read_line(loop))
        await pc.setRemoteDescription(RTCSessionDescription(offer["sdp"], offer["type"]))
        await pc.setLocalDescription(await pc.createAnswer())
        emit({"type": "answer", "sdp": pc.localDescription.sdp})

    while True:
        line = await read_line(loop)
        if not line:
            break
        await command(pc, line)
    await pc.close()


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1]))
