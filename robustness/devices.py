# SPDX-License-Identifier: MIT
"""Device records for the robustness tests, and what the program must do
with each.

A record holds every field a framebuffer driver reports that the program
reads, plus how the device pans. generate(seed, index) makes record `index`
of a seeded sweep, a mix of realistic devices and hostile ones; expect()
works out, independently of the program's code, how the program must end on
that device.
"""

import dataclasses
import os
import random
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "tools"))
import usual_layouts  # noqa: E402

U32 = 0xFFFFFFFF
INT32_MAX = 0x7FFFFFFF
# The usual colour layout of each depth (tools/usual-layouts.txt).
USUAL = usual_layouts.read()

# The program's checks, by condition text, in the order the set-up makes them.
OPEN = "fb_fd >= 0"
RET = "ret >= 0"  # the fixed query, the variable query and every pan
MAP = "frame_buffer != ((void *) -1)"
SCREEN = "var_info.xres > 0 && var_info.yres > 0"
SCREEN_PIXELS = "screen_pixels <= INT32_MAX"
NARROW = "var_info.xres_virtual >= var_info.xres"
BUFFERS = "num_buffers > 0"
BPP = "bits_per_pixel == 16 || bits_per_pixel == 24 || bits_per_pixel == 32"
ROW = "row_bytes <= fix_info.line_length"
FITS = "painted_bytes <= mapped_bytes"


@dataclasses.dataclass
class Record:
    xres: int
    yres: int
    xres_virtual: int
    yres_virtual: int
    line_length: int
    bits_per_pixel: int = 32
    # (offset, length): the usual layout of 32 bits unless a record says
    # otherwise.
    red: tuple = USUAL[32][0]
    green: tuple = USUAL[32][1]
    blue: tuple = USUAL[32][2]
    transp: tuple = (0, 0)
    ypanstep: int = 1  # the kernel keeps the steps in 16 bits
    can_pan: bool = True
    xoffset: int = 0  # where the device is panned to at start
    xpanstep: int = 1
    smem_len: int = None  # the device's memory; None: what is mapped
    kind: str = ""  # how the generator made it

    def describe(self):
        return (
            f"{self.kind}: {self.xres}x{self.yres} virtual "
            f"{self.xres_virtual}x{self.yres_virtual} line_length "
            f"{self.line_length} bpp {self.bits_per_pixel} rgb "
            f"{self.red[0]}/{self.red[1]} {self.green[0]}/{self.green[1]} "
            f"{self.blue[0]}/{self.blue[1]} ypanstep "
            f"{self.ypanstep} xoffset {self.xoffset} xpanstep {self.xpanstep}"
            f"{'' if self.can_pan else ' no pan'}"
            f"{'' if self.smem_len is None else f' smem_len {self.smem_len}'}"
        )


def mapped_bytes(r):
    """The length the program maps: a 32-bit product."""
    return (r.yres_virtual * r.line_length) & U32


def color(r, buffer):
    """The bytes of a pixel of a buffer, lowest address first: red, green,
    blue by index mod 3, the full intensity filling its field with ones
    (a length of 0 taken as 8, more than 32 as 32) and the others clear;
    an offset of 32 or more places nothing, and bits past the pixel's own
    bytes are dropped. The program stores pixels in the machine's byte
    order."""
    full = [r.red, r.green, r.blue][buffer % 3]
    offset, length = full
    length = min(length or 8, 32)
    value = ((1 << length) - 1) << offset if offset < 32 else 0
    size = r.bits_per_pixel // 8
    value &= (1 << (8 * size)) - 1
    return value.to_bytes(size, sys.byteorder)


