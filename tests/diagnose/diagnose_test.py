#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""fb_multiple_buffering_diagnose under one shell (dash or bash), on a fake
sysfs tree (FB_DIAGNOSE_ROOT) with a stand-in for the program (fake-program)
beside a copy of the script: its arguments, what it prints and its verdicts.
Every run also checks that the script leaves no program running and no
temporary file behind.

    diagnose_test.py SHELL SCRIPT SCRIPT_SOURCE FAKE_PROGRAM PROGRAM_SOURCE

SCRIPT is the script as built (the program's check lines filled in),
SCRIPT_SOURCE the unconfigured source.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

SHELL, SCRIPT, SCRIPT_SOURCE, FAKE_PROGRAM, PROGRAM_SOURCE = sys.argv[1:6]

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


def run(args, device=DEVICE, script=SCRIPT, files={}, **fake):
    """Runs the script; returns (status, stdout lines, stderr, started).
    files: more of the fake tree, {path under it: first line}."""
    with tempfile.TemporaryDirectory() as case:
        bin_dir, root, tmp = (os.path.join(case, d) for d in ("bin", "root", "tmp"))
        os.makedirs(bin_dir)
        os.makedirs(tmp)
        shutil.copy(script, os.path.join(bin_dir, "fb_multiple_buffering_diagnose"))
        shutil.copy(FAKE_PROGRAM, os.path.join(bin_dir, "fb_multiple_buffering_example"))
        os.makedirs(os.path.join(root, "dev"))
        if device is not None:
            sys_dir = os.path.join(root, "sys/class/graphics/fb0")
            os.makedirs(sys_dir)
            for name, value in device.items():
                with open(os.path.join(sys_dir, name), "w") as f:
                    f.write(value + "\n")
            open(os.path.join(root, "dev/fb0"), "w").close()
        for path, value in files.items():
            os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
            with open(os.path.join(root, path), "w") as f:
                f.write(value + "\n")
        env = dict(os.environ, FB_DIAGNOSE_ROOT=root, TMPDIR=tmp)
        env.update({"FAKE_" + k.upper(): v for k, v in fake.items()})
        done = subprocess.run(
            [SHELL, os.path.join(bin_dir, "fb_multiple_buffering_diagnose"), *args],
            env=env, cwd=case, capture_output=True, text=True, timeout=60)
        started = os.path.exists(os.path.join(root, "started"))
        if started:
            with open(os.path.join(root, "started")) as f:
                pid = int(f.read())
            try:
                os.kill(pid, 0)
                raise AssertionError(f"{args}: the program (pid {pid}) still runs")
            except ProcessLookupError:
                pass
        left = os.listdir(tmp)
        assert not left, f"{args}: left {left} in TMPDIR"
        return done.returncode, done.stdout.splitlines(), done.stderr, started


def lines_starting(lines, word):
    return [line for line in lines if line.startswith(word)]


def assertion_report(condition, line):
    return ("fb_multiple_buffering_example: src/fb_multiple_buffering_example.cpp:"
            f"{line}: main: Assertion `{condition}' failed.")


def program_checks():
    """(condition, line) of each check() in the program's source, in order."""
    with open(PROGRAM_SOURCE) as f:
        return [(m.group(1), number) for number, text in enumerate(f, 1)
                if (m := re.match(r"\s*check\((.*)\);$", text))]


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
            (["--seconds"], "--seconds"),
            (["--seconds", "0"], "0"),
            (["--seconds", "-3"], "-3"),
            (["--seconds", "010"], "010"),  # no octal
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
        status, out, err, _ = run(["--device=/dev/fb0", "--seconds", "3"],
                                  pans="0 800 1600", hold="0.6")
        self.assertEqual(err, "")
        self.assertEqual(out, [
            "device: /dev/fb0",
            "name: virtio_gpudrmfb",
            "screen: 1280x800",
            "virtual size: 1280x2400",
            "bits per pixel: 32",
            "stride: 5120",
            "buffers: 3",
            "running fb_multiple_buffering_example on /dev/fb0 for 3 s",
            "pan offsets seen: 0 800 1600",
            "verdict: every pan was accepted, at all 3 buffers' offsets; if the display did not change colour every 3 s, the driver does not move its scan-out",
            "next: if it showed red, green and blue in turn, 3 s each, the device flips between its buffers",
            "next: bochs and cirrus accept every pan and stay red; Linux 6.1's virtio-gpu shows buffer 0 red and the later buffers black, as it copies only the visible rows to the display",
        ])
        self.assertEqual(status, 0)

    def test_one_buffer_asks_for_overallocation(self):
        # No --seconds: 3 s for the one buffer, and one more.
        status, out, _, _ = run([], dict(DEVICE, virtual_size="1280,800"), pans="0")
        self.assertEqual(status, 1)
        for line in ["buffers: 1",
                     "running fb_multiple_buffering_example on /dev/fb0 for 4 s",
                     "pan offsets seen: 0"]:
            self.assertIn(line, out)
        self.assertTrue(lines_starting(out, "verdict: ")[0].startswith("verdict: one buffer"))
        self.assertRegex("\n".join(lines_starting(out, "next: ")),
                         r"drm_kms_helper\.drm_fbdev_overalloc=300.*\n.*fbset -vyres 2400")

    def test_a_driver_that_caps_the_virtual_area(self):
        # DRM drivers clamp the over-allocated height to the largest they
        # scan out: 768 rows on the PL111.
        def overalloc(percent):
            return {OVERALLOC: str(percent)}
        pl111 = dict(DEVICE, name="pl111drmfb", modes="U:640x480p-60", stride="2560")
        for what, device, files, pans, status, verdict, next_step in [
            ("300 % leaves one buffer", dict(pl111, virtual_size="640,768"),
             overalloc(300), "0", 1,
             "one buffer: the driver limits the virtual area to 768 rows, fewer than the 1440 that drm_fbdev_overalloc=300 asks for",
             "for two buffers, a mode of at most 384 rows (video=640x384 on the kernel command line); for three, at most 256 rows (video=640x256)"),
            ("200 % leaves one buffer: three buffers need 300 %", dict(pl111, virtual_size="640,768"),
             overalloc(200), "0", 1,
             "one buffer: the driver limits the virtual area to 768 rows, fewer than the 960 that drm_fbdev_overalloc=200 asks for",
             "for two buffers, a mode of at most 384 rows (video=640x384 on the kernel command line); for three, at most 256 rows (video=640x256 and drm_kms_helper.drm_fbdev_overalloc=300)"),
            ("300 % leaves two buffers, both seen", dict(pl111, virtual_size="640,960"),
             overalloc(300), "0 480", 0,
             "two buffers: the driver limits the virtual area to 960 rows, fewer than the 1440 that drm_fbdev_overalloc=300 asks for",
             "for three buffers, a mode of at most 320 rows (video=640x320 on the kernel command line)"),
            ("known by its DRM device rather than its name",
             dict(pl111, name="truncated_name", virtual_size="640,768"),
             dict(overalloc(300), **{"sys/class/graphics/fb0/device/drm/card0/dev": "226:0"}), "0", 1,
             "one buffer: the driver limits the virtual area to 768 rows, fewer than the 1440 that drm_fbdev_overalloc=300 asks for",
             None),
        ]:
            with self.subTest(what):
                got_status, out, _, _ = run(["--seconds", "2"], device, files=files,
                                            pans=pans, hold="0.4")
                self.assertEqual(got_status, status, out)
                self.assertEqual(lines_starting(out, "verdict: "), ["verdict: " + verdict])
                if next_step:
                    self.assertIn("next: " + next_step, out)
                self.assertNotIn("overalloc=300 (three buffers", "\n".join(out))
        # No cap: the over-allocation asked for no more rows, or the device is
        # not DRM's.
        for what, device, percent in [
            ("100 %", dict(pl111, virtual_size="640,480"), 100),
            ("not a DRM device", dict(pl111, name="simple", virtual_size="640,480"), 300),
        ]:
            with self.subTest(what):
                got_status, out, _, _ = run(["--seconds", "1"], device, files=overalloc(percent),
                                            pans="0")
                self.assertEqual(got_status, 1)
                self.assertTrue(lines_starting(out, "verdict: ")[0].startswith(
                    "verdict: one buffer: the virtual area (640x480) is one screen tall"), out)
                self.assertIn("next: on a DRM driver, boot with drm_kms_helper.drm_fbdev_overalloc=300 "
                              "(three buffers; 200 gives two)", out)

    def test_no_device_is_named_and_the_program_not_run(self):
        for args, device in [(["--device", "/dev/fb3"], DEVICE), ([], None)]:
            with self.subTest(args=args):
                status, out, _, started = run(args, device)
                name = args[1] if args else "/dev/fb0"
                self.assertEqual(status, 1)
                self.assertFalse(started)
                self.assertEqual(out[0], f"device: {name}")
                self.assertTrue(out[1].startswith(f"verdict: no {name}:"), out)
                self.assertIn("load the display driver", out[2])

    def test_an_offset_never_seen(self):
        # Pans that stop short of the third buffer; a stale 1600 from an
        # earlier run, before the program's first pan, does not count.
        status, out, _, _ = run(["--seconds", "2"], dict(DEVICE, pan="0,1600"),
                                pans="0 800")
        self.assertEqual(status, 1)
        self.assertIn("pan offsets seen: 0 800", out)
        self.assertIn("the pan to offset 1600 never showed", lines_starting(out, "verdict: ")[0])
        self.assertIn("--seconds", out[out.index(lines_starting(out, "verdict: ")[0]) + 1])

    def test_buffers_by_area(self):
        pan_check_line = [line for condition, line in program_checks()
                          if condition == "ret >= 0"][-1]
        for what, device, fake, status, expected in [
            ("two and a half screens; the mode set, not the first of modes",
             dict(DEVICE, mode="U:640x480p-60", modes="U:1280x800p-60\nU:640x480p-60",
                  virtual_size="640,1200"),
             dict(pans="0 480"), 0,
             ["screen: 640x480", "buffers: 2", "pan offsets seen: 0 480"]),
            ("twice as wide and twice as tall: four by area, the pan to 1600 refused",
             dict(DEVICE, virtual_size="2560,1600"),
             dict(report=assertion_report("ret >= 0", pan_check_line)), 1,
             ["virtual size: 2560x1600", "buffers: 4",
              "next: a virtual area wider than the screen counts buffers by area that the driver cannot pan to"]),
        ]:
            with self.subTest(what):
                got_status, out, _, _ = run(["--seconds", "2"], device, **fake, hold="0.6")
                self.assertEqual(got_status, status, out)
                for line in expected:
                    self.assertIn(line, out)

    def test_each_report_gets_its_cause_and_remedy(self):
        checks = program_checks()
        ret_lines = [line for condition, line in checks if condition == "ret >= 0"]
        words = {  # (condition, line): words the verdict and next lines must have
            ("fb_fd >= 0", None): ["/dev/fb0 could not be opened read-write", "join the video group"],
            ("ret >= 0", ret_lines[0]): ["FBIOGET_FSCREENINFO", "not a framebuffer"],
            ("ret >= 0", ret_lines[1]): ["FBIOGET_VSCREENINFO", "dmesg"],
            ("ret >= 0", ret_lines[2]): ["FBIOPAN_DISPLAY", "taller virtual area"],
            ("bits_per_pixel == 16 || bits_per_pixel == 24 || bits_per_pixel == 32", None):
                ["16-, 24- and 32-bit", "fbset -depth 16"],
        }
        verdicts = []
        for condition, line in checks:
            with self.subTest(condition=condition, line=line):
                report = assertion_report(condition, line)
                status, out, err, _ = run(["--seconds", "3"], report=report)
                self.assertEqual((status, err), (1, ""))
                self.assertIn(f"report: {report}", out)
                verdict = lines_starting(out, "verdict: ")
                next_steps = lines_starting(out, "next: ")
                self.assertEqual(len(verdict), 1, out)
                self.assertTrue(next_steps, out)
                self.assertNotIn("does not know", verdict[0])
                said = "\n".join(verdict + next_steps)
                for word in words.get((condition, line), words.get((condition, None), [])):
                    self.assertIn(word, said)
                verdicts += verdict
        self.assertEqual(len(set(verdicts)), len(checks), "two reports, one verdict")

    def test_other_ends(self):
        pan_report = assertion_report("ret >= 0", 9999)
        for what, script, fake, expected in [
            ("a report the script does not know", SCRIPT,
             dict(report=assertion_report("x > 0", 1)),
             ["verdict: the program stopped with a report this script does not know",
              "next: see DIAGNOSTICS in fb_multiple_buffering_example(1)"]),
            ("ret >= 0 from the unconfigured source: all three named", SCRIPT_SOURCE,
             dict(report=pan_report),
             ["report: " + pan_report,
              "verdict: a request to the driver was refused (ret >= 0 at line 9999): "
              "the screen information queries (the first two such checks) or the pan (the last)"]),
            ("no report: the namespace's mount failed", SCRIPT,
             dict(exit="1", message="mount: mounting /dev/fb1 on /dev/fb0 failed: No such file or directory"),
             ["report: mount: mounting /dev/fb1 on /dev/fb0 failed: No such file or directory",
              "verdict: fb_multiple_buffering_example stopped by itself on /dev/fb0 (status 1) "
              "without a report of its own"]),
        ]:
            with self.subTest(what):
                status, out, _, _ = run(["--seconds", "3"], script=script, **fake)
                self.assertEqual(status, 1)
                for line in expected:
                    self.assertIn(line, out)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
