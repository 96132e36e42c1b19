#!/usr/bin/python3
"""Makes the Status page's animation (AVI resource 3503): a ring of twelve dots, one lit dot going
round it, 40 by 40, 8-bit uncompressed frames, 12 frames at 10 a second. The first pixel's colour
is the background that the control makes transparent. Run from anywhere; writes files/AVI/3503.avi
beside it."""
import math
import os
import struct

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "files", "AVI", "3503.avi")
SIZE = 40
FRAMES = 12
# Palette: 0 background, 1 dim dot, 2 lit dot, 3 ring.
PALETTE = [(255, 0, 255), (160, 180, 200), (0, 110, 40), (90, 90, 90)] + [(0, 0, 0)] * 252


def frame(n):
    """Bottom-up rows of palette indices, each padded to 4 bytes."""
    pixels = [[0] * SIZE for _ in range(SIZE)]
    c = (SIZE - 1) / 2
    for k in range(12):
        angle = 2 * math.pi * k / 12 - math.pi / 2
        cx, cy = c + 14 * math.cos(angle), c + 14 * math.sin(angle)
        radius = 4.2 if k == n else 3.0
        for y in range(SIZE):
            for x in range(SIZE):
                d = math.hypot(x - cx, y - cy)
                if d <= radius:
                    pixels[y][x] = 2 if k == n else 1
                elif d <= radius + 0.9 and k == n:
                    pixels[y][x] = 3
    stride = (SIZE + 3) // 4 * 4
    return b"".join(bytes(row) + b"\0" * (stride - SIZE) for row in reversed(pixels))


def chunk(tag, data):
    pad = b"\0" if len(data) % 2 else b""
    return tag + struct.pack("<I", len(data)) + data + pad


def riff_list(kind, tag, body):
    return kind + struct.pack("<I", len(body) + 4) + tag + body


def main():
    frames = [frame(n) for n in range(FRAMES)]
    size = len(frames[0])
    avih = struct.pack("<IIIIIIIIII16x", 100000, size * 10, 0, 0x10, FRAMES, 0, 1, size, SIZE, SIZE)
    strh = struct.pack("<4s4sIHHIIIIIIIIhhhh", b"vids", b"DIB ", 0, 0, 0, 0, 1, 10, 0, FRAMES, size, 0xFFFFFFFF, 0,
                       0, 0, SIZE, SIZE)
    bih = struct.pack("<IiiHHIIiiII", 40, SIZE, SIZE, 1, 8, 0, size, 0, 0, 256, 0)
    palette = b"".join(struct.pack("<BBBB", b, g, r, 0) for r, g, b in PALETTE)
    hdrl = riff_list(b"LIST", b"hdrl", chunk(b"avih", avih) +
                     riff_list(b"LIST", b"strl", chunk(b"strh", strh) + chunk(b"strf", bih + palette)))
    movi_body = b"".join(chunk(b"00db", f) for f in frames)
    movi = riff_list(b"LIST", b"movi", movi_body)
    index = b""
    offset = 4
    for f in frames:
        index += struct.pack("<4sIII", b"00db", 0x10, offset, len(f))
        offset += 8 + len(f) + (len(f) % 2)
    avi = riff_list(b"RIFF", b"AVI ", hdrl + movi + chunk(b"idx1", index))
    with open(OUT, "wb") as out:
        out.write(avi)


if __name__ == "__main__":
    main()
