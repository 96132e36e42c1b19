#!/usr/bin/python3
"""Makes the applet's icons: the wait dialog's twelve frames (206 to 217, a dot circling a ring,
32 by 32, 32 bits) and the control-panel item's icon 1. Run from anywhere; writes into
files/icon/ beside it."""
import math
import os
import struct

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "files", "icon")
SIZE = 32
# Frame order as the dialog shows them: frame n is the dot at n/12 of the circle.
FRAMES = [209, 217, 210, 211, 212, 213, 214, 215, 216, 206, 207, 208]


def ico(pixel):
    """One 32-bit image with its AND mask; pixel(x, y) gives (r, g, b, a) top-down."""
    rows = []
    mask_rows = []
    mask_stride = (SIZE + 31) // 32 * 4
    for y in reversed(range(SIZE)):
        row = b""
        bits = 0
        mask = bytearray(mask_stride)
        for x in range(SIZE):
            r, g, b, a = pixel(x, y)
            row += struct.pack("<BBBB", b, g, r, a)
            if a == 0:
                mask[x // 8] |= 0x80 >> (x % 8)
        rows.append(row)
        mask_rows.append(bytes(mask))
    image = b"".join(rows) + b"".join(mask_rows)
    info = struct.pack("<IiiHHIIiiII", 40, SIZE, SIZE * 2, 1, 32, 0, len(image), 0, 0, 0, 0)
    data = info + image
    head = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", SIZE, SIZE, 0, 0, 1, 32, len(data), 6 + 16)
    return head + entry + data


def frame(n):
    angle = 2 * math.pi * n / 12 - math.pi / 2
    cx, cy = 15.5 + 10 * math.cos(angle), 15.5 + 10 * math.sin(angle)

    def pixel(x, y):
        d = math.hypot(x - 15.5, y - 15.5)
        if math.hypot(x - cx, y - cy) <= 4:
            return (0, 90, 200, 255)
        if 9 <= d <= 11:
            return (160, 160, 160, 255)
        return (0, 0, 0, 0)
    return pixel


def item(x, y):
    # A gear-like disc with a hole.
    d = math.hypot(x - 15.5, y - 15.5)
    if 5 <= d <= 14:
        return (40, 110, 60, 255)
    return (0, 0, 0, 0)


def main():
    os.makedirs(HERE, exist_ok=True)
    for n, resource in enumerate(FRAMES):
        with open(os.path.join(HERE, "%d.ico" % resource), "wb") as f:
            f.write(ico(frame(n)))
    with open(os.path.join(HERE, "1.ico"), "wb") as f:
        f.write(ico(item))


if __name__ == "__main__":
    main()
