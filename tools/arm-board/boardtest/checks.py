# SPDX-License-Identifier: MIT
"""What a case checks: the serial log's record (the kernel, /lib, the probes,
the program's end, the diagnosis's and fb_pan_timing's output) and the
screens. Each check prints what it saw and raises Failure with one line for
what is wrong; check_all runs a case's checks and reports every one that
fails."""

from __future__ import annotations

import hashlib
import re
from dataclasses import dataclass
from pathlib import Path
from typing import Callable, Optional

from . import Failure
from .cases import (DIAGNOSE, HELD, INTERVAL, PAN_TIMING, PROGRAM, RED,
                    VKMS_CRCS, VKMS_RATE, Case, CrcCase, DiagnosisCase,
                    DiagnosisScreensCase, MemoryCase, PanTimingCase,
                    RefusedPanCase, ScreensCase)
from .kernel import Kernel
from .parser import CrcRun, Log, Probe
from .screens import (PIXELS, Screen, contact_sheet, differing, judge,
                      memory_colour, ppm_to_png, read_ppm)

SIGABRT = 6
# Frames: a picture held for fewer is a transition (the program painting
# the buffer shown), not one of the pictures the case judges; a phase of a
# blinking cursor is shorter (fbcon's blinks every 200 ms, 12 frames).
SHORT = 30
# Frames: a run of one CRC shorter than this is a frame torn by the program's
# painting, left out before the pictures are told apart.
TORN = 3
# Frames an interval's picture may be held for more or less than INTERVAL
# seconds' worth, VKMS_RATE a second.
SLACK = 30


def fail_if(problems: list[str]) -> None:
    if problems:
        raise Failure("; ".join(problems))


def check_all(checks: list[Callable[[], None]]) -> None:
    """Runs every check, each to its end whatever the others found, and
    fails with the lines of all that failed."""
    problems = []
    for check in checks:
        try:
            check()
        except Failure as e:
            problems.append(str(e))
    fail_if(problems)


def stopped(log: Log, ends_by_design: bool = False) -> list[str]:
    """What in the log says the program stopped: an assertion report, and
    the end mark unless what the board ran ends by design (the diagnosis,
    when it has seen every buffer)."""
    stops = [log.assertion] + ([] if ends_by_design else [log.ending])
    return ["the program stopped: " + stop.line for stop in stops if stop]


def probes(pans: list[str], log: Log) -> list[Optional[Probe]]:
    """The probe's lines for the intervals of these pan offsets, None where
    the line is missing."""
    return [log.probes.get(k) for k in range(len(pans))]


def check_board(name: str, log: Log, kernel: Kernel, static: bool) -> None:
    """Names the kernel booted, as uname -r gives it on the board, and what
    the board's /lib holds; fails when the modules are for another kernel,
    or when a static executable had a C library beside it."""
    release = log.kernel or "unknown"
    print(f"{name}: kernel ({kernel.whose}) {kernel.image}: Linux "
          f"{release} (uname -r)")
    if release != kernel.modules.name:
        raise Failure(f"the board runs Linux {release}, but the modules are "
                      f"for {kernel.modules.name} ({kernel.modules})")
    held = list(log.lib) if log.lib is not None else ["unknown"]
    if static:
        print(f"{name}: static executable: no C library on the board "
              f"(/lib holds {' '.join(held) or 'nothing'})")
        if held != ["modules"]:
            raise Failure("the executable is static, but the board's /lib "
                          f"holds {' '.join(held)}")
    else:
        print(f"{name}: dynamic executable: /lib holds {' '.join(held)}")


