#!/usr/bin/env python3
"""Draws the updater's icon and writes it as a Windows .ico file.

    make-icon.py OUT.ico

The picture: a vending machine (cabinet, glass front with rows of goods, the
coin and key panel, the delivery tray) with a green badge carrying a down
arrow, the firmware going into the machine. It is described once in units of
the icon's side and drawn at 16, 32, 48 and 128 pixels, each pixel averaged
over a grid of samples so that the edges are smooth at every size.

Every image is stored the classic way, as a 32-bit BGRA device-independent
bitmap with its AND mask (none as PNG), so that every Windows version and
resource compiler reads it. Only the standard library is used.
"""

import struct
import sys

SIZES = (16, 32, 48, 128)
# Samples per pixel side: enough for smooth edges, few enough to draw 128 px
# in a few seconds.
SAMPLES = 4

# Colours, RGBA.
CABINET = (176, 36, 43, 255)
CABINET_EDGE = (96, 16, 22, 255)
GLASS = (214, 236, 248, 255)
GLASS_EDGE = (60, 70, 84, 255)
SHELF = (150, 164, 178, 255)
GOODS = ((244, 190, 40, 255), (58, 140, 220, 255), (250, 250, 250, 255))
PANEL = (58, 62, 70, 255)
DISPLAY = (110, 230, 120, 255)
KEY = (200, 204, 210, 255)
TRAY = (34, 36, 40, 255)
BADGE_RING = (255, 255, 255, 255)
BADGE = (36, 150, 64, 255)
ARROW = (255, 255, 255, 255)


def rect(x0, y0, x1, y1, r, colour):
    """A rectangle with corners rounded by radius r."""

    def inside(x, y):
        if x < x0 or x > x1 or y < y0 or y > y1:
            return False
        cx = min(max(x, x0 + r), x1 - r)
        cy = min(max(y, y0 + r), y1 - r)
        return (x - cx) ** 2 + (y - cy) ** 2 <= r * r

    return (x0, y0, x1, y1), inside, colour


def circle(cx, cy, r, colour):
    def inside(x, y):
        return (x - cx) ** 2 + (y - cy) ** 2 <= r * r

    return (cx - r, cy - r, cx + r, cy + r), inside, colour


def polygon(points, colour):
    xs = [p[0] for p in points]
    ys = [p[1] for p in points]

    def inside(x, y):
        # Even-odd rule.
        result = False
        j = len(points) - 1
        for i, (xi, yi) in enumerate(points):
            xj, yj = points[j]
            if (yi > y) != (yj > y) and x < (xj - xi) * (y - yi) / (yj - yi) + xi:
                result = not result
            j = i
        return result

    return (min(xs), min(ys), max(xs), max(ys)), inside, colour


def scene():
    """The shapes from back to front, in units of the icon's side (y down)."""
    shapes = [
        rect(0.10, 0.04, 0.80, 0.96, 0.07, CABINET_EDGE),
        rect(0.13, 0.07, 0.77, 0.93, 0.05, CABINET),
        rect(0.18, 0.13, 0.56, 0.66, 0.02, GLASS_EDGE),
        rect(0.20, 0.15, 0.54, 0.64, 0.01, GLASS),
    ]
    # Three shelves of goods behind the glass.
    for row, top in enumerate((0.18, 0.34, 0.50)):
        for col in range(3):
            x0 = 0.225 + col * 0.105
            shapes.append(rect(x0, top, x0 + 0.08, top + 0.11, 0.02, GOODS[(row + col) % 3]))
        shapes.append(rect(0.20, top + 0.115, 0.54, top + 0.135, 0.0, SHELF))
    # Coin and key panel: a display and a grid of keys.
    shapes.append(rect(0.60, 0.13, 0.73, 0.66, 0.02, PANEL))
    shapes.append(rect(0.62, 0.16, 0.71, 0.23, 0.01, DISPLAY))
    for row in range(3):
        for col in range(2):
            x0 = 0.625 + col * 0.045
            y0 = 0.28 + row * 0.06
            shapes.append(rect(x0, y0, x0 + 0.035, y0 + 0.04, 0.008, KEY))
    shapes.append(rect(0.64, 0.50, 0.69, 0.60, 0.01, TRAY))  # coin slot
    # Delivery tray.
    shapes.append(rect(0.20, 0.72, 0.54, 0.86, 0.02, TRAY))
    # The update badge: a ringed green disc with a down arrow.
    shapes.append(circle(0.74, 0.74, 0.25, BADGE_RING))
    shapes.append(circle(0.74, 0.74, 0.21, BADGE))
    shapes.append(
        polygon(
            [(0.70, 0.58), (0.78, 0.58), (0.78, 0.73), (0.85, 0.73), (0.74, 0.86),
             (0.63, 0.73), (0.70, 0.73)],
            ARROW,
        )
    )
    return shapes


def render(size, shapes):
    """Rows of (r, g, b, a) tuples, top row first."""
    n = SAMPLES
    rows = []
    for py in range(size):
        row = []
        for px in range(size):
            # Premultiplied sums, so that edges against transparency stay clean.
            acc = [0, 0, 0, 0]
            for sy in range(n):
                y = (py + (sy + 0.5) / n) / size
                for sx in range(n):
                    x = (px + (sx + 0.5) / n) / size
                    for (bx0, by0, bx1, by1), inside, colour in reversed(shapes):
                        if bx0 <= x <= bx1 and by0 <= y <= by1 and inside(x, y):
                            a = colour[3]
                            acc[0] += colour[0] * a
                            acc[1] += colour[1] * a
                            acc[2] += colour[2] * a
                            acc[3] += a
                            break
            alpha = acc[3] / (n * n)
            if acc[3]:
                row.append(tuple(round(c / acc[3]) for c in acc[:3]) + (round(alpha),))
            else:
                row.append((0, 0, 0, 0))
        rows.append(row)
    return rows


def dib(size, rows):
    """BITMAPINFOHEADER, BGRA pixels and the AND mask, both bottom-up."""
    header = struct.pack(
        "<IiiHHIIiiII",
        40,  # header size
        size,
        size * 2,  # an icon's DIB counts the XOR and the AND bitmap
        1,  # planes
        32,  # bits per pixel
        0,  # BI_RGB
        0, 0, 0, 0, 0,
    )
    pixels = bytearray()
    for row in reversed(rows):
        for r, g, b, a in row:
            pixels += bytes((b, g, r, a))
    mask_stride = ((size + 31) // 32) * 4
    mask = bytearray()
    for row in reversed(rows):
        line = bytearray(mask_stride)
        for x, (_, _, _, a) in enumerate(row):
            if a == 0:  # 1 = transparent, for systems that ignore alpha
                line[x // 8] |= 0x80 >> (x % 8)
        mask += line
    return header + bytes(pixels) + bytes(mask)


def ico(images):
    """ICONDIR, one ICONDIRENTRY per image, then the images."""
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries = b""
    data = b""
    for size, blob in images:
        side = size if size < 256 else 0  # 0 means 256
        entries += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(blob), offset + len(data))
        data += blob
    return out + entries + data


def main(argv):
    if len(argv) != 2:
        sys.stderr.write("usage: make-icon.py OUT.ico\n")
        return 2
    shapes = scene()
    images = [(size, dib(size, render(size, shapes))) for size in SIZES]
    with open(argv[1], "wb") as f:
        f.write(ico(images))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
