# SPDX-License-Identifier: MIT
"""A timeline: what the display shows every TIMELINE_STEP seconds, and when
the program panned (the kernel traces its FBIOPAN_DISPLAY calls), with how
long the display took to follow each pan. It checks nothing but that the
program still runs."""

from __future__ import annotations

import re
import time
from pathlib import Path
from typing import Optional

from . import Failure
from .boards import START_MARK, Case
from .checks import stopped
from .parser import NO_DEVICE, framebuffer
from .qemu import Qemu
from .screens import judge, memory_colour, read_ppm

TIMELINE_STEP = 0.05  # seconds between looks at the screen
# The trace of an FBIOPAN_DISPLAY (0x4606) call.
PAN = re.compile(r"(\d+\.\d+): sys_ioctl\(fd: \w+, cmd: 4606")
START_STAMP = re.compile(r"\[ *(\d+\.\d+)\] " + re.escape(START_MARK))

Look = tuple[float, str]  # seconds after the start, what the display showed


def look(qemu: Qemu, case: Case, output: Path) -> tuple[str, Optional[int]]:
    """What the display shows now, and its height when a screendump says."""
    if case.memory:
        assert case.size and case.bpp
        data = qemu.video_memory(output / "video-memory.bin",
                                 case.size[0] * case.size[1] * case.bpp // 8)
        return memory_colour(data, case.bpp), case.size[1]
    ppm = output / "screen.ppm"
    qemu.screendump(ppm)
    _, height, pixels = read_ppm(ppm)
    ppm.unlink()
    return judge(pixels), height


def pan_lines(name: str, pans: list[float], looks: list[Look],
              buffers: Optional[int]) -> list[str]:
    """A line for each pan with looks before and after it: what the display
    changed to and how soon, or that the buffer panned to was already shown
    (the program shows buffer 0 first, then goes round the buffers), or
    what it kept showing."""
    lines = []
    for k, t in enumerate(pans):
        before = [seen for taken, seen in looks if taken < t]
        after = [(taken, seen) for taken, seen in looks
                 if taken >= t and (k + 1 == len(pans) or taken < pans[k + 1])]
        if not before or not after:
            continue
        change = next(((taken, seen) for taken, seen in after
                       if seen != before[-1]), None)
        target = k % buffers if buffers else None
        shown = (k - 1) % buffers if buffers and k else 0
        if change:
            said = f"{change[1]} after {change[0] - t:.2f} s"
        elif target == shown:
            said = f"buffer {target} already shown"
        else:
            said = f"still {before[-1]} {after[-1][0] - t:.2f} s later"
        lines.append(f"{name}: pan {k} at {t:.2f} s: {said}")
    return lines


def run_timeline(name: str, case: Case, qemu: Qemu, start: float,
                 seconds: float, output: Path) -> None:
    """Prints the timeline for this many seconds from the program's start
    (time.monotonic()); fails only when the program stopped."""
    looks: list[Look] = []
    height = None
    for i in range(int(seconds / TIMELINE_STEP)):
        time.sleep(max(0.0, start + i * TIMELINE_STEP - time.monotonic()))
        if not qemu.running():
            break
        seen, height = look(qemu, case, output)
        # The look is timed by its end: by then the display showed this.
        looks.append((time.monotonic() - start, seen))
    log = qemu.log()
    fb = framebuffer(log)
    if fb or NO_DEVICE in log:
        print(f"{name}: {fb.line if fb else NO_DEVICE}")
    m = START_STAMP.search(log)
    pans = ([float(t) - float(m.group(1)) for t in PAN.findall(log)]
            if m else [])
    events = sorted([(t, f"{seen}") for t, seen in looks] +
                    [(t, "pan (FBIOPAN_DISPLAY)") for t in pans])
    for t, what in events:
        print(f"{t:6.2f} s: {what}")
    if not m:
        print(f"{name}: no trace of the pans in serial.log")
    buffers = (fb.virtual[1] // height if fb and fb.virtual and height
               else None)
    for line in pan_lines(name, pans, looks, buffers):
        print(line)
    problems = stopped(log)
    if problems:
        raise Failure(problems[0])