def check_memory(name: str, case: MemoryCase, log: Log,
                 scanout: list[bytes]) -> None:
    """Judges the memory probe's lines: the geometry and depth, and in each
    interval the program still running and every buffer holding its colour
    in the device's pixel format throughout; and what the device's memory
    holds where the display starts."""
    geometry = log.geometry
    if geometry is None:
        raise Failure("no probe of /dev/fb0 in serial.log")
    xres, yres, stride, rows, bpp = (geometry.xres, geometry.yres,
                                     geometry.stride, geometry.rows,
                                     geometry.bpp)
    print(f"{name}: /dev/fb0 {xres}x{yres}, {rows} rows, {bpp} bpp, "
          f"stride {stride}")
    problems = []
    if (xres, yres) != case.size or bpp != case.bpp:
        problems.append(f"the display is {xres}x{yres} at {bpp} bpp, not "
                        "%dx%d" % case.size + f" at {case.bpp} bpp")
    if stride != xres * bpp // 8:
        raise Failure(f"rows of {stride} bytes for {xres} pixels: the probe "
                      "sums whole rows, padding included, and cannot judge "
                      "them")
    sums = {colour: hashlib.md5(pixel * (xres * yres)).hexdigest()
            for colour, pixel in PIXELS.get(bpp, {}).items()}
    names = {v: k for k, v in sums.items()}
    buffers = case.memory
    for k, (probe, want_pan, want_scanout) in enumerate(
            zip(probes(case.pans, log), case.pans, case.scanout)):
        if probe is None:
            problems.append(f"no probe in interval {k}")
            break
        seen = [names.get(h, "other") for h in probe.sums]
        scanout_seen = (memory_colour(scanout[k], bpp) if k < len(scanout)
                        else "not read")
        print(f"{name}: interval {k}: program {probe.state}, pan {probe.pan}, "
              f"buffers {' '.join(seen)}, display's memory {scanout_seen}; "
              f"expected pan {want_pan}, buffers {' '.join(buffers)}, "
              f"display's memory {want_scanout}")
        if probe.state != "running":
            problems.append(f"the program no longer runs in interval {k}")
        if probe.pan != want_pan:
            problems.append(f"interval {k}: the pan offset is {probe.pan}, "
                            f"not {want_pan}")
        if seen != buffers:
            problems.append(f"interval {k}: the buffers hold "
                            f"{', '.join(seen)}, not {', '.join(buffers)}")
        if scanout_seen != want_scanout:
            problems.append(f"interval {k}: the display's memory shows "
                            f"{scanout_seen}, not {want_scanout}")
    fail_if(problems + stopped(log))


def aborted_at(name: str, log: Log, expression: str,
               ending: str) -> list[str]:
    """What is wrong with the program's end, where it must have stopped at
    its check of expression (in main) and ended by SIGABRT; prints the
    report found."""
    problems = []
    report = log.assertion
    if (report and report.program == PROGRAM and report.function == "main"
            and report.expression == expression):
        print(f"{name}: the report: {report.report}")
    else:
        problems.append(f"no assertion report with '{expression}' in "
                        "serial.log")
    if ending != f"killed by signal {SIGABRT} (SIGABRT)":
        problems.append(f"the program ended by '{ending}', not by SIGABRT")
    return problems


def check_failure_path(name: str, log: Log) -> None:
    """The program on a board with no display: /dev/fb0 absent, the
    assertion report of its open, and its end by SIGABRT."""
    if log.ending is None:
        raise Failure("the program did not end; see serial.log")
    ending = log.ending.how
    print(f"{name}: the program ended: {ending}")
    problems = []
    if not log.no_framebuffer:
        problems.append("/dev/fb0 exists although the board has no display")
    problems += aborted_at(name, log, "fb_fd >= 0", ending)
    fail_if(problems)


def check_refused_pan(name: str, case: RefusedPanCase, log: Log) -> None:
    """A driver that cannot pan: the framebuffer the case names, one screen
    tall; the program's report of the pan's check (ret >= 0 in main) and
    its end by SIGABRT; and in each interval the program ended, the pan
    offset 0,0."""
    problems = []
    fb = log.framebuffer
    if fb is None:
        raise Failure("the kernel made no /dev/fb0")
    if fb.name != case.name:
        problems.append(f"/dev/fb0 is {fb.name}, not {case.name}")
    if fb.virtual != case.size:
        problems.append("its virtual area is %s, not one screen (%dx%d)"
                        % (fb.virtual and "%dx%d" % fb.virtual, *case.size))
    ending = ending_of(log)
    print(f"{name}: the program ended: {ending}")
    problems += aborted_at(name, log, "ret >= 0", ending)
    for k, probe in enumerate(probes(case.screens, log)):
        if probe is None:
            problems.append(f"no probe in interval {k}")
        elif (probe.state, probe.pan) != ("ended", "0,0"):
            problems.append(f"interval {k}: the program {probe.state}, pan "
                            f"{probe.pan}; expected it ended, pan 0,0")
    fail_if(problems)


