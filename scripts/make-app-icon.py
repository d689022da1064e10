#!/usr/bin/env python3
"""Writes icons/AppIcon.ico: the program's window icon, drawn here so no image tool is needed.

A dark rounded square with an accent ring and a V, as 32-bit images at 16, 32, 48, 64 and 128 px.
"""
import math
import struct
import sys

BACK = (0x1A, 0x1E, 0x21)
ACCENT = (0x20, 0xD7, 0xE5)
TEXT = (0xD7, 0xDC, 0xE2)


def seg_dist(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def sample(x, y):
    """Colour and coverage at a point of the unit square."""
    r = 0.2
    qx, qy = max(abs(x - 0.5) - (0.5 - r), 0.0), max(abs(y - 0.5) - (0.5 - r), 0.0)
    if math.hypot(qx, qy) > r:
        return None
    ring = abs(math.hypot(x - 0.5, y - 0.5) - 0.34)
    if ring < 0.045:
        return ACCENT
    if min(seg_dist(x, y, 0.34, 0.33, 0.5, 0.68), seg_dist(x, y, 0.5, 0.68, 0.66, 0.33)) < 0.05:
        return TEXT
    return BACK


def render(size, ss=4):
    rows = []
    for j in range(size):
        row = []
        for i in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sj in range(ss):
                for si in range(ss):
                    c = sample((i + (si + 0.5) / ss) / size, (j + (sj + 0.5) / ss) / size)
                    if c:
                        acc[0] += c[0]; acc[1] += c[1]; acc[2] += c[2]; acc[3] += 1
            n = ss * ss
            a = acc[3] / n
            if acc[3]:
                row.append((round(acc[2] / acc[3]), round(acc[1] / acc[3]), round(acc[0] / acc[3]), round(a * 255)))
            else:
                row.append((0, 0, 0, 0))
        rows.append(row)
    return rows


def dib(size):
    pixels = render(size)
    header = struct.pack('<IiiHHIIiiII', 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    body = b''.join(bytes(p) for row in reversed(pixels) for p in row)
    mask_row = ((size + 31) // 32) * 4
    return header + body + b'\0' * (mask_row * size)


def main(path):
    sizes = [16, 32, 48, 64, 128]
    images = [dib(s) for s in sizes]
    out = struct.pack('<HHH', 0, 1, len(sizes))
    offset = 6 + 16 * len(sizes)
    for s, img in zip(sizes, images):
        out += struct.pack('<BBBBHHII', s % 256, s % 256, 0, 0, 1, 32, len(img), offset)
        offset += len(img)
    with open(path, 'wb') as f:
        f.write(out + b''.join(images))


if __name__ == '__main__':
    main(sys.argv[1] if len(sys.argv) > 1 else 'icons/AppIcon.ico')
