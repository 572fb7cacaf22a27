#!/usr/bin/env python3
# Converts a 24- or 32-bit TrueColor X window dump (xwd) into a PNG, cut to
# the rectangle given: xwd2png.py <in.xwd> <out.png> [width height].
import struct
import sys
import zlib


def main():
    source, target = sys.argv[1], sys.argv[2]
    data = open(source, "rb").read()
    if len(data) < 100:
        sys.exit("xwd2png: not a window dump")
    fields = struct.unpack(">25I", data[:100])
    header_size, version = fields[0], fields[1]
    width, height = fields[4], fields[5]
    byte_order, bits_per_pixel, bytes_per_line = fields[7], fields[11], fields[12]
    colors = fields[19]
    if version != 7 or bits_per_pixel not in (24, 32):
        sys.exit("xwd2png: only TrueColor dumps of 24 or 32 bits are read")
    start = header_size + colors * 12
    if start + bytes_per_line * height > len(data):
        sys.exit("xwd2png: the dump is cut short")
    cut_w = min(width, int(sys.argv[3])) if len(sys.argv) > 4 else width
    cut_h = min(height, int(sys.argv[4])) if len(sys.argv) > 4 else height
    step = bits_per_pixel // 8
    rows = bytearray()
    for y in range(cut_h):
        row = data[start + y * bytes_per_line:start + y * bytes_per_line + cut_w * step]
        rows.append(0)
        for x in range(cut_w):
            p = row[x * step:x * step + step]
            rows += bytes((p[2], p[1], p[0])) if byte_order == 0 else bytes((p[-3], p[-2], p[-1]))

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", cut_w, cut_h, 8, 2, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(bytes(rows), 6)) + chunk(b"IEND", b"")
    open(target, "wb").write(png)


main()
