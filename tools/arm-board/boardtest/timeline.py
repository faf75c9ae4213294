# SPDX-License-Identifier: MIT
"""A timeline: what the display shows every TIMELINE_STEP seconds, and when
the program panned (the kernel traces its FBIOPAN_DISPLAY calls), with how
long the display took to follow each pan. It checks nothing but that the
program still runs."""

from __future__ import annotations

import time
from pathlib import Path
from typing import Optional

from . import Failure
from .cases import Case, MemoryCase
from .parser import NO_DEVICE, Log, parse
from .qemu import Qemu
from .screens import judge, memory_colour, read_ppm

TIMELINE_STEP = 0.05  # seconds between looks at the screen

Look = tuple[float, str]  # seconds after the start, what the display showed


def look(qemu: Qemu, case: Case, output: Path) -> tuple[str, Optional[int]]:
    """What the display shows now, and its height when a screendump says."""
    if isinstance(case, MemoryCase):
        assert case.size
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


def timeline_lines(name: str, log: Log, looks: list[Look],
                   height: Optional[int]) -> list[str]:
    """What the timeline prints, from the serial log and the looks at the
    display (of this height, in rows, where known): /dev/fb0 as the board
    found it, the looks and the traced pans in their order, and a line for
    each pan. The buffers are the virtual area's rows over the display's."""
    fb = log.framebuffer
    lines = []
    if fb or log.no_framebuffer:
        lines.append(f"{name}: {fb.line if fb else NO_DEVICE}")
    pans = ([t - log.start for t in log.pans] if log.start is not None
            else [])
    events = sorted([(t, f"{seen}") for t, seen in looks] +
                    [(t, "pan (FBIOPAN_DISPLAY)") for t in pans])
    lines += [f"{t:6.2f} s: {what}" for t, what in events]
    if log.start is None:
        lines.append(f"{name}: no trace of the pans in serial.log")
    buffers = (fb.virtual[1] // height if fb and fb.virtual and height
               else None)
    return lines + pan_lines(name, pans, looks, buffers)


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
    log = parse(qemu.log())
    for line in timeline_lines(name, log, looks, height):
        print(line)
    stop = log.assertion or log.ending
    if stop:
        raise Failure(f"the program stopped: {stop.line}")