def shown_colour(r, buffer):
    """What the display must show of a buffer, as the stand-in writes it
    (#rrggbb), or None where the layout cannot hold pure red, green and
    blue so that the stand-in reads them back: a field reaching past the
    pixel, or fields sharing bits. A field of length 0 is 8 bits wide to the
    program and to the stand-in alike."""
    size = 8 * (r.bits_per_pixel // 8)
    taken = 0
    for offset, length in (r.red, r.green, r.blue):
        length = length or 8
        if offset + length > size:
            return None
        bits = ((1 << length) - 1) << offset
        if taken & bits:
            return None
        taken |= bits
    return ["#ff0000", "#00ff00", "#0000ff"][buffer % 3]


def pan_refused(r, yoffset):
    """Whether the device refuses a pan to yoffset, at the xoffset it
    reported, as Linux's framebuffer core decides: steps of 16 bits,
    unsigned 32-bit differences."""
    ypanstep, xpanstep = r.ypanstep & 0xFFFF, r.xpanstep & 0xFFFF
    if yoffset > 0 and (ypanstep == 0 or yoffset % ypanstep != 0):
        return True
    if r.xoffset > 0 and (xpanstep == 0 or r.xoffset % xpanstep != 0):
        return True
    if yoffset > ((r.yres_virtual - r.yres) & U32):
        return True
    if r.xoffset > ((r.xres_virtual - r.xres) & U32):
        return True
    return not r.can_pan


@dataclasses.dataclass
class Expected:
    """How the program must end on a device.

    refused: the condition of the check that ends it (None: it runs until the
    pan limit). buffers: how many it counts; rows: how many rows of the
    virtual area it paints, row_bytes of each, line_length apart (all 0 when
    it refuses before painting). pans: the yoffset of every pan it requests,
    the refused one included."""

    refused: str = None
    buffers: int = 0
    rows: int = 0
    row_bytes: int = 0
    line_length: int = 0
    pans: list = dataclasses.field(default_factory=list)

    @property
    def painted_bytes(self):
        """The span of memory the painted rows lie in, padding included."""
        return self.rows * self.line_length

    @property
    def kind(self):
        if self.refused is None:
            return "painted, panned to the limit"
        if self.buffers:
            return "painted, pan refused"
        return f"refused: {self.refused}"


def signed32(value):
    return value - (1 << 32) if value & 0x80000000 else value


# The page size of the machine the stand-in runs on, which rounds the
# device's memory and the mappings to its pages: the sweeps run the native
# executable on this machine, whose pages may be 4, 16 or 64 KiB.
PAGE = os.sysconf("SC_PAGE_SIZE")


def page_round(n):
    """n bytes rounded up to whole pages."""
    return (n + PAGE - 1) // PAGE * PAGE


def memory_bytes(r):
    """The device's memory, in whole pages, as the driver maps it."""
    return page_round(mapped_bytes(r) if r.smem_len is None else r.smem_len)


def expect(r, pan_limit):
    """What the program does on device r, stopped after pan_limit pans."""
    mapped = mapped_bytes(r)
    # A driver maps no more than its memory, and nothing for a length of 0.
    if mapped == 0 or mapped > memory_bytes(r):
        return Expected(MAP)
    if r.xres == 0 or r.yres == 0:
        return Expected(SCREEN)
    screen = r.xres * r.yres
    if screen > INT32_MAX:
        return Expected(SCREEN_PIXELS)
    # The screen's columns past a narrower virtual area would show memory
    # that no buffer covers.
    if r.xres_virtual < r.xres:
        return Expected(NARROW)
    # The pans go down a screen at a time: the buffers are the whole screens
    # in the virtual area's rows, however wide it is.
    buffers = signed32(r.yres_virtual // r.yres)
    if buffers <= 0:
        return Expected(BUFFERS)
    if r.bits_per_pixel not in (16, 24, 32):
        return Expected(BPP)
    # Buffer i is rows i * yres to (i + 1) * yres - 1 of the virtual area;
    # each row holds xres_virtual pixels.
    row_bytes = r.bits_per_pixel // 8 * r.xres_virtual
    if row_bytes > r.line_length:
        return Expected(ROW)
    rows = buffers * r.yres
    if rows * r.line_length > mapped:
        return Expected(FITS)
    e = Expected(None, buffers, rows, row_bytes, r.line_length)
    while len(e.pans) < pan_limit:
        i = len(e.pans) % buffers
        yoffset = (i * r.yres) & U32
        e.pans.append(yoffset)
        if pan_refused(r, yoffset):
            e.refused = RET
            break
    return e


# Generation.

PANELS = [
    (320, 240), (480, 272), (640, 480), (800, 480), (800, 600), (1024, 600),
    (1024, 768), (1280, 720), (1280, 800), (1366, 768), (1920, 1080),
]

# bits_per_pixel and the colour layouts drivers report for it: (red, green,
# blue, transp), each (offset, length). Some drivers leave the lengths 0.
LAYOUTS = {
    32: [
        ((16, 8), (8, 8), (0, 8), (24, 8)),  # ARGB
        ((0, 8), (8, 8), (16, 8), (24, 8)),  # ABGR
        ((16, 8), (8, 8), (0, 8), (0, 0)),  # XRGB
        ((24, 8), (16, 8), (8, 8), (0, 8)),  # RGBA
        ((20, 10), (10, 10), (0, 10), (30, 2)),  # ARGB2101010
        ((0, 10), (10, 10), (20, 10), (30, 2)),  # ABGR2101010
        ((16, 0), (8, 0), (0, 0), (0, 0)),  # lengths left unset
    ],
    24: [
        ((16, 8), (8, 8), (0, 8), (0, 0)),  # RGB888
        ((0, 8), (8, 8), (16, 8), (0, 0)),  # BGR888
        ((16, 0), (8, 0), (0, 0), (0, 0)),  # lengths left unset
    ],
    16: [
        ((11, 5), (5, 6), (0, 5), (0, 0)),  # RGB565
        ((0, 5), (5, 6), (11, 5), (0, 0)),  # BGR565
        ((10, 5), (5, 5), (0, 5), (15, 1)),  # ARGB1555
        ((11, 0), (5, 0), (0, 0), (0, 0)),  # lengths left unset
    ],
    # Depths the program refuses: palettes and monochrome.
    8: [((0, 8), (0, 8), (0, 8), (0, 0)), ((5, 3), (2, 3), (0, 2), (0, 0))],
    1: [((0, 1), (0, 1), (0, 1), (0, 0))],
}

# Depths no driver reports, which the program refuses too.
NONSENSE_DEPTHS = [0, 4, 12, 15, 18, 31, 33, 48, 64, 255, 0xFFFFFFFF]

SPECIAL = [
    0, 1, 2, 3, 31, 32, 33, 255, 256, 4095, 4096, 65535, 65536, 65537,
    0x7FFFFFFF, 0x80000000, 0x80000001, 0xFFFFFFFE, 0xFFFFFFFF,
]

# What the sweep may have the program paint, at most; records that would
# paint more are drawn again, so that a sweep stays fast.
MAX_PAINTED_BYTES = 32 << 20


def realistic(rng, xres, yres):
    bpp = rng.choice([32, 32, 32, 32, 24, 24, 16, 16, 16, 8, 1])
    red, green, blue, transp = rng.choice(LAYOUTS[bpp])
    if rng.random() < 0.03:
        bpp = rng.choice(NONSENSE_DEPTHS)
    screens = rng.randint(1, 4)
    yres_virtual = yres * screens
    kind = f"{screens} screen{'s' if screens > 1 else ''}"
    if rng.random() < 0.25:  # a partial screen at the bottom
        yres_virtual += rng.randint(1, max(1, yres - 1))
        kind += " and a part"
    xres_virtual = xres
    if rng.random() < 0.15:
        xres_virtual = xres * rng.randint(2, 3)
        kind += ", wide"
    line_length = (xres_virtual * bpp + 7) // 8
    padding = rng.random()
    if padding < 0.15:
        line_length = (line_length + 63) // 64 * 64
        kind += ", rows padded to 64 bytes"
    elif padding < 0.35:
        line_length += rng.randint(1, 64)
        kind += ", padded rows"
    step = rng.random()
    ypanstep = 1 if step < 0.8 else rng.choice([0, 2, yres, rng.randint(1, 8)])
    return Record(
        xres, yres, xres_virtual, yres_virtual, line_length, bpp, red, green,
        blue, transp, ypanstep, can_pan=rng.random() < 0.92,
        kind=f"{bpp} bpp, {kind}",
    )


def hostile(rng):
    r = realistic(rng, rng.randint(1, 64), rng.randint(1, 48))
    names = []
    for _ in range(rng.randint(1, 3)):
        how = rng.randrange(13)
        if how == 9:  # a screen of no pixels
            field = rng.choice(["xres", "yres"])
            setattr(r, field, 0)
            names.append(f"{field} 0")
        elif how == 0:
            field = rng.choice(["xres", "yres", "xres_virtual", "yres_virtual",
                                "line_length", "bits_per_pixel", "ypanstep"])
            setattr(r, field, rng.choice(SPECIAL))
            names.append(f"{field} {getattr(r, field)}")
        elif how == 1:  # more virtual pixels than 32 bits count
            r.xres_virtual = 65536
            r.yres_virtual = 65536 + rng.randint(0, 64)
            names.append("virtual area past 32 bits of pixels")
        elif how == 2:  # the mapping length wraps
            r.line_length = ((1 << 32) // max(1, r.yres_virtual)
                             + rng.randint(0, 256)) & U32
            names.append("mapping length wraps")
        elif how == 3:  # the screen's product wraps or passes INT32_MAX
            r.xres = rng.choice([65536, 46341, 0x8000, 0x10000])
            r.yres = rng.choice([65536, 46341, 0x8000, 0x10001])
            names.append("huge screen")
        elif how == 4:  # rows shorter than the virtual area's pixels
            row = r.bits_per_pixel // 8 * r.xres_virtual
            r.line_length = rng.randint(max(0, row - 8), max(0, row - 1))
            if rng.random() < 0.3:
                r.line_length = rng.randint(0, max(0, row - 1))
            names.append("line_length shorter than a row")
        elif how == 5:  # virtual area smaller than the visible one
            if rng.random() < 0.5:
                r.yres_virtual = rng.randint(0, max(0, r.yres - 1))
            else:
                r.xres_virtual = rng.randint(0, max(0, r.xres - 1))
            names.append("virtual smaller than visible")
        elif how == 11:  # less or more memory than the virtual area
            r.smem_len = min(U32, max(0, mapped_bytes(r) + rng.choice(
                [-PAGE, -1, PAGE, 1 << 20, -mapped_bytes(r)])))
            names.append(f"smem_len {r.smem_len}")
        elif how == 10:  # panned sideways at start
            r.xoffset = rng.choice([1, 2, r.xres, 0x80000000])
            r.xpanstep = rng.choice([0, 1, 2, 3])
            names.append(f"xoffset {r.xoffset} xpanstep {r.xpanstep}")
        elif how == 6:  # colour offsets of 32 and more
            big = [32, 33, 40, 63, 64, 255, 0x80000000, 0xFFFFFFFF]
            r.red = (rng.choice(big), 8)
            if rng.random() < 0.5:
                r.green = (rng.choice(big), 8)
            if rng.random() < 0.5:
                r.blue = (rng.choice(big), 8)
            names.append("colour offsets past 31")
        elif how == 12:  # fields past the pixel, overlapping, odd lengths
            lengths = [0, 1, 5, 6, 8, 10, 16, 24, 32, 33, 0xFFFFFFFF]
            for field in ("red", "green", "blue"):
                if rng.random() < 0.6:
                    setattr(r, field, (rng.randint(0, 40),
                                       rng.choice(lengths)))
            names.append(f"fields {r.red} {r.green} {r.blue}")
        elif how == 7:  # a signed count from a quotient past INT32_MAX
            # One-pixel rows 4 bytes apart, whose mapping length wraps to a
            # few bytes.
            r.xres, r.yres = 1, 1
            r.xres_virtual = 1
            r.yres_virtual = rng.choice([0x80000000, 0x80000001, 0xC0000003])
            r.line_length = 4
            names.append("buffer count past INT32_MAX")
        else:  # a device that cannot pan, or pans in odd steps
            r.can_pan = rng.random() < 0.5
            r.ypanstep = rng.choice([0, 3, 7, r.yres + 1, 0xFFFFFFFF])
            names.append("odd panning")
    r.kind = "hostile: " + ", ".join(names)
    return r


def generate(seed, index):
    """Record `index` of the sweep with this seed; the same pair always
    gives the same record."""
    rng = random.Random(f"{seed}/{index}")
    while True:
        draw = rng.random()
        if draw < 0.60:
            r = realistic(rng, rng.randint(1, 96), rng.randint(1, 64))
        elif draw < 0.65:
            r = realistic(rng, *rng.choice(PANELS))
            r.kind = "panel, " + r.kind
        else:
            r = hostile(rng)
        # Every field the driver reports is 32 bits wide.
        for field in ("xres", "yres", "xres_virtual", "yres_virtual",
                      "line_length", "bits_per_pixel", "ypanstep",
                      "xoffset", "xpanstep"):
            setattr(r, field, getattr(r, field) & U32)
        if expect(r, 1).painted_bytes <= MAX_PAINTED_BYTES:
            return r
