#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""board-test's own logic, without QEMU or a download: the cpio writer, the
settings file, the module load order, the colour judging, the parsing of the
board's serial log and the checks of its record, the screens' checks, the
timeline's words for a pan, the serial log and the monitor of a stand-in for
QEMU, and the command line's refusals."""

import contextlib
import dataclasses
import io
import lzma
import os
import re
import shutil
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import unittest
from unittest import mock
from pathlib import Path

HERE = Path(__file__).resolve().parent
BOARD_TEST = HERE.parent / "board-test"
sys.path.insert(0, str(HERE.parent))
sys.dont_write_bytecode = True  # nothing left in the source tree

from boardtest import Failure
from boardtest.boards import BOARDS
from boardtest.cases import (CASES, DIAGNOSE, PAN_TIMING, PROGRAM,
                             RED_UNDER_TEXT, START_MARK, VKMS_CRCS)
from boardtest.checks import (check_all, check_board, check_crcs,
                              check_diagnosis,
                              check_failure_path, check_fbset,
                              check_given_back, check_held, check_memory,
                              check_refused_pan, check_scanout, check_screens,
                              check_timing, diagnosis_output, probes,
                              timing_output)
from boardtest.initramfs import Settings, case_settings, cpio_newc, drivers
from boardtest.kernel import (Kernel, decompress,
                              module_load_order, module_tree)
from boardtest import qemu
from boardtest.parser import (Assertion, CrcRun, Crcs, Ending, Fbset,
                              Framebuffer, Geometry, Log, Probe, parse)
from boardtest.screens import PIXELS, judge
from boardtest.timeline import pan_lines, timeline_lines


def serial(name):
    """A board's serial log, as recorded (board-test's own lines), its lines
    ended as the serial console ends them: CR LF."""
    return (HERE / "serial" / f"{name}.log").read_bytes().decode()


def with_result(log, word):
    """A diagnosis's recorded log with the result line the diagnosis now
    prints before its verdict."""
    return log.replace("board: diagnosis: verdict:",
                       f"board: diagnosis: result: {word}\r\n"
                       "board: diagnosis: verdict:")


def quiet(check, *args):
    """Runs a check without its report on stdout."""
    with contextlib.redirect_stdout(io.StringIO()):
        return check(*args)


def temporary_folder(test):
    folder = Path(tempfile.mkdtemp())
    test.addCleanup(shutil.rmtree, folder)
    return folder


class Cpio(unittest.TestCase):
    def test_read_back_by_cpio(self):
        entries = [
            ("bin", stat.S_IFDIR | 0o755, b"", (0, 0)),
            ("dev/console", stat.S_IFCHR | 0o600, b"", (5, 1)),
            # Lengths that need padding, and an empty file.
            ("bin/odd", stat.S_IFREG | 0o755, b"abcde", (0, 0)),
            ("settings", stat.S_IFREG | 0o644, b"X=1\n" * 1000, (0, 0)),
            ("empty", stat.S_IFREG | 0o644, b"", (0, 0)),
        ]
        archive = cpio_newc(entries)
        listing = subprocess.run(["cpio", "-t", "-v", "--quiet"],
                                 input=archive, capture_output=True,
                                 check=True).stdout.decode().splitlines()
        self.assertEqual([line.split()[-1] for line in listing],
                         [name for name, *_ in entries])
        self.assertTrue(listing[1].startswith("crw-------"), listing[1])
        self.assertIn("5,", listing[1].split())
        for name, _, data, _ in entries[2:]:
            out = subprocess.run(["cpio", "-i", "--to-stdout", "--quiet",
                                  name], input=archive, capture_output=True,
                                 check=True).stdout
            self.assertEqual(out, data, name)


class SettingsFile(unittest.TestCase):
    def test_read_by_sh(self):
        """What init.sh and probe.sh read back from /settings."""
        for settings, values in [
                (Settings(["drm.ko", "virtio_gpu.ko"], 300, intervals=4),
                 [PROGRAM, "0", "0", "", "drm.ko virtio_gpu.ko", "4", "3.0",
                  "0"]),
                (Settings([], 100, DIAGNOSE, ["--device", "/dev/fb1"],
                          sums=True, trace=True),
                 [DIAGNOSE, "1", "0", "--device /dev/fb1", "", "0", "3.0",
                  "1"]),
                # The diagnosis with no arguments still runs.
                (Settings([], 300, DIAGNOSE),
                 [DIAGNOSE, "1", "0", "", "", "0", "3.0", "0"]),
                (Settings([], 300, PAN_TIMING),
                 [PAN_TIMING, "0", "1", "", "", "0", "3.0", "0"])]:
            with self.subTest(values[0]):
                self.assertEqual(self.read_back(settings),
                                 values + ["board: starting"])
        # No capture of CRCs, and no drift, unless asked for.
        self.assertEqual(self.read_back(Settings([], 300),
                                        "$CRC_SECONDS $DRIFT $PROGRAM"),
                         ["0", "0", PROGRAM])

    def test_of_a_case(self):
        """What a case's board runs, and the probes and sums it takes: each
        kind of case."""
        for name, timeline, values in [
                ("triple-buffer", None, [PROGRAM, "", "4", "0", "0", ""]),
                ("triple-buffer", 5.0, [PROGRAM, "", "0", "0", "1", ""]),
                ("cirrus-16-bit", None, [PROGRAM, "", "3", "1", "0", ""]),
                ("no-display", None, [PROGRAM, "", "0", "0", "0", ""]),
                ("diagnose-triple-buffer", None,
                 [DIAGNOSE, "", "0", "0", "0", ""]),
                ("diagnose-two-displays", None,
                 [DIAGNOSE, "--device /dev/fb1", "0", "0", "0", ""]),
                ("diagnose-no-display", None,
                 [DIAGNOSE, "", "0", "0", "0", ""]),
                ("pan-timing-virtio", None,
                 [PAN_TIMING, "", "0", "0", "0", ""]),
                # A program that stops at its first pan: the probes hold
                # the board for the screens to be seen.
                ("vesafb", None, [PROGRAM, "", "2", "0", "0", ""]),
                ("cirrusfb-vyres-1440", None,
                 [PROGRAM, "", "4", "0", "0", "-vyres 1440"]),
                ("diagnose-cirrusfb-vyres", None,
                 [DIAGNOSE, "", "0", "0", "0", "-vyres 1440"]),
                # The frames' CRCs captured to the middle of the last
                # interval, and no probe; none on a timeline; the drift
                # before the diagnosis.
                ("vkms-triple-buffer", None,
                 [PROGRAM, "", "0", "0", "0", "", "10.5", "0"]),
                ("vkms-one-buffer", None,
                 [PROGRAM, "", "0", "0", "0", "", "7.5", "0"]),
                ("vkms-triple-buffer", 5.0,
                 [PROGRAM, "", "0", "0", "1", "", "0", "0"]),
                ("diagnose-vkms-drift", None,
                 [DIAGNOSE, "", "0", "0", "0", "", "0", "1"])]:
            with self.subTest(name, timeline=timeline):
                settings = case_settings(CASES[name], timeline)
                self.assertEqual(self.read_back(
                    settings, "$RUN $ARGS $INTERVALS $SUMS $TRACE $FBSET "
                    "$CRC_SECONDS $DRIFT")[:len(values)], values)

    def test_drivers(self):
        """The modules a case loads: its display devices', each once, or
        the case's own (a native fbdev driver with its parameter, none for a
        firmware framebuffer built in)."""
        for name, modules in [
                ("triple-buffer", ["virtio_pci", "virtio-gpu"]),
                ("diagnose-two-displays", ["virtio_pci", "virtio-gpu"]),
                ("cirrus-16-bit", ["cirrus"]),
                ("cirrusfb-16-bit", ["cirrusfb:mode_option=640x480-16@60"]),
                ("vesafb", []), ("ramfb-efifb", []),
                ("simpledrm", ["simpledrm"]), ("vkms-triple-buffer", ["vkms"])]:
            with self.subTest(name):
                self.assertEqual(drivers(CASES[name], "virtio-gpu-pci"),
                                 modules)

    def test_a_board_as_a_user_s(self):
        """The console left bound, debugfs, the display held, and the pan
        offset before and after, as init.sh reads them."""
        for name, values in [
                ("triple-buffer", ["0", "0", "", "0"]),
                ("console-bound", ["1", "0", "", "0"]),
                ("diagnose-display-held", ["0", "1", "virtio_gpu", "0"]),
                ("diagnose-display-held-alone", ["0", "0", "virtio_gpu", "0"]),
                ("display-held", ["0", "1", "virtio_gpu", "1"]),
                ("diagnose-given-back", ["1", "0", "", "1"])]:
            with self.subTest(name):
                self.assertEqual(self.read_back(
                    case_settings(CASES[name], None),
                    "$CONSOLE $DEBUGFS $HOLD $GIVE_BACK"), values)

    def read_back(self, settings, names='$RUN $DIAGNOSIS $PAN_TIMING $ARGS '
                  '$MODULES $INTERVALS $INTERVAL $TRACE $START_MARK'):
        """The values sh reads from the settings file, one a line."""
        with tempfile.NamedTemporaryFile("w", suffix=".sh") as f:
            f.write(settings.text())
            f.flush()
            quoted = " ".join(f'"{n}"' for n in names.split())
            return subprocess.run(
                ["sh", "-c", f'. "$0"; printf "%s\\n" {quoted}', f.name],
                capture_output=True, text=True,
                check=True).stdout.splitlines()