def check_fbset(name: str, case: Case, log: Log) -> None:
    """fbset, run before the program: its exit status 0, and the virtual
    area it left."""
    run = log.fbset
    if run is None:
        raise Failure(f"no line of fbset {case.fbset} in serial.log")
    after = run.framebuffer.virtual if run.framebuffer else None
    print(f"{name}: fbset {run.args}: exit status {run.status}; "
          + (run.framebuffer.line if run.framebuffer else "no /dev/fb0 after"))
    problems = []
    if run.args != case.fbset:
        problems.append(f"fbset ran with '{run.args}', not '{case.fbset}'")
    if run.status != 0:
        problems.append(f"fbset {run.args} ended by exit status "
                        f"{run.status}, not 0")
    if after != case.fbset_virtual:
        problems.append("after fbset the virtual area is %s, not %s" % (
            after and "%dx%d" % after,
            case.fbset_virtual and "%dx%d" % case.fbset_virtual))
    fail_if(problems)


def check_screens(name: str,
                  case: ScreensCase | DiagnosisScreensCase | RefusedPanCase,
                  log: Log, shots: list[tuple[float, Path]]) -> None:
    """The screendumps taken in the middle of each interval (seconds after
    the start, PPM file), with the pan offsets the probe read where the
    case has them (the program's). A program that stops at a refused pan
    is judged by check_refused_pan."""
    problems = []
    screens: list[Screen] = []
    fb = log.framebuffer
    if fb is None:
        problems.append("the kernel made no /dev/fb0")
    else:
        print(f"{name}: {fb.line}")
    if not isinstance(case, RefusedPanCase):
        problems += stopped(
            log, ends_by_design=isinstance(case, DiagnosisCase))
    pans = case.pans if isinstance(case, ScreensCase) else None
    seen_probes = probes(pans, log) if pans else None
    for i, (taken, ppm) in enumerate(shots):
        width, height, pixels = ppm_to_png(ppm)
        screens.append((width, height, pixels))
        seen = judge(pixels)
        want = case.screens[i]
        if seen_probes is None:
            pan = want_pan = ""
        else:
            probe = seen_probes[i]
            pan = ", pan " + (probe.pan if probe else "not read")
            want_pan = ", pan " + pans[i]
        print(f"{name}: interval {i} ({taken:.2f} s after start): "
              f"{width}x{height} {seen}{pan}; expected {want}{want_pan} "
              f"({ppm.with_suffix('.png').name})")
        if (width, height) != case.size:
            problems.append(f"screen {i} is {width}x{height}, not "
                            "%dx%d" % case.size)
        if seen not in want.split(" or "):
            problems.append(f"interval {i} shows {seen}, not {want}")
        if pan != want_pan:
            problems.append(f"interval {i}: the pan offset is {pan[6:]}, not "
                            f"{want_pan[6:]}")
    if len(shots) < len(case.screens):
        problems.append(f"only {len(shots)} of {len(case.screens)} "
                        "intervals: QEMU ended")
    fail_if(problems)
    contact_sheet(shots[0][1].with_name("screens.png"), screens)


