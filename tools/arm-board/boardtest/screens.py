# SPDX-License-Identifier: MIT
"""Screens: QEMU's PPM screendumps, PNG files and the contact sheet, and the
judging of a screen's or a memory's colour."""

from __future__ import annotations

import re
import struct
import zlib
from collections import Counter
from pathlib import Path
from typing import Optional

from . import Failure
from .cases import BLACK, BLUE, GREEN, RED, RED_UNDER_TEXT

COLOURS = {
    RED: (255, 0, 0),
    GREEN: (0, 255, 0),
    BLUE: (0, 0, 255),
    BLACK: (0, 0, 0),
}

# The bytes of one pixel of each colour in memory, by depth: RGB565, and red
# in the top bits of 24- and 32-bit pixels, stored little-endian.
PIXELS = {
    16: {RED: struct.pack("<H", 0xF800), GREEN: struct.pack("<H", 0x07E0),
         BLUE: struct.pack("<H", 0x001F)},
    24: {RED: bytes([0, 0, 255]), GREEN: bytes([0, 255, 0]),
         BLUE: bytes([255, 0, 0])},
    32: {RED: struct.pack("<I", 0xFF0000), GREEN: struct.pack("<I", 0x00FF00),
         BLUE: struct.pack("<I", 0x0000FF)},
}

Screen = tuple[int, int, bytes]  # width, height, RGB pixels


def read_ppm(path: Path) -> Screen:
    data = path.read_bytes()
    m = re.match(rb"P6\s+(\d+)\s+(\d+)\s+(\d+)\s", data)
    if not m or m.group(3) != b"255":
        raise Failure(f"{path}: not an 8-bit PPM")
    width, height = int(m.group(1)), int(m.group(2))
    pixels = data[m.end():m.end() + 3 * width * height]
    return width, height, pixels


def write_png(path: Path, width: int, height: int, pixels: bytes) -> None:
    def chunk(kind: bytes, body: bytes) -> bytes:
        return (struct.pack(">I", len(body)) + kind + body +
                struct.pack(">I", zlib.crc32(kind + body)))

    stride = 3 * width
    raw = b"".join(b"\0" + pixels[y * stride:(y + 1) * stride]
                   for y in range(height))
    path.write_bytes(b"\x89PNG\r\n\x1a\n" +
                     chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8,
                                                2, 0, 0, 0)) +
                     chunk(b"IDAT", zlib.compress(raw, 9)) +
                     chunk(b"IEND", b""))


def ppm_to_png(ppm: Path) -> Screen:
    """Reads a screendump, keeps it as PNG beside it, and removes the PPM."""
    screen = read_ppm(ppm)
    write_png(ppm.with_suffix(".png"), *screen)
    ppm.unlink()
    return screen


def contact_sheet(path: Path, screens: list[Screen], scale: int = 4,
                  gap: int = 4) -> None:
    """The screens side by side, each shrunk by scale, on white."""
    width, height = screens[0][0] // scale, screens[0][1] // scale
    rows = []
    for y in range(height):
        row = bytearray(b"\xff" * 3 * gap)
        for w, _, pixels in screens:
            line = pixels[y * scale * 3 * w:(y * scale + 1) * 3 * w]
            for x in range(width):
                row += line[x * scale * 3:x * scale * 3 + 3]
            row += b"\xff" * 3 * gap
        rows.append(bytes(row))
    border = b"\xff" * len(rows[0])
    rows = [border] * gap + rows + [border] * gap
    write_png(path, len(rows[0]) // 3, len(rows), b"".join(rows))


# The same colours as a 16-bit (RGB565) display shows them when its 5- and
# 6-bit levels are widened by a shift: 248 and 252 are full.
RGB565_COLOURS = {
    RED: (248, 0, 0),
    GREEN: (0, 252, 0),
    BLUE: (0, 0, 248),
}


# The framebuffer console's text: its default grey on black.
CONSOLE_TEXT = {(170, 170, 170), (0, 0, 0)}


def judge(pixels: bytes) -> str:
    """The screen's colour when every pixel has it; red under the console's
    text where red is most of it and the rest is the console's; else a
    summary of the colours seen with their shares."""
    count = len(pixels) // 3
    for table in (COLOURS, RGB565_COLOURS):
        for name, rgb in table.items():
            if pixels == bytes(rgb) * count:
                return name
    seen = Counter(zip(pixels[0::3], pixels[1::3], pixels[2::3]))
    if (set(seen) <= CONSOLE_TEXT | {COLOURS[RED]}
            and seen[COLOURS[RED]] * 2 > count):
        return RED_UNDER_TEXT
    names = {rgb: name for table in (RGB565_COLOURS, COLOURS)
             for name, rgb in table.items()}
    return "mixed: " + ", ".join(
        f"{names.get(rgb, '#%02x%02x%02x' % rgb)} {100 * n / count:.1f}%"
        for rgb, n in seen.most_common(4))


def memory_colour(data: bytes, bpp: int) -> str:
    """The colour of every pixel in data, or a summary of what it holds."""
    for colour, pixel in PIXELS[bpp].items():
        if data == pixel * (len(data) // len(pixel)):
            return colour
    step = bpp // 8
    seen = Counter(data[i:i + step] for i in range(0, len(data), step))
    return "mixed: " + ", ".join(f"{v.hex()} {100 * n * step / len(data):.1f}%"
                                 for v, n in seen.most_common(3))


def differing(a: Screen, b: Screen) -> Optional[tuple[int, int, int, int]]:
    """The box (x, y, width, height) that holds every pixel in which two
    screens of one size differ, or None where they are the same."""
    width, height = a[0], a[1]
    stride = 3 * width
    rows = [y for y in range(height)
            if a[2][y * stride:(y + 1) * stride]
            != b[2][y * stride:(y + 1) * stride]]
    if not rows:
        return None
    columns = [x for x in range(width) if any(
        a[2][y * stride + 3 * x:y * stride + 3 * x + 3]
        != b[2][y * stride + 3 * x:y * stride + 3 * x + 3] for y in rows)]
    return (columns[0], rows[0], columns[-1] - columns[0] + 1,
            rows[-1] - rows[0] + 1)
