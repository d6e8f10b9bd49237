#!/usr/bin/env python3
"""Draws the built-in vendor logo, halvane_logo.png: 2000 x 2000, 8-bit RGB, with black as
the one transparent colour (tRNS). A cyan hexagon ring around a dark hexagon that carries
a cyan "H" and a purple underline. Shapes are computed row by row as spans, so the script
needs nothing beyond the standard library. Run it from any folder; it writes next to itself."""
import math
import struct
import zlib
from pathlib import Path

SIZE = 2000
CENTRE = SIZE // 2
TRANSPARENT = (0, 0, 0)
CYAN = (0, 212, 255)
DARK = (13, 17, 23)
PANEL = (22, 27, 34)
PURPLE = (168, 85, 247)


def hex_span(y, radius):
    """The x interval a pointy-top regular hexagon of this radius covers on row y."""
    dy = abs(y + 0.5 - CENTRE)
    if dy > radius:
        return None
    if dy <= radius / 2:
        half = radius * math.sqrt(3) / 2
    else:
        half = (radius - dy) * math.sqrt(3)
    return int(round(CENTRE - half)), int(round(CENTRE + half))


def fill(row, x0, x1, colour):
    x0, x1 = max(0, x0), min(SIZE, x1)
    if x1 > x0:
        row[3 * x0:3 * x1] = bytes(colour) * (x1 - x0)


def draw_row(y):
    row = bytearray(bytes(TRANSPARENT) * SIZE)
    for radius, colour in ((940, CYAN), (880, DARK), (800, PANEL)):
        span = hex_span(y, radius)
        if span:
            fill(row, span[0], span[1], colour)
    if 560 <= y < 1440:
        fill(row, 620, 790, CYAN)
        fill(row, 1210, 1380, CYAN)
    if 925 <= y < 1075:
        fill(row, 790, 1210, CYAN)
    if 1520 <= y < 1560:
        fill(row, 700, 1300, PURPLE)
    return bytes(row)


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def main():
    raw = b"".join(b"\x00" + draw_row(y) for y in range(SIZE))
    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", SIZE, SIZE, 8, 2, 0, 0, 0))
    png += chunk(b"tRNS", struct.pack(">HHH", *TRANSPARENT))
    png += chunk(b"IDAT", zlib.compress(raw, 9))
    png += chunk(b"IEND", b"")
    out = Path(__file__).resolve().parent / "halvane_logo.png"
    out.write_bytes(png)
    print(f"{out}: {len(png)} bytes")


if __name__ == "__main__":
    main()
