# SPDX-License-Identifier: MIT
"""The board's serial log, parsed: what init.sh found at /dev/fb0 before the
program started, for the checks and the timeline alike."""

from __future__ import annotations

import re
from dataclasses import dataclass
from typing import Optional

# init.sh's line for a framebuffer, "board: /dev/fb0 present: NAME, XV,YV
# virtual, BPP bpp, stride STRIDE, overalloc PERCENT" (older boards' lines
# have no stride), and its line for none.
PRESENT = re.compile(r"^board: /dev/fb0 present: (.*?)\r?$", re.M)
NO_DEVICE = "board: no /dev/fb0"


@dataclass(frozen=True)
class Framebuffer:
    """/dev/fb0 as the board reported it; None where a part is missing or
    not a number."""
    line: str  # as the board printed it
    name: str
    virtual: Optional[tuple[int, int]]  # xres_virtual, yres_virtual
    bpp: Optional[int]
    stride: Optional[int]  # bytes a row
    overalloc: Optional[int]  # drm_fbdev_overalloc, per cent


def _field(fields: list[str], pattern: str) -> Optional[re.Match]:
    return next((m for f in fields if (m := re.fullmatch(pattern, f))), None)


def framebuffer(log: str) -> Optional[Framebuffer]:
    """The board's /dev/fb0, or None where the log has no line for one."""
    m = PRESENT.search(log)
    if not m:
        return None
    name, *fields = m.group(1).split(", ")
    virtual = _field(fields, r"(\d+),(\d+) virtual")
    bpp = _field(fields, r"(\d+) bpp")
    stride = _field(fields, r"stride (\d+)")
    overalloc = _field(fields, r"overalloc (\d+)")
    return Framebuffer(
        line=m.group(0).rstrip("\r"), name=name,
        virtual=(int(virtual.group(1)), int(virtual.group(2)))
        if virtual else None,
        bpp=int(bpp.group(1)) if bpp else None,
        stride=int(stride.group(1)) if stride else None,
        overalloc=int(overalloc.group(1)) if overalloc else None)