def check_held(name: str, log: Log, after: Screen) -> None:
    """The program while modetest holds the display: its report at the
    pan (the check of ret >= 0), its end by SIGABRT, and the screen after
    its end, which keeps modetest's picture (none of the program's red)."""
    problems = []
    if log.held_by is None:
        raise Failure("the display was not held: no line of hold-display.sh's "
                      "in serial.log")
    report = log.assertion
    ending = ending_of(log)
    seen = judge(after[2])
    print(f"{name}: held by modetest, pid {log.held_by}; the report: "
          f"{report.line if report else 'none'}; the program ended: {ending};"
          f" the screen after: {seen}")
    if not (report and report.program == PROGRAM
            and report.expression == "ret >= 0"):
        problems.append("no assertion report with 'ret >= 0' in serial.log")
    if ending != f"killed by signal {SIGABRT} (SIGABRT)":
        problems.append(f"the program ended by '{ending}', not by SIGABRT")
    if seen == RED or (after[0], after[1]) == (0, 0):
        problems.append(f"the screen after shows {seen}, not modetest's "
                        "picture")
    fail_if(problems)


def check_given_back(name: str, log: Log, before: Screen,
                     after: Screen) -> None:
    """The display after the end as it was before the start: the same pan
    offset, and the same screen, but for one 8x16 cell (the console's
    cursor, which blinks)."""
    problems = []
    box = differing(before, after)
    print(f"{name}: before the start: {judge(before[2])}, pan "
          f"{log.pan_before}; after the end: {judge(after[2])}, pan "
          f"{log.pan_after}; "
          + ("the same screen" if box is None else
             "they differ in %dx%d pixels at %d,%d" % (box[2], box[3],
                                                        box[0], box[1])))
    if log.pan_before is None or log.pan_after != log.pan_before:
        problems.append(f"the pan offset after the end is {log.pan_after}, "
                        f"not {log.pan_before} as before the start")
    if (before[0], before[1]) != (after[0], after[1]):
        problems.append("the screen changed size")
    elif box is not None and (box[2] > 8 or box[3] > 16):
        problems.append("the display after the end is not what it showed "
                        "before the start: they differ in %dx%d pixels at "
                        "%d,%d" % (box[2], box[3], box[0], box[1]))
    fail_if(problems)


def check_scanout(name: str, case: ScreensCase, log: Log, register_name: str,
                  registers: list[int]) -> None:
    """The display controller's scan-out address (its register's value) in
    the middle of each interval: that of the first interval (buffer 0, pan
    0,0) plus the pan's rows times the kernel's stride, for the pan offset
    expected there."""
    fb = log.framebuffer
    stride = fb.stride if fb else None
    if stride is None:
        raise Failure("no stride of /dev/fb0 in serial.log")
    problems = []
    first = registers[0]
    for i, (register, pan) in enumerate(zip(registers, case.pans)):
        rows = int(pan.split(",")[1])
        want = first + rows * stride
        print(f"{name}: interval {i}: {register_name} {register:#010x}; "
              f"expected {want:#010x} (pan {pan}: {first:#010x} + {rows} "
              f"rows of {stride} bytes)")
        if register != want:
            problems.append(f"interval {i}: {register_name} is "
                            f"{register:#010x}, not {want:#010x}")
    if len(registers) < len(case.pans):
        problems.append(f"{register_name} was read in only "
                        f"{len(registers)} of {len(case.pans)} intervals")
    fail_if(problems)


def check_other_displays(name: str, ids: list[str], others: list[int],
                         before: dict[int, Path], intervals: int,
                         output: Path) -> None:
    """The displays the case does not use: each must show in every interval
    what it showed before the program started."""
    problems = []
    for k in others:
        _, _, first = read_ppm(before[k])
        print(f"{name}: {ids[k]} before the start: {judge(first)}")
        for i in range(intervals):
            width, height, pixels = ppm_to_png(
                output / f"screen-{i}-{ids[k]}.ppm")
            same = "unchanged" if pixels == first else "changed"
            print(f"{name}: interval {i}: {ids[k]} {width}x{height} "
                  f"{judge(pixels)}, {same}; expected unchanged")
            if pixels != first:
                problems.append(f"interval {i}: {ids[k]}, which the case does "
                                "not use, changed")
        before[k].unlink()
    fail_if(problems)