class Modules(unittest.TestCase):
    """A small modules tree: virtio-gpu needs drm_kms_helper, which needs
    drm; virtio_pci is built in."""
    DEP = ("kernel/gpu/virtio-gpu.ko.xz: kernel/gpu/drm_kms_helper.ko.zst "
           "kernel/gpu/drm.ko.xz\n"
           "kernel/gpu/drm_kms_helper.ko.zst: kernel/gpu/drm.ko.xz\n"
           "kernel/gpu/drm.ko.xz:\n"
           "kernel/gpu/bochs.ko: kernel/gpu/drm_kms_helper.ko.zst "
           "kernel/gpu/drm.ko.xz\n")

    def setUp(self):
        self.dir = Path(tempfile.mkdtemp())
        self.addCleanup(shutil.rmtree, self.dir)
        (self.dir / "modules.dep").write_text(self.DEP)
        (self.dir / "modules.builtin").write_text(
            "kernel/virtio/virtio_pci.ko\n")

    def test_load_order(self):
        deps, builtin = module_tree(self.dir)
        drm = ["kernel/gpu/drm.ko.xz", "kernel/gpu/drm_kms_helper.ko.zst"]
        for wanted, order in [
                (["virtio_pci", "virtio-gpu"],
                 drm + ["kernel/gpu/virtio-gpu.ko.xz"]),
                (["bochs", "virtio_gpu"],
                 drm + ["kernel/gpu/bochs.ko", "kernel/gpu/virtio-gpu.ko.xz"]),
                (["drm_kms_helper"], drm)]:
            with self.subTest(wanted=wanted):
                self.assertEqual(
                    module_load_order(self.dir, deps, builtin, wanted), order)
        with self.assertRaisesRegex(Failure, "module cirrus not found: "
                                    "neither in .*modules.dep nor in "
                                    "modules.builtin"):
            module_load_order(self.dir, deps, builtin, ["cirrus"])

    def test_decompress(self):
        data = b"\x7fELF module" * 100
        (self.dir / "a.ko").write_bytes(data)
        (self.dir / "a.ko.xz").write_bytes(lzma.compress(data))
        names = ["a.ko", "a.ko.xz"]
        if shutil.which("zstd"):
            subprocess.run(["zstd", "-q", "-o", str(self.dir / "a.ko.zst"),
                            str(self.dir / "a.ko")], check=True)
            names.append("a.ko.zst")
        for name in names:
            with self.subTest(name):
                self.assertEqual(decompress(self.dir / name), data)


class Judging(unittest.TestCase):
    def test_screens(self):
        red, green = bytes([255, 0, 0]), bytes([0, 255, 0])
        for pixels, seen in [
                (red * 64, "red"),
                (bytes([0, 0, 0]) * 64, "black"),  # the boot screen
                # A 16-bit display's full levels.
                (bytes([248, 0, 0]) * 64, "red"),
                (bytes([0, 252, 0]) * 64, "green"),
                (bytes([0, 0, 248]) * 64, "blue"),
                # A frame caught mid-paint: green over red.
                (green * 48 + red * 16, "mixed: green 75.0%, red 25.0%"),
                (red * 63 + bytes([255, 0, 1]),
                 "mixed: red 98.4%, #ff0001 1.6%"),
                # The console's grey text on black over red, and its cursor;
                # but not over another colour, nor the console's screen.
                (red * 60 + bytes([170] * 3) * 2 + bytes(3) * 2,
                 RED_UNDER_TEXT),
                (red * 63 + bytes([170] * 3), RED_UNDER_TEXT),
                (green * 60 + bytes([170] * 3) * 4,
                 "mixed: green 93.8%, #aaaaaa 6.2%"),
                (bytes(3) * 60 + bytes([170] * 3) * 4,
                 "mixed: black 93.8%, #aaaaaa 6.2%")]:
            with self.subTest(seen=seen):
                self.assertEqual(judge(pixels), seen)


KERNEL = Kernel(Path("vmlinuz"), Path("/m/lib/modules/6.12.95+deb12-armmp"),
                "Debian's", Failure)


END = f"board: {PROGRAM} ended: exit status 0\r\n"
ASSERTION_LINE = (f"{PROGRAM}: src/{PROGRAM}.cpp:90: main: Assertion "
                  "`ret >= 0' failed.\r\n")


class Parser(unittest.TestCase):
    def test_recorded_logs(self):
        """What the record holds of each recorded log: the board's lines
        without the serial console's CR."""
        fb_fd = (f"{PROGRAM}: src/{PROGRAM}.cpp:84: main: Assertion "
                 "`fb_fd >= 0' failed.")
        for name, fields in [
                ("no-display", dict(
                    kernel="6.12.95+deb12-armmp",
                    lib=("ld-linux-armhf.so.3", "libc.so.6", "modules"),
                    framebuffer=None, no_framebuffer=True, start=5.360682,
                    probes={},
                    assertion=Assertion(fb_fd, fb_fd, PROGRAM, "main",
                                        "fb_fd >= 0"),
                    ending=Ending(f"board: {PROGRAM} ended: killed by "
                                  "signal 6 (SIGABRT)",
                                  "killed by signal 6 (SIGABRT)"))),
                ("cirrus-16-bit", dict(
                    geometry=Geometry(640, 480, 1280, 1024, 16),
                    probes={k: Probe("running", pan, (
                        "39d50fa1996ee08c89a3c30903faa365",
                        "8844a23ba6adaf7078bf7b99a464ad89"))
                        for k, pan in enumerate(["0,0", "0,480", "0,0"])},
                    assertion=None, ending=None)),
                ("diagnose-single-buffer", dict(
                    ending=Ending(f"board: {DIAGNOSE} ended: exit status 1",
                                  "exit status 1"),
                    diagnosis_lines=14)),
                ("pan-timing-pl111", dict(
                    ending=Ending(f"board: {PAN_TIMING} ended: exit status 0",
                                  "exit status 0"),
                    diagnosis=(), timing_lines=30,
                    verdict="synced: each pan waits for the vertical blank, "
                    "every 16.8 ms (60 Hz); a frame shows one whole buffer",
                    median=("16.80", 16.8))),
                ("timeline-triple-buffer", dict(
                    start=5.589666,
                    pans=(5.787937, 8.809485, 11.814992, 14.819948))),
                # A name with a space; the probes after the program ended.
                ("efifb", dict(
                    lib=("ld-linux-x86-64.so.2", "libc.so.6", "modules"),
                    framebuffer=Framebuffer(
                        "board: /dev/fb0 present: EFI VGA, 1280,800 virtual, "
                        "32 bpp, stride 5120, overalloc 300", "EFI VGA",
                        (1280, 800), 32, 5120, 300),
                    probes={0: Probe("ended", "0,0"),
                            1: Probe("ended", "0,0")},
                    fbset=None)),
                # fbset, and /dev/fb0 before and after it.
                ("cirrusfb-vyres-1440", dict(
                    framebuffer=Framebuffer(
                        "board: /dev/fb0 present: CL Picasso4, 640,480 "
                        "virtual, 16 bpp, stride 1280, overalloc 300",
                        "CL Picasso4", (640, 480), 16, 1280, 300),
                    fbset=Fbset("-vyres 1440", 0, Framebuffer(
                        "board: /dev/fb0 now: CL Picasso4, 640,1440 virtual, "
                        "16 bpp, stride 1280", "CL Picasso4", (640, 1440), 16,
                        1280, None))))]:
            log = parse(serial(name))
            seen = dict(
                vars(log), diagnosis_lines=len(log.diagnosis),
                timing_lines=len(log.pan_timing.lines),
                verdict=log.pan_timing.verdict,
                median=log.pan_timing.interval_median and (
                    log.pan_timing.interval_median.text,
                    log.pan_timing.interval_median.value))
            for key, value in fields.items():
                with self.subTest(name, field=key):
                    self.assertEqual(seen[key], value)

    def test_lines_not_yet_whole(self):
        """A log read as it grows: a probe's line or the end mark is taken
        only once its line is whole, so that a half-written one is not read
        as an offset or an exit status cut short."""
        log = serial("triple-buffer")
        self.assertEqual(parse(log + "board: probe 4 running pan 0,8").probes
                         .get(4), None)
        self.assertEqual(parse(log + END[:-3]).ending, None)
        self.assertEqual(parse(log + END).ending.how, "exit status 0")

    def test_framebuffer(self):
        """The board's line for /dev/fb0, with its stride or (an older
        board's) without, as the console ends it; and none."""
        for log, found in [
                (serial("pl111-triple-buffer"),
                 Framebuffer("board: /dev/fb0 present: pl111drmfb, 320,720 "
                             "virtual, 16 bpp, stride 640, overalloc 300",
                             "pl111drmfb", (320, 720), 16, 640, 300)),
                (serial("triple-buffer"),
                 Framebuffer("board: /dev/fb0 present: virtio_gpudrmfb, "
                             "1280,2400 virtual, 32 bpp, overalloc 300",
                             "virtio_gpudrmfb", (1280, 2400), 32, None, 300)),
                (serial("no-display"), None)]:
            with self.subTest(found and found.name):
                self.assertEqual(parse(log).framebuffer, found)


