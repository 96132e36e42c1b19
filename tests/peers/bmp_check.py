#!/usr/bin/python3
"""Reads a BMP file as a picture viewer would and prints what it found as one JSON object:
the header fields, whether the sizes and offsets agree with the file, and the distinct pixel
colours ("rrggbb", at most 16 of them). Usage: bmp_check.py FILE"""
import json
import struct
import sys


def main(path):
    with open(path, "rb") as f:
        data = f.read()
    out = {"errors": []}
    errors = out["errors"]
    if len(data) < 54:
        errors.append("shorter than both headers")
        print(json.dumps(out))
        return
    magic, size, r1, r2, off_bits = struct.unpack_from("<2sIHHI", data, 0)
    (bi_size, width, height, planes, bit_count, compression, size_image, _xppm, _yppm,
     clr_used, clr_important) = struct.unpack_from("<IiiHHIIiiII", data, 14)
    out.update(bfType=magic.decode("latin-1"), bfSize=size, bfOffBits=off_bits, biSize=bi_size,
               biWidth=width, biHeight=height, biPlanes=planes, biBitCount=bit_count,
               biCompression=compression, biSizeImage=size_image, biClrUsed=clr_used,
               fileSize=len(data))
    if magic != b"BM":
        errors.append("no BM mark")
    if r1 or r2:
        errors.append("reserved words not 0")
    if size != len(data):
        errors.append("bfSize %d but the file has %d bytes" % (size, len(data)))
    if bi_size != 40:
        errors.append("info header of %d bytes" % bi_size)
    if off_bits != 14 + 40 + 4 * clr_used:
        errors.append("bfOffBits %d is not 54 + 4 x biClrUsed" % off_bits)
    if compression != 0:
        errors.append("compressed")
    stride = (abs(width) * bit_count + 31) // 32 * 4
    rows = abs(height)
    if size_image != stride * rows:
        errors.append("biSizeImage %d, rows need %d" % (size_image, stride * rows))
    if len(data) - off_bits < stride * rows:
        errors.append("pixels cut short")
    if errors:
        print(json.dumps(out))
        return
    table = []
    if bit_count <= 8:
        entries = clr_used or (1 << bit_count)
        for i in range(entries):
            b, g, r, _ = struct.unpack_from("<BBBB", data, 54 + 4 * i)
            table.append((r, g, b))
    colours = set()
    for y in range(rows):
        row = data[off_bits + y * stride: off_bits + (y + 1) * stride]
        for x in range(abs(width)):
            if bit_count == 32:
                b, g, r = row[4 * x], row[4 * x + 1], row[4 * x + 2]
            elif bit_count == 24:
                b, g, r = row[3 * x], row[3 * x + 1], row[3 * x + 2]
            else:
                per_byte = 8 // bit_count
                byte = row[x // per_byte]
                shift = 8 - bit_count * (x % per_byte + 1)
                index = (byte >> shift) & ((1 << bit_count) - 1)
                if index >= len(table):
                    errors.append("index %d past the colour table" % index)
                    print(json.dumps(out))
                    return
                r, g, b = table[index]
            colours.add("%02x%02x%02x" % (r, g, b))
            if len(colours) > 16:
                break
    out["colours"] = sorted(colours)
    print(json.dumps(out))


if __name__ == "__main__":
    main(sys.argv[1])