def tool_output(name: str, lines: tuple[str, ...], log: Log, output: Path,
                tool: str, file: str) -> None:
    """Prints what a tool run on the board (the diagnosis, fb_pan_timing)
    printed, and how it ended, whole, and keeps both in the file of that
    name."""
    ending = ending_of(log)
    (output / file).write_text(
        "".join(line + "\n" for line in lines) + f"({tool}: {ending})\n")
    print(f"{name}: {tool} said:")
    for text in lines:
        print(f"    {text}")
    print(f"{name}: {tool} ended: {ending}")


def ending_of(log: Log) -> str:
    """How what the board ran ended, or that it did not."""
    return log.ending.how if log.ending else "did not end"


def diagnosis_output(name: str, log: Log, output: Path) -> None:
    """The diagnosis's output and its exit status, kept in diagnosis.txt."""
    tool_output(name, log.diagnosis, log, output, DIAGNOSE, "diagnosis.txt")


def check_diagnosis(name: str, case: DiagnosisCase, log: Log) -> None:
    """The diagnosis's exit status, the lines it must print (the holder's
    pid, where a pattern has one, as the board printed it) and those it
    must not."""
    want = case.diagnosis
    ending = ending_of(log)
    problems = []
    if ending != f"exit status {want.status}":
        problems.append(f"{DIAGNOSE} ended by '{ending}', not by exit status "
                        f"{want.status}")
    if any(HELD in p for p in want.expect) and log.held_by is None:
        problems.append("no line of the board's that the display is held")
    for pattern in want.expect:
        pattern = pattern.replace(HELD, str(log.held_by))
        if not any(re.fullmatch(pattern, line) for line in log.diagnosis):
            problems.append(f"no line '{pattern}' in its output")
    for pattern in want.absent:
        for line in log.diagnosis:
            if re.fullmatch(pattern, line):
                problems.append(f"'{line}' in its output, which should have "
                                f"no line '{pattern}'")
    fail_if(problems)
    print(f"{name}: the diagnosis agrees: " + "; ".join(want.expect)
          + f"; exit status {want.status}")


def timing_output(name: str, log: Log, output: Path) -> None:
    """fb_pan_timing's output and its exit status, kept in timing.txt."""
    tool_output(name, log.pan_timing.lines, log, output, PAN_TIMING,
                "timing.txt")


def check_timing(name: str, case: PanTimingCase, log: Log) -> None:
    """fb_pan_timing's exit status (0: it measured), its verdict, and the
    median interval between its pans' returns where the case gives a
    range."""
    said = log.pan_timing
    ending = ending_of(log)
    problems = []
    if ending != "exit status 0":
        problems.append(f"{PAN_TIMING} ended by '{ending}', not by exit "
                        "status 0")
    if said.verdict is None:
        problems.append("no verdict in its output")
    elif not re.fullmatch(case.verdict, said.verdict):
        problems.append(f"its verdict is '{said.verdict}', not "
                        f"'{case.verdict}'")
    if case.period:
        low, high = case.period
        median = said.interval_median
        if median is None:
            problems.append("no pan interval median in its output")
        elif not low <= median.value <= high:
            problems.append(f"the pans return every {median.text} ms, not "
                            f"every {low:g} to {high:g} ms")
    for pattern in case.lines:
        if not any(re.fullmatch(pattern, line) for line in said.lines):
            problems.append(f"no line '{pattern}' in its output")
    fail_if(problems)
    print(f"{name}: {PAN_TIMING} agrees: {case.verdict}"
          + (f"; every {case.period[0]:g} to {case.period[1]:g} ms"
             if case.period else ""))


@dataclass(frozen=True)
class Picture:
    """Frames in a row that show one picture: one CRC, or the two of a
    blinking cursor's phases, alternating."""
    crcs: frozenset[int]
    frames: int
    first: int  # the first frame's number


def pictures(runs: tuple[CrcRun, ...],
             apart: Optional[frozenset[int]] = None) -> list[Picture]:
    """The pictures the runs of one CRC show, in order: each run one, or
    where the CRCs apart are given (a blinking cursor's case: the other
    buffers' colours), the runs between two of those one. Runs of fewer
    than TORN frames (a frame the program painted while it was shown) are
    left out first, and so are pictures of fewer than SHORT frames in all
    (transitions)."""
    groups: list[list[CrcRun]] = []
    for run in runs:
        if run.frames < TORN:
            continue
        group = groups[-1] if groups else None
        if group and (run.crc == group[-1].crc or apart is not None and (
                run.crc not in apart and group[-1].crc not in apart)):
            group.append(run)
        else:
            groups.append([run])
    found = [Picture(frozenset(r.crc for r in g), sum(r.frames for r in g),
                     g[0].first) for g in groups]
    return [p for p in found if p.frames >= SHORT]