class SerialLog(unittest.TestCase):
    def test_probes(self):
        pans = CASES["triple-buffer"].pans
        log = serial("triple-buffer")
        self.assertEqual(probes(pans, parse(log)),
                         [Probe("running", "0,0"), Probe("running", "0,800"),
                          Probe("running", "0,1600"), Probe("running", "0,0")])
        cut = log.split("board: probe 3")[0]
        self.assertIsNone(probes(pans, parse(cut))[3])

    def test_board(self):
        quiet(check_board, "t", parse(serial("triple-buffer")), KERNEL, False)
        for log, static, fault in [
                (serial("triple-buffer").replace("6.12.95", "6.12.96"), False,
                 "the board runs Linux 6.12.96.*, but the modules are for "
                 "6.12.95"),
                (serial("triple-buffer"), True, "the executable is static, "
                 "but the board's /lib holds ld-linux-armhf.so.3 libc.so.6 "
                 "modules")]:
            with self.subTest(fault), self.assertRaisesRegex(Failure, fault):
                quiet(check_board, "t", parse(log), KERNEL, static)

    def test_memory(self):
        case = CASES["cirrus-16-bit"]
        red = PIXELS[16]["red"] * (640 * 480)
        log = serial("cirrus-16-bit")
        quiet(check_memory, "c", case, parse(log), [red] * 3)
        blue = PIXELS[16]["blue"] * (640 * 480)
        red_sum, green_sum = ("39d50fa1996ee08c89a3c30903faa365",
                              "8844a23ba6adaf7078bf7b99a464ad89")
        for log, scanout, fault in [
                (log, [red, blue, red], "interval 1: the display's memory "
                 "shows blue, not red"),
                (log.replace("probe 1 running", "probe 1 ended"), [red] * 3,
                 "the program no longer runs in interval 1"),
                (log.replace("pan 0,480", "pan 0,0"), [red] * 3,
                 "interval 1: the pan offset is 0,0, not 0,480"),
                (log.replace(green_sum, "0" * 32, 1), [red] * 3,
                 "interval 0: the buffers hold red, other, not red, green"),
                # Both colours, in the wrong buffers.
                (log.replace(f"{red_sum} {green_sum}",
                             f"{green_sum} {red_sum}"), [red] * 3,
                 "interval 0: the buffers hold green, red, not red, green"),
                # Rows padded to 768 pixels: the sums cover the padding, so
                # they say nothing of the picture, whatever they hold.
                (log.replace("stride 1280", "stride 1536"), [red] * 3,
                 "^rows of 1536 bytes for 640 pixels: the probe sums whole "
                 "rows, padding included, and cannot judge them$"),
                (log.replace("board: probe geometry", "board: probe"),
                 [red] * 3, "no probe of /dev/fb0 in serial.log"),
                # The program's end, after the probes or between them.
                (log + ASSERTION_LINE, [red] * 3,
                 f"the program stopped: {PROGRAM}: .*Assertion `ret >= 0'"),
                (log.replace("board: probe 2", f"board: {PROGRAM} ended: "
                             "killed by signal 6 (SIGABRT)\r\nboard: probe 2"),
                 [red] * 3, f"the program stopped: board: {PROGRAM} ended: "
                 "killed by signal 6 \\(SIGABRT\\)$")]:
            with self.subTest(fault), self.assertRaisesRegex(Failure, fault):
                quiet(check_memory, "c", case, parse(log), scanout)

    def test_scanout(self):
        """The PL111's scan-out address, one buffer of 240 rows of 640 bytes
        a step."""
        case = CASES["pl111-triple-buffer"]
        log = serial("pl111-triple-buffer")
        steps = [0x7F080000, 0x7F0A5800, 0x7F0CB000, 0x7F080000]
        quiet(check_scanout, "p", case, parse(log), "UBAS", steps)
        for log, registers, fault in [
                # Every pan accepted, the display never moved.
                (log, [steps[0]] * 4, "interval 1: UBAS is 0x7f080000, not "
                 "0x7f0a5800; interval 2: UBAS is 0x7f080000, not "
                 "0x7f0cb000"),
                # A step of the screen's width instead of the stride.
                (log.replace("stride 640", "stride 320"), steps,
                 "interval 1: UBAS is 0x7f0a5800, not 0x7f092c00"),
                (log, steps[:2], "UBAS was read in only 2 of 4 intervals"),
                (log.replace("stride 640, ", ""), steps,
                 "no stride of /dev/fb0 in serial.log")]:
            with self.subTest(fault), self.assertRaisesRegex(Failure, fault):
                quiet(check_scanout, "p", case, parse(log), "UBAS", registers)

    def test_failure_path(self):
        recorded = serial("no-display")
        said = quiet_output(check_failure_path, "no-display", parse(recorded))
        self.assertEqual(said, [
            "no-display: the program ended: killed by signal 6 (SIGABRT)",
            f"no-display: the report: {PROGRAM}: src/{PROGRAM}.cpp:84: "
            "main: Assertion `fb_fd >= 0' failed."])
        for log, fault in [
                (recorded.replace("Assertion", "assertion"),
                 "no assertion report with 'fb_fd >= 0'"),
                (recorded.replace("fb_fd >= 0", "ret >= 0"),
                 "no assertion report with 'fb_fd >= 0'"),
                (recorded.replace("board: no /dev/fb0",
                                  "board: /dev/fb0 present: virtio_gpudrmfb"),
                 "/dev/fb0 exists although the board has no display"),
                (recorded.replace("killed by signal 6 (SIGABRT)",
                                  "exit status 1"),
                 "ended by 'exit status 1', not by SIGABRT"),
                (recorded.split("board: fb_multiple")[0],
                 "^the program did not end; see serial.log$")]:
            with self.subTest(fault), self.assertRaisesRegex(Failure, fault):
                quiet(check_failure_path, "no-display", parse(log))

    def test_diagnosis(self):
        out = temporary_folder(self)
        case = CASES["diagnose-single-buffer"]
        log = parse(with_result(serial("diagnose-single-buffer"),
                                "one-buffer"))
        quiet(diagnosis_output, "d", log, out)
        kept = (out / "diagnosis.txt").read_text().splitlines()
        self.assertEqual((len(kept), kept[0], kept[6], kept[-1]), (
            16, "device: /dev/fb0", "buffers: 1",
            f"({DIAGNOSE}: exit status 1)"))
        quiet(check_diagnosis, "d", case, log)
        other = dataclasses.replace(case, diagnosis=dataclasses.replace(
            case.diagnosis, status=0, expect=["buffers: 3"]))
        with self.assertRaisesRegex(
                Failure, f"{DIAGNOSE} ended by 'exit status 1', not by exit "
                "status 0; no line 'buffers: 3' in its output"):
            quiet(check_diagnosis, "d", other, log)
        # A pattern is for the whole line: the start of one is not enough.
        three = dataclasses.replace(log, diagnosis=tuple(
            line.replace("pan offsets seen: 0", "pan offsets seen: 0 800 1600")
            for line in log.diagnosis))
        with self.assertRaisesRegex(
                Failure, "^no line 'pan offsets seen: 0' in its output$"):
            quiet(check_diagnosis, "d", case, three)

    def test_diagnosis_on_a_driver_that_cannot_pan(self):
        """A firmware framebuffer: the verdict and next step of a driver
        that cannot pan at all, and no line it must not print: an offset
        seen where no pan was accepted, a next step of a virtual area."""
        case = CASES["diagnose-ramfb-efifb"]
        recorded = with_result(serial("diagnose-ramfb-efifb"), "cannot-pan")
        quiet(check_diagnosis, "d", case, parse(recorded))
        for log, fault in [
                (recorded.replace("pan offsets seen:", "pan offsets seen: 0"),
                 "^'pan offsets seen: 0' in its output, which should have no "
                 r"line 'pan offsets seen: \.\*\[0-9\]\.\*'$"),
                (recorded.replace("(video=efifb:off",
                                  "(or fbset -vyres 1800, or video=efifb:off"),
                 "^'next: load the display .*fbset -vyres 1800.*' in its "
                 "output, which should have no line 'next: .*"),
                (recorded.replace("cannot pan at all", "cannot pan"),
                 "^no line 'verdict: .*the driver cannot pan at all.*' in "
                 "its output$"),
                (recorded.replace("result: cannot-pan", "result: refused"),
                 "^no line 'result: cannot-pan' in its output$")]:
            with self.subTest(fault), self.assertRaisesRegex(Failure, fault):
                quiet(check_diagnosis, "d", case, parse(log))

    def test_a_held_display(self):
        """The diagnosis of a held display: the board's recording of the
        diagnosis before it named the holder fails, for the verdict and the
        remedy; the lines it gives now pass, with the holder's pid as the
        board printed it."""
        case = CASES["diagnose-display-held"]
        log = parse(serial("diagnose-display-held"))
        self.assertEqual(log.held_by, 145)
        with self.assertRaisesRegex(
                Failure, r"no line 'verdict: the pan \\\(FBIOPAN_DISPLAY\\\) was "
                r"refused with EBUSY: another program holds the display: "
                r"modetest \\\(pid 145, .*; 'next: give the device a taller "
                r"virtual area .*' in its output, which should have no line "
                r"'next: .*'$"):
            quiet(check_diagnosis, "d", case, log)
        now = dataclasses.replace(log, diagnosis=tuple(
            line for line in log.diagnosis
            if not line.startswith(("verdict:", "next:"))) + (
            "result: held", "verdict: the pan (FBIOPAN_DISPLAY) was refused with EBUSY: "
            "another program holds the display: modetest (pid 145, the DRM "
            "master in /sys/kernel/debug/dri/0/clients)",
            "next: stop it for the run and start it again afterwards: "
            "systemctl stop weston on NXP's images"))
        quiet(check_diagnosis, "d", case, now)
        # Another pid, or no line of the board's that it was held.
        with self.assertRaisesRegex(Failure, "pid 146"):
            quiet(check_diagnosis, "d", case,
                  dataclasses.replace(now, held_by=146))
        with self.assertRaisesRegex(Failure, "^no line of the board's that "
                                    "the display is held; "):
            quiet(check_diagnosis, "d", case,
                  dataclasses.replace(now, held_by=None))

    def test_the_program_on_a_held_display(self):
        log = parse(serial("display-held"))
        pattern = (1, 1, bytes([192, 192, 192]))
        quiet(check_held, "h", log, pattern)
        for what, broken, screen, message in [
                ("the screen red: the program's pixels shown", log,
                 (1, 1, bytes([255, 0, 0])),
                 "^the screen after shows red, not modetest's picture$"),
                ("not held", dataclasses.replace(log, held_by=None), pattern,
                 "^the display was not held"),
                ("ended by itself", dataclasses.replace(
                    log, ending=Ending("", "exit status 0")), pattern,
                 "^the program ended by 'exit status 0', not by SIGABRT$")]:
            with self.subTest(what), self.assertRaisesRegex(Failure, message):
                quiet(check_held, "h", broken, screen)

    def test_the_display_given_back(self):
        """The screen and the pan offset after the end as before the start,
        but for the cursor's cell; the recording of a diagnosis that left
        the display on buffer 1 fails."""
        width, height = 32, 32
        console = bytearray(bytes(3) * width * height)
        for x in range(0, 24):  # a line of text in the first row of cells
            console[3 * (4 * width + x):3 * (4 * width + x) + 3] = bytes(
                [170] * 3)
        cursor = bytearray(console)
        for y in range(16, 32):  # the cursor's 8x16 cell, at 8,16
            for x in range(8, 16):
                cursor[3 * (y * width + x):3 * (y * width + x) + 3] = bytes(
                    [170] * 3)
        before = (width, height, bytes(console))
        log = parse(serial("diagnose-given-back"))
        back = dataclasses.replace(log, pan_after="0,0")
        quiet(check_given_back, "g", back, before, before)
        quiet(check_given_back, "g", back, before,
              (width, height, bytes(cursor)))
        red = (width, height, bytes([255, 0, 0]) * width * height)
        for what, record, after, message in [
                ("left on buffer 1, as recorded", log, before,
                 "^the pan offset after the end is 0,800, not 0,0 as before "
                 "the start$"),
                ("buffer 0 as the program left it", back, red,
                 "^the display after the end is not what it showed before "
                 "the start: they differ in 32x32 pixels at 0,0$")]:
            with self.subTest(what), self.assertRaisesRegex(Failure, message):
                quiet(check_given_back, "g", record, before, after)

    def test_every_failing_check_is_reported(self):
        """A case's checks each run to the end: the failures of all, in
        their order, and nothing from one that passes."""
        case = CASES["pl111-triple-buffer"]
        log = parse(serial("pl111-triple-buffer"))
        steps = [0x7F080000, 0x7F0A5800, 0x7F0CB000, 0x7F080000]
        ran = []
        with self.assertRaisesRegex(
                Failure, "^interval 1: UBAS is 0x7f080000, not 0x7f0a5800; "
                f"interval 2: [^;]*; {DIAGNOSE} ended by 'did not end', not "
                "by exit status 1; no line 'buffers: 1' in its output; .*$"):
            quiet(check_all, [
                lambda: check_scanout("p", case, log, "UBAS", [steps[0]] * 4),
                lambda: ran.append(check_scanout("p", case, log, "UBAS",
                                                 steps)),
                lambda: check_diagnosis("p", CASES["diagnose-single-buffer"],
                                        Log())])
        self.assertEqual(ran, [None])


