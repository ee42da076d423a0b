#!/usr/bin/env python3
"""Writes a 256 x 256 PNG (a colour gradient) to the given file, made with the standard library alone:
the smallest picture a worker may hand in, for trying the worker routes by hand (README, "Using it").
    python3 scripts/sample_picture.py picture.png
"""
import struct
import sys
import zlib

SIZE = 256


def chunk(kind: bytes, data: bytes) -> bytes:
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def main() -> None:
    rows = b"".join(b"\0" + bytes(v for x in range(SIZE) for v in (x, y, 128)) for y in range(SIZE))
    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 2, 0, 0, 0)  # 8-bit RGB, no interlace
    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b"")
    with open(sys.argv[1], "wb") as out:
        out.write(png)


if __name__ == "__main__":
    main()
