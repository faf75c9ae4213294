# SPDX-License-Identifier: MIT
"""What a case checks: the serial log's lines (the kernel, /lib, the probes,
the program's end, the diagnosis's output) and the screens. Each check
prints what it saw and raises Failure with one line for what is wrong;
check_all runs a case's checks and reports every one that fails."""

from __future__ import annotations

import hashlib
import re
from pathlib import Path
from typing import Callable, Optional

from . import Failure
from .boards import DIAGNOSE, PROGRAM, TIMING, Case
from .kernel import Kernel
from .parser import NO_DEVICE, framebuffer
from .screens import (PIXELS, Screen, contact_sheet, judge, memory_colour,
                      ppm_to_png, read_ppm)

SIGABRT = 6
END_MARK = re.compile(r"board: \S+ ended: ([^\r\n]*)\r?\n")
DIAGNOSIS_LINE = re.compile(r"^board: diagnosis: (.*?)\r?$", re.M)
TIMING_LINE = re.compile(r"^board: timing: (.*?)\r?$", re.M)
# A line of the probe: the interval, the program running or ended, the pan
# offset, and the buffers' sums if taken.
PROBE_LINE = r"board: probe {k} (\w+) pan (\S+)((?: \w+)*)\r?\n"
STOPS = (r".*Assertion.*", END_MARK)  # the program's end, by design or not

Probe = Optional[tuple[str, str, list[str]]]  # state, pan offset, sums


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


def stopped(log: str, stops=STOPS) -> list[str]:
    """What in the log says the program stopped."""
    return ["the program stopped: " + m.group(0).strip()
            for m in (re.search(stop, log) for stop in stops) if m]


def probes(case: Case, log: str) -> list[Probe]:
    """The probe's lines for the case's intervals: (program state, pan
    offset, buffers' sums), None where the line is missing."""
    found = []
    for k in range(len(case.pans or [])):
        m = re.search(PROBE_LINE.format(k=k), log)
        found.append(m and (m.group(1), m.group(2), m.group(3).split()))
    return found


def check_board(name: str, log: str, kernel: Kernel, static: bool) -> None:
    """Names the kernel booted, as uname -r gives it on the board, and what
    the board's /lib holds; fails when the modules are for another kernel,
    or when a static executable had a C library beside it."""
    m = re.search(r"board: kernel (\S+)", log)
    release = m.group(1) if m else "unknown"
    print(f"{name}: kernel ({kernel.whose}) {kernel.image}: Linux "
          f"{release} (uname -r)")
    if release != kernel.modules.name:
        raise Failure(f"the board runs Linux {release}, but the modules are "
                      f"for {kernel.modules.name} ({kernel.modules})")
    m = re.search(r"board: in /lib:(.*)", log)
    held = m.group(1).split() if m else ["unknown"]
    if static:
        print(f"{name}: static executable: no C library on the board "
              f"(/lib holds {' '.join(held) or 'nothing'})")
        if held != ["modules"]:
            raise Failure("the executable is static, but the board's /lib "
                          f"holds {' '.join(held)}")
    else:
        print(f"{name}: dynamic executable: /lib holds {' '.join(held)}")


def check_memory(name: str, case: Case, log: str,
                 scanout: list[bytes]) -> None:
    """Judges the memory probe's lines: the geometry and depth, and in each
    interval the program still running and every buffer holding its colour
    in the device's pixel format throughout; and what the device's memory
    holds where the display starts."""
    m = re.search(r"board: probe geometry (\d+)x(\d+) stride (\d+) rows (\d+)"
                  r" bpp (\d+)", log)
    if not m:
        raise Failure("no probe of /dev/fb0 in serial.log")
    xres, yres, stride, rows, bpp = map(int, m.groups())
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
    buffers = case.memory or []
    for k, (probe, want_pan, want_scanout) in enumerate(
            zip(probes(case, log), case.pans or [], case.scanout or [])):
        if probe is None:
            problems.append(f"no probe in interval {k}")
            break
        state, pan, hashes = probe
        seen = [names.get(h, "other") for h in hashes]
        scanout_seen = (memory_colour(scanout[k], bpp) if k < len(scanout)
                        else "not read")
        print(f"{name}: interval {k}: program {state}, pan {pan}, buffers "
              f"{' '.join(seen)}, display's memory {scanout_seen}; expected "
              f"pan {want_pan}, buffers {' '.join(buffers)}, display's memory "
              f"{want_scanout}")
        if state != "running":
            problems.append(f"the program no longer runs in interval {k}")
        if pan != want_pan:
            problems.append(f"interval {k}: the pan offset is {pan}, not "
                            f"{want_pan}")
        if seen != buffers:
            problems.append(f"interval {k}: the buffers hold "
                            f"{', '.join(seen)}, not {', '.join(buffers)}")
        if scanout_seen != want_scanout:
            problems.append(f"interval {k}: the display's memory shows "
                            f"{scanout_seen}, not {want_scanout}")
    fail_if(problems + stopped(log))


def check_failure_path(log: str, ending: str) -> None:
    print(f"no-display: the program ended: {ending}")
    problems = []
    if NO_DEVICE not in log:
        problems.append("/dev/fb0 exists although the board has no display")
    m = re.search(PROGRAM + r": .*: main: Assertion `fb_fd >= 0' failed\.",
                  log)
    if m:
        print(f"no-display: the report: {m.group(0)}")
    else:
        problems.append("no assertion report with 'fb_fd >= 0' in serial.log")
    if ending != f"killed by signal {SIGABRT} (SIGABRT)":
        problems.append(f"the program ended by '{ending}', not by SIGABRT")
    fail_if(problems)