class FirmwareFramebuffers(unittest.TestCase):
    def test_refused_pan(self):
        """A driver that cannot pan: its name, one screen, the report of
        the pan's check, SIGABRT, the program ended and at 0,0 in each
        interval; each fault named."""
        for name in ["efifb", "vesafb", "ramfb-efifb", "ramfb-simplefb"]:
            with self.subTest(name):
                said = quiet_output(check_refused_pan, name, CASES[name],
                                    parse(serial(name)))
                self.assertIn(f"{name}: the program ended: killed by signal "
                              "6 (SIGABRT)", said)
        case, recorded = CASES["efifb"], serial("efifb")
        for log, fault in [
                (recorded.replace("EFI VGA", "VESA VGA"),
                 "^/dev/fb0 is VESA VGA, not EFI VGA$"),
                (recorded.replace("1280,800 virtual", "1280,2400 virtual"),
                 "^its virtual area is 1280x2400, not one screen "
                 r"\(1280x800\)$"),
                (recorded.replace("ret >= 0", "fb_fd >= 0"),
                 "^no assertion report with 'ret >= 0' in serial.log$"),
                (recorded.replace("killed by signal 6 (SIGABRT)",
                                  "exit status 0"),
                 "^the program ended by 'exit status 0', not by SIGABRT$"),
                # A driver that took the pan: the program still ran there.
                (recorded.replace("probe 1 ended pan 0,0",
                                  "probe 1 running pan 0,800"),
                 "^interval 1: the program running, pan 0,800; expected it "
                 "ended, pan 0,0$"),
                (recorded.replace("board: probe 1 ended pan 0,0\r\n", ""),
                 "^no probe in interval 1$"),
                (recorded.split("board: /dev/fb0")[0],
                 "^the kernel made no /dev/fb0$")]:
            with self.subTest(fault), self.assertRaisesRegex(Failure, fault):
                quiet(check_refused_pan, "efifb", case, parse(log))

    def test_fbset(self):
        """fbset before the program: the arguments the case gives, exit
        status 0, and the virtual area it asked for, which a firmware
        framebuffer does not give although fbset exits 0."""
        case, recorded = (CASES["cirrusfb-vyres-1440"],
                          serial("cirrusfb-vyres-1440"))
        quiet(check_fbset, "c", case, parse(recorded))
        for log, fault in [
                (serial("diagnose-ramfb-simplefb-vyres").replace(
                    "-vyres 1800", "-vyres 1440"),
                 "^after fbset the virtual area is 800x600, not 640x1440$"),
                (recorded.replace("exit status 0\r\nboard: /dev/fb0 now",
                                  "exit status 1\r\nboard: /dev/fb0 now"),
                 "^fbset -vyres 1440 ended by exit status 1, not 0$"),
                (recorded.replace("fbset -vyres 1440", "fbset -vyres 960"),
                 "^fbset ran with '-vyres 960', not '-vyres 1440'$"),
                (serial("cirrusfb-16-bit"),
                 "^no line of fbset -vyres 1440 in serial.log$")]:
            with self.subTest(fault), self.assertRaisesRegex(Failure, fault):
                quiet(check_fbset, "c", case, parse(log))


