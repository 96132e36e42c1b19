#!/usr/bin/python3
"""Writes the built-in USB vendor and product tables as C++ from a usb.ids list.

usage: usb_ids_tables.py <usb.ids> <output.cpp>

Only the vendor and device lines before the list's class section are taken. Names are kept
exactly as written; rows are sorted by id and a pair listed twice keeps its first name.
"""
import re
import sys

VENDOR = re.compile(r"^([0-9a-fA-F]{4})  (.*)$")
DEVICE = re.compile(r"^\t([0-9a-fA-F]{4})  (.*)$")


def wide_literal(text):
    out = ['u"']
    for ch in text:
        code = ord(ch)
        if ch in '\\"?':  # "?" too, so no two make a trigraph
            out.append("\\" + ch)
        elif 0x20 <= code < 0x7F:
            out.append(ch)
        elif code < 0x20 or code == 0x7F:
            out.append("\\%03o" % code)
        elif code <= 0xFFFF:
            out.append("\\u%04X" % code)
        else:
            out.append("\\U%08X" % code)
    out.append('"')
    return "".join(out)


def read(path):
    vendors, products = {}, {}
    vendor = None
    with open(path, encoding="utf-8", errors="replace", newline="") as f:
        for raw in f:
            line = raw.rstrip("\r\n")
            if line.startswith("C "):
                break
            if not line or line.startswith("#"):
                continue
            m = VENDOR.match(line)
            if m:
                vendor = int(m.group(1), 16)
                vendors.setdefault(vendor, m.group(2))
                continue
            m = DEVICE.match(line)
            if m and vendor is not None:
                products.setdefault((vendor, int(m.group(1), 16)), m.group(2))
            # interface lines (two tabs) and anything else are not ours
    return vendors, products


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    vendors, products = read(sys.argv[1])
    lines = ["// Generated from %s by tools/usb_ids_tables.py; not edited by hand." % sys.argv[1],
             '#include "shared/devices/KSUSBIdTables.h"', "",
             "namespace kes::detail {", "",
             "extern const KSUSBPRODUCT kUSBProducts[] = {"]
    for (v, p) in sorted(products):
        lines.append("    {0x%04X, 0x%04X, %s}," % (v, p, wide_literal(products[(v, p)])))
    lines += ["};", "extern const int kUSBProductCount = %d;" % len(products), "",
              "extern const KSUSBVENDOR kUSBVendors[] = {"]
    for v in sorted(vendors):
        lines.append("    {0x%04X, %s}," % (v, wide_literal(vendors[v])))
    lines += ["};", "extern const int kUSBVendorCount = %d;" % len(vendors), "",
              "}  // namespace kes::detail", ""]
    with open(sys.argv[2], "w", encoding="ascii") as out:
        out.write("\n".join(lines))


if __name__ == "__main__":
    main()
