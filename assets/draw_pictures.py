#!/usr/bin/env python3
"""Draws the program's two pictures: the tray icon and the scroll-mode picture.

Python 3 standard library only. Each picture is a stack of filled shapes painted with the
"over" operator at several samples per pixel, then averaged (supersampling gives the
antialiased edges), and written as an 8-bit RGBA PNG.

    python3 assets/draw_pictures.py            # writes both next to this script
    python3 assets/draw_pictures.py OUT_DIR    # or into OUT_DIR
"""

import math
import struct
import sys
import zlib
from pathlib import Path

SAMPLES = 6  # per pixel side: 36 samples per pixel


# ---- shapes: each is a function (x, y) -> bool, in pixel units, (0, 0) the top-left corner

def circle(cx, cy, r):
    r2 = r * r
    return lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= r2


def ring(cx, cy, r_outer, r_inner):
    o2, i2 = r_outer * r_outer, r_inner * r_inner
    return lambda x, y: i2 <= (x - cx) ** 2 + (y - cy) ** 2 <= o2


def rounded_rect(x0, y0, x1, y1, r):
    def inside(x, y):
        if x < x0 or x > x1 or y < y0 or y > y1:
            return False
        dx = max(x0 + r - x, 0.0, x - (x1 - r))
        dy = max(y0 + r - y, 0.0, y - (y1 - r))
        return dx * dx + dy * dy <= r * r
    return inside


def polygon(points):
    """A convex polygon, points in either winding order."""
    edges = list(zip(points, points[1:] + points[:1]))

    def inside(x, y):
        sign = 0
        for (ax, ay), (bx, by) in edges:
            cross = (bx - ax) * (y - ay) - (by - ay) * (x - ax)
            if cross != 0:
                s = 1 if cross > 0 else -1
                if sign == 0:
                    sign = s
                elif s != sign:
                    return False
        return True
    return inside


def rounded_triangle(tip, base_a, base_b, r):
    """A triangle with its corners rounded by r: the triangle shrunk by r, grown back by r."""
    pts = [tip, base_a, base_b]
    cx = sum(p[0] for p in pts) / 3
    cy = sum(p[1] for p in pts) / 3
    # Shrink towards the centroid so that every edge moves in by r.
    inradius = _inradius(pts)
    k = (inradius - r) / inradius
    inner = [(cx + (px - cx) * k, cy + (py - cy) * k) for px, py in pts]
    core = polygon(inner)
    segments = list(zip(inner, inner[1:] + inner[:1]))

    def inside(x, y):
        if core(x, y):
            return True
        return any(_segment_distance2(x, y, a, b) <= r * r for a, b in segments)
    return inside


def _inradius(pts):
    (ax, ay), (bx, by), (cx, cy) = pts
    a = math.dist((bx, by), (cx, cy))
    b = math.dist((ax, ay), (cx, cy))
    c = math.dist((ax, ay), (bx, by))
    area = abs((bx - ax) * (cy - ay) - (cx - ax) * (by - ay)) / 2
    return 2 * area / (a + b + c)


def _segment_distance2(x, y, a, b):
    (ax, ay), (bx, by) = a, b
    vx, vy = bx - ax, by - ay
    t = ((x - ax) * vx + (y - ay) * vy) / (vx * vx + vy * vy)
    t = min(1.0, max(0.0, t))
    px, py = ax + t * vx, ay + t * vy
    return (x - px) ** 2 + (y - py) ** 2


def capsule(a, b, width):
    r2 = (width / 2) ** 2
    return lambda x, y: _segment_distance2(x, y, a, b) <= r2


def minus(shape, hole):
    return lambda x, y: shape(x, y) and not hole(x, y)


def intersect(shape, clip):
    return lambda x, y: shape(x, y) and clip(x, y)


def union(*shapes):
    return lambda x, y: any(s(x, y) for s in shapes)


def box(shape, x0, y0, x1, y1):
    """Tells the renderer where a shape can be non-empty, to skip samples outside it."""
    shape.bounds = (x0, y0, x1, y1)
    return shape


# ---- rendering

def colour(hex_rgb, alpha=1.0):
    v = int(hex_rgb.lstrip("#"), 16)
    return ((v >> 16) / 255, ((v >> 8) & 255) / 255, (v & 255) / 255, alpha)


