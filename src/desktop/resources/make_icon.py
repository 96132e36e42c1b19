#!/usr/bin/python3
"""Writes the program icon (icon 128): 16x16 and 32x32, 32-bit with an AND mask.

    make_icon.py files/icon/128.ico
"""
import struct
import sys


def image(size):
    # A blue screen with a lighter frame and an orange stand, on transparency.
    pixels = []
    for y in range(size):          # bottom-up rows, as in a DIB
        row = []
        top = size - 1 - y
        for x in range(size):
            inside = size // 8 <= x < size - size // 8 and size // 8 <= top < size * 3 // 4
            frame = inside and (x in (size // 8, size - size // 8 - 1) or top in (size // 8, size * 3 // 4 - 1))
            stand = size * 3 // 8 <= x < size * 5 // 8 and size * 3 // 4 <= top < size * 7 // 8
            if frame:
                row.append((0xE0, 0xB0, 0x80, 0xFF))
            elif inside:
                row.append((0xB9, 0x7D, 0x53, 0xFF))
            elif stand:
                row.append((0x00, 0xA5, 0xFF, 0xFF))
            else:
                row.append((0, 0, 0, 0))
        pixels.append(row)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    colour = b"".join(bytes(p) for row in pixels for p in row)
    mask_row_bytes = ((size + 31) // 32) * 4
    mask = b""
    for row in pixels:
        out = bytearray(mask_row_bytes)
        for x, p in enumerate(row):
            if p[3] == 0:
                out[x // 8] |= 0x80 >> (x % 8)
        mask += bytes(out)
    return header + colour + mask


def main():
    images = [image(16), image(32)]
    offset = 6 + 16 * len(images)
    data = struct.pack("<HHH", 0, 1, len(images))
    for size, img in zip((16, 32), images):
        data += struct.pack("<BBBBHHII", size, size, 0, 0, 1, 32, len(img), offset)
        offset += len(img)
    data += b"".join(images)
    with open(sys.argv[1], "wb") as out:
        out.write(data)


main()
