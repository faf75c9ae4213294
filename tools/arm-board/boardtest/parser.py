# SPDX-License-Identifier: MIT
"""The board's serial log, parsed into one record (a Log): what init.sh says
of the kernel, /lib and /dev/fb0, the start, the probe's lines, the lines of
the diagnosis or fb_pan_timing run in the program's place, the frames'
CRCs, the program's assertion report and its end, and the kernel's trace
of the pans. The
checks and the timeline read that record; waiting for a line as the log
grows uses the patterns here."""

from __future__ import annotations

import re
from dataclasses import dataclass, field
from typing import Optional

from .cases import START_MARK

# init.sh's lines: the kernel (uname -r), what /lib holds, the framebuffer,
# "board: /dev/fb0 present: NAME, XV,YV virtual, BPP bpp, stride STRIDE,
# overalloc PERCENT" (older boards' lines have no stride), or none.
KERNEL = re.compile(r"board: kernel (\S+)")
LIB = re.compile(r"board: in /lib:(.*)")
PRESENT = re.compile(r"^board: /dev/fb0 present: (.*?)\r?$", re.M)
NO_DEVICE = "board: no /dev/fb0"
# fbset run before the program, "board: fbset ARGS: exit status N", and the
# framebuffer after it, "board: /dev/fb0 now: " and the fields as above.
FBSET = re.compile(r"^board: fbset (.*): exit status (\d+)\r?$", re.M)
NOW = re.compile(r"^board: /dev/fb0 now: (.*?)\r?$", re.M)
# hold-display.sh's line once modetest holds the display, with its pid; and
# init.sh's pan offset before the start and after the end, where the case
# checks that the display is given back.
HELD = re.compile(r"board: display held: modetest, pid (\d+)")
BEFORE = re.compile(r"board: before the start: pan (\S+)\r?\n")
AFTER = re.compile(r"board: after the end: pan (\S+)\r?\n")
# The start, which goes through the kernel log, with its time stamp.
STARTED = re.compile(re.escape(START_MARK))
START_STAMP = re.compile(r"\[ *(\d+\.\d+)\] " + re.escape(START_MARK))
# A line of the probe in interval {k}: the program running or ended, the pan
# offset, and the buffers' sums if taken; whole lines only.
PROBE = r"board: probe ({k}) (\w+) pan (\S+)((?: \w+)*)\r?\n"
GEOMETRY = re.compile(r"board: probe geometry (\d+)x(\d+) stride (\d+) rows "
                      r"(\d+) bpp (\d+)")
# How what the board ran ended, "board: NAME ended: HOW"; a whole line.
ENDED = re.compile(r"board: \S+ ended: ([^\r\n]*)\r?\n")
# A line that says an assertion failed, and glibc's report in it:
# "PROGRAM: FILE:LINE: FUNCTION: Assertion `EXPRESSION' failed."
ASSERTION = re.compile(r".*Assertion.*")
REPORT = re.compile(r"([^\s:]+): .*: ([^:]+): Assertion `(.*)' failed\.")
# The output of the diagnosis and of fb_pan_timing, a line each.
DIAGNOSIS_LINE = re.compile(r"^board: diagnosis: (.*?)\r?$", re.M)
TIMING_LINE = re.compile(r"^board: timing: (.*?)\r?$", re.M)
MILLISECONDS = re.compile(r"([0-9.]+) ms")
# crc.sh's lines: a run of frames of one CRC, the end of the capture with
# the frames it had, or why there was none; whole lines only.
CRC_RUN = re.compile(r"^board: crc 0x([0-9a-f]{8}) for (\d+) frames from "
                     r"frame (\d+)\r?$", re.M)
CRC_END = re.compile(r"^board: crc end: (\d+) frames\r?$", re.M)
CRC_NOT_SEEN = re.compile(r"^board: crc not seen: (.*?)\r?$", re.M)
# The kernel's trace of an FBIOPAN_DISPLAY (0x4606) call, with its time
# stamp.
PAN = re.compile(r"(\d+\.\d+): sys_ioctl\(fd: \w+, cmd: 4606")


def probe_line(k: int) -> re.Pattern:
    """The probe's line for interval k."""
    return re.compile(PROBE.format(k=k))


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


@dataclass(frozen=True)
class Fbset:
    """fbset as the board ran it, and /dev/fb0 after it."""
    args: str
    status: int
    framebuffer: Optional[Framebuffer]


@dataclass(frozen=True)
class Probe:
    """The probe's line for one interval."""
    state: str  # "running" or "ended"
    pan: str  # /sys/class/graphics/fb0/pan, "x,y"
    sums: tuple[str, ...] = ()  # each buffer's MD5 sum, where taken


@dataclass(frozen=True)
class Geometry:
    """/dev/fb0 as the memory probe read it, before its sums."""
    xres: int
    yres: int
    stride: int  # bytes a row
    rows: int  # the virtual height
    bpp: int


@dataclass(frozen=True)
class Assertion:
    """The first line that says an assertion failed, and what glibc's
    report in it names (None where it is not such a report)."""
    line: str
    report: Optional[str] = None  # from the program's name on
    program: Optional[str] = None
    function: Optional[str] = None
    expression: Optional[str] = None


@dataclass(frozen=True)
class Ending:
    """The end mark: how what the board ran ended."""
    line: str  # "board: NAME ended: HOW"
    how: str  # "exit status N" or "killed by signal N (SIGNAME)"


