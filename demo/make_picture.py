#!/usr/bin/env python3
# Draws lighthouse.png, the demo picture: a lighthouse on a rock by the sea at
# dusk, 160 by 100 pixels, 8-bit RGB. Run it in demo/ to make it again; it lives
# outside content/ so that the server never hands it out.
import struct
import zlib

WIDTH, HEIGHT = 160, 100


def colour(x, y):
    sea_level = 62
    # The lighthouse: a striped tower on the rock, with a lamp room on top.
    if 100 <= x < 112 and 30 <= y < 60:
        return (200, 30, 30) if (y // 6) % 2 == 0 else (245, 245, 240)
    if 98 <= x < 114 and 24 <= y < 30:
        return (255, 230, 90)
    if 97 <= x < 115 and 20 <= y < 24:
        return (40, 40, 40)
    # The beam of light, a widening wedge to the left of the lamp.
    if x < 98 and abs(y - 27) <= (98 - x) // 8:
        return (255, 245, 170)
    # The rock under the tower.
    if y >= 55 and y < 70 and abs(x - 106) <= (y - 50) * 2:
        return (90, 80, 70)
    if y < sea_level:
        # Dusk sky, orange low down, blue up high.
        t = y / sea_level
        return (int(40 + 200 * t), int(60 + 100 * t), int(140 - 60 * t))
    # The sea, with a light wave line every few rows.
    if (x + 3 * y) % 23 == 0:
        return (180, 200, 230)
    return (20, 60 + (y - sea_level), 120)


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


rows = b"".join(b"\0" + bytes(c for x in range(WIDTH) for c in colour(x, y)) for y in range(HEIGHT))
png = (b"\x89PNG\r\n\x1a\n"
       + chunk(b"IHDR", struct.pack(">IIBBBBB", WIDTH, HEIGHT, 8, 2, 0, 0, 0))
       + chunk(b"IDAT", zlib.compress(rows, 9))
       + chunk(b"IEND", b""))
with open("content/lighthouse.png", "wb") as f:
    f.write(png)