TRIPLE_RUNS = (CrcRun(0x5D2F9AA5, 1, 14), CrcRun(0x78189987, 197, 15),
               CrcRun(0xF2BEBF54, 185, 212), CrcRun(0x110F05A9, 184, 397),
               CrcRun(0x78189987, 49, 581))


class FrameCrcs(unittest.TestCase):
    """vkms's frames' CRCs as crc.sh prints them, and their judging."""

    def test_parsed(self):
        log = serial("vkms-triple-buffer")
        self.assertEqual(parse(log).crcs, Crcs(TRIPLE_RUNS, 616))
        # Read as it grows: a line is taken once whole; no end yet.
        cut = log.split("board: crc end")[0]
        self.assertEqual(parse(cut).crcs, Crcs(TRIPLE_RUNS, None))
        half = log.split("board: crc 0x78189987 for 49")[0]
        self.assertEqual(parse(half + "board: crc 0x78189987 for 4").crcs,
                         Crcs(TRIPLE_RUNS[:-1], None))
        self.assertEqual(
            parse("board: crc not seen: no /sys/kernel/debug/dri/0/crtc-0/"
                  "crc/control\r\n").crcs,
            Crcs((), None, "no /sys/kernel/debug/dri/0/crtc-0/crc/control"))

    def test_captured_by_the_board(self):
        """crc.sh over records as the kernel gives them (NUL-padded, one a
        read), with the source set first; and without a CRC source."""
        root = temporary_folder(self)
        crc = root / "sys/kernel/debug/dri/0/crtc-0/crc"
        crc.mkdir(parents=True)
        (crc / "control").write_text("")
        (crc / "data").write_bytes(b"".join(
            b"0x%08x 0x%08x\n\0" % (frame, value) for frame, value in
            [(14, 0x5D2F9AA5)] + [(f, 0x78189987) for f in range(15, 20)]
            # A board up for 52 days: a frame number of eight digits.
            + [(0x1000000E, 0xF2BEBF54), (0x1000000F, 0xF2BEBF54)]))
        script = HERE.parent / "boardtest" / "crc.sh"
        run = subprocess.run(["sh", str(script), "5"], capture_output=True,
                             env=dict(os.environ, FB_BOARD_ROOT=str(root)))
        self.assertEqual((run.returncode, run.stderr), (0, b""))
        self.assertEqual((crc / "control").read_text(), "auto\n")
        self.assertEqual(parse(run.stdout.decode()).crcs, Crcs((
            CrcRun(0x5D2F9AA5, 1, 14), CrcRun(0x78189987, 5, 15),
            CrcRun(0xF2BEBF54, 2, 0x1000000E)), 8))
        (crc / "control").unlink()
        run = subprocess.run(["sh", str(script), "5"], capture_output=True,
                             text=True,
                             env=dict(os.environ, FB_BOARD_ROOT=str(root)))
        self.assertEqual(parse(run.stdout).crcs,
                         Crcs((), None, f"no {crc}/control"))

    def test_judged(self):
        """The recorded captures against the cases, and what differs from
        them: a display that does not flip, the wrong buffer shown, a
        picture held too long or too short, a torn frame, the console's
        cursor, no capture."""
        flipping = serial("vkms-triple-buffer")
        one = serial("vkms-one-buffer")
        cases = dict(CASES, **{"vkms-two-reds": dataclasses.replace(
            CASES["vkms-one-buffer"], screens=["red", "red", "green"])})
        console = serial("vkms-console-bound")
        green, blue = "0xf2bebf54", "0x110f05a9"
        for name, log in [("vkms-triple-buffer", flipping),
                          ("vkms-one-buffer", one),
                          ("vkms-console-bound", console),
                          # A frame torn in the middle of a picture.
                          ("vkms-triple-buffer", flipping.replace(
                              f"crc {green} for 185 frames from frame 212",
                              f"crc {green} for 90 frames from frame 212\r\n"
                              "board: crc 0x12345678 for 1 frames from frame "
                              f"302\r\nboard: crc {green} for 94 frames "
                              "from frame 303"))]:
            with self.subTest(name, passes=True):
                quiet(check_crcs, name, CASES[name], parse(log))
        for name, log, fault in [
                # Every pan accepted, the display never moved.
                ("vkms-triple-buffer", one, "^picture 0 was held for 426 "
                 "frames, not 150 to 210; 1 pictures, not 4: 0x78189987 "
                 r"\(red\)$"),
                # The pans land on the wrong buffers: green's and blue's
                # pictures swapped.
                ("vkms-triple-buffer", flipping.replace(green, "G").replace(
                    blue, green).replace("G", blue),
                 rf"^picture 1 shows {blue} \(blue\), not green \({green}\); "
                 rf"picture 2 shows {green} \(green\), not blue \({blue}\)$"),
                # Blue's buffer shows green's picture: one picture less.
                ("vkms-triple-buffer", flipping.replace(blue, green),
                 "picture 1 was held for 369 frames, not 150 to 210.*; 3 "
                 "pictures, not 4"),
                ("vkms-triple-buffer", flipping.replace("for 185 frames",
                                                        "for 100 frames"),
                 "^picture 1 was held for 100 frames, not 150 to 210$"),
                ("vkms-triple-buffer", flipping.replace("for 185 frames",
                                                        "for 241 frames"),
                 "^picture 1 was held for 241 frames, not 150 to 210$"),
                # One colour over two intervals: two intervals' frames.
                ("vkms-two-reds", one.replace(
                    "board: crc end", "board: crc 0xf2bebf54 for 90 frames "
                    "from frame 448\r\nboard: crc end"),
                 "^picture 0 was held for 426 frames, not 330 to 390$"),
                # More than one buffer where one is expected.
                ("vkms-one-buffer", flipping, "^4 pictures, not 1: "),
                # The console's cursor where the colour is expected, and the
                # colour where the cursor should blink over it.
                ("vkms-triple-buffer", console, "^picture 0 was held for 56 "
                 "frames, not 150 to 210; picture 3 shows 0x97950ab3, not red "
                 r"\(0x78189987\)$"),
                ("vkms-console-bound", flipping, "^picture 0 shows 0x78189987 "
                 r"\(red\), not red under the console's blinking cursor; "
                 r"picture 3 shows 0x78189987 \(red\), not red under the "
                 "console's blinking cursor$"),
                # One phase of the cursor only: it never blinked.
                ("vkms-console-bound", console.replace("0xea276b2f",
                                                       "0x97950ab3"),
                 "^picture 0 shows 0x78189987 .*and 0x97950ab3, not red under "
                 "the console's blinking cursor; picture 3 shows"),
                # Buffer 0 back with another picture than before.
                ("vkms-console-bound", console.replace(
                    "0x97950ab3 for 44", "0x12345678 for 44"),
                 "^picture 3 shows 0x12345678, not red under the console's "
                 r"blinking cursor as before \(0x97950ab3 and 0xea276b2f\)$"),
                ("vkms-triple-buffer", "board: crc not seen: no /sys/kernel/"
                 "debug/dri/0/crtc-0/crc/control\r\n", "^no CRCs of the "
                 "frames: no /sys/kernel/debug/dri/0/crtc-0/crc/control$"),
                ("vkms-triple-buffer", flipping.split("board: crc end")[0],
                 "^the capture of the frames' CRCs did not end"),
                ("vkms-triple-buffer", flipping + ASSERTION_LINE,
                 "^the program stopped: .*Assertion `ret >= 0' failed.$")]:
            with self.subTest(name, fault=fault), self.assertRaisesRegex(
                    Failure, fault):
                quiet(check_crcs, name, cases[name], parse(log))


