#!/usr/bin/env python3
"""Draws the application icons (a rounded dark square with a cyan ">_" prompt) as PNG files.

Run once after changing the artwork; the PNG files are committed. Needs only the standard library.
"""
import os
import struct
import zlib

BACKGROUND = (0x11, 0x13, 0x1E)
BORDER = (0x3C, 0x43, 0x78)
ACCENT = (0x22, 0xD3, 0xEE)
VIOLET = (0xA7, 0x8B, 0xFA)
SAMPLES = 4  # supersampling per axis, for smooth edges


def inside_rounded(x, y, size, radius):
    cx = min(max(x, radius), size - radius)
    cy = min(max(y, radius), size - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


def segment_distance(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    qx, qy = ax + t * dx, ay + t * dy
    return ((px - qx) ** 2 + (py - qy) ** 2) ** 0.5


def shade(u, v):
    """Colour and coverage of the point (u, v) in unit coordinates."""
    if not inside_rounded(u, v, 1.0, 0.22):
        return None
    if not inside_rounded(u - 0.03, v - 0.03, 0.94, 0.19):
        return BORDER
    stroke = 0.055
    chevron = min(segment_distance(u, v, 0.25, 0.30, 0.47, 0.50), segment_distance(u, v, 0.47, 0.50, 0.25, 0.70))
    if chevron <= stroke:
        return ACCENT
    if 0.53 <= u <= 0.77 and 0.66 <= v <= 0.74:
        return VIOLET
    return BACKGROUND


def render(size):
    rows = []
    for y in range(size):
        row = bytearray([0])  # filter type: none
        for x in range(size):
            acc = [0, 0, 0, 0]
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    c = shade((x + (sx + 0.5) / SAMPLES) / size, (y + (sy + 0.5) / SAMPLES) / size)
                    if c is not None:
                        acc[0] += c[0]
                        acc[1] += c[1]
                        acc[2] += c[2]
                        acc[3] += 1
            n = acc[3]
            if n == 0:
                row += bytes(4)
            else:
                row += bytes([acc[0] // n, acc[1] // n, acc[2] // n, 255 * n // (SAMPLES * SAMPLES)])
        rows.append(bytes(row))
    return b"".join(rows)


def png(size):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(render(size), 9))
            + chunk(b"IEND", b""))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    for name, size in (("32x32.png", 32), ("128x128.png", 128), ("128x128@2x.png", 256)):
        with open(os.path.join(here, name), "wb") as f:
            f.write(png(size))


if __name__ == "__main__":
    main()
