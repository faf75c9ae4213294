#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""fb_multiple_buffering_diagnose run whole under one shell (dash or bash),
on a fake sysfs tree (FB_DIAGNOSE_ROOT) with a stand-in for the program
(fake-program) beside a copy of the script, and stubs/ of the commands it
calls first on its PATH: what needs a process, its arguments, the
program's start, watch and stop, signals, and the machine around it. The
verdicts and the parsers are judges_test.py's. Every run also checks that
the script leaves no program running and no temporary file behind.

    diagnose_test.py SHELL SCRIPT FAKE_PROGRAM

SCRIPT is the script as built (the program's check lines filled in).
"""
import contextlib
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

SHELL, SCRIPT, FAKE_PROGRAM = sys.argv[1:4]
HERE = os.path.dirname(os.path.abspath(__file__))
STUBS = os.path.join(HERE, "stubs")
FAKE_TIMING = os.path.join(HERE, "fake-pan-timing")
NO_TIMING = "tearing: not timed: no fb_pan_timing beside fb_multiple_buffering_diagnose or on PATH"
NO_DRM_CARD = "scan-out: not seen: no DRM card for fb0 (no /sys/class/graphics/fb0/device/drm/card*)"

# A 1280 x 800 DRM device with three buffers, as Linux 6.12's virtio-gpu
# reports it at drm_fbdev_overalloc=300.
DEVICE = {
    "name": "virtio_gpudrmfb",
    "mode": "",
    "modes": "U:1280x800p-60",
    "virtual_size": "1280,2400",
    "bits_per_pixel": "32",
    "stride": "5120",
    "pan": "0,0",
}

OVERALLOC = "sys/module/drm_kms_helper/parameters/drm_fbdev_overalloc"

# A command run after this reads /proc/uptime as an empty file.
HIDE_UPTIME = [shutil.which("unshare") or "unshare", "-m", "sh", "-c",
               'mount --make-rprivate / && mount --bind /dev/null /proc/uptime && exec "$@"',
               "sh"]


def can_hide_uptime():
    """Whether this machine lets HIDE_UPTIME make its mount namespace (root,
    and a container that allows mounts)."""
    try:
        return subprocess.run([*HIDE_UPTIME, "true"], capture_output=True).returncode == 0
    except OSError:
        return False


def alive(pid):
    """Whether the process runs (a zombie has ended)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(") ", 1)[1][0] != "Z"
    except (FileNotFoundError, ProcessLookupError):
        return False


def program_pid(root):
    """The stand-in program's pid, once it has noted it; else None."""
    try:
        with open(os.path.join(root, "started")) as f:
            text = f.read()
    except FileNotFoundError:
        return None
    return int(text) if text.endswith("\n") else None


@contextlib.contextmanager
def case(device=DEVICE, script=SCRIPT, files={}, stubs=(), fb=0, tmpdir=True, uptime=True,
         timing=None, **fake):
    """A case folder: a copy of the script with the stand-in program beside
    it, the fake tree with the device as fbN, and stubs/ first on PATH with
    fbset and the stubs asked for. Yields (command, env, root, TMPDIR), the
    TMPDIR a missing folder unless tmpdir. files: more of the fake tree,
    {path under it: first line}. Unless uptime, the command runs in a mount
    namespace of its own with /dev/null over /proc/uptime. timing: "beside"
    or "path", where a stand-in for fb_pan_timing goes. A program left
    running is killed after."""
    with tempfile.TemporaryDirectory() as folder:
        bin_dir, stub_dir, root, tmp = (os.path.join(folder, d)
                                        for d in ("bin", "stubs", "root", "tmp"))
        os.makedirs(bin_dir)
        os.makedirs(stub_dir)
        if tmpdir:
            os.makedirs(tmp)
        shutil.copy(script, os.path.join(bin_dir, "fb_multiple_buffering_diagnose"))
        shutil.copy(FAKE_PROGRAM, os.path.join(bin_dir, "fb_multiple_buffering_example"))
        for stub in ("fbset", *stubs):
            shutil.copy(os.path.join(STUBS, stub), stub_dir)
        if timing:
            shutil.copy(FAKE_TIMING, os.path.join(bin_dir if timing == "beside" else stub_dir,
                                                  "fb_pan_timing"))
        os.makedirs(os.path.join(root, "dev"))
        tree = dict(files)
        if device is not None:
            tree.update({f"sys/class/graphics/fb{fb}/{name}": value
                         for name, value in device.items()})
            open(os.path.join(root, f"dev/fb{fb}"), "w").close()
        for path, value in tree.items():
            os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
            with open(os.path.join(root, path), "w") as f:
                f.write(value + "\n")
        env = dict(os.environ, FB_DIAGNOSE_ROOT=root, TMPDIR=tmp, FAKE_FB=str(fb),
                   FAKE_PATH=os.environ["PATH"], PATH=stub_dir + ":" + os.environ["PATH"])
        env.update({"FAKE_" + k.upper(): v for k, v in fake.items()})
        command = [SHELL, os.path.join(bin_dir, "fb_multiple_buffering_diagnose")]
        if not uptime:
            command = [*HIDE_UPTIME, *command]
        try:
            yield command, env, root, tmp
        finally:
            pid = program_pid(root)
            if pid and alive(pid):
                os.kill(pid, signal.SIGKILL)


def run(args, device=DEVICE, logs=None, **kwargs):
    """Runs the script in a case (case()'s arguments); returns (status,
    stdout lines, stderr, started) and checks that it left no program
    running and no file in TMPDIR. logs, a dict, gets the lines the stubs
    unshare, mount and umount noted."""
    with case(device, **kwargs) as (command, env, root, tmp):
        done = subprocess.run(command + args, env=env, cwd=os.path.dirname(root),
                              capture_output=True, text=True, timeout=60)
        pid = program_pid(root)
        if pid and alive(pid):
            raise AssertionError(f"{args}: the program (pid {pid}) still runs")
        if os.path.isdir(tmp):
            left = os.listdir(tmp)
            assert not left, f"{args}: left {left} in TMPDIR"
        for name in ("unshare", "mounts", "umounts"):
            if logs is not None and os.path.exists(os.path.join(root, name)):
                with open(os.path.join(root, name)) as f:
                    logs[name] = f.read().splitlines()
        return done.returncode, done.stdout.splitlines(), done.stderr, pid is not None


def lines_starting(lines, word):
    return [line for line in lines if line.startswith(word)]


def assertion_report(condition, line):
    return ("fb_multiple_buffering_example: src/fb_multiple_buffering_example.cpp:"
            f"{line}: main: Assertion `{condition}' failed.")


class Arguments(unittest.TestCase):
    def test_bad_arguments_are_refused_in_one_line(self):
        for args, named in [
            (["--bad"], "--bad"),
            (["extra"], "extra"),
            (["--device"], "--device"),
            (["--device", "/dev/sda"], "/dev/sda"),
            (["--device=fb1"], "fb1"),
            (["--device=/dev/fb"], "/dev/fb"),
            (["--device", "/dev/fb1x"], "/dev/fb1x"),
            (["--device", "/dev/fb01"], "/dev/fb01"),
            (["--device", "/dev/fb\\c1"], "/dev/fb\\c1"),  # said as it is
            (["--seconds"], "--seconds"),
            (["--seconds", "0"], "0"),
            (["--seconds", "-3"], "-3"),
            (["--seconds", "010"], "010"),  # no octal
            (["--seconds", "86401"], "86401"),  # more than a day
            (["--seconds", "9" * 30], "9" * 30),  # more than the shell's numbers
            (["--seconds=1.5"], "1.5"),
            (["--seconds="], "--seconds"),
            (["--seconds", "2", "--bad"], "--bad"),
        ]:
            with self.subTest(args=args):
                status, out, err, started = run(args)
                self.assertEqual(status, 2)
                self.assertEqual(out, [])
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertIn(named, err)
                self.assertFalse(started)

    def test_help(self):
        status, out, err, started = run(["--help"])
        self.assertEqual((status, err, started), (0, "", False))
        self.assertEqual(
            out[0], "Usage: fb_multiple_buffering_diagnose [--device /dev/fbN] [--seconds S]")


class Verdicts(unittest.TestCase):
    def test_three_buffers_all_seen(self):
        # The program stays on the last buffer, 1600, past the watch's end.
        status, out, err, _ = run(["--device=/dev/fb0", "--seconds", "3"],
                                  files={OVERALLOC: "300"},
                                  pans="0 800 1600 1600 1600 1600 1600 1600", hold="0.6")
        self.assertEqual(err, "")
        self.assertEqual(out, [
            "device: /dev/fb0",
            "name: virtio_gpudrmfb",
            "screen: 1280x800",
            "virtual size: 1280x2400",
            "bits per pixel: 32",
            "stride: 5120",
            "buffers: 3",
            "drm_fbdev_overalloc: 300 % (from /sys/module/drm_kms_helper/parameters/drm_fbdev_overalloc)",
            "running: fb_multiple_buffering_example on /dev/fb0 for 3 s",
            "pan offsets seen: 0 800 1600",
            NO_DRM_CARD,
            NO_TIMING,
            "display: put back at offset 0,0, where it was before the program",
            "result: accepted",
            "verdict: every pan was accepted, at all 3 buffers' offsets; if the display did not change colour every 3 s, the driver does not move its scan-out",
            "next: whether the display flipped must be seen on it: nothing on this board shows its scan-out (see scan-out: above)",
            "next: if it showed red, green and blue in turn, 3 s each, the device flips between its buffers",
            # What a user of any driver can act on first, then QEMU's
            # devices as examples.
            "next: if it stayed red, the driver accepts a pan without moving its scan-out, and if it showed buffer 0 red and the later buffers black, it copies only the visible rows to the display: either is a fault of the driver, which no program can work around by panning",
            "next: then try a newer kernel, whose driver may have it fixed, or report it to the driver's maintainers (the kernel's MAINTAINERS file, or the vendor of the board's kernel) with this output and what uname -r prints",
            "next: for example, on QEMU's emulated devices: the DRM drivers bochs and cirrus-qemu, and simpledrm on Linux 6.12, accept every pan and stay red; Linux 6.1's virtio-gpu shows buffer 0 red and the later buffers black; cirrusfb, the native driver of cirrus-qemu's device, flips; aty128fb and radeonfb stay red on QEMU 7.2's ati-vga, which ignores their scan-out offset (CRTC_OFFSET), a fault of QEMU's and not of the drivers",
        ])
        self.assertEqual(status, 0)

    def test_the_default_watch(self):
        # 3 s a buffer and a second more, at most 20 buffers' worth; the
        # program stops at once, so the watch is not waited for.
        for virtual_size, seconds in [("1280,2400", 10), ("1280,52000", 61)]:
            with self.subTest(virtual_size):
                status, out, _, _ = run([], dict(DEVICE, virtual_size=virtual_size), exit="1")
                self.assertEqual(status, 1)
                self.assertIn(f"running: fb_multiple_buffering_example on /dev/fb0 for {seconds} s",
                              out)

    def test_no_device_is_named_and_the_program_not_run(self):
        for args, device in [(["--device", "/dev/fb3"], DEVICE), ([], None)]:
            with self.subTest(args=args):
                status, out, _, started = run(args, device)
                name = args[1] if args else "/dev/fb0"
                self.assertEqual(status, 1)
                self.assertFalse(started)
                self.assertEqual(out[:2], [f"device: {name}", "result: no-device"])
                self.assertTrue(out[2].startswith(f"verdict: no {name}:"), out)
                self.assertIn("load the display driver", out[3])

    def test_a_geometry_the_program_refuses_is_not_run(self):
        # 65536x1 in 65536x65537: its mapping, 65537 x 262144 bytes, is
        # 262144 in 32 bits, which the buffers' rows pass. A default watch
        # of 3 s a buffer would last 55 hours; none is started.
        status, out, err, started = run([], dict(DEVICE, modes="U:65536x1p-60",
                                                 virtual_size="65536,65537", stride="262144"))
        self.assertEqual((status, err, started), (1, "", False))
        self.assertIn("buffers: none", out)
        self.assertEqual(lines_starting(out, "running: "), [])
        self.assertEqual(out[-2:], [
            "verdict: fb_multiple_buffering_example would stop before drawing, at its check "
            "`painted_bytes <= mapped_bytes': the buffers' rows would reach past the mapped length, "
            "yres_virtual x line_length computed as a 32-bit product",
            "next: a driver fault: its sizes are garbage"])

    def test_an_offset_never_seen(self):
        # Pans that stop short of the third buffer; a stale 1600 from an
        # earlier run, before the program's first pan, does not count.
        status, out, _, _ = run(["--seconds", "2"], dict(DEVICE, pan="0,1600"),
                                pans="0 800")
        self.assertEqual(status, 1)
        self.assertIn("pan offsets seen: 0 800", out)
        self.assertIn("the pan to offset 1600 never showed", lines_starting(out, "verdict: ")[0])
        self.assertIn("--seconds", out[out.index(lines_starting(out, "verdict: ")[0]) + 1])

    def test_a_driver_that_cannot_pan_at_all(self):
        # The program stops at its first pan, to the offset 0 already shown,
        # on efifb (known by its name) or on a driver that fb_pan_timing
        # finds without a pan step: no offset seen, and no virtual area to
        # raise. (The words for each driver are judges_test.py's.)
        with open(SCRIPT) as f:
            pan_line = re.search(r"^ret_check_lines='\d+ \d+ (\d+)'$", f.read(), re.M).group(1)
        report = assertion_report("ret >= 0", pan_line)
        efifb = dict(DEVICE, name="EFI VGA", modes="U:800x600p-0", virtual_size="800,600",
                     stride="3200")
        timing = "|".join(["device: /dev/fb0", "xpanstep: 0", "ypanstep: 0", "ywrapstep: 0",
                           "verdict: cannot pan: the driver refused FBIOPAN_DISPLAY to offset "
                           "0,0 with EINVAL (Invalid argument); its pans cannot be timed"])
        for what, device, kwargs in [
            ("efifb", efifb, {}),
            ("no pan step", dict(efifb, name="vendor-lcdc"),
             dict(timing="beside", timing_lines=timing, timing_status="1")),
        ]:
            with self.subTest(what):
                status, out, err, started = run(["--seconds", "2"], device, report=report,
                                                **kwargs)
                self.assertEqual((status, err, started), (1, "", True), out)
                self.assertEqual(lines_starting(out, "pan offsets seen:"), ["pan offsets seen:"])
                self.assertIn("report: " + report, out)
                verdict = lines_starting(out, "verdict: ")
                self.assertEqual(len(verdict), 1, out)
                self.assertIn("the driver cannot pan at all", verdict[0])
                steps = lines_starting(out, "next: ")
                self.assertEqual(len(steps), 1, out)
                self.assertTrue(steps[0].startswith("next: load the display controller's own "
                                                    "driver"), steps)
                for remedy in ("drm_fbdev_overalloc", "fbset -vyres"):
                    self.assertNotIn(remedy, steps[0])

    def test_an_executable_for_a_newer_core(self):
        # SIGILL at the start (status 132): the board's core, from uname -m
        # and /proc/cpuinfo, and the build to take for it, whether qemu-user
        # or the kernel stopped it, and with no folder for the report. (The
        # build for each core is judges_test.py's.)
        qemu = "qemu: uncaught target signal 4 (Illegal instruction) - core dumped"
        armel = ("next: take the armel build, for every 32-bit ARM core from ARMv5TE up: "
                 "the static executable of fb-multiple-buffering-example_1.0.0_armel-static.tar.gz "
                 "(Raspberry Pi Zero and Pi 1 with Raspberry Pi OS, ARM9 and ARM11 boards), "
                 "or on Debian armel fb-multiple-buffering-example_1.0.0_armel.deb")
        for what, machine, cpuinfo, kwargs, expected in [
            ("Pi Zero, under qemu-user", "armv6l",
             "processor\t: 0\nmodel name\t: ARMv6-compatible processor rev 7 (v6l)\nFeatures\t: half",
             dict(message=qemu),
             ["report: " + qemu, "core: armv6l (ARMv6-compatible processor rev 7 (v6l))", armel]),
            ("ARM9 with an older kernel's cpuinfo, no report folder", "armv5tejl",
             "Processor\t: ARM926EJ-S rev 5 (v5l)\nBogoMIPS\t: 226.09", dict(stubs=["mktemp"]),
             ["core: armv5tejl (ARM926EJ-S rev 5 (v5l))", armel]),
        ]:
            with self.subTest(what):
                files = {"proc/cpuinfo": cpuinfo} if cpuinfo else {}
                stubs = ["uname", *kwargs.pop("stubs", [])]
                status, out, err, started = run(["--seconds", "2"], files=files, stubs=stubs,
                                                signal="ILL", machine=machine, **kwargs)
                self.assertEqual((status, started), (1, True), out)
                if "mktemp" not in stubs:  # else the program's words go there
                    self.assertEqual(err, "")
                self.assertIn("verdict: fb_multiple_buffering_example stopped at its start by "
                              "SIGILL, Illegal instruction (status 132): the executable is built "
                              "for a newer core than this board's", out)
                for line in expected:
                    self.assertIn(line, out)
                self.assertEqual(len([l for l in out if l.startswith("next: ")]), 1, out)

class Timing(unittest.TestCase):
    """fb_pan_timing, where it is installed, before the program."""

    SYNCED = "synced: each pan waits for the vertical blank, every 16.4 ms (61 Hz); a frame shows one whole buffer"

    def test_its_lines_and_the_tearing_line_beside_the_verdict(self):
        lines = ["device: /dev/fb1", "pan median: 16.27 ms", "offset restored: 0,0",
                 "verdict: " + self.SYNCED]
        for where in ("beside",):  # where it is found: judges_test.py
            with self.subTest(where), case(dict(DEVICE, modes="U:640x480p-60",
                                                virtual_size="640,1440"),
                                           fb=1, stubs=["id", "unshare", "mount"],
                                           timing=where, pans="0 480 960 960 960 960 960",
                                           hold="0.4",
                                           timing_lines="|".join(lines)) as (command, env, root, _):
                done = subprocess.run(command + ["--device", "/dev/fb1", "--seconds", "2"],
                                      env=env, cwd=os.path.dirname(root),
                                      capture_output=True, text=True, timeout=60)
                out = done.stdout.splitlines()
                self.assertEqual(done.returncode, 0, out)
                with open(os.path.join(root, "timing")) as f:
                    self.assertEqual(f.read(), "--device /dev/fb1\n")
                # Its lines before the program runs, the tearing line in the
                # summary before the verdict.
                running = out.index("running: fb_multiple_buffering_example on /dev/fb1 for 2 s")
                self.assertEqual(out[running - 4:running], ["pan timing: " + line for line in lines])
                self.assertEqual(out[running + 1:running + 6],
                                 ["pan offsets seen: 0 480 960",
                                  NO_DRM_CARD.replace("fb0", "fb1"), "tearing: " + self.SYNCED,
                                  "display: put back at offset 0,0, where it was before the "
                                  "program", "result: accepted"])
                self.assertTrue(out[running + 6].startswith("verdict: every pan was accepted"))

    def test_its_failures_leave_the_exit_status_alone(self):
        for what, fake, device, status, tearing in [
            ("no verdict, three buffers seen", dict(timing_lines="fb_pan_timing: killed",
                                                   timing_status="137"),
             DEVICE, 0, "tearing: not timed: fb_pan_timing stopped without a verdict (status 137)"),
        ]:
            with self.subTest(what):
                got, out, _, _ = run(["--seconds", "2"], device, timing="beside",
                                     pans="0 800 1600", hold="0.4", **fake)
                self.assertEqual(got, status, out)
                self.assertIn(tearing, out)


# The signals that end a shell by default, but SIGKILL.
TRAPPED = ("HUP", "INT", "QUIT", "ABRT", "PIPE", "ALRM", "TERM", "USR1", "USR2", "XCPU", "XFSZ",
           "VTALRM", "PROF")


def default_signals():
    """In a child before its exec: the signals at their defaults, as a
    terminal's shell leaves them. A test run by nohup, or in the background
    of a script, ignores SIGHUP or SIGINT and SIGQUIT, and a shell cannot
    trap a signal ignored when it started."""
    for name in TRAPPED:
        signal.signal(getattr(signal, "SIG" + name), signal.SIG_DFL)



def pan_check_line():
    """The source line of the program's pan check, as the build filled it
    into the script."""
    with open(SCRIPT) as f:
        return re.search(r"^ret_check_lines='\d+ \d+ (\d+)'", f.read(), re.M).group(1)


class SharedDisplay(unittest.TestCase):
    """What the script reads of a board whose display is shared, from the
    fake tree: the programs holding it (debugfs's clients list, /proc/PID/fd),
    the console bound, the places of the kernel command line; and the pan
    offset put back."""

    CLIENTS = ("             command  tgid dev master a   uid      magic\n"
               "            modetest   141   0   y    y     0          0")

    def test_a_held_display_is_named(self):
        refused = "pans refused: at pan 1, to offset 0,800: EBUSY (Device or resource busy)"
        with case(files={"sys/kernel/debug/dri/0/clients": self.CLIENTS,
                         "proc/522/comm": "weston"}, timing="beside",
                  timing_lines=refused + "|verdict: cannot pan: EBUSY",
                  report=assertion_report("ret >= 0", pan_check_line())) as (command, env, root, _):
            os.makedirs(os.path.join(root, "proc/522/fd"))
            os.symlink("/dev/dri/card0", os.path.join(root, "proc/522/fd/7"))
            os.symlink("/dev/null", os.path.join(root, "proc/522/fd/0"))
            done = subprocess.run(command + ["--seconds", "2"], env=env, cwd=os.path.dirname(root),
                                  capture_output=True, text=True, timeout=60)
        out = done.stdout.splitlines()
        self.assertEqual(done.returncode, 1)
        self.assertEqual(lines_starting(out, "verdict: "), [
            "verdict: the pan (FBIOPAN_DISPLAY) was refused with EBUSY: another program holds the "
            "display: modetest (pid 141, the DRM master in /sys/kernel/debug/dri/0/clients); "
            "weston (pid 522, /proc/522/fd)"])
        nexts = lines_starting(out, "next: ")
        self.assertEqual(len(nexts), 1)
        self.assertIn("systemctl stop weston", nexts[0])

    def test_a_console_bound_and_the_board_s_command_line(self):
        # One buffer: the verdict asks for the over-allocation, and names
        # this board's cmdline.txt first; the console is named, and the exit
        # status is the verdict's.
        with case(dict(DEVICE, virtual_size="1280,800"),
                  files={"sys/class/vtconsole/vtcon0/bind": "0",
                         "sys/class/vtconsole/vtcon0/name": "(S) dummy device",
                         "sys/class/vtconsole/vtcon1/bind": "1",
                         "sys/class/vtconsole/vtcon1/name": "(M) frame buffer device",
                         "boot/firmware/cmdline.txt": "console=tty1 root=/dev/mmcblk0p2"},
                  pans="0", hold="0.3") as (command, env, root, _):
            done = subprocess.run(command + ["--seconds", "1"], env=env, cwd=os.path.dirname(root),
                                  capture_output=True, text=True, timeout=60)
        out = done.stdout.splitlines()
        self.assertEqual(done.returncode, 1)
        self.assertEqual(lines_starting(out, "console: "), [
            "console: vtcon1, the framebuffer console, is bound: its cursor, a login prompt and "
            "the kernel's messages are drawn into buffer 0, over the program's pixels, and show "
            "when buffer 0 does"])
        nexts = lines_starting(out, "next: ")
        self.assertTrue(nexts[1].startswith("next: the kernel command line is, on this board, "
                                            "cmdline.txt in the boot partition"), nexts[1])
        self.assertEqual(nexts[-1], "next: unbind the console for the run, echo 0 | sudo tee "
                         "/sys/class/vtconsole/vtcon1/bind, and bind it again afterwards, "
                         "echo 1 | sudo tee /sys/class/vtconsole/vtcon1/bind")
        self.assertEqual(lines_starting(out, "display: "), [])

    def test_the_pan_offset_is_put_back(self):
        # Found at 0,480 (an earlier run's), left at 0,800: put back, and
        # the console, bound, told to draw itself again by its rotation
        # written back as it was.
        with case(dict(DEVICE, pan="0,480"),
                  files={"sys/class/vtconsole/vtcon1/bind": "1",
                         "sys/class/vtconsole/vtcon1/name": "(M) frame buffer device",
                         "sys/class/graphics/fbcon/rotate": "2"},
                  pans="0 800 800 800 800 800", hold="0.3") as (command, env, root, _):
            done = subprocess.run(command + ["--seconds", "1"], env=env, cwd=os.path.dirname(root),
                                  capture_output=True, text=True, timeout=60)
            with open(os.path.join(root, "sys/class/graphics/fb0/pan")) as f:
                pan = f.read()
            with open(os.path.join(root, "sys/class/graphics/fbcon/rotate")) as f:
                rotate = f.read()
        out = done.stdout.splitlines()
        self.assertEqual((pan, rotate), ("0,480\n", "2\n"))
        self.assertEqual(lines_starting(out, "display: "), [
            "display: put back at offset 0,480, where it was before the program, and the console "
            "drawn again"])

class Signals(unittest.TestCase):
    def test_each_signal_stops_the_program(self):
        # Each signal that ends a shell, sent to the script alone while it
        # watches: it stops the program, removes its report and ends by that
        # signal, not with 128 and its number. After SIGKILL, the program
        # ends at the watch's end and a margin, by timeout; the other signals
        # come long before the watch's end, however slow the machine. (Under
        # bash, a script without the trap ignores SIGQUIT; under dash it
        # ended and left the program running.)
        for name in (*TRAPPED, "KILL"):
            number = getattr(signal, "SIG" + name)
            seconds = 2 if number == signal.SIGKILL else 60
            with self.subTest(name), case(pans="0 800 1600", hold="0.4") as (command, env, root, tmp):
                script = subprocess.Popen(command + ["--seconds", str(seconds)], env=env,
                                          cwd=os.path.dirname(root), preexec_fn=default_signals,
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                try:
                    deadline = time.monotonic() + 10
                    while program_pid(root) is None and time.monotonic() < deadline:
                        time.sleep(0.02)
                    pid = program_pid(root)
                    self.assertIsNotNone(pid, "the program did not start")
                    os.kill(script.pid, number)
                    # bash survives its own SIGQUIT: 128 and the number then.
                    bash_quit = number == signal.SIGQUIT and os.path.basename(SHELL) == "bash"
                    self.assertEqual(script.wait(timeout=10),
                                     128 + number if bash_quit else -number)
                finally:
                    if script.poll() is None:
                        script.kill()
                        script.wait()
                # The program ends by the signal it was sent, a moment after
                # the script on a loaded machine; after SIGKILL, by timeout.
                deadline = time.monotonic() + (seconds + 5 + 3 if number == signal.SIGKILL else 5)
                while alive(pid) and time.monotonic() < deadline:
                    time.sleep(0.05)
                if number != signal.SIGKILL:
                    self.assertEqual(os.listdir(tmp), [])
                self.assertFalse(alive(pid), "the program still runs")


class Surroundings(unittest.TestCase):
    """The machine around the script: its folders, sleep and mounts."""

    def test_no_folder_for_the_report(self):
        report = assertion_report("num_buffers > 0", 63)
        for what, kwargs, status, out_lines, err_lines in [
            ("no TMPDIR: /tmp", dict(tmpdir=False, report=report), 1,
             ["report: " + report,
              "verdict: the virtual area does not hold even one screen of pixels: "
              "the driver's virtual size is smaller than its visible size"], []),
            ("no folder at all: the program still watched", dict(stubs=["mktemp"], pans="0 800 1600",
                                                                 hold="0.4"), 0,
             ["pan offsets seen: 0 800 1600", "verdict: every pan was accepted, at all 3 buffers' "
              "offsets; if the display did not change colour every 3 s, the driver does not move its scan-out"],
             []),
            ("no folder at all: what the program said on standard error",
             dict(stubs=["mktemp"], report=report), 1,
             ["verdict: fb_multiple_buffering_example stopped by itself on /dev/fb0 (status 134); "
              "what it printed went to standard error, as fb_multiple_buffering_diagnose found no folder "
              "to keep it in",
              "next: set TMPDIR to a folder fb_multiple_buffering_diagnose can write in, to have the "
              "program's report explained"], [report]),
        ]:
            with self.subTest(what):
                got_status, out, err, started = run(["--seconds", "2"], **kwargs)
                self.assertEqual(got_status, status, out)
                self.assertTrue(started)
                for line in out_lines:
                    self.assertIn(line, out)
                for line in err_lines:
                    self.assertIn(line, err.splitlines())

    @unittest.skipUnless(can_hide_uptime(), "no mount namespace to hide /proc/uptime in")
    def test_a_clock_without_proc_uptime(self):
        # The date's seconds, in the same hundredths: a watch of 2 s, not
        # one the program's timeout cuts short.
        status, out, _, _ = run(["--seconds", "2"], dict(DEVICE, virtual_size="1280,1600"),
                                uptime=False, pans="0 800", hold="0.3")
        self.assertEqual(status, 0, out)
        self.assertIn("pan offsets seen: 0 800", out)

    def test_a_sleep_of_whole_seconds(self):
        # The watch lasts its 4 s by the clock, seen at every second.
        status, out, _, _ = run(["--seconds", "4"], stubs=["sleep"],
                                pans="0 800 1600", hold="1.4")
        self.assertEqual(status, 0, out)
        self.assertIn("pan offsets seen: 0 800 1600", out)

    def test_a_sleep_that_oversleeps(self):
        # Naps of 2 s: the watch of 1 s ends after the first, by the clock.
        # Four naps, by their count, would outlast the program's timeout.
        status, out, _, _ = run(["--seconds", "1"], dict(DEVICE, virtual_size="1280,800"),
                                stubs=["sleep"], sleep="2", pans="0")
        self.assertEqual(status, 1)
        self.assertIn("pan offsets seen: 0", out)
        self.assertTrue(lines_starting(out, "verdict: ")[0].startswith("verdict: one buffer"), out)

    def test_a_device_other_than_fb0_is_bound_in_a_private_namespace(self):
        for device, fb, unshare, mounts in [
            ("/dev/fb1", 1, ['-m sh -c mount --make-rprivate / && mount --bind "$1" /dev/fb0 && '
                             'exec "$2" sh /dev/fb1'],
             ["--make-rprivate /", "--bind /dev/fb1 /dev/fb0"]),
            ("/dev/fb0", 0, None, None),
        ]:
            with self.subTest(device):
                logs = {}
                status, out, _, _ = run(["--device", device, "--seconds", "2"],
                                        dict(DEVICE, modes="U:640x480p-60", virtual_size="640,1440"),
                                        logs=logs, fb=fb, stubs=["id", "unshare", "mount"],
                                        pans="0 480 960", hold="0.4")
                self.assertEqual(status, 0, out)
                self.assertIn("pan offsets seen: 0 480 960", out)
                self.assertEqual([line.rsplit(" ", 1)[0] for line in logs.get("unshare", [])]
                                 if unshare else logs.get("unshare"), unshare)
                self.assertEqual(logs.get("mounts"), mounts)

    def test_a_user_not_root_may_not_bind(self):
        # /dev/fb0 needs no namespace: the program runs (and stops at once).
        for device, fb, started, verdict in [
            ("/dev/fb1", 1, False, "verdict: /dev/fb1 is tried by binding it over /dev/fb0 in a "
             "private mount namespace, which needs root"),
            ("/dev/fb0", 0, True, "verdict: fb_multiple_buffering_example stopped by itself on "
             "/dev/fb0 (status 1) without a report of its own"),
        ]:
            with self.subTest(device):
                logs = {}
                status, out, _, got_started = run(["--device", device], logs=logs, fb=fb,
                                                  stubs=["id", "unshare", "mount"], uid="1000",
                                                  exit="1")
                self.assertEqual((status, got_started), (1, started), out)
                self.assertEqual(lines_starting(out, "verdict: "), [verdict])
                self.assertEqual(logs, {})
                if not started:
                    self.assertEqual(out[-2:], [verdict, "next: run it again as root: sudo "
                                                "fb_multiple_buffering_diagnose --device /dev/fb1"])


# The CRCs vkms gave at 1024x768: buffer 0 red, 1 green, 2 blue; and a
# console's picture before the program.
RED, GREEN, BLUE, CONSOLE = "0x78189987", "0xf2bebf54", "0x110f05a9", "0x0a0b0c0d"
VKMS = dict(DEVICE, name="vkmsdrmfb", modes="U:1024x768p-60", virtual_size="1024,2304",
            stride="4096")
DEBUG = "sys/kernel/debug/dri/0"
STATE = ("plane[31]: plane-0\n\tcrtc=crtc-0\n\tfb=36\n\t\tsize=1024x2304\n"
         "\tsrc-pos=1024.000000x768.000000+0.000000+{}.000000\n"
         "crtc[35]: crtc-0\n\tenable=1\n\tactive=1\nconnector[37]: Virtual-1\n\tcrtc=crtc-0")
MOUNTS = "sysfs /sys sysfs rw,nosuid,nodev,noexec,relatime 0 0"


def drm_tree(row=0, crc=True, mounted=True, release="6.12.95+deb12-armmp-lpae"):
    """The fake tree's files of a DRM device with its card in sysfs and
    debugfs: the atomic state with the plane at ROW, a CRC source (crc/data
    is made by the case, a FIFO) unless not crc, debugfs in /proc/mounts
    where mounted, and the kernel's release."""
    files = {"sys/class/graphics/fb0/device/drm/card0/dev": "226:0",
             DEBUG + "/state": STATE.format(row),
             "proc/mounts": MOUNTS + ("\nnone /sys/kernel/debug debugfs rw 0 0" if mounted else ""),
             "proc/sys/kernel/osrelease": release}
    if crc:
        files[DEBUG + "/crtc-0/crc/control"] = ""
    return files


class FakeCrcSource(threading.Thread):
    """crtc-0's crc/data, a FIFO in the fake tree: 60 records a second once
    the script opens it, each the CRC of what the fake pan shows by
    PICTURES (offset: CRC), CONSOLE before the program; ends when the script
    closes it. Unless write, the FIFO stays silent."""

    def __init__(self, root, pictures, write=True):
        super().__init__(daemon=True)
        self.root, self.pictures, self.write, self.records = root, pictures, write, 0
        self.fifo = os.path.join(root, DEBUG, "crtc-0/crc/data")
        os.mkfifo(self.fifo)

    def run(self):
        if not self.write:
            return
        pan = os.path.join(self.root, "sys/class/graphics/fb0/pan")
        try:
            fd = os.open(self.fifo, os.O_WRONLY)
            while True:
                crc = CONSOLE
                if program_pid(self.root):
                    with open(pan) as f:
                        crc = self.pictures.get(int(f.read().split(",")[1]), "0x00000000")
                os.write(fd, b"0x%08x %s\n\0" % (self.records, crc.encode()))
                self.records += 1
                time.sleep(1 / 60)
        except BrokenPipeError:
            os.close(fd)


def openers(path):
    """The processes but this one that have PATH open."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        if int(pid) == os.getpid():
            continue
        try:
            for fd in os.listdir(f"/proc/{pid}/fd"):
                if os.readlink(f"/proc/{pid}/fd/{fd}") == path:
                    found.append(pid)
        except OSError:
            pass
    return found


class ScanOut(unittest.TestCase):
    """The CRCs of the frames and the atomic state, from a fake debugfs: a
    CRC source that follows the fake pan, or stays on red, or gives nothing;
    the state's row; debugfs mounted for the run."""

    FLIPPING = {0: RED, 768: GREEN, 1536: BLUE}

    def run_crcs(self, pictures, args=("--seconds", "5"), write=True, files=None,
                 stubs=("mount", "umount"), **fake):
        """Runs the script on the fake vkms; returns (status, output, logs,
        control's text, the source)."""
        logs = {}
        with case(VKMS, files=files or drm_tree(), stubs=stubs,
                  pans="0 768 1536 1536 1536 1536", hold="1.5", **fake) as (command, env, root, tmp):
            source = FakeCrcSource(root, pictures, write)
            source.start()
            done = subprocess.run(command + list(args), env=env, cwd=os.path.dirname(root),
                                  capture_output=True, text=True, timeout=60)
            self.assertEqual(openers(source.fifo), [], "the CRC source is still read")
            source.join(timeout=5)
            self.assertFalse(source.is_alive())
            self.assertEqual(os.listdir(tmp), [])
            for name in ("mounts", "umounts"):
                if os.path.exists(os.path.join(root, name)):
                    with open(os.path.join(root, name)) as f:
                        logs[name] = f.read().replace(root, "").splitlines()
            with open(os.path.join(root, DEBUG, "crtc-0/crc/control")) as f:
                control = f.read()
        self.assertEqual(done.stderr, "")
        return done.returncode, done.stdout.splitlines(), logs, control, source

    def test_a_display_that_flips(self):
        # debugfs mounted for the run and unmounted after it; the CRCs read
        # from before the program to its end, and judged.
        status, out, logs, control, source = self.run_crcs(self.FLIPPING,
                                                           files=drm_tree(mounted=False))
        self.assertEqual(control, "auto\n")
        self.assertEqual(logs, {"mounts": ["-t debugfs none /sys/kernel/debug"],
                                "umounts": ["/sys/kernel/debug"]})
        seen = out.index("pan offsets seen: 0 768 1536")
        tearing = out.index(NO_TIMING)
        self.assertEqual(out[seen + 1:seen + 3], [
            "debugfs: mounted at /sys/kernel/debug for the run, and unmounted after it",
            "scan-out: CRCs of crtc-0 in /sys/kernel/debug/dri/0"])
        shown = [line.split(" for ")[0] + ":" + line.split(": ")[-1]
                 for line in out[seen + 3:tearing] if not line.endswith("no buffer")]
        self.assertEqual(shown, [f"scan-out: {CONSOLE}:before the program",
                                 f"scan-out: {RED}:buffer 0", f"scan-out: {GREEN}:buffer 1",
                                 f"scan-out: {BLUE}:buffer 2"], out)
        frames = sum(int(re.search(r" for (\d+) frames", line).group(1))
                     for line in out[seen + 3:tearing])
        self.assertLessEqual(frames, source.records)
        self.assertGreater(frames, 60 * 5 * 0.5)
        self.assertEqual(out[-3:-1], [
            "result: flipped",
            "verdict: the display flipped: at every pan, the frame CRCs of crtc-0 changed to the "
            f"buffer's own picture, the same each time it was shown (buffer 0: {RED}; buffer 1: "
            f"{GREEN}; buffer 2: {BLUE})"])
        self.assertEqual(status, 0)

    def test_a_display_that_does_not_flip(self):
        # debugfs already mounted: not mounted again.
        status, out, logs, _, _ = self.run_crcs({0: RED, 768: RED, 1536: RED})
        self.assertEqual(logs, {})
        self.assertEqual(lines_starting(out, "debugfs: "), [])
        self.assertEqual(lines_starting(out, "result: "), ["result: did-not-flip"])
        self.assertIn(f"did not change at any pan between buffers ({RED} throughout)",
                      lines_starting(out, "verdict: ")[0])
        self.assertEqual(status, 1)

    def test_a_source_that_gives_no_frame(self):
        status, out, _, control, _ = self.run_crcs(self.FLIPPING, write=False,
                                                   args=("--seconds", "4"))
        self.assertEqual(control, "auto\n")
        self.assertIn("scan-out: not seen: no frame within 1 s from "
                      "/sys/kernel/debug/dri/0/crtc-0/crc/data", out)
        self.assertEqual(lines_starting(out, "result: "), ["result: accepted"])
        self.assertEqual(status, 0)

    def test_without_crcs(self):
        for what, device, files, kwargs, why, result in [
            ("no CRC source, a driver known not to flip", dict(VKMS, name="bochs-drmdrmfb"),
             drm_tree(crc=False), {},
             "the driver has no CRC source (no /sys/kernel/debug/dri/0/crtc-0/crc)", "did-not-flip"),
            ("the same driver on a kernel where it was not seen", dict(VKMS, name="bochs-drmdrmfb"),
             drm_tree(crc=False, release="6.16.3-arm64"), {},
             "the driver has no CRC source (no /sys/kernel/debug/dri/0/crtc-0/crc)", "accepted"),
            ("not root", VKMS, drm_tree(), dict(stubs=["id", "mount", "umount"], uid="1000"),
             "not root: debugfs (/sys/kernel/debug), where DRM gives its frame CRCs and atomic "
             "state, is root's to read and to mount", "accepted"),
            ("no debugfs: mounted for the run", VKMS, drm_tree(crc=False, mounted=False),
             dict(stubs=["mount", "umount"]),
             "the driver has no CRC source (no /sys/kernel/debug/dri/0/crtc-0/crc)", "accepted"),
            ("not a DRM device", dict(VKMS, name="cirrusfb"), {}, {},
             "fb0 is not a DRM device (no /sys/class/graphics/fb0/device/drm/card*), and frame "
             "CRCs are DRM's", "accepted"),
        ]:
            with self.subTest(what):
                logs = {}
                status, out, _, _ = run(["--seconds", "2"], device, logs=logs, files=files,
                                        pans="0 768 1536", hold="0.4", **kwargs)
                if why:
                    self.assertIn("scan-out: not seen: " + why, out)
                self.assertEqual(lines_starting(out, "result: "), ["result: " + result], out)
                self.assertEqual(status, 0 if result == "accepted" else 1)
                if "mounted for the run" in what:  # by the stub, which mounts nothing
                    self.assertEqual(logs["umounts"], [logs["mounts"][0].split()[-1]])
                else:
                    self.assertNotIn("umounts", logs)

    def test_the_drift(self):
        # The plane at row 1536 while pan reports 0,0 (after a VT switch):
        # the program's pan refused with ENOSPC, which fb_pan_timing could
        # not name, is the drift, whose remedy is a reboot.
        timing = ("pans refused: at pan 1, to offset 0,768: an error (No space left on device)"
                  "|verdict: cannot pan: the driver refused FBIOPAN_DISPLAY")
        status, out, _, _ = run(["--seconds", "2"], VKMS, files=drm_tree(row=1536, crc=False),
                                timing="beside", timing_lines=timing,
                                report=assertion_report("ret >= 0", pan_check_line()))
        self.assertEqual(status, 1)
        self.assertEqual(lines_starting(out, "scan-out row: "), [
            "scan-out row: before the program, the plane shows row 1536 (src-pos in "
            "/sys/kernel/debug/dri/0/state), while /sys/class/graphics/fb0/pan reports 0,0",
            "scan-out row: after the program, the plane shows row 1536 (src-pos in "
            "/sys/kernel/debug/dri/0/state), while /sys/class/graphics/fb0/pan reports 0,0"])
        self.assertEqual(lines_starting(out, "result: "), ["result: drifted"])
        self.assertTrue(lines_starting(out, "verdict: ")[0].startswith(
            "verdict: the display shows row 1536 while /sys/class/graphics/fb0/pan reports 0,0 "
            "(before the program)"))
        for line in lines_starting(out, "next: "):
            self.assertNotIn("taller virtual area (", line)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