class ScanOutDiagnosis(unittest.TestCase):
    def test_on_vkms(self):
        """The diagnosis's recorded output on the vkms board against its
        cases: flipped, buffer by buffer; the VT-switch drift named before
        and after the program; and what they must not say."""
        flipped = serial("diagnose-vkms")
        drifted = serial("diagnose-vkms-drift")
        for name, log in [("diagnose-vkms", flipped),
                          ("diagnose-vkms-drift", drifted)]:
            with self.subTest(name, passes=True):
                quiet(check_diagnosis, name, CASES[name], parse(log))
        for name, log, fault in [
                ("diagnose-vkms", drifted, "ended by 'exit status 1', not by "
                 "exit status 0; .*no line 'result: flipped'"),
                # Buffer 1 showing buffer 2's picture.
                ("diagnose-vkms", flipped.replace(
                    "0xf2bebf54 for", "0x110f05a9 for"), "^no line 'scan-out: "
                 r"0xf2bebf54 for \[0-9\]\+ frames: buffer 1' in its output$"),
                ("diagnose-vkms-drift", flipped, "no line 'scan-out row: "
                 "before the program, .*no line 'result: drifted'"),
                ("diagnose-vkms-drift", drifted.replace(
                    "no taller virtual area helps",
                    "or give it a taller virtual area, drm_fbdev_overalloc"),
                 "^'next: reboot, .*drm_fbdev_overalloc' in its output, which "
                 "should have no line"),
                ("diagnose-vkms-drift", drifted.replace(
                    "after the program, ", "later, "),
                 "^no line 'scan-out row: after the program, .*' in its "
                 "output$")]:
            with self.subTest(name, fault=fault), self.assertRaisesRegex(
                    Failure, fault):
                quiet(check_diagnosis, name, CASES[name], parse(log))


class Documents(unittest.TestCase):
    def test_the_colours_crcs(self):
        """The README and the emulated boards' page give each colour's CRC
        on vkms as the judge takes it."""
        said = ", ".join(f"{colour} {crc:#010x}"
                         for colour, crc in VKMS_CRCS.items())
        for doc in (HERE.parent / "README.md",
                    HERE.parent.parent.parent / "docs" / "emulated-boards.md"):
            with self.subTest(doc.name):
                self.assertIn(said, " ".join(doc.read_text().split()))


def quiet_output(check, *args):
    """The lines a check printed."""
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        check(*args)
    return out.getvalue().splitlines()


def screendumps(folder, colours, size=(8, 6)):
    """QEMU's screendumps of one colour each, as PPM files, with the times
    they were taken (the middle of each interval)."""
    shots = []
    for i, colour in enumerate(colours):
        ppm = folder / f"screen-{i}.ppm"
        ppm.write_bytes(b"P6 %d %d 255\n" % size
                        + bytes(colour) * (size[0] * size[1]))
        shots.append((1.5 + 3 * i, ppm))
    return shots


RGB = {"red": (255, 0, 0), "green": (0, 255, 0), "blue": (0, 0, 255)}


class Screens(unittest.TestCase):
    def test_screens(self):
        """The program's screens and pan offsets, and its stops; the
        diagnosis's screens, whose end is by design."""
        program = dataclasses.replace(CASES["triple-buffer"], size=(8, 6))
        diagnosis = dataclasses.replace(CASES["diagnose-single-buffer"],
                                        size=(8, 6))
        shown = [RGB[c] for c in ("red", "green", "blue", "red")]
        played = serial("triple-buffer")
        diagnosed = serial("diagnose-single-buffer")
        for case, log, colours, fault in [
                (program, played, shown, None),
                (program, played.replace("pan 0,800", "pan 0,0"), shown,
                 "^interval 1: the pan offset is 0,0, not 0,800$"),
                (program, played.split("board: probe 3")[0], shown,
                 "^interval 3: the pan offset is not read, not 0,0$"),
                (program, played, shown[:1] + shown[:1] + shown[2:],
                 "^interval 1 shows red, not green$"),
                (program, played, shown[:3],
                 "^only 3 of 4 intervals: QEMU ended$"),
                # The program never ends by itself: its end mark, after the
                # last probe, is a stop, as is its assertion report.
                (program, played + END, shown,
                 f"^the program stopped: board: {PROGRAM} ended: exit "
                 "status 0$"),
                (program, played + ASSERTION_LINE, shown,
                 f"^the program stopped: {PROGRAM}: .*`ret >= 0' failed.$"),
                # The diagnosis ends when it has seen every buffer, and its
                # serial log has no probe: judged by its screens alone.
                (diagnosis, diagnosed, shown[:1], None),
                (diagnosis, diagnosed + ASSERTION_LINE, shown[:1],
                 f"^the program stopped: {PROGRAM}: .*`ret >= 0' failed.$"),
                (diagnosis, diagnosed, shown[1:2],
                 "^interval 0 shows green, not red$")]:
            with self.subTest(fault or f"{type(case).__name__} passes"):
                shots = screendumps(temporary_folder(self), colours)
                if fault is None:
                    quiet(check_screens, "s", case, parse(log), shots)
                    self.assertTrue(
                        shots[0][1].with_name("screens.png").is_file())
                else:
                    with self.assertRaisesRegex(Failure, fault):
                        quiet(check_screens, "s", case, parse(log), shots)


class Timing(unittest.TestCase):
    def test_timing(self):
        out = temporary_folder(self)
        case = CASES["pan-timing-pl111"]
        recorded = serial("pan-timing-pl111")
        log = parse(recorded)
        self.assertEqual(quiet_output(timing_output, "t", log, out)[:2],
                         [f"t: {PAN_TIMING} said:", "    device: /dev/fb0"])
        self.assertTrue((out / "timing.txt").read_text().endswith(
            f"offset restored: 0,0\nverdict: {log.pan_timing.verdict}\n"
            f"({PAN_TIMING}: exit status 0)\n"))
        quiet(check_timing, "t", case, log)
        verdict = log.pan_timing.verdict
        for want, log, said in [
                (dict(verdict="not synced: .*"), recorded,
                 f"its verdict is '{verdict}', not 'not synced: .*'"),
                # The pattern is for the whole verdict: one that says more
                # is another verdict.
                (dict(verdict="synced: each pan waits for the vertical "
                      "blank"), recorded,
                 f"its verdict is '{verdict}', not 'synced: each pan waits "
                 "for the vertical blank'"),
                (dict(period=(15.0, 16.5)), recorded,
                 "the pans return every 16.80 ms, not every 15 to 16.5 ms"),
                # The PL111's blank comes from QEMU's timer of about 60 Hz:
                # pans that return faster do not wait for it.
                ({}, recorded.replace("pan interval median: 16.80 ms",
                                      "pan interval median: 12.40 ms"),
                 "the pans return every 12.40 ms, not every 15 to 18.5 ms"),
                ({}, recorded.replace("pan interval median: 16.80 ms",
                                      "pan interval median: 21.00 ms"),
                 "the pans return every 21.00 ms, not every 15 to 18.5 ms"),
                ({}, recorded.replace("timing: pan interval median", "timing: "
                                      "pan interval"),
                 "no pan interval median in its output"),
                ({}, recorded.replace("timing: verdict:", "timing: "),
                 "no verdict in its output"),
                # A line the case asks for besides, whole.
                (dict(lines=["pan interval median: 16.80 ms",
                             "torn frames: 0 of [0-9]+"]), recorded,
                 "no line 'torn frames: 0 of [0-9]+' in its output"),
                (dict(lines=["pan interval median: 16"]), recorded,
                 "no line 'pan interval median: 16' in its output"),
                ({}, recorded.replace("exit status 0", "exit status 1"),
                 f"{PAN_TIMING} ended by 'exit status 1', not by exit "
                 "status 0")]:
            with self.subTest(said), self.assertRaisesRegex(
                    Failure, "^" + re.escape(said) + "$"):
                quiet(check_timing, "t", dataclasses.replace(case, **want),
                      parse(log))


    def test_timing_by_the_crcs(self):
        """fb_pan_timing on vkms, as recorded: it read the CRCs and saw no
        torn frame, but put each pan 3 frames late, where the kernel's
        trace shows each at the next frame; the case fails that, and
        passes the same output with the pans at the next frame."""
        case = CASES["pan-timing-vkms"]
        recorded = serial("pan-timing-vkms")
        with self.assertRaisesRegex(
                Failure, "^its verdict is 'late: .*'; no line 'pan latency: "
                r"median .*' in its output$"):
            quiet(check_timing, "t", case, parse(recorded))
        at_once = recorded.replace(
            "median 3 frames, longest 4 frames", "median 1 frames, longest "
            "2 frames").replace("verdict: late: ", "verdict: synced: ")
        quiet(check_timing, "t", case, parse(at_once))
        for log, said in [
                (at_once.replace("torn frames: 0 of", "torn frames: 2 of"),
                 "no line 'torn frames: 0 of [0-9]+' in its output"),
                (at_once.replace("scan-out: CRCs of crtc-0",
                                 "scan-out: not seen: no debugfs"),
                 "no line 'scan-out: CRCs of crtc-0 in "
                 "/sys/kernel/debug/dri/0' in its output")]:
            with self.subTest(said), self.assertRaisesRegex(
                    Failure, "^" + re.escape(said) + "$"):
                quiet(check_timing, "t", case, parse(log))