def crc_name(crcs: frozenset[int]) -> str:
    """A picture's CRCs, with the colour of each that is one's."""
    names = {v: k for k, v in VKMS_CRCS.items()}
    return " and ".join(f"{c:#010x}" + (f" ({names[c]})" if c in names else "")
                        for c in sorted(crcs))


def check_crcs(name: str, case: CrcCase, log: Log) -> None:
    """The frames' CRCs while the program ran: the pictures of the colours
    the case expects in its intervals (VKMS_CRCS), in order, one a colour
    for as many intervals as that colour is expected in a row, each but the
    last (cut short by the capture's end) held for those intervals' frames,
    give or take SLACK; with blink, the first colour's buffer under the
    console's blinking cursor: besides that colour's CRC (before the cursor
    is first drawn), two CRCs, none a colour's, and when that buffer is
    shown again, those two or one of them (the cursor's timer stops for
    good when it finds the console locked, as a pan locks it)."""
    crcs = log.crcs
    if crcs.not_seen is not None:
        raise Failure(f"no CRCs of the frames: {crcs.not_seen}")
    if crcs.frames is None:
        raise Failure("the capture of the frames' CRCs did not end; see "
                      "serial.log")
    under = case.screens[0]
    seen = pictures(crcs.runs, frozenset(
        crc for colour, crc in VKMS_CRCS.items() if colour != under)
        if case.blink else None)
    # The colours expected, a picture each, with the intervals they last.
    expected: list[tuple[str, int]] = []
    for colour in case.screens:
        if expected and expected[-1][0] == colour:
            expected[-1] = (colour, expected[-1][1] + 1)
        else:
            expected.append((colour, 1))
    print(f"{name}: {crcs.frames} frames in {len(crcs.runs)} runs of one "
          f"CRC, {len(seen)} pictures")
    problems = []
    under_cursor: dict[str, frozenset[int]] = {}
    for k, (picture, (colour, intervals)) in enumerate(zip(seen, expected)):
        blinks = case.blink and colour == under
        want = (f"{colour} under the console's blinking cursor" if blinks
                else f"{colour} ({VKMS_CRCS[colour]:#010x})")
        print(f"{name}: picture {k}: {crc_name(picture.crcs)} for "
              f"{picture.frames} frames from frame {picture.first}; expected "
              f"{want}")
        if blinks:
            # The cursor's two phases; the colour before the cursor is
            # drawn.
            cursor = picture.crcs - {VKMS_CRCS[colour]}
            first = under_cursor.setdefault(colour, cursor)
            if len(first) != 2 or cursor & set(VKMS_CRCS.values()):
                problems.append(f"picture {k} shows "
                                f"{crc_name(picture.crcs)}, not {want}")
            elif not cursor <= first:
                problems.append(f"picture {k} shows "
                                f"{crc_name(picture.crcs)}, not {want} as "
                                f"before ({crc_name(first)})")
        elif picture.crcs != {VKMS_CRCS[colour]}:
            problems.append(f"picture {k} shows {crc_name(picture.crcs)}, "
                            f"not {want}")
        frames = round(INTERVAL * VKMS_RATE * intervals)
        if k < len(expected) - 1 and abs(picture.frames - frames) > SLACK:
            problems.append(f"picture {k} was held for {picture.frames} "
                            f"frames, not {frames - SLACK} to "
                            f"{frames + SLACK}")
    if len(seen) != len(expected):
        problems.append(f"{len(seen)} pictures, not {len(expected)}: "
                        + ", ".join(crc_name(p.crcs) for p in seen))
    fail_if(problems + stopped(log))
