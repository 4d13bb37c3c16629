"""Writes an incompressible RGBA PNG of about the size asked (at most 16 MiB) for clipboard benches.

    python3 random_png.py OUT MIB
"""
import os
import struct
import sys
import zlib

path, mib = sys.argv[1], float(sys.argv[2])
width = 2048
row = 1 + width * 4
height = (min(int(mib * 1048576), 16777216) - 4096) // row
raw = b"".join(b"\0" + os.urandom(width * 4) for _ in range(height))


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
png += chunk(b"IDAT", zlib.compress(raw, 0)) + chunk(b"IEND", b"")
with open(path, "wb") as f:
    f.write(png)