def render(width, height, layers):
    """layers: (shape, (r, g, b, a)) bottom to top. Gives RGBA bytes, alpha not premultiplied."""
    out = bytearray(width * height * 4)
    n = SAMPLES * SAMPLES
    offsets = [(i + 0.5) / SAMPLES for i in range(SAMPLES)]
    for py in range(height):
        for px in range(width):
            live = [(s, c) for s, c in layers if _may_cover(s, px, py)]
            if not live:
                continue
            acc_r = acc_g = acc_b = acc_a = 0.0
            for oy in offsets:
                y = py + oy
                for ox in offsets:
                    x = px + ox
                    # premultiplied "over", bottom to top
                    r = g = b = a = 0.0
                    for shape, (cr, cg, cb, ca) in live:
                        if shape(x, y):
                            r = cr * ca + r * (1 - ca)
                            g = cg * ca + g * (1 - ca)
                            b = cb * ca + b * (1 - ca)
                            a = ca + a * (1 - ca)
                    acc_r += r
                    acc_g += g
                    acc_b += b
                    acc_a += a
            a = acc_a / n
            i = (py * width + px) * 4
            if a <= 0:
                continue
            out[i] = _byte(acc_r / n / a)
            out[i + 1] = _byte(acc_g / n / a)
            out[i + 2] = _byte(acc_b / n / a)
            out[i + 3] = _byte(a)
    return bytes(out)


def _may_cover(shape, px, py):
    bounds = getattr(shape, "bounds", None)
    if bounds is None:
        return True
    x0, y0, x1, y1 = bounds
    return px + 1 >= x0 and px <= x1 and py + 1 >= y0 and py <= y1


def _byte(v):
    return max(0, min(255, int(round(v * 255))))


def write_png(path, width, height, rgba):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    stride = width * 4
    raw = b"".join(b"\x00" + rgba[y * stride:(y + 1) * stride] for y in range(height))
    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(raw, 9))
    png += chunk(b"IEND", b"")
    Path(path).write_bytes(png)


# ---- the pictures

def tray_icon():
    """64 × 64: a pointing device on a key cap, its left button lit.

    Large, simple forms with a dark key and a light mouse, so that it still reads at 22 px
    on light and dark panels alike.
    """
    size = 64
    key_edge = box(rounded_rect(2, 3, 62, 62, 13), 2, 3, 62, 62)
    key_face = box(rounded_rect(6, 5, 58, 55, 10), 6, 5, 58, 55)

    mx0, my0, mx1, my1 = 19, 9, 45, 53  # mouse body
    body = box(rounded_rect(mx0, my0, mx1, my1, 13), mx0, my0, mx1, my1)
    split_y = 28
    mid_x = (mx0 + mx1) / 2
    inset = rounded_rect(mx0 + 2.5, my0 + 2.5, mx1 - 2.5, my1 - 2.5, 10.5)
    left_button = box(lambda x, y: x < mid_x - 1.5 and y < split_y - 1.5 and inset(x, y),
                      mx0, my0, mid_x, split_y)
    divider = box(union(capsule((mid_x, my0 + 1), (mid_x, split_y), 2.4),
                        capsule((mx0 + 1, split_y), (mx1 - 1, split_y), 2.4)),
                  mx0, my0, mx1, split_y + 2)
    wheel = box(rounded_rect(mid_x - 2.6, 14, mid_x + 2.6, 24, 2.6), mid_x - 3, 14, mid_x + 3, 24)

    layers = [
        (key_edge, colour("#1b2129")),
        (key_face, colour("#3b4656")),
        (body, colour("#f3f5f8")),
        (left_button, colour("#ff9a1f")),
        (divider, colour("#1b2129")),
        (wheel, colour("#1b2129")),
    ]
    return size, size, render(size, size, layers)


def scroll_picture():
    """112 × 112: a round badge with an up arrow, a down arrow and the anchor dot between them.

    The surroundings are fully transparent; the badge is a dark, nearly opaque disc with a light
    rim, so it stands out on any background and its arrows read at a glance.
    """
    size = 112
    c = size / 2
    rim = box(circle(c, c, 53), 0, 0, size, size)
    disc = box(circle(c, c, 49.5), 0, 0, size, size)
    inner_ring = box(ring(c, c, 45.5, 44), 0, 0, size, size)

    up = box(rounded_triangle((c, 14), (c - 19, 37), (c + 19, 37), 2.5), c - 20, 13, c + 20, 38)
    down = box(rounded_triangle((c, size - 14), (c - 19, size - 37), (c + 19, size - 37), 2.5),
               c - 20, size - 38, c + 20, size - 13)
    dot_halo = box(circle(c, c, 9.5), c - 10, c - 10, c + 10, c + 10)
    dot = box(circle(c, c, 7), c - 8, c - 8, c + 8, c + 8)

    layers = [
        (rim, colour("#f3f5f8", 0.95)),
        (disc, colour("#1e2631", 0.90)),
        (inner_ring, colour("#f3f5f8", 0.18)),
        (up, colour("#f3f5f8")),
        (down, colour("#f3f5f8")),
        (dot_halo, colour("#1e2631")),
        (dot, colour("#ff9a1f")),
    ]
    return size, size, render(size, size, layers)


def main():
    out_dir = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parent
    for name, draw in (("tapvane-icon.png", tray_icon), ("tapvane-scroll.png", scroll_picture)):
        width, height, rgba = draw()
        write_png(out_dir / name, width, height, rgba)
        print(f"{name}: {width}x{height}")


if __name__ == "__main__":
    main()