class Timeline(unittest.TestCase):
    def test_pan_lines(self):
        looks = [(t / 10, colour) for t, colour in
                 [(1, "red"), (5, "red"), (32, "red"), (34, "green"),
                  (62, "green"), (64, "green")]]
        pans = [0.3, 3.3, 6.0]
        self.assertEqual(pan_lines("t", pans, looks, 3), [
            "t: pan 0 at 0.30 s: buffer 0 already shown",
            "t: pan 1 at 3.30 s: green after 0.10 s",
            # Still so at the last look.
            "t: pan 2 at 6.00 s: still green 0.40 s later"])
        one = [(t, "red") for t, _ in looks]
        self.assertEqual(pan_lines("t", pans[:2], one, 1)[1],
                         "t: pan 1 at 3.30 s: buffer 0 already shown")

    def test_a_display_that_does_not_follow(self):
        """bochs's way, on the recorded trace of the pans of three
        1280x800 buffers in 1280x2400: the display stays red. Each pan but
        the first goes to a buffer not shown, the fourth back to buffer 0
        from buffer 2; the display is still red at the last look before the
        next pan."""
        log = parse(serial("timeline-triple-buffer"))
        looks = [(t, "red") for t in (0.1, 0.5, 3.3, 6.0, 6.3, 9.0, 9.9)]
        self.assertEqual(timeline_lines("t", log, looks, 800), [
            "t: board: /dev/fb0 present: virtio_gpudrmfb, 1280,2400 "
            "virtual, 32 bpp, stride 5120, overalloc 300",
            "  0.10 s: red", "  0.20 s: pan (FBIOPAN_DISPLAY)",
            "  0.50 s: red", "  3.22 s: pan (FBIOPAN_DISPLAY)",
            "  3.30 s: red", "  6.00 s: red",
            "  6.23 s: pan (FBIOPAN_DISPLAY)", "  6.30 s: red",
            "  9.00 s: red", "  9.23 s: pan (FBIOPAN_DISPLAY)",
            "  9.90 s: red",
            "t: pan 0 at 0.20 s: buffer 0 already shown",
            "t: pan 1 at 3.22 s: still red 2.78 s later",
            "t: pan 2 at 6.23 s: still red 2.77 s later",
            "t: pan 3 at 9.23 s: still red 0.67 s later"])
        # No start stamp, so no pans on the looks' clock.
        unstamped = parse(serial("timeline-triple-buffer").replace(
            "[    5.589666] ", ""))
        self.assertEqual(timeline_lines("t", unstamped, looks[:1], 800)[1:], [
            "  0.10 s: red", "t: no trace of the pans in serial.log"])


# QEMU's stand-in: its serial console writes one line in two parts.
FAKE_QEMU = f"""#!{sys.executable}
import sys, time
path = sys.argv[sys.argv.index("-serial") + 1][len("file:"):]
with open(path, "wb", buffering=0) as f:
    f.write(b"[    4.147128] {START_MARK[:9]}")
    time.sleep(0.3)
    f.write(b"{START_MARK[9:]} {PROGRAM}\\r\\n")
time.sleep(0.3)
"""


class Qemu(unittest.TestCase):
    def setUp(self):
        self.dir = Path(tempfile.mkdtemp())
        self.addCleanup(shutil.rmtree, self.dir)

    def test_the_display_devices_on_the_command_line(self):
        """A PCI device with its id and no option ROM; vkms, which is none
        of QEMU's devices, none."""
        for board, devices, want in [
                ("armhf", ["virtio-gpu-pci"],
                 ["-device", "virtio-gpu-pci,romfile=,id=display0"]),
                ("vkms", ["vkms"], [])]:
            with self.subTest(board):
                command = qemu.Qemu(BOARDS[board], KERNEL,
                                    self.dir / "initramfs", devices, "",
                                    self.dir, self.dir).command
                self.assertEqual([a for k, a in enumerate(command)
                                  if "-device" in command[k - 1:k + 1]], want)

    def test_a_line_read_in_two_parts_is_found(self):
        fake = self.dir / "qemu"
        fake.write_text(FAKE_QEMU)
        fake.chmod(0o755)
        board = dataclasses.replace(BOARDS["armhf"], qemu=str(fake))
        with qemu.Qemu(board, KERNEL, self.dir / "initramfs", [], "",
                       self.dir, self.dir) as machine:
            m = machine.wait_for(re.escape(START_MARK) + r" (\S+)", 10)
        self.assertEqual(m and m.group(1), PROGRAM)

    def test_a_monitor_that_closes_ends_the_reply(self):
        """QEMU gone while a command waits for its reply: the reply so far,
        at once, not a wait for ever."""
        machine = qemu.Qemu(BOARDS["armhf"], KERNEL, self.dir / "initramfs",
                            [], "", self.dir, self.dir)
        machine.monitor_path = self.dir / "monitor"
        server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.addCleanup(server.close)
        server.bind(str(machine.monitor_path))
        server.listen()

        def monitor():
            connection, _ = server.accept()
            with connection:
                connection.sendall(b"QEMU 7.2.0 monitor - type 'help' for "
                                   b"more information\r\n(qemu) ")
                connection.recv(4096)
                connection.sendall(b"info pci\r\n")

        threading.Thread(target=monitor, daemon=True).start()
        replies = []
        command = threading.Thread(target=lambda: replies.append(
            machine.monitor_command("info pci")), daemon=True)
        command.start()
        command.join(10)
        self.assertFalse(command.is_alive(), "no reply after 10 s")
        self.assertEqual(replies, ["info pci\r\n"])
        machine.monitor.close()

    def test_serial_log_read_as_it_grows(self):
        log = qemu.SerialLog(self.dir / "serial.log")
        self.assertEqual(log.read(), "")
        with open(self.dir / "serial.log", "wb", buffering=0) as f:
            for part, text in [
                    (b"board: kernel 6.12\r\n", "board: kernel 6.12\r\n"),
                    # A character cut between two reads.
                    (b"caf\xc3", "board: kernel 6.12\r\ncaf"),
                    (b"\xa9\n", "board: kernel 6.12\r\ncaf\u00e9\n")]:
                f.write(part)
                self.assertEqual(log.read(), text)
        log.close()

    def test_no_qemu_leaves_no_monitor_folder(self):
        board = dataclasses.replace(BOARDS["armhf"], qemu=str(self.dir / "no"))
        machine = qemu.Qemu(board, KERNEL, self.dir / "initramfs", [], "",
                            self.dir, self.dir)
        with mock.patch("tempfile.tempdir", str(self.dir / "tmp")):
            (self.dir / "tmp").mkdir()
            with self.assertRaises(OSError):
                with machine:
                    pass
            self.assertEqual(list((self.dir / "tmp").iterdir()), [])

    def test_silent_monitor_times_out(self):
        machine = qemu.Qemu(BOARDS["armhf"], KERNEL, self.dir / "initramfs",
                            [], "", self.dir, self.dir)
        machine.monitor_path = self.dir / "monitor"
        server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.addCleanup(server.close)
        server.bind(str(machine.monitor_path))
        server.listen()
        with mock.patch.object(qemu, "MONITOR_TIMEOUT", 0.2), \
                self.assertRaisesRegex(Failure, "QEMU's monitor did not "
                                       "answer 'info pci' within 0 s"):
            machine.monitor_command("info pci")
        machine.monitor.close()