def check_screens(name: str, case: Case, log: str,
                  shots: list[tuple[float, Path]]) -> None:
    """The screendumps taken in the middle of each interval (seconds after
    the start, PPM file), with the pan offsets the probe read."""
    assert case.screens is not None
    problems = []
    screens: list[Screen] = []
    fb = framebuffer(log)
    if fb is None:
        problems.append("the kernel made no /dev/fb0")
    else:
        print(f"{name}: {fb.line}")
    # The diagnosis ends by design, when it has seen every buffer.
    problems += stopped(log, STOPS[:1] if case.diagnose else STOPS)
    seen_probes = probes(case, log) if case.pans else None
    for i, (taken, ppm) in enumerate(shots):
        width, height, pixels = ppm_to_png(ppm)
        screens.append((width, height, pixels))
        seen = judge(pixels)
        want = case.screens[i]
        if seen_probes is None:
            pan = want_pan = ""
        else:
            probe = seen_probes[i]
            pan = ", pan " + (probe[1] if probe else "not read")
            want_pan = ", pan " + case.pans[i]
        print(f"{name}: interval {i} ({taken:.2f} s after start): "
              f"{width}x{height} {seen}{pan}; expected {want}{want_pan} "
              f"({ppm.with_suffix('.png').name})")
        if (width, height) != case.size:
            problems.append(f"screen {i} is {width}x{height}, not "
                            "%dx%d" % case.size)
        if seen != want:
            problems.append(f"interval {i} shows {seen}, not {want}")
        if pan != want_pan:
            problems.append(f"interval {i}: the pan offset is {pan[6:]}, not "
                            f"{want_pan[6:]}")
    if len(shots) < len(case.screens):
        problems.append(f"only {len(shots)} of {len(case.screens)} "
                        "intervals: QEMU ended")
    fail_if(problems)
    contact_sheet(shots[0][1].with_name("screens.png"), screens)


def check_scanout(name: str, case: Case, log: str, register_name: str,
                  registers: list[int]) -> None:
    """The display controller's scan-out address (its register's value) in
    the middle of each interval: that of the first interval (buffer 0, pan
    0,0) plus the pan's rows times the kernel's stride, for the pan offset
    expected there."""
    assert case.pans
    fb = framebuffer(log)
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


def tool_output(name: str, log: str, output: Path, line: re.Pattern,
                tool: str, file: str) -> tuple[list[str], str]:
    """What a tool run on the board (the diagnosis, fb_pan_timing) printed,
    its lines marked as line matches, and how it ended; prints both whole
    and keeps them in the file of that name."""
    lines = line.findall(log)
    m = END_MARK.search(log)
    ending = m.group(1) if m else "did not end"
    (output / file).write_text(
        "".join(line + "\n" for line in lines) + f"({tool}: {ending})\n")
    print(f"{name}: {tool} said:")
    for text in lines:
        print(f"    {text}")
    print(f"{name}: {tool} ended: {ending}")
    return lines, ending


def diagnosis_output(name: str, log: str,
                     output: Path) -> tuple[list[str], str]:
    """The diagnosis's output and its exit status, kept in diagnosis.txt."""
    return tool_output(name, log, output, DIAGNOSIS_LINE, DIAGNOSE,
                       "diagnosis.txt")


def check_diagnosis(name: str, case: Case, lines: list[str],
                    ending: str) -> None:
    """The diagnosis's exit status and the lines it must print."""
    want = case.diagnose
    assert want is not None
    problems = []
    if ending != f"exit status {want.status}":
        problems.append(f"{DIAGNOSE} ended by '{ending}', not by exit status "
                        f"{want.status}")
    for pattern in want.expect:
        if not any(re.fullmatch(pattern, line) for line in lines):
            problems.append(f"no line '{pattern}' in its output")
    fail_if(problems)
    print(f"{name}: the diagnosis agrees: " + "; ".join(want.expect)
          + f"; exit status {want.status}")


def timing_output(name: str, log: str,
                  output: Path) -> tuple[list[str], str]:
    """fb_pan_timing's output and its exit status, kept in timing.txt."""
    return tool_output(name, log, output, TIMING_LINE, TIMING, "timing.txt")


def check_timing(name: str, case: Case, lines: list[str],
                 ending: str) -> None:
    """fb_pan_timing's exit status (0: it measured), its verdict, and the
    median interval between its pans' returns where the case gives a
    range."""
    want = case.timing
    assert want is not None
    problems = []
    if ending != "exit status 0":
        problems.append(f"{TIMING} ended by '{ending}', not by exit status 0")
    said = {key: value for key, _, value in
            (line.partition(": ") for line in lines)}
    verdict = said.get("verdict")
    if verdict is None:
        problems.append("no verdict in its output")
    elif not re.fullmatch(want.verdict, verdict):
        problems.append(f"its verdict is '{verdict}', not '{want.verdict}'")
    if want.period:
        low, high = want.period
        m = re.fullmatch(r"([0-9.]+) ms", said.get("pan interval median", ""))
        if not m:
            problems.append("no pan interval median in its output")
        elif not low <= float(m.group(1)) <= high:
            problems.append(f"the pans return every {m.group(1)} ms, not "
                            f"every {low:g} to {high:g} ms")
    fail_if(problems)
    print(f"{name}: {TIMING} agrees: {want.verdict}"
          + (f"; every {want.period[0]:g} to {want.period[1]:g} ms"
             if want.period else ""))
