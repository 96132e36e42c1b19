#!/usr/bin/python3
"""Makes the GUI library's pictures: the About page's DIBs 130 and 131 (8 bits, 63 by 200,
256 and 255 colours), the hand cursor 203 and the category list's sort arrows, bitmaps 218 and
219 (14 by 14, 16 colours). Run from anywhere; writes into files/ beside it."""
import os
import struct

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "files")
WIDTH, HEIGHT = 63, 200


def stride(width, bits):
    return (width * bits + 31) // 32 * 4


def bmp(width, height, table, pixel):
    """An 8-bit bottom-up BMP file; pixel(x, y) gives the index of a top-down pixel."""
    rows = []
    for y in reversed(range(height)):
        row = bytes(pixel(x, y) for x in range(width))
        rows.append(row + b"\0" * (stride(width, 8) - width))
    bits = b"".join(rows)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 8, 0, len(bits), 2835, 2835, len(table), 0)
    colours = b"".join(struct.pack("<BBBB", b, g, r, 0) for r, g, b in table)
    offset = 14 + len(info) + len(colours)
    head = struct.pack("<2sIHHI", b"BM", offset + len(bits), 0, 0, offset)
    return head + info + colours + bits


def picture(colours):
    """A dusk sky over hills with a kestrel's wing: the table runs from deep blue at the top
    to warm orange at the horizon, and the hills and the bird take the darkest entries."""
    sky = colours - 16
    table = []
    for i in range(sky):
        t = i / (sky - 1)
        table.append((int(20 + 215 * t), int(40 + 110 * t), int(110 - 60 * t)))
    for i in range(16):
        table.append((10 + 3 * i, 25 + 4 * i, 20 + 2 * i))

    def pixel(x, y):
        hill = 150 + int(12 * ((x - 31) / 31.0) ** 2) - (x % 9 == 0)
        if y >= hill:
            return sky + min(15, (y - hill) // 4)
        # A wing: two strokes meeting at 31,60.
        if abs(y - (60 + abs(x - 31) // 3)) <= 1 and 12 <= x <= 50:
            return sky
        return min(sky - 1, y * sky // hill)

    return bmp(WIDTH, HEIGHT, table, pixel)


HAND = [
    "     ##           ",
    "    #oo#          ",
    "    #oo#          ",
    "    #oo#          ",
    "    #oo#          ",
    "    #oo###        ",
    "    #oo#oo###     ",
    "    #oo#oo#oo##   ",
    " ## #oo#oo#oo#o#  ",
    "#oo##ooooooooooo# ",
    "#ooo#ooooooooooo# ",
    " #oooooooooooooo# ",
    "  #ooooooooooooo# ",
    "  #oooooooooooo#  ",
    "   #ooooooooooo#  ",
    "   #oooooooooo#   ",
    "    #ooooooooo#   ",
    "    #ooooooooo#   ",
    "    ###########   ",
]


def hand_cursor():
    """A 32 by 32 monochrome cursor: black outline, white inside, clear around; the hot spot
    is the tip of the finger."""
    size, left, top = 32, 7, 2
    xor_rows, and_rows = [], []
    for y in reversed(range(size)):
        xor_bits, and_bits = 0, 0
        for x in range(size):
            line = HAND[y - top] if 0 <= y - top < len(HAND) else ""
            c = line[x - left] if 0 <= x - left < len(line) else " "
            bit = 1 << (size - 1 - x)
            if c == " ":
                and_bits |= bit
            elif c == "o":
                xor_bits |= bit
        xor_rows.append(struct.pack(">I", xor_bits))
        and_rows.append(struct.pack(">I", and_bits))
    image = (struct.pack("<IiiHHIIiiII", 40, size, 2 * size, 1, 1, 0, 0, 0, 0, 2, 0)
             + struct.pack("<BBBBBBBB", 0, 0, 0, 0, 255, 255, 255, 0)
             + b"".join(xor_rows) + b"".join(and_rows))
    hot_x, hot_y = left + 5, top
    directory = struct.pack("<HHH", 0, 2, 1)
    entry = struct.pack("<BBBBHHII", size, size, 2, 0, hot_x, hot_y, len(image), 6 + 16)
    return directory + entry + image


# Category list: the sort arrows of the classic look (no theme), bitmaps 218 (ascending) and 219
# (descending). Ascending points down, as the themed header's HDF_SORTDOWN does for it. Packed
# DIBs, as a bitmap resource is stored: the info header, the standard 16-colour table, 4-bit rows.
# Drawn in the greys that LR_LOADMAP3DCOLORS turns into the 3-D colours: face 192, shadow 128, and
# white for the lit edge.
VGA16 = [(0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0), (0, 0, 128), (128, 0, 128), (0, 128, 128),
         (192, 192, 192), (128, 128, 128), (255, 0, 0), (0, 255, 0), (255, 255, 0), (0, 0, 255),
         (255, 0, 255), (0, 255, 255), (255, 255, 255)]
FACE, SHADOW, LIGHT = 7, 8, 15
ARROW_SIZE = 14


def arrow_pixels(down):
    """Top-down rows of palette indexes: a hollow 3-D triangle, 9 wide and 5 high, centred."""
    rows = [[FACE] * ARROW_SIZE for _ in range(ARROW_SIZE)]
    left, right, top = 2, 10, 4
    for k in range(5):
        y = top + k if down else top + 4 - k
        rows[y][left + k] = SHADOW
        rows[y][right - k] = LIGHT if k < 4 else SHADOW
    base = top if down else top + 4
    for x in range(left, right + 1):
        rows[base][x] = SHADOW if down else LIGHT
    return rows


def packed_dib_4bit(rows):
    width, height = len(rows[0]), len(rows)
    lines = []
    for row in reversed(rows):
        packed = bytes((row[x] << 4) | (row[x + 1] if x + 1 < width else 0) for x in range(0, width, 2))
        lines.append(packed + b"\0" * (stride(width, 4) - len(packed)))
    bits = b"".join(lines)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 4, 0, len(bits), 2835, 2835, 16, 0)
    colours = b"".join(struct.pack("<BBBB", b, g, r, 0) for r, g, b in VGA16)
    return info + colours + bits


def sort_arrows():
    os.makedirs(os.path.join(HERE, "bitmap"), exist_ok=True)
    for name, down in (("218", True), ("219", False)):
        with open(os.path.join(HERE, "bitmap", name + ".dib"), "wb") as out:
            out.write(packed_dib_4bit(arrow_pixels(down)))


def main():
    os.makedirs(os.path.join(HERE, "DIB"), exist_ok=True)
    os.makedirs(os.path.join(HERE, "cursor"), exist_ok=True)
    for name, colours in (("130", 256), ("131", 255)):
        with open(os.path.join(HERE, "DIB", name + ".bmp"), "wb") as out:
            out.write(picture(colours))
    with open(os.path.join(HERE, "cursor", "203.cur"), "wb") as out:
        out.write(hand_cursor())
    sort_arrows()


if __name__ == "__main__":
    main()