def elf_header(machine):
    """An ELF file's header, enough for readelf -h."""
    return (b"\x7fELF\x01\x01\x01" + bytes(9)
            + struct.pack("<HHIIIIIHHHHHH", 2, machine, 1, 0x10000, 52, 0, 0,
                          52, 32, 0, 40, 0, 0))


class CommandLine(unittest.TestCase):
    def test_refusals(self):
        tmp = Path(tempfile.mkdtemp())
        self.addCleanup(shutil.rmtree, tmp)
        arm = tmp / "arm"
        arm.write_bytes(elf_header(40))
        arm64 = tmp / "arm64"
        arm64.write_bytes(elf_header(183))
        blocked = tmp / "file"
        blocked.write_text("")
        exe = ["--executable", str(arm), "--compiler", "true"]
        for args, said in [
                ([], "CASE and --executable are needed"),
                (["nonesuch"], "argument case: invalid choice: 'nonesuch'"),
                (["triple-buffer", "--executable", str(tmp / "none")],
                 f"--executable {tmp}/none: no such file"),
                (["triple-buffer", "--arch", "arm64"] + exe,
                 f"--executable {arm}: built for ARM, not for the arm64 "
                 "board (AArch64)"),
                (["triple-buffer", "--device", "vga"] + exe,
                 "unknown display device 'vga'"),
                (["diagnose-bochs"] + exe,
                 "the case diagnose-bochs needs --diagnose SCRIPT"),
                (["bochs", "--diagnose", str(arm)] + exe,
                 "--diagnose goes with the cases that run the diagnosis "
                 "(diagnose-*, pl111-diagnose)"),
                (["pan-timing-virtio"] + exe,
                 "the case pan-timing-virtio needs --pan-timing EXECUTABLE"),
                (["pl111-diagnose", "--board", "vexpress", "--diagnose",
                  str(arm)] + exe,
                 "the case pl111-diagnose needs --pan-timing EXECUTABLE"),
                (["bochs", "--pan-timing", str(arm)] + exe,
                 "--pan-timing goes with the cases that run it or the "
                 "diagnosis"),
                (["pan-timing-virtio", "--pan-timing", str(arm64)] + exe,
                 f"--pan-timing {arm64}: built for AArch64, not for the "
                 "armhf board (ARM)"),
                (["bochs", "--modules", str(tmp)] + exe,
                 "--kernel-image and --modules go together"),
                (["bochs", "--kernel-image", str(arm), "--modules", str(tmp)]
                 + exe, f"--kernel-image {arm}: no kernel image for the "
                 "armhf board (zImage expected)"),
                (["triple-buffer", "--kernel", "6.1", "--arch", "arm64",
                  "--compiler", "true", "--executable", str(arm64)],
                 "the arm64 board has no Linux 6.1 (it boots 6.12)"),
                (["triple-buffer", "--board", "vexpress"] + exe,
                 "the vexpress board has no virtio-gpu-pci (it takes pl111)"),
                (["pl111-triple-buffer"] + exe,
                 "the armhf board has no pl111 (it takes VGA, bochs-display, "
                 "cirrus-vga, virtio-gpu-pci)"),
                (["pl111-triple-buffer", "--board", "vexpress", "--arch",
                  "arm64"] + exe, "the vexpress board is armhf: no --arch "
                 "arm64"),
                (["triple-buffer", "--compiler", "no-such-g++",
                  "--executable", str(arm)],
                 "--compiler no-such-g++: not found"),
                (["triple-buffer", "--overalloc", "99"] + exe,
                 "--overalloc: at least 100 (per cent of a screen)"),
                (["triple-buffer", "--timeline", "0"] + exe,
                 "--timeline: a number of seconds above 0"),
                (["triple-buffer", "--output", str(blocked / "x")] + exe,
                 f"--output {blocked}/x: cannot make or write it")]:
            with self.subTest(said):
                run = subprocess.run(
                    [sys.executable, str(BOARD_TEST)] + args,
                    capture_output=True, text=True,
                    env=dict(os.environ, FB_SKIP_BOARD="1"))
                self.assertEqual(run.returncode, 2, run.stderr)
                self.assertEqual(run.stdout, "")
                self.assertEqual(len(run.stderr.splitlines()), 1, run.stderr)
                self.assertIn(said, run.stderr)

    def test_list(self):
        # Each of the board's cases, and no other, with its kernel, display
        # devices, over-allocation and the boards that run it.
        heading = ("cases on the {} board (kernel, display device, "
                   "drm_fbdev_overalloc %, the boards that run it):")
        for args, board, rows, count in [
                ([], "armhf", {
                    "triple-buffer": "6.12 virtio-gpu-pci 300 armhf arm64",
                    "single-buffer": "6.12 virtio-gpu-pci 100 armhf arm64",
                    "linux-6.1-bochs": "6.1 bochs-display 300 armhf",
                    "no-display": "6.12 none 300 armhf arm64",
                    "diagnose-two-displays":
                        "6.12 virtio-gpu-pci,xres=1024,yres=768 + "
                        "virtio-gpu-pci,xres=640,yres=480 300 armhf",
                    "display-held": "6.12 virtio-gpu-pci 300 armhf",
                    "diagnose-given-back": "6.12 virtio-gpu-pci 200 armhf",
                    "diagnose-cirrus": "6.12 cirrus-vga 300 armhf",
                    "diagnose-linux-6.1-virtio-gpu":
                        "6.1 virtio-gpu-pci 300 armhf"},
                 25),
                (["--arch", "arm64"], "arm64", {
                    "diagnose-triple-buffer":
                        "6.12 virtio-gpu-pci 300 armhf arm64"}, 5),
                (["--board", "vexpress"], "vexpress", {
                    "pl111-triple-buffer": "6.12 pl111 300 vexpress",
                    "pl111-one-buffer": "6.12 pl111 300 vexpress",
                    "pl111-diagnose": "6.12 pl111 300 vexpress"}, 4),
                # vkms, with no device of QEMU's, on a board of its own.
                (["--board", "vkms"], "vkms", {
                    "vkms-triple-buffer": "6.12 vkms 300 vkms",
                    "vkms-one-buffer": "6.12 vkms 100 vkms",
                    "diagnose-vkms-drift": "6.12 vkms 300 vkms"}, 6),
                # The PC's and the firmware boards' cases stay on them.
                (["--arch", "amd64"], "amd64", {
                    "vesafb": "6.12 VGA 300 amd64",
                    "cirrusfb-vyres-1440": "6.12 cirrus-vga 300 amd64"}, 6),
                (["--board", "pc-uefi"], "pc-uefi", {
                    "efifb": "6.12 VGA 300 pc-uefi"}, 2),
                (["--board", "simpledrm"], "simpledrm", {
                    "simpledrm": "6.12 ramfb 300 simpledrm"}, 2)]:
            with self.subTest(board):
                run = subprocess.run(
                    [sys.executable, str(BOARD_TEST), "--list"] + args,
                    capture_output=True, text=True)
                self.assertEqual((run.returncode, run.stderr), (0, ""))
                lines = run.stdout.splitlines()
                self.assertEqual(lines[0], heading.format(board))
                listed = {line.split()[0]: " ".join(line.split()[1:])
                          for line in lines[1:]}
                self.assertEqual(len(listed), count, run.stdout)
                for name, columns in rows.items():
                    self.assertEqual(listed.get(name), columns)
                if board != "vexpress":
                    self.assertFalse([n for n in listed
                                      if n.startswith("pl111")])

    def test_arguments_that_pass_reach_the_board(self):
        tmp = Path(tempfile.mkdtemp())
        self.addCleanup(shutil.rmtree, tmp)
        arm = tmp / "arm"
        arm.write_bytes(elf_header(40))
        run = subprocess.run(
            [sys.executable, str(BOARD_TEST), "triple-buffer", "--executable",
             str(arm), "--compiler", "true", "--output", str(tmp / "out")],
            capture_output=True, text=True,
            env=dict(os.environ, FB_SKIP_BOARD="1"))
        self.assertEqual((run.returncode, run.stdout),
                         (77, "board-test: skipped (FB_SKIP_BOARD=1)\n"))


if __name__ == "__main__":
    unittest.main()
