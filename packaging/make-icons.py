#!/usr/bin/env python3
"""Draws the program's icon (an indigo rounded square with a white tick) and
writes packaging/kiv.png (256 px, for the desktop entry) and packaging/kiv.ico
(16 to 256 px, for the windows). Standard library only; run it again after
changing the drawing."""
import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
INDIGO = (79, 70, 229)
WHITE = (255, 255, 255)


def coverage_rounded_square(x, y, n, r):
    # Distance outside the rounded square, for a soft edge of one pixel.
    cx = min(max(x, r), n - r)
    cy = min(max(y, r), n - r)
    d = math.hypot(x - cx, y - cy) - r
    return min(1.0, max(0.0, 0.5 - d))


def distance_to_segment(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def draw(n):
    """RGBA rows, top to bottom."""
    s = n / 256.0
    tick = [(66 * s, 134 * s), (110 * s, 178 * s), (192 * s, 88 * s)]
    width = 24 * s
    rows = []
    for j in range(n):
        row = []
        for i in range(n):
            x, y = i + 0.5, j + 0.5
            a = coverage_rounded_square(x, y, n, 52 * s)
            d = min(distance_to_segment(x, y, *tick[0], *tick[1]), distance_to_segment(x, y, *tick[1], *tick[2]))
            w = min(1.0, max(0.0, width / 2 + 0.5 - d))
            rgb = tuple(round(INDIGO[k] * (1 - w) + WHITE[k] * w) for k in range(3))
            row.append((*rgb, round(255 * a)))
        rows.append(row)
    return rows


def png(rows):
    n = len(rows)
    raw = b"".join(b"\0" + bytes(c for px in row for c in px) for row in rows)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", n, n, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def bmp_entry(rows):
    # 32-bit BGRA bottom-up, height doubled for the (empty) AND mask.
    n = len(rows)
    header = struct.pack("<IiiHHIIiiII", 40, n, 2 * n, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = b"".join(bytes((b, g, r, a)) for row in reversed(rows) for (r, g, b, a) in row)
    mask = b"\0" * (((n + 31) // 32) * 4 * n)
    return header + pixels + mask


def ico(sizes):
    images = [bmp_entry(draw(n)) if n < 256 else png(draw(n)) for n in sizes]
    out = struct.pack("<HHH", 0, 1, len(sizes))
    offset = 6 + 16 * len(sizes)
    for n, data in zip(sizes, images):
        out += struct.pack("<BBBBHHII", n % 256, n % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(images)


if __name__ == "__main__":
    with open(os.path.join(HERE, "kiv.png"), "wb") as f:
        f.write(png(draw(256)))
    with open(os.path.join(HERE, "kiv.ico"), "wb") as f:
        f.write(ico([16, 32, 48, 64, 256]))
