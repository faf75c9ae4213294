# SPDX-License-Identifier: MIT
"""One case on one board: the initramfs, the boot, the screendumps and
probes in the middle of each interval, and the checks, as the case's kind
asks."""

from __future__ import annotations

import re
import time
from functools import partial
from pathlib import Path
from typing import Callable, Optional

from . import Failure
from .boards import Board
from .cases import (INTERVAL, PROGRAM, SCREENS_CASES, Case, CrcCase,
                    DiagnosisCase, DiagnosisScreensCase, FailureCase,
                    GiveBackCase,
                    HeldCase, MemoryCase, PanTimingCase, RefusedPanCase,
                    ScreensCase)
from .checks import (check_all, check_board, check_crcs, check_diagnosis,
                     check_failure_path, check_fbset, check_given_back,
                     check_held, check_memory, check_other_displays,
                     check_refused_pan, check_scanout,
                     check_screens, check_timing, diagnosis_output,
                     timing_output)
from .initramfs import case_settings, drivers, is_static, make_initramfs
from .kernel import Kernel, debian_kernel, fetch
from .parser import (AFTER, BEFORE, CRC_END, CRC_NOT_SEEN, ENDED, STARTED,
                     parse, probe_line)
from .qemu import Qemu, simplefb_dtb
from .screens import Screen, ppm_to_png
from .timeline import run_timeline

BOOT_TIMEOUT = 180.0  # seconds from QEMU's start to the program's start
END_TIMEOUT = 60.0  # seconds for what the board runs to end by itself

Checks = list[Callable[[], None]]


def wait_for_probe(qemu: Qemu, intervals: int) -> None:
    """Until the probe's last line, or the program's end."""
    qemu.wait_for(probe_line(intervals - 1).pattern + "|" + ENDED.pattern,
                  INTERVAL + 30)


def sleep_until(moment: float) -> None:
    time.sleep(max(0.0, moment - time.monotonic()))


