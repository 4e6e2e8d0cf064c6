"""Encodes a short H.264 test stream with python3-av for the video tests.

Usage: h264_stream.py OUT FRAMES [WIDTH HEIGHT]

Writes FRAMES access units in Annex-B form to OUT, each preceded by its length as a 4-byte
big-endian number. Constrained baseline, no B-frames, a key frame every 10 frames; every frame
is a moving gradient so that each one differs from the last.
"""
import struct
import sys

import av
import numpy


def main(out, frames, width=320, height=240):
    codec = av.CodecContext.create("libx264", "w")
    codec.width, codec.height = width, height
    codec.pix_fmt = "yuv420p"
    codec.framerate = 30
    codec.time_base = "1/30"
    codec.options = {"profile": "baseline", "preset": "ultrafast", "tune": "zerolatency",
                     "g": "10", "bf": "0"}
    y, x = numpy.mgrid[0:height, 0:width]
    with open(out, "wb") as f:
        def write(packets):
            for p in packets:
                data = bytes(p)
                f.write(struct.pack(">I", len(data)) + data)
        for i in range(frames):
            img = numpy.stack([(x + 4 * i) % 256, (y + 2 * i) % 256, (x + y) % 256], axis=2)
            frame = av.VideoFrame.from_ndarray(img.astype(numpy.uint8), format="rgb24")
            frame = frame.reformat(format="yuv420p")
            frame.pts = i
            write(codec.encode(frame))
        write(codec.encode(None))


if __name__ == "__main__":
    args = sys.argv[1:]
    main(args[0], int(args[1]), *(int(a) for a in args[2:4]))
