# SPDX-License-Identifier: MIT
"""One case on one board: the initramfs, the boot, the screendumps and
probes in the middle of each interval, and the checks."""

from __future__ import annotations

import re
import time
from functools import partial
from pathlib import Path
from typing import Optional

from . import Failure
from .boards import (DIAGNOSE, INTERVAL, PROGRAM, START_MARK, TIMING, Board,
                     Case)
from .checks import (END_MARK, PROBE_LINE, check_all, check_board,
                     check_diagnosis, check_failure_path, check_memory,
                     check_other_displays, check_scanout, check_screens,
                     check_timing, diagnosis_output, timing_output)
from .initramfs import Settings, drivers, is_static, make_initramfs
from .kernel import Kernel, debian_kernel, fetch
from .qemu import Qemu
from .timeline import run_timeline

BOOT_TIMEOUT = 180.0  # seconds from QEMU's start to the program's start


def wait_for_probe(qemu: Qemu, intervals: int) -> None:
    """Until the probe's last line, or the program's end."""
    qemu.wait_for(PROBE_LINE.format(k=intervals - 1) + "|" + END_MARK.pattern,
                  INTERVAL + 30)


def sleep_until(moment: float) -> None:
    time.sleep(max(0.0, moment - time.monotonic()))


def case_settings(case: Case, timeline: Optional[float]) -> Settings:
    """The settings file's values for the case (the modules are filled in
    with the initramfs): a probe in each interval unless the case is a
    timeline's, the diagnosis, with its arguments if any, where the case
    runs it, and fb_pan_timing where the case times the pans."""
    return Settings(
        modules=[], overalloc=case.overalloc,
        intervals=0 if timeline else len(case.pans or []),
        sums=bool(case.memory), trace=bool(timeline),
        diagnose_args=case.diagnose.args if case.diagnose else None,
        timing=case.timing is not None)


def run_case(board: Board, name: str, case: Case,
             executable: Path, compiler: str, output: Path,
             timeline: Optional[float], script: Optional[Path] = None,
             own: Optional[Kernel] = None,
             timing: Optional[Path] = None) -> None:
    """Runs the case; Failure with one line for every check that fails.
    script is the diagnosis's, own a kernel of the user's, timing
    fb_pan_timing built for the board."""
    cache = fetch(board.arch)
    kernel = own or debian_kernel(cache, case.kernel, board.kernel_folder)
    output.mkdir(parents=True, exist_ok=True)
    for old in output.glob("screen-*"):
        old.unlink()
    initramfs = output / "initramfs.cpio"
    devices = case.devices
    diagnose = case.diagnose
    settings = case_settings(case, timeline)
    data, cmdline = make_initramfs(kernel, cache / "busybox", executable,
                                   compiler, drivers(devices, board.no_device),
                                   settings, script, timing)
    what = TIMING if case.timing else DIAGNOSE if diagnose else PROGRAM
    initramfs.write_bytes(data)
    static = is_static(executable)
    # The display controller's scan-out address in each interval, where the
    # board lets it be read.
    registers: list[int] = []
    with Qemu(board, kernel, initramfs, devices,
              f"{cmdline} {case.cmdline}".strip(), output, cache) as qemu:
        booted = time.monotonic()
        if not qemu.wait_for(re.escape(START_MARK), BOOT_TIMEOUT):
            raise Failure(f"{what} was not started: "
                          + (qemu.ended_early() or
                             f"not within {BOOT_TIMEOUT:.0f} s")
                          + f"; see qemu.log and serial.log in {output}")
        start = time.monotonic()
        print(f"{name}: {what if what != PROGRAM else 'program'} started "
              f"{start - booted:.1f} s after QEMU")
        check_board(name, qemu.log(), kernel, static)

        if timeline:
            run_timeline(name, case, qemu, start, timeline, output)
            return

        if case.memory:
            assert case.size and case.bpp and case.scanout
            scanout = []
            for k in range(len(case.scanout)):
                sleep_until(start + INTERVAL * (k + 0.5))
                if not qemu.running():
                    break
                scanout.append(qemu.video_memory(
                    output / f"video-memory-{k}.bin",
                    case.size[0] * case.size[1] * case.bpp // 8))
            wait_for_probe(qemu, settings.intervals)
            check_memory(name, case, qemu.log(), scanout)
            return

        # The other displays, as they are before the program starts.
        head = case.head
        others = [k for k in range(len(devices)) if head is not None
                  and k != head]
        before = {}
        for k in others:
            before[k] = output / f"screen-before-{qemu.ids[k]}.ppm"
            qemu.screendump(before[k], k)

        if case.timing:
            qemu.wait_for(END_MARK.pattern, 60)
            check_timing(name, case, *timing_output(name, qemu.log(), output))
            return

        if case.screens is None and diagnose:
            qemu.wait_for(END_MARK.pattern, 60)
            check_diagnosis(name, case, *diagnosis_output(
                name, qemu.log(), output))
            return

        if case.screens is None:
            m = qemu.wait_for(END_MARK.pattern, 60)
            if not m:
                raise Failure("the program did not end; see serial.log")
            check_failure_path(qemu.log(), m.group(1))
            return

        # The middle of each interval.
        shots = []
        for i in range(len(case.screens)):
            sleep_until(start + INTERVAL * (i + 0.5))
            if not qemu.running():  # the program ended
                break
            taken = time.monotonic() - start
            ppm = output / f"screen-{i}.ppm"
            qemu.screendump(ppm, head)
            shots.append((taken, ppm))
            for k in others:
                qemu.screendump(output / f"screen-{i}-{qemu.ids[k]}.ppm", k)
            if board.scanout_register is not None:
                registers.append(qemu.read_word(board.scanout_register[1]))
        if diagnose:
            qemu.wait_for(END_MARK.pattern, 60)
        else:
            wait_for_probe(qemu, settings.intervals)
        log = qemu.log()

    said = diagnosis_output(name, log, output) if diagnose else None
    checks = [partial(check_screens, name, case, log, shots)]
    if others:
        checks.append(partial(check_other_displays, name, qemu.ids, others,
                              before, len(shots), output))
    if said:
        checks.append(partial(check_diagnosis, name, case, *said))
    if registers and case.pans:
        checks.append(partial(check_scanout, name, case, log,
                              board.scanout_register[0], registers))
    check_all(checks)