def watch_memory(name: str, case: MemoryCase, qemu: Qemu, start: float,
                 output: Path) -> Checks:
    """The display's memory in the middle of each interval, and the probe's
    lines."""
    assert case.size
    scanout = []
    for k in range(len(case.scanout)):
        sleep_until(start + INTERVAL * (k + 0.5))
        if not qemu.running():
            break
        scanout.append(qemu.video_memory(
            output / f"video-memory-{k}.bin",
            case.size[0] * case.size[1] * case.bpp // 8))
    wait_for_probe(qemu, len(case.pans))
    return [partial(check_memory, name, case, parse(qemu.log()), scanout)]


def watch_screens(board: Board, name: str,
                  case: ScreensCase | DiagnosisScreensCase | RefusedPanCase,
                  qemu: Qemu, start: float, output: Path) -> Checks:
    """A screendump in the middle of each interval, of the display the case
    uses and of the others, with the scan-out register where the board has
    one; then the program's last probe, or the end of the diagnosis or of
    the board held after the program stopped."""
    # The other displays, as they are before the program starts.
    head = case.head
    others = [k for k in range(len(case.devices)) if head is not None
              and k != head]
    before = {}
    for k in others:
        before[k] = output / f"screen-before-{qemu.ids[k]}.ppm"
        qemu.screendump(before[k], k)
    # The display controller's scan-out address in each interval, where the
    # board lets it be read.
    registers: list[int] = []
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
    if isinstance(case, ScreensCase):
        wait_for_probe(qemu, len(case.pans))
    else:
        qemu.wait_for(ENDED, END_TIMEOUT)
    log = parse(qemu.log())

    checks = [partial(check_screens, name, case, log, shots)]
    if others:
        checks.append(partial(check_other_displays, name, qemu.ids, others,
                              before, len(shots), output))
    if isinstance(case, DiagnosisCase):
        diagnosis_output(name, log, output)
        checks.append(partial(check_diagnosis, name, case, log))
    if isinstance(case, RefusedPanCase):
        checks.append(partial(check_refused_pan, name, case, log))
    if registers and isinstance(case, ScreensCase):
        assert board.scanout_register
        checks.append(partial(check_scanout, name, case, log,
                              board.scanout_register[0], registers))
    return checks


def watch_crcs(name: str, case: CrcCase, qemu: Qemu) -> Checks:
    """The end of the capture of the frames' CRCs, or of the program."""
    qemu.wait_for(re.compile("|".join(
        p.pattern for p in (CRC_END, CRC_NOT_SEEN, ENDED)), re.M),
        case.seconds + 30)
    return [partial(check_crcs, name, case, parse(qemu.log()))]


def screen_after_the_end(qemu: Qemu, output: Path) -> Screen:
    """The screen once what the board ran has ended, in the moment init.sh
    leaves for it (GIVE_BACK)."""
    if not qemu.wait_for(AFTER, END_TIMEOUT):
        raise Failure("no line of the pan offset after the end in serial.log"
                      + (f"; {qemu.ended_early()}" if qemu.ended_early()
                         else ""))
    ppm = output / "screen-after.ppm"
    qemu.screendump(ppm)
    return ppm_to_png(ppm)


def watch_to_the_end(name: str, case: Case, qemu: Qemu,
                     output: Path, before: Optional[Screen]) -> Checks:
    """A case judged by the serial log alone, once what the board ran
    ended: fb_pan_timing's, the diagnosis's without a display to judge, the
    program's failure path."""
    qemu.wait_for(ENDED, END_TIMEOUT)
    if isinstance(case, (GiveBackCase, HeldCase)):
        after = screen_after_the_end(qemu, output)
    log = parse(qemu.log())
    if isinstance(case, HeldCase):
        return [partial(check_held, name, log, after)]
    if isinstance(case, GiveBackCase):
        assert before is not None
        diagnosis_output(name, log, output)
        return [partial(check_diagnosis, name, case, log),
                partial(check_given_back, name, log, before, after)]
    if isinstance(case, PanTimingCase):
        timing_output(name, log, output)
        return [partial(check_timing, name, case, log)]
    if isinstance(case, DiagnosisCase):
        diagnosis_output(name, log, output)
        return [partial(check_diagnosis, name, case, log)]
    assert isinstance(case, FailureCase), type(case).__name__
    return [partial(check_failure_path, name, log)]


def run_case(board: Board, name: str, case: Case,
             executable: Path, compiler: str, output: Path,
             timeline: Optional[float], script: Optional[Path] = None,
             own: Optional[Kernel] = None,
             pan_timing: Optional[Path] = None) -> None:
    """Runs the case; Failure with one line for every check that fails.
    script is the diagnosis's, own a kernel of the user's, pan_timing
    fb_pan_timing built for the board."""
    cache = fetch(board.arch)
    kernel = own or debian_kernel(cache, case.kernel, board.kernel_folder)
    output.mkdir(parents=True, exist_ok=True)
    for old in output.glob("screen-*"):
        old.unlink()
    initramfs = output / "initramfs.cpio"
    settings = case_settings(case, timeline)
    if (isinstance(case, DiagnosisCase)
            and case.diagnosis.without_pan_timing):
        pan_timing = None
    data, cmdline = make_initramfs(kernel, cache / "busybox", executable,
                                   compiler, drivers(case, board.no_device),
                                   settings, script, pan_timing,
                                   cache / "fbset", cache / "drm")
    what = settings.run
    initramfs.write_bytes(data)
    static = is_static(executable)
    dtb = (simplefb_dtb(board, output / "simplefb.dtb")
           if board.simple_framebuffer else None)
    with Qemu(board, kernel, initramfs, case.devices,
              f"{cmdline} {case.cmdline}".strip(), output, cache,
              dtb) as qemu:
        booted = time.monotonic()
        # The display before the start, where the case checks that it is
        # given back.
        before = None
        if settings.give_back and qemu.wait_for(BEFORE, BOOT_TIMEOUT):
            ppm = output / "screen-before.ppm"
            qemu.screendump(ppm)
            before = ppm_to_png(ppm)
        if not qemu.wait_for(STARTED, BOOT_TIMEOUT):
            raise Failure(f"{what} was not started: "
                          + (qemu.ended_early() or
                             f"not within {BOOT_TIMEOUT:.0f} s")
                          + f"; see qemu.log and serial.log in {output}")
        start = time.monotonic()
        print(f"{name}: {what if what != PROGRAM else 'program'} started "
              f"{start - booted:.1f} s after QEMU")
        check_board(name, parse(qemu.log()), kernel, static)

        if timeline:
            run_timeline(name, case, qemu, start, timeline, output)
            return
        if isinstance(case, MemoryCase):
            checks = watch_memory(name, case, qemu, start, output)
        elif isinstance(case, CrcCase):
            checks = watch_crcs(name, case, qemu)
        elif isinstance(case, SCREENS_CASES):
            checks = watch_screens(board, name, case, qemu, start, output)
        else:
            checks = watch_to_the_end(name, case, qemu, output, before)
        if case.fbset:
            checks.append(partial(check_fbset, name, case, parse(qemu.log())))
    check_all(checks)
