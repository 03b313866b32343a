#!/usr/bin/env python3
"""Draws the program's icon and writes the icon files beside this script.

The mark: a rounded square in deep teal with a light page whose top edge is folded over, and three lines of
text on it. Drawn at 4x4 supersampling, so every size is anti-aliased without an image library.

  icon.ico          the program's icon group: 16, 24, 32, 48 and 64 px as 32-bit bitmaps with an AND mask,
                    256 px as PNG (the usual layout of a program icon)
  32x32.png, 128x128.png, 128x128@2x.png (256 px)
"""
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
TEAL_TOP, TEAL_BOTTOM = (0x2F, 0x6F, 0x73), (0x1B, 0x45, 0x4A)
PAGE, FOLD, INK = (0xF6, 0xF3, 0xEA), (0xD9, 0xD2, 0xC0), (0x2F, 0x6F, 0x73)


def inside_rounded(x, y, x0, y0, x1, y1, r):
    if x < x0 or x > x1 or y < y0 or y > y1:
        return False
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def colour_at(u, v):
    """The mark at (u, v) in [0, 1]^2: an (r, g, b, a) tuple, a in 0..1."""
    if not inside_rounded(u, v, 0.04, 0.04, 0.96, 0.96, 0.2):
        return (0, 0, 0, 0)
    t = (v - 0.04) / 0.92
    bg = tuple(round(a + (b - a) * t) for a, b in zip(TEAL_TOP, TEAL_BOTTOM))
    # The page, with its top right corner folded.
    px0, py0, px1, py1, fold = 0.26, 0.2, 0.74, 0.8, 0.16
    if px0 <= u <= px1 and py0 <= v <= py1:
        du, dv = u - (px1 - fold), v - py0
        if du > 0 and dv < fold:
            if du > dv:
                return bg + (1,)
            return FOLD + (1,)
        for line, length in ((0.42, 0.36), (0.54, 0.36), (0.66, 0.24)):
            if abs(v - line) <= 0.028 and px0 + 0.07 <= u <= px0 + 0.07 + length:
                return INK + (1,)
        return PAGE + (1,)
    return bg + (1,)


def render(size):
    """Straight (not premultiplied) RGBA rows, top row first."""
    ss = 4
    rows = []
    for y in range(size):
        row = []
        for x in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(ss):
                for sx in range(ss):
                    r, g, b, a = colour_at((x + (sx + 0.5) / ss) / size, (y + (sy + 0.5) / ss) / size)
                    acc[0] += r * a
                    acc[1] += g * a
                    acc[2] += b * a
                    acc[3] += a
            a = acc[3] / (ss * ss)
            if acc[3] > 0:
                row.append((round(acc[0] / acc[3]), round(acc[1] / acc[3]), round(acc[2] / acc[3]), round(a * 255)))
            else:
                row.append((0, 0, 0, 0))
        rows.append(row)
    return rows


def png(rows):
    size = len(rows)
    raw = b"".join(b"\0" + bytes(c for px in row for c in px) for row in rows)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def dib(rows):
    """A 32-bit icon bitmap: the header (height doubled for the mask), BGRA rows bottom-up, then the AND mask."""
    size = len(rows)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    colour = b"".join(bytes((b, g, r, a)) for row in reversed(rows) for (r, g, b, a) in row)
    stride = ((size + 31) // 32) * 4
    mask = bytearray()
    for row in reversed(rows):
        line = bytearray(stride)
        for x, px in enumerate(row):
            if px[3] == 0:
                line[x // 8] |= 0x80 >> (x % 8)
        mask += line
    return header + colour + bytes(mask)


def ico(images):
    """An icon group: (size, bytes) entries, bitmaps or PNG."""
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    body = b""
    for size, data in images:
        out += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data), offset + len(body))
        body += data
    return out + body


def main():
    cache = {}

    def image(size):
        if size not in cache:
            cache[size] = render(size)
        return cache[size]

    group = [(s, dib(image(s))) for s in (16, 24, 32, 48, 64)] + [(256, png(image(256)))]
    with open(os.path.join(HERE, "icon.ico"), "wb") as f:
        f.write(ico(group))
    for name, size in (("32x32.png", 32), ("128x128.png", 128), ("128x128@2x.png", 256)):
        with open(os.path.join(HERE, name), "wb") as f:
            f.write(png(image(size)))


if __name__ == "__main__":
    main()