@dataclass(frozen=True)
class Milliseconds:
    text: str  # as the tool printed it
    value: float


@dataclass(frozen=True)
class PanTimingOutput:
    """fb_pan_timing's lines, and of its "key: value" lines (the last of a
    key) those a case checks."""
    lines: tuple[str, ...] = ()
    verdict: Optional[str] = None
    interval_median: Optional[Milliseconds] = None  # between pans' returns


@dataclass(frozen=True)
class CrcRun:
    """Frames of one CRC in a row, as the CRTC composed them."""
    crc: int
    frames: int
    first: int  # the first one's number


@dataclass(frozen=True)
class Crcs:
    """The capture of the frames' CRCs: its runs in order, and the frames
    it had in all once it ended (None before), or why there was none."""
    runs: tuple[CrcRun, ...] = ()
    frames: Optional[int] = None
    not_seen: Optional[str] = None


@dataclass(frozen=True)
class Log:
    """The serial log: None, empty or False where the log has no such
    line; the first of each line but the diagnosis's, fb_pan_timing's and
    the trace's, which are all kept."""
    kernel: Optional[str] = None  # uname -r on the board
    lib: Optional[tuple[str, ...]] = None  # what the board's /lib holds
    framebuffer: Optional[Framebuffer] = None
    no_framebuffer: bool = False  # the board's line for no /dev/fb0
    fbset: Optional[Fbset] = None
    start: Optional[float] = None  # the start's stamp, on the kernel's clock
    probes: dict[int, Probe] = field(default_factory=dict)  # by interval
    geometry: Optional[Geometry] = None
    assertion: Optional[Assertion] = None
    ending: Optional[Ending] = None
    diagnosis: tuple[str, ...] = ()  # the diagnosis's lines
    pan_timing: PanTimingOutput = PanTimingOutput()
    pans: tuple[float, ...] = ()  # the traced pans' stamps, kernel's clock
    held_by: Optional[int] = None  # the pid of modetest, holding the display
    pan_before: Optional[str] = None  # "x,y" before the start
    pan_after: Optional[str] = None  # and after the end
    crcs: Crcs = Crcs()  # the frames' CRCs (crc.sh)


def _field(fields: list[str], pattern: str) -> Optional[re.Match]:
    return next((m for f in fields if (m := re.fullmatch(pattern, f))), None)


def _framebuffer(log: str, line: re.Pattern = PRESENT
                 ) -> Optional[Framebuffer]:
    m = line.search(log)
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


def _fbset(log: str) -> Optional[Fbset]:
    m = FBSET.search(log)
    if not m:
        return None
    return Fbset(m.group(1), int(m.group(2)), _framebuffer(log, NOW))


def _probes(log: str) -> dict[int, Probe]:
    found: dict[int, Probe] = {}
    for m in re.finditer(PROBE.format(k=r"\d+"), log):
        found.setdefault(int(m.group(1)), Probe(m.group(2), m.group(3),
                                                tuple(m.group(4).split())))
    return found


def _assertion(log: str) -> Optional[Assertion]:
    m = ASSERTION.search(log)
    if not m:
        return None
    line = m.group(0).strip()
    report = REPORT.search(line)
    if not report:
        return Assertion(line)
    return Assertion(line, report.group(0), *report.groups())


def _milliseconds(text: Optional[str]) -> Optional[Milliseconds]:
    m = MILLISECONDS.fullmatch(text or "")
    try:
        return Milliseconds(m.group(1), float(m.group(1))) if m else None
    except ValueError:  # dots, but no number
        return None


def _pan_timing(log: str) -> PanTimingOutput:
    lines = tuple(TIMING_LINE.findall(log))
    said = {key: value for key, _, value in
            (line.partition(": ") for line in lines)}
    return PanTimingOutput(lines, said.get("verdict"),
                           _milliseconds(said.get("pan interval median")))


def _crcs(log: str) -> Crcs:
    end = CRC_END.search(log)
    not_seen = CRC_NOT_SEEN.search(log)
    return Crcs(tuple(CrcRun(int(crc, 16), int(frames), int(first))
                      for crc, frames, first in CRC_RUN.findall(log)),
                int(end.group(1)) if end else None,
                not_seen.group(1) if not_seen else None)


def parse(log: str) -> Log:
    """The record of a serial log, whole or as far as it has grown."""
    kernel = KERNEL.search(log)
    lib = LIB.search(log)
    stamp = START_STAMP.search(log)
    geometry = GEOMETRY.search(log)
    ending = ENDED.search(log)
    held = HELD.search(log)
    before = BEFORE.search(log)
    after = AFTER.search(log)
    return Log(
        kernel=kernel.group(1) if kernel else None,
        lib=tuple(lib.group(1).split()) if lib else None,
        framebuffer=_framebuffer(log),
        no_framebuffer=NO_DEVICE in log,
        fbset=_fbset(log),
        start=float(stamp.group(1)) if stamp else None,
        probes=_probes(log),
        geometry=Geometry(*map(int, geometry.groups())) if geometry else None,
        assertion=_assertion(log),
        ending=Ending(ending.group(0).strip(), ending.group(1))
        if ending else None,
        diagnosis=tuple(DIAGNOSIS_LINE.findall(log)),
        pan_timing=_pan_timing(log),
        pans=tuple(float(t) for t in PAN.findall(log)),
        held_by=int(held.group(1)) if held else None,
        pan_before=before.group(1) if before else None,
        pan_after=after.group(1) if after else None,
        crcs=_crcs(log))
