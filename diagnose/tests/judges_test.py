#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""fb_multiple_buffering_diagnose's parsers and judges, under one shell
(dash or bash): the script sourced with FB_DIAGNOSE_LIBRARY=1, a record set
by hand, then one function called and what it printed and set compared with
what a user must see. The whole runs (diagnose_test.py) keep what needs a
process.

    judges_test.py SHELL SCRIPT PROGRAM_SOURCE MANUAL_PAGE_SOURCE

SCRIPT is the script as built (the program's check lines filled in).
"""
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest

SHELL, SCRIPT, PROGRAM_SOURCE, MANUAL_PAGE = sys.argv[1:5]
HERE = os.path.dirname(os.path.abspath(__file__))
PROGRAM = "fb_multiple_buffering_example"
PARAMETER = "/sys/module/drm_kms_helper/parameters/drm_fbdev_overalloc"

# A 1280 x 800 DRM device with three buffers, as Linux 6.12's virtio-gpu
# reports it at drm_fbdev_overalloc=300.
RECORD = dict(device="/dev/fb0", number="0", name="virtio_gpudrmfb", drm="1", xres="1280",
              yres="800", xres_virtual="1280", yres_virtual="2400", bits_per_pixel="32",
              stride="5120", overalloc="300", overalloc_from=PARAMETER)


def shell(code, record=None, env=None, argv0="fb_multiple_buffering_diagnose", results=False):
    """Runs CODE after sourcing the script and setting RECORD's fields;
    returns (stdout lines, stderr). A line "status: N" ends the output with
    CODE's status. The "result:" line before each verdict is left out
    unless results (Results checks it)."""
    fields = "".join(f"{k}={shlex.quote(v)}\n" for k, v in (record or {}).items())
    script = f'. "$1"\n{fields}{code}\necho "status: $?"\n'
    done = subprocess.run([SHELL, "-c", script, argv0, SCRIPT], capture_output=True, text=True,
                          timeout=30, env=dict(env or os.environ, FB_DIAGNOSE_LIBRARY="1"))
    lines = done.stdout.splitlines()
    if not results:
        lines = [line for line, after in zip(lines, lines[1:] + [""])
                 if not (line.startswith("result: ") and after.startswith("verdict: "))]
    return lines, done.stderr


def fields(*names):
    """Shell code that prints each global as "name=value"."""
    return "".join(f'echo "{n}=${n}"\n' for n in names)


def said(lines, key):
    return [line[len(key) + 2:] for line in lines if line.startswith(key + ": ")]


def program_checks():
    """(condition, line) of each check() in the program's source, in order."""
    with open(PROGRAM_SOURCE) as f:
        return [(m.group(1), number) for number, text in enumerate(f, 1)
                if (m := re.match(r"\s*check\((.*)\);$", text))]


def assertion_report(condition, line):
    return (f"{PROGRAM}: src/fb_multiple_buffering_example.cpp:"
            f"{line}: main: Assertion `{condition}' failed.")


class Parsers(unittest.TestCase):
    GEOMETRY = ("xres", "yres", "xres_virtual", "yres_virtual", "bits_per_pixel")

    def test_fbset(self):
        busybox = ('\nmode "1280x800-0"\n\t# D: 0.000 MHz, H: 0.000 kHz, V: 0.000 Hz\n'
                   "\tgeometry {}\n\ttimings 0 0 0 0 0 0 0\n\taccel false\n"
                   "\trgba 8/16,8/8,8/0,0/0\nendmode\n")
        debian = ('\nmode "1280x800"\n    geometry {}\n    timings 0 0 0 0 0 0 0\n'
                  "    rgba 8/16,8/8,8/0,0/0\nendmode\n")
        for what, text, expected in [
            ("busybox's", busybox.format("1280 800 1280 2400 32"), "1280 800 1280 2400 32"),
            ("Debian's", debian.format("1920 1080 1920 3240 16"), "1920 1080 1920 3240 16"),
            ("the largest 32-bit field", busybox.format("1 1 1 4294967295 32"),
             "1 1 1 4294967295 32"),
            ("0 rows", busybox.format("1280 0 1280 2400 32"), None),
            ("0 columns", busybox.format("0 800 1280 2400 32"), None),
            ("no display: 0x0", busybox.format("0 0 0 0 32"), None),
            ("a field short", busybox.format("1280 800 1280 2400"), None),
            ("no number", busybox.format("1280 800 1280 2400 x"), None),
            ("a virtual width that is no number", busybox.format("1280 800 x 2400 32"), None),
            ("past 32 bits", busybox.format("1280 800 1280 4294967296 32"), None),
            ("nothing: no fbset, or it cannot read the device", "", None),
        ]:
            with self.subTest(what):
                out, err = shell("parse_fbset " + shlex.quote(text) + "\n" + fields(*self.GEOMETRY))
                got = [line.split("=", 1)[1] for line in out[:-1]]
                self.assertEqual(err, "")
                if expected:
                    self.assertEqual(got, expected.split())
                else:  # the record left alone: sysfs is read instead
                    self.assertEqual(got, [""] * 5)

    def test_fbset_refuses_as_a_whole(self):
        out, _ = shell("parse_fbset 'geometry 1280 0 1280 2400 32'")
        self.assertEqual(out, ["status: 1"])
        out, _ = shell("parse_fbset 'geometry 1280 800 1280 2400 32'")
        self.assertEqual(out, ["status: 0"])

    def test_sysfs(self):
        for what, args, expected in [
            ("the mode set, not the first of modes",
             ("U:640x480p-60", "U:1280x800p-60\nU:640x480p-60\n", "640,1200", "16", "1280"),
             dict(xres="640", yres="480", xres_virtual="640", yres_virtual="1200",
                  bits_per_pixel="16", stride="1280", mode_count="0")),
            ("no mode set: DRM's one mode in modes",
             ("", "U:1280x800p-60\n", "1280,2400", "32", "5120"),
             dict(xres="1280", yres="800", yres_virtual="2400", mode_count="1")),
            ("several modes: the screen unknown",
             ("", "U:1920x1080p-60\nU:1280x800p-60\n", "1920,3240", "32", "7680"),
             dict(xres="", yres="", xres_virtual="1920", mode_count="2")),
            ("empty mode and modes", ("", "", "1280,2400", "32", "5120"),
             dict(xres="", yres="", mode_count="0")),
            ("a mode of 0 rows", ("U:1280x0p-60", "", "1280,2400", "32", "5120"),
             dict(xres="", yres="")),
            ("no virtual_size, bits_per_pixel or stride", ("U:1280x800p-60", "", "", "", ""),
             dict(xres="1280", xres_virtual="", yres_virtual="", bits_per_pixel="", stride="")),
            ("numbers past 32 bits", ("U:1280x800p-60", "", "1280,99999999999", "32",
                                      "18446744073709551616"),
             dict(xres_virtual="", yres_virtual="", stride="")),
        ]:
            with self.subTest(what):
                out, err = shell("parse_sysfs " + " ".join(map(shlex.quote, args)) + "\n"
                                 + fields(*self.GEOMETRY, "stride", "mode_count"))
                got = dict(line.split("=", 1) for line in out[:-1])
                self.assertEqual(err, "")
                for key, value in expected.items():
                    self.assertEqual(got[key], value, key)

    def test_overalloc(self):
        for what, parameter, cmdline, expected in [
            ("the module's parameter", "100", "", ("100", PARAMETER)),
            ("the parameter over the command line, which the kernel did not take without "
             "the module's name", "100", "console=ttyAMA0 drm_fbdev_overalloc=300",
             ("100", PARAMETER)),
            ("no parameter: the command line's", "",
             "console=ttyAMA0 drm_kms_helper.drm_fbdev_overalloc=200 quiet",
             ("200", "/proc/cmdline")),
            ("the last setting, - for _", "",
             "drm_kms_helper.drm_fbdev_overalloc=100 drm-kms-helper.drm-fbdev-overalloc=300 "
             "root=/dev/mmcblk0p2", ("300", "/proc/cmdline")),
            ("a parameter that is no number: the command line's", "x",
             "drm_kms_helper.drm_fbdev_overalloc=200", ("200", "/proc/cmdline")),
            ("a setting that is no number", "", "drm_kms_helper.drm_fbdev_overalloc=abc quiet",
             ("", "")),
            ("an empty setting", "", "drm_kms_helper.drm_fbdev_overalloc=", ("", "")),
            ("a later setting that is no number leaves the one before", "",
             "drm_kms_helper.drm_fbdev_overalloc=200 drm_kms_helper.drm_fbdev_overalloc=3x0",
             ("200", "/proc/cmdline")),
            ("neither", "", "console=ttyAMA0 quiet", ("", "")),
            ("a pattern in the command line is no file name", "",
             "* drm_kms_helper.drm_fbdev_overalloc=300", ("300", "/proc/cmdline")),
        ]:
            with self.subTest(what):
                out, err = shell(f"parse_overalloc {shlex.quote(parameter)} {shlex.quote(cmdline)}\n"
                                 + fields("overalloc", "overalloc_from"))
                self.assertEqual(err, "")
                self.assertEqual(out[:2], [f"overalloc={expected[0]}",
                                           f"overalloc_from={expected[1]}"])

    def test_cpuinfo(self):
        for what, text, expected in [
            ("model name", "processor\t: 0\nmodel name\t: ARMv6-compatible processor rev 7 (v6l)\n"
             "Features\t: half\n", "ARMv6-compatible processor rev 7 (v6l)"),
            ("an older kernel's Processor", "Processor\t: ARM926EJ-S rev 5 (v5l)\n"
             "BogoMIPS\t: 226.09\n", "ARM926EJ-S rev 5 (v5l)"),
            ("none", "processor\t: 0\nBogoMIPS\t: 50.00\n", ""),
        ]:
            with self.subTest(what):
                out, _ = shell(f"parse_cpuinfo {shlex.quote(text)}\n" + fields("processor"))
                self.assertEqual(out[0], "processor=" + expected)


def geometry(xres, yres, xres_virtual, yres_virtual, bits_per_pixel="32", stride=None):
    if stride is None:
        stride = str(int(xres_virtual) * int(bits_per_pixel) // 8)
    return dict(RECORD, xres=str(xres), yres=str(yres), xres_virtual=str(xres_virtual),
                yres_virtual=str(yres_virtual), bits_per_pixel=str(bits_per_pixel),
                stride=str(stride))


class Geometry(unittest.TestCase):
    def test_the_buffers_and_the_program_s_refusals(self):
        # As the program counts them and as its checks before drawing judge
        # the record, the mapping's length a 32-bit product.
        for what, record, buffers, refusal in [
            ("three screens", RECORD, "3", ""),
            ("two and a half screens", geometry(640, 480, 640, 1200), "2", ""),
            ("a set-top box's 1280x720 in 1920x2160", geometry(1280, 720, 1920, 2160), "3", ""),
            ("twice as wide and as tall: one buffer", geometry(1280, 800, 2560, 800), "1", ""),
            ("a padded stride", geometry(1366, 768, 1366, 2304, 16, 2816), "3", ""),
            ("no stride known: the checks of bytes left to the program",
             dict(RECORD, stride=""), "3", ""),
            ("no depth known", dict(RECORD, bits_per_pixel=""), "3", ""),
            ("unknown screen", dict(RECORD, xres="", yres=""), "", ""),
            ("65536x1 in 65536x65537, stride 262144: a mapping of 262144 bytes",
             geometry(65536, 1, 65536, 65537, 32, 262144), "65537",
             "painted_bytes <= mapped_bytes"),
            ("a mapping of 2^32 bytes, 0 in 32 bits: mmap refuses it",
             geometry(1024, 1024, 1024, 1048576, 32, 4096), "1024",
             "frame_buffer != ((void *) -1)"),
            ("more pixels than a signed 32-bit count", geometry(65536, 32769, 65536, 32769, 16),
             "1", "screen_pixels <= INT32_MAX"),
            ("exactly a signed 32-bit count's worth", geometry(2147483647, 1, 2147483647, 1, 16,
                                                               4294967294), "1", ""),
            ("65536x32768: 2^31 pixels, one more than the count holds",
             geometry(65536, 32768, 65536, 32768, 16, 131074), "1", "screen_pixels <= INT32_MAX"),
            ("a virtual area narrower than the screen", geometry(1280, 800, 1024, 2400),
             "3", "var_info.xres_virtual >= var_info.xres"),
            ("less than one screen tall", geometry(1280, 800, 1280, 600), "0", "num_buffers > 0"),
            ("8 bits a pixel", geometry(1280, 800, 1280, 2400, 8), "3",
             "bits_per_pixel == 16 || bits_per_pixel == 24 || bits_per_pixel == 32"),
            ("a stride shorter than a row", geometry(1920, 1080, 1920, 3240, 32, 5120), "3",
             "row_bytes <= fix_info.line_length"),
            ("1280x720 in 1920x2160, stride 6000: the screen's row fits, the virtual one not",
             geometry(1280, 720, 1920, 2160, 32, 6000), "3", "row_bytes <= fix_info.line_length"),
        ]:
            with self.subTest(what):
                out, err = shell("judge_geometry\n" + fields("buffers", "refusal"), record)
                self.assertEqual(err, "")
                self.assertEqual(out[:2], [f"buffers={buffers}", f"refusal={refusal}"])

    def test_a_refused_geometry_is_said_so_in_bounded_lines(self):
        out, err = shell("judge_geometry\nreport_record\njudge_refusal",
                         dict(geometry(65536, 1, 65536, 65537, 32, 262144), overalloc=""))
        self.assertEqual(err, "")
        self.assertEqual(out, [
            "name: virtio_gpudrmfb",
            "screen: 65536x1",
            "virtual size: 65536x65537",
            "bits per pixel: 32",
            "stride: 262144",
            "buffers: none",
            f"drm_fbdev_overalloc: unknown (not in {PARAMETER} or /proc/cmdline)",
            f"verdict: {PROGRAM} would stop before drawing, at its check `painted_bytes <= "
            "mapped_bytes': the buffers' rows would reach past the mapped length, "
            "yres_virtual x line_length computed as a 32-bit product",
            "next: a driver fault: its sizes are garbage",
            "status: 0"])

    def test_each_refusal_in_the_words_of_the_program_s_report(self):
        # What the diagnosis predicts is what the program's report of the
        # same check would get.
        for condition, _ in program_checks():
            if condition in ("fb_fd >= 0", "ret >= 0", "var_info.xres > 0 && var_info.yres > 0"):
                continue  # not judged from the record
            with self.subTest(condition):
                predicted, _ = shell(f"refusal={shlex.quote(condition)}\njudge_refusal", RECORD)
                reported, _ = shell("explain_report " + shlex.quote(assertion_report(condition, 1)),
                                    RECORD)
                self.assertEqual(predicted[0], f"verdict: {PROGRAM} would stop before drawing, "
                                 f"at its check `{condition}': " + reported[0][len("verdict: "):])
                self.assertEqual(predicted[1:], reported[1:])

    def test_a_palette_mode_on_a_native_driver_one_screen_tall(self):
        # cirrusfb as Debian's loads it: 640x480 at 8 bits in one screen.
        # The depth first, then three screens; a DRM device or a taller
        # virtual area gets the depth alone.
        cirrusfb = dict(RECORD, name="CL Picasso4", drm="", overalloc="", overalloc_from="",
                        xres="640", yres="480", xres_virtual="640", yres_virtual="480",
                        bits_per_pixel="8", stride="640")
        depth = ("next: set a 16-, 24- or 32-bit mode: fbset -depth 16, -depth 24 or -depth 32, or "
                 "-16, -24 or -32 after the resolution in the kernel's video= parameter")
        for what, record, after in [
            ("/dev/fb0", cirrusfb, ["next: then, as the virtual area is one screen tall, ask the "
                                    "driver for three screens with fbset -vyres 1440 (after "
                                    "fbset -depth 16), and run this again"]),
            ("another device", dict(cirrusfb, device="/dev/fb1", number="1"),
             ["next: then, as the virtual area is one screen tall, ask the driver for three "
              "screens with fbset -fb /dev/fb1 -vyres 1440 (after fbset -fb /dev/fb1 -depth 16), "
              "and run this again"]),
            ("two screens already", dict(cirrusfb, yres_virtual="960"), []),
            ("three screens already", dict(cirrusfb, yres_virtual="1440"), []),
            ("a DRM device", dict(cirrusfb, drm="1"), []),
        ]:
            with self.subTest(what):
                out, err = shell("judge_geometry\njudge_refusal", record)
                self.assertEqual(err, "")
                self.assertTrue(out[0].startswith(f"verdict: {PROGRAM} would stop before drawing, "
                                                  "at its check `bits_per_pixel == 16"), out[0])
                self.assertEqual(out[1:-1], [depth] + after)

    def test_the_default_watch(self):
        # 3 s a buffer and one more, at least 4 s, and at most 20 buffers'.
        for buffers, seconds in [("1", 4), ("2", 7), ("3", 10), ("", 4), ("20", 61), ("21", 61),
                                 ("65537", 61), ("4294967295", 61)]:
            with self.subTest(buffers):
                out, _ = shell(f"buffers={buffers}\nwatch_length\n" + fields("seconds"))
                self.assertEqual(out[0], f"seconds={seconds}")

    def test_the_manual_page_gives_the_bounds(self):
        out, _ = shell(fields("watch_buffers_limit", "seconds_limit", "list_limit", "lines_limit",
                              "line_limit", "transition_frames")
                       + "buffers=$watch_buffers_limit\nwatch_length\n" + fields("seconds"))
        bound = dict(line.split("=") for line in out[:-1])
        with open(MANUAL_PAGE) as f:
            text = " ".join(f.read().split())
        for phrase in [
            f"at most {bound['seconds']} s, the length for {bound['watch_buffers_limit']} buffers",
            f"a whole number of seconds up to {bound['seconds_limit']} (a day)",
            f"a list of offsets in a verdict names {bound['list_limit']}, then",
            f"After {bound['lines_limit']} offsets, *and* _N_ *more*",
            f"as many as it printed, up to {bound['lines_limit']}, then one *report: ...* line",
            f"As many as it printed, up to {bound['lines_limit']}, then one *pan timing: ...* line",
            f"longer than {bound['line_limit']} characters is cut there",
            f"many as there were, up to {bound['lines_limit']}, then one *scan-out: ...* line",
            f"a run of at most {bound['transition_frames']} frames between two others",
        ]:
            self.assertIn(phrase, text)


# The output of a whole run's judging, from here on: the record, the
# offsets seen, then judge_pans.
def judge(record, seen):
    out, err = shell("judge_geometry\njudge_pans", dict(record, seen=seen, mode_count="0"))
    assert err == "", err
    return int(out[-1].split()[1]), out[:-1]


PL111 = dict(RECORD, name="pl111drmfb", xres="640", yres="480", xres_virtual="640",
             stride="2560")


class Pans(unittest.TestCase):
    EVERY_PAN = [
        "next: whether the display flipped must be seen on it: nothing on this board shows its scan-out (see scan-out: above)",
        "next: if it showed red, green and blue in turn, 3 s each, the device flips between its buffers",
        "next: if it stayed red, the driver accepts a pan without moving its scan-out, and if it showed buffer 0 red and the later buffers black, it copies only the visible rows to the display: either is a fault of the driver, which no program can work around by panning",
        "next: then try a newer kernel, whose driver may have it fixed, or report it to the driver's maintainers (the kernel's MAINTAINERS file, or the vendor of the board's kernel) with this output and what uname -r prints",
        "next: for example, on QEMU's emulated devices: the DRM drivers bochs and cirrus-qemu, and simpledrm on Linux 6.12, accept every pan and stay red; Linux 6.1's virtio-gpu shows buffer 0 red and the later buffers black; cirrusfb, the native driver of cirrus-qemu's device, flips; aty128fb and radeonfb stay red on QEMU 7.2's ati-vga, which ignores their scan-out offset (CRTC_OFFSET), a fault of QEMU's and not of the drivers",
    ]

    def test_every_pan_seen(self):
        status, out = judge(RECORD, " 0 800 1600")
        self.assertEqual(status, 0)
        self.assertEqual(out, [
            "verdict: every pan was accepted, at all 3 buffers' offsets; if the display did not change colour every 3 s, the driver does not move its scan-out",
            *self.EVERY_PAN])

    def test_offsets_never_seen(self):
        for what, record, seen, missing, rows in [
            ("one", RECORD, " 0 800", "the pan to offset 1600", "0 800 1600"),
            ("an offset is a whole number: 1800 is not 800", RECORD, " 0 1800",
             "the pans to offsets 800 1600", "0 800 1600"),
            ("nor is 80", RECORD, " 0 80 1600", "the pan to offset 800", "0 800 1600"),
            ("none at all", RECORD, "", "the pans to offsets 0 800 1600", "0 800 1600"),
            ("sixty-five buffers: eight named, and a count", geometry(1280, 100, 1280, 6500),
             " 0 100 150", "the pans to offsets 200 300 400 500 600 700 800 900 and 55 more",
             "0 100 200 300 400 500 600 700 and 57 more, every 100 rows"),
            ("2^31 - 1 buffers of one row", geometry(1, 1, 1, 2147483647, 16, 2),
             " 0 1 2 3", "the pans to offsets 4 5 6 7 8 9 10 11 and 2147483635 more",
             "0 1 2 3 4 5 6 7 and 2147483639 more, every 1 rows"),
        ]:
            with self.subTest(what):
                status, out = judge(record, seen)
                self.assertEqual(status, 1)
                buffers = int(record["yres_virtual"]) // int(record["yres"])
                self.assertEqual(out, [
                    f"verdict: {missing} never showed in /sys/class/graphics/fb0/pan "
                    f"(the {buffers} buffers start at rows {rows})",
                    "next: run it again with a longer --seconds: each buffer is shown for 3 s",
                    "next: if it still does not show, something else pans the device (a console "
                    "bound to it, see /sys/class/vtconsole/vtcon*/bind), or the screen above is "
                    "not the mode that is set (fbset -fb /dev/fb0 shows it)"])

    def test_the_offsets_noted(self):
        # Each once, as a whole number. The offset found before the start
        # counts once a pan is known to have been accepted: once the offset
        # has changed, or at the watch's end with the program still running
        # (a refused first pan would have stopped it); one left by an
        # earlier run, never.
        for what, stale, offsets, stopped, seen in [
            ("each once", "", "0 800 0 800 1600", "1", " 0 800 1600"),
            ("1800 then 800", "", "0 1800 800 18 80", "1", " 0 1800 800 18 80"),
            ("no number", "", "x 0 -1 08x 800", "1", " 0 800"),
            ("0 found: it counts when the offset first moves", "0", "0 0 800 1600", "1",
             " 0 800 1600"),
            ("0 found, the program stopped there: its first pan was refused", "0", "0 0 0",
             "1", ""),
            ("0 found, the program still running at the end: one buffer", "0", "0 0 0", "",
             " 0"),
            ("a stale 1600 before the first pan", "1600", "1600 1600 0 800 1600", "1",
             " 0 800 1600"),
            ("a stale 1600 that never moved, the program still running", "1600", "1600", "",
             ""),
        ]:
            with self.subTest(what):
                notes = "\n".join(f"note_offset {o}" for o in offsets.split())
                out, _ = shell(f"seen= stale={stale} stopped_by_itself={stopped}\n{notes}\n"
                               "note_end\n" + fields("seen"))
                self.assertEqual(out[0], "seen=" + seen)

    def test_the_offsets_listed(self):
        # The offsets seen, as the pan offsets seen: line lists them: 40,
        # then a count of the rest.
        for what, offsets, listed in [
            ("none", [], ""),
            ("40", list(range(40)), "".join(f" {y}" for y in range(40))),
            ("41", list(range(41)), "".join(f" {y}" for y in range(40)) + " and 1 more"),
            ("100", list(range(100)), "".join(f" {y}" for y in range(40)) + " and 60 more"),
        ]:
            with self.subTest(what):
                out, _ = shell("cut_words \"$lines_limit\" " + " ".join(map(str, offsets))
                               + "\n" + fields("list"))
                self.assertEqual(out[0], "list=" + listed)

    def test_buffers_unknown(self):
        unknown = ("next: read the geometry with fbset -fb /dev/fb0 (a busybox applet, or "
                   "Debian's fbset): xres, yres, the virtual size and the depth; the buffers are "
                   "yres_virtual / yres")
        for what, mode_count, verdict in [
            ("several modes", "2", "sysfs lists 2 modes for fb0 but not the one that is set, so "
             "the buffers cannot be counted"),
            ("none", "0", "the kernel reports no screen or virtual size for fb0, so the buffers "
             "cannot be counted"),
        ]:
            with self.subTest(what):
                out, _ = shell("judge_geometry\njudge_pans",
                               dict(RECORD, xres="", yres="", seen=" 0", mode_count=mode_count))
                self.assertEqual(out, ["verdict: " + verdict, unknown, "status: 1"])

    def test_one_buffer_asks_for_overallocation(self):
        for what, record in [
            ("100 %", dict(RECORD, yres_virtual="800", overalloc="100")),
            ("no over-allocation known", dict(RECORD, yres_virtual="800", overalloc="")),
        ]:
            with self.subTest(what):
                status, out = judge(record, " 0")
                self.assertEqual(status, 1)
                self.assertEqual(out[0], "verdict: one buffer: the virtual area (1280x800) is one "
                                 "screen tall, so the program has nothing to pan to")
                self.assertEqual(out[1], "next: on a DRM driver, boot with drm_kms_helper."
                                 "drm_fbdev_overalloc=300 (three buffers; 200 gives two)")
                # No place of the boot parameter found on this board: the
                # manual page's section; then how to see that it took. No
                # fbset, which does nothing on DRM.
                self.assertEqual(out[2], "next: the kernel command line: none of the usual places "
                                 "found on this board (cmdline.txt, extlinux.conf, U-Boot's "
                                 "environment, /etc/default/flash-kernel, /etc/default/grub); see "
                                 "THE KERNEL COMMAND LINE in fb_multiple_buffering_diagnose(1)")
                self.assertEqual(out[3], "next: after the reboot, /proc/cmdline shows what the "
                                 f"kernel got and {PARAMETER} what it uses")
                self.assertEqual(len(out), 4)
                self.assertNotIn("fbset", "\n".join(out))

    def test_one_buffer_on_a_native_driver_asks_fbset(self):
        # Not a DRM device: no over-allocation to raise, but a driver that
        # sizes its virtual area as asked (cirrusfb flips after fbset -vyres).
        cirrusfb = dict(RECORD, name="CL GD5446", drm="", overalloc="", overalloc_from="",
                        xres="640", yres="480", xres_virtual="640", yres_virtual="480",
                        bits_per_pixel="16", stride="1280")
        for what, record, fbset in [
            ("/dev/fb0", cirrusfb, "fbset -vyres 1440 (-vyres 960 gives two"),
            ("another device", dict(cirrusfb, device="/dev/fb1", number="1"),
             "fbset -fb /dev/fb1 -vyres 1440 (-vyres 960 gives two"),
            ("a screen and a half: three screens of 480 rows",
             dict(cirrusfb, yres_virtual="720"), "fbset -vyres 1440 (-vyres 960 gives two"),
        ]:
            with self.subTest(what):
                status, out = judge(record, " 0")
                self.assertEqual(status, 1)
                self.assertEqual(out[0], f"verdict: one buffer: the virtual area (640x"
                                 f"{record['yres_virtual']}) is one "
                                 "screen tall, so the program has nothing to pan to")
                self.assertTrue(out[1].startswith("next: ask the driver for three screens with "
                                                  + fbset), out[1])
                self.assertIn("buffers: still says 1", out[2])
                self.assertEqual(len(out), 3)
                self.assertNotIn("drm_fbdev_overalloc", "\n".join(out))
        # The manual page's example is what the judge asks for at 640x480.
        rows = re.search(r"-vyres (\d+) ", out[1]).group(1)
        with open(MANUAL_PAGE) as f:
            self.assertIn(f"cirrusfb at 640x480 flips after *fbset -vyres {rows}*",
                          " ".join(f.read().split()))

    def test_a_driver_that_caps_the_virtual_area(self):
        # DRM drivers clamp the over-allocated height to the largest they
        # scan out: 768 rows on the PL111.
        for what, record, seen, status, verdict, modes in [
            ("300 % leaves one buffer", dict(PL111, yres_virtual="768"), " 0", 1,
             "one buffer: the driver limits the virtual area to 768 rows, fewer than the 1440 that drm_fbdev_overalloc=300 asks for",
             "for two buffers, a mode of at most 384 rows (video=640x384 on the kernel command line); for three, at most 256 rows (video=640x256)"),
            ("200 % leaves one buffer: three buffers need 300 %",
             dict(PL111, yres_virtual="768", overalloc="200"), " 0", 1,
             "one buffer: the driver limits the virtual area to 768 rows, fewer than the 960 that drm_fbdev_overalloc=200 asks for",
             "for two buffers, a mode of at most 384 rows (video=640x384 on the kernel command line); for three, at most 256 rows (video=640x256 and drm_kms_helper.drm_fbdev_overalloc=300)"),
            ("300 % leaves two buffers, both seen", dict(PL111, yres_virtual="960"), " 0 480", 0,
             "two buffers: the driver limits the virtual area to 960 rows, fewer than the 1440 that drm_fbdev_overalloc=300 asks for",
             "for three buffers, a mode of at most 320 rows (video=640x320 on the kernel command line)"),
            ("150 % asks for a screen and a half",
             dict(PL111, yres_virtual="600", overalloc="150"), " 0", 1,
             "one buffer: the driver limits the virtual area to 600 rows, fewer than the 720 that drm_fbdev_overalloc=150 asks for",
             "for two buffers, a mode of at most 300 rows (video=640x300 and drm_kms_helper.drm_fbdev_overalloc=200 on the kernel command line); for three, at most 200 rows (video=640x200 and drm_kms_helper.drm_fbdev_overalloc=300)"),
        ]:
            with self.subTest(what):
                got, out = judge(record, seen)
                self.assertEqual(got, status, out)
                self.assertEqual(out[0], "verdict: " + verdict)
                self.assertEqual(out[1], "next: " + modes)
                self.assertTrue(out[2].startswith("next: the kernel command line: "))
                self.assertTrue(out[3].startswith("next: after the reboot, /proc/cmdline "))
                if status == 0:
                    self.assertEqual(out[4], "next: every pan was accepted, at all 2 buffers' "
                                     "offsets; if the display did not change colour every 3 s, "
                                     "the driver does not move its scan-out")
                    self.assertEqual(out[5:], self.EVERY_PAN)
                else:
                    self.assertEqual(len(out), 4)

    def test_the_cap_read_from_the_device_s_record(self):
        # Known by its DRM device rather than its name, and from the command
        # line's over-allocation: read_record fills the record from sysfs.
        with tempfile.TemporaryDirectory() as root:
            fb = os.path.join(root, "sys/class/graphics/fb0")
            os.makedirs(os.path.join(fb, "device/drm"))
            os.makedirs(os.path.join(root, "proc"))
            for path, text in [(f"{fb}/name", "truncated_name"), (f"{fb}/mode", ""),
                               (f"{fb}/modes", "U:640x480p-60"), (f"{fb}/virtual_size", "640,768"),
                               (f"{fb}/bits_per_pixel", "32"), (f"{fb}/stride", "2560"),
                               (f"{root}/proc/cmdline",
                                "console=ttyAMA0 drm_kms_helper.drm_fbdev_overalloc=300")]:
                with open(path, "w") as f:
                    f.write(text + "\n")
            stubs = os.path.join(root, "stubs")
            os.makedirs(stubs)
            shutil.copy(os.path.join(HERE, "stubs", "fbset"), stubs)
            out, err = shell(f"root={shlex.quote(root)} sys={shlex.quote(fb)}\nread_record\n"
                             "judge_geometry\nreport_record\nseen=' 0'\njudge_pans",
                             env=dict(os.environ, PATH=stubs + ":" + os.environ["PATH"],
                                      FB_DIAGNOSE_ROOT=root))
        self.assertEqual(err, "")
        self.assertEqual(out[:8], [
            "name: truncated_name", "screen: 640x480", "virtual size: 640x768",
            "bits per pixel: 32", "stride: 2560", "buffers: 1",
            "drm_fbdev_overalloc: 300 % (from /proc/cmdline)",
            "verdict: one buffer: the driver limits the virtual area to 768 rows, fewer than the "
            "1440 that drm_fbdev_overalloc=300 asks for"])


class Reports(unittest.TestCase):
    def test_each_report_gets_its_cause_and_remedy(self):
        checks = program_checks()
        ret_lines = [line for condition, line in checks if condition == "ret >= 0"]
        words = {  # (condition, line): words the verdict and next lines must have
            ("var_info.xres > 0 && var_info.yres > 0", None):
                ["a screen of no pixels", "attach or configure a display"],
            ("screen_pixels <= INT32_MAX", None): ["signed 32-bit count", "a driver fault"],
            ("var_info.xres_virtual >= var_info.xres", None):
                ["narrower than the screen", "at least as wide as the screen (fbset -vxres)"],
            ("num_buffers > 0", None):
                ["does not hold even one screen", "a virtual area of one screen or more (fbset -vyres)"],
            ("bits_per_pixel == 16 || bits_per_pixel == 24 || bits_per_pixel == 32", None):
                ["16-, 24- and 32-bit", "fbset -depth 16"],
            ("row_bytes <= fix_info.line_length", None):
                ["do not fit in the line_length", "its line_length is wrong"],
            ("painted_bytes <= mapped_bytes", None):
                ["reach past the mapped length", "its sizes are garbage"],
            ("fb_fd >= 0", None): ["/dev/fb0 could not be opened read-write", "join the video group"],
            ("ret >= 0", ret_lines[0]): ["FBIOGET_FSCREENINFO", "not a framebuffer"],
            ("ret >= 0", ret_lines[1]): ["FBIOGET_VSCREENINFO", "dmesg"],
            ("ret >= 0", ret_lines[2]): ["FBIOPAN_DISPLAY", "taller virtual area"],
            ("frame_buffer != ((void *) -1)", None):
                ["refused to map yres_virtual x line_length bytes", "a smaller virtual area"],
        }
        verdicts = []
        for condition, line in checks:
            with self.subTest(condition=condition, line=line):
                out, err = shell("explain_report " + shlex.quote(assertion_report(condition, line)),
                                 RECORD)
                self.assertEqual(err, "")
                self.assertEqual(len(out), 3, out)
                self.assertTrue(out[0].startswith("verdict: ") and out[1].startswith("next: "), out)
                self.assertNotIn("does not know", out[0])
                key = (condition, line) if (condition, line) in words else (condition, None)
                self.assertIn(key, words, "a check with no words to look for")
                for word in words[key]:
                    self.assertIn(word, out[0] + "\n" + out[1])
                verdicts.append(out[0])
        self.assertEqual(len(set(verdicts)), len(checks), "two reports, one verdict")

    def test_the_remedies_give_each_choice(self):
        # What a user types or picks, each choice given as one: the
        # depths, the smaller virtual area, the compositor's units, the
        # controller's driver.
        pan_line = [line for condition, line in program_checks() if condition == "ret >= 0"][2]
        bpp = "bits_per_pixel == 16 || bits_per_pixel == 24 || bits_per_pixel == 32"
        for what, code, record, phrase in [
            ("the depths", "explain_report " + shlex.quote(assertion_report(bpp, 1)), RECORD,
             "fbset -depth 16, -depth 24 or -depth 32, or -16, -24 or -32 after the resolution"),
            ("a smaller virtual area", "explain_report " + shlex.quote(assertion_report(
                "frame_buffer != ((void *) -1)", 1)), RECORD,
             "(a lower drm_kms_helper.drm_fbdev_overalloc, or fbset -vyres)"),
            ("the compositor", "explain_report " + shlex.quote(assertion_report("ret >= 0",
                                                                                pan_line)),
             dict(RECORD, holders="522|weston|/proc/522/fd\n"),
             "systemctl stop display-manager where a display manager starts X or a desktop, or "
             "end the X session"),
            ("the controller's driver", "explain_report " + shlex.quote(assertion_report(
                "ret >= 0", pan_line)), dict(RECORD, name="EFI VGA", drm="", seen="",
                                             offset_before="0"),
             "a DRM driver with its framebuffer emulation, which pans and takes the display "
             "over as it loads"),
        ]:
            with self.subTest(what):
                out, _ = shell(code, record)
                self.assertIn(phrase, out[1])

    def test_a_driver_that_cannot_pan_at_all(self):
        # The program stopped at its pan with nothing seen and the offset
        # found 0: a firmware framebuffer by its name, or a driver with no
        # pan step where fb_pan_timing said so. The same refusal on a
        # display that another program may hold (DRM's EBUSY), after an
        # accepted pan, or where the pan steps say that it pans, is not one.
        pan_line = [line for condition, line in program_checks() if condition == "ret >= 0"][2]
        firmware = dict(RECORD, drm="", overalloc="", overalloc_from="", seen="",
                        offset_before="0")
        steps_0 = dict(xpanstep="0", ypanstep="0", ywrapstep="0")
        for what, record, words in [
            ("efifb", dict(firmware, name="EFI VGA"),
             ['"EFI VGA" is efifb, a firmware framebuffer: the screen that UEFI set up',
              "(video=efifb:off on the kernel command line)"]),
            ("simplefb", dict(firmware, name="simple"),
             ['"simple" is simplefb', "U-Boot", "(video=simplefb:off on"]),
            ("vesafb", dict(firmware, name="VESA VGA"),
             ['"VESA VGA" is vesafb', "the BIOS", "(no vga=, or video=vesafb:off, on"]),
            ("a name not known, no pan step", dict(firmware, name="vendor-lcdc", **steps_0),
             ["it has no pan step (xpanstep, ypanstep and ywrapstep 0), as a firmware "
              "framebuffer has none (the screen that UEFI, U-Boot or the BIOS set up",
              "(video=efifb:off, video=simplefb:off or video=vesafb:off on"]),
            ("the DRM driver of a firmware framebuffer with no pan step",
             dict(RECORD, name="simpledrmdrmfb", seen="", offset_before="0", **steps_0),
             ['"simpledrmdrmfb" is simpledrm', "(video=efifb:off, video=simplefb:off or"]),
            ("a DRM driver whose display another program may hold",
             dict(RECORD, seen="", offset_before="0"), None),
            ("DRM's pan steps", dict(RECORD, seen="", offset_before="0", xpanstep="1",
                                     ypanstep="1", ywrapstep="0"), None),
            ("vesafb that pans (ypan, i386): the steps over the name", dict(firmware, name="VESA VGA", xpanstep="0",
                                                   ypanstep="1", ywrapstep="0"), None),
            ("a pan accepted before", dict(firmware, name="EFI VGA", seen=" 0 800"), None),
            ("another offset found", dict(firmware, name="EFI VGA", offset_before="1600"), None),
            ("the offset found unknown", dict(firmware, name="EFI VGA", offset_before=""), None),
            ("a horizontal pan step alone", dict(firmware, name="vendor-lcdc", xpanstep="1",
                                                 ypanstep="0", ywrapstep="0"), None),
        ]:
            with self.subTest(what):
                out, err = shell("explain_report "
                                 + shlex.quote(assertion_report("ret >= 0", pan_line)), record)
                self.assertEqual(err, "")
                self.assertEqual(len(out), 3, out)
                if words is None:
                    self.assertEqual(out[0], "verdict: the pan (FBIOPAN_DISPLAY) was refused: "
                                     "the driver cannot pan, or refuses the offset of the next "
                                     "buffer")
                    continue
                self.assertTrue(out[0].startswith(
                    "verdict: the pan (FBIOPAN_DISPLAY) was refused, and none moved the display "
                    "from offset 0, where it was: the driver cannot pan at all"), out[0])
                self.assertTrue(out[0].endswith("; no virtual area can help, however tall"))
                self.assertTrue(out[1].startswith(
                    "next: load the display controller's own driver, a DRM driver with its "
                    "framebuffer emulation, which pans"), out[1])
                self.assertIn("or boot without the firmware framebuffer's driver", out[1])
                for word in words:
                    self.assertIn(word, out[0] + "\n" + out[1])
                for remedy in ("drm_fbdev_overalloc", "fbset -vyres", "taller"):
                    self.assertNotIn(remedy, out[1])
        # The manual page names the names the script knows.
        with open(MANUAL_PAGE) as f:
            text = " ".join(f.read().split())
        for name, driver in [("EFI VGA", "efifb"), ("simple", "simplefb"),
                             ("VESA VGA", "vesafb")]:
            self.assertRegex(text, rf"\*{name}\* (is )?{driver}")

    def test_the_display_controller_s_own_driver_named(self):
        # On a firmware framebuffer, the next step after the remedy names
        # the controller's DRM driver from its PCI ids, and what this
        # project has seen of it.
        pan_line = [line for condition, line in program_checks() if condition == "ret >= 0"][2]
        efifb = dict(RECORD, name="EFI VGA", drm="", overalloc="", overalloc_from="", seen="",
                     offset_before="0")
        for what, pci, words in [
            ("QEMU's standard VGA: bochs, seen not to flip", "1234:1111",
             ["the display controller is QEMU's standard VGA (PCI 1234:1111): its own driver is "
              "bochs (sudo modprobe bochs); seen on Linux 6.1 and 6.12: modprobe bochs takes the "
              "display over (bochs-drmdrmfb, 1280,2400 at 300 %) and accepts every pan, but the "
              "screen stays red: it does not flip"]),
            ("cirrus: DRM's does not flip, cirrusfb does", "1013:00b8",
             ["its own driver is cirrus (sudo modprobe cirrus)", "the native cirrusfb flips"]),
            ("virtio-gpu", "1af4:1050", ["its own driver is virtio-gpu", "it flips"]),
            ("VMware", "15ad:0405", ["VMware's SVGA II (PCI 15ad:0405): its own driver is "
                                     "vmwgfx (sudo modprobe vmwgfx)"]),
            ("any Intel GPU", "8086:46a6", ["an Intel GPU (PCI 8086:46a6): its own driver is "
                                            "i915 (sudo modprobe i915)"]),
            ("any AMD GPU", "1002:73bf", ["its own driver is amdgpu (radeon for those before "
                                          "2012) (sudo modprobe amdgpu)"]),
            ("any NVIDIA GPU", "10de:2204", ["its own driver is nouveau"]),
            ("one the table does not know", "1a2b:3c4d",
             ["the display controller is PCI 1a2b:3c4d: lspci -nnk names it and the kernel "
              "modules that drive it"]),
        ]:
            with self.subTest(what):
                out, err = shell("explain_report "
                                 + shlex.quote(assertion_report("ret >= 0", pan_line)),
                                 dict(efifb, display_pci=pci))
                self.assertEqual(err, "")
                self.assertEqual(len(out), 4, out)
                self.assertTrue(out[1].startswith("next: load the display controller's own "
                                                  "driver"), out[1])
                self.assertTrue(out[2].startswith("next: the display controller is "), out[2])
                for word in words:
                    self.assertIn(word, out[2])
                self.assertLessEqual(len(out[2]), 300)
        # Not for another refusal of the pan.
        out, _ = shell("explain_report " + shlex.quote(assertion_report("ret >= 0", pan_line)),
                       dict(RECORD, seen=" 0 800", display_pci="1234:1111"))
        self.assertEqual(len(out), 3, out)

    def test_the_display_controller_s_pci_ids(self):
        for what, alias, expected in [
            ("QEMU's VGA", "pci:v00001234d00001111sv00001AF4sd00001100bc03sc00i00", "1234:1111"),
            ("upper-case hexadecimal in lower case",
             "pci:v000010DEd00002204sv00001043sd000087B3bc03sc00i00", "10de:2204"),
            ("another bus's", "platform:efi-framebuffer", None),
            ("nothing", "", None),
        ]:
            with self.subTest(what):
                out, _ = shell(f"display_pci=x\nparse_modalias {shlex.quote(alias)}\n"
                               'echo "rc=$?"\n' + fields("display_pci"))
                self.assertEqual(out[0], "rc=" + ("0" if expected else "1"))
                self.assertEqual(out[1], "display_pci=" + (expected or "x"))
        # The framebuffer's own device's, else the first display-class PCI
        # device's (a firmware framebuffer's device is a platform one).
        for what, fb_alias, devices, expected in [
            ("efifb: the VGA among the PCI devices", "platform:efi-framebuffer",
             [("0000:00:00.0", "0x060000", "pci:v00008086d00001237sv00001AF4sd00001100bc06sc00i00"),
              ("0000:00:02.0", "0x030000", "pci:v00001234d00001111sv00001AF4sd00001100bc03sc00i00")],
             "1234:1111"),
            ("a PCI framebuffer: its own", "pci:v00001013d000000B8sv00001AF4sd00001100bc03sc00i00",
             [("0000:00:02.0", "0x030000", "pci:v00001234d00001111sv00001AF4sd00001100bc03sc00i00")],
             "1013:00b8"),
            ("no display device", "platform:efi-framebuffer",
             [("0000:00:00.0", "0x060000", "pci:v00008086d00001237sv00001AF4sd00001100bc06sc00i00")],
             ""),
        ]:
            with self.subTest(what), tempfile.TemporaryDirectory() as root:
                fb = os.path.join(root, "sys/class/graphics/fb0")
                os.makedirs(os.path.join(fb, "device"))
                with open(os.path.join(fb, "device/modalias"), "w") as f:
                    f.write(fb_alias + "\n")
                for slot, klass, alias in devices:
                    folder = os.path.join(root, "sys/bus/pci/devices", slot)
                    os.makedirs(folder)
                    for name, text in (("class", klass), ("modalias", alias)):
                        with open(os.path.join(folder, name), "w") as f:
                            f.write(text + "\n")
                out, err = shell(f"root={shlex.quote(root)}\nsys={shlex.quote(fb)}\n"
                                 "read_display_pci\n" + fields("display_pci"), RECORD)
                self.assertEqual(err, "")
                self.assertEqual(out[0], "display_pci=" + expected)

    def test_other_reports(self):
        for what, assertion, lines, expected in [
            ("a report the script does not know", assertion_report("x > 0", 1), None,
             ["verdict: the program stopped with a report this script does not know",
              f"next: see DIAGNOSTICS in {PROGRAM}(1)"]),
            ("ret >= 0 from the unconfigured source: all three named",
             assertion_report("ret >= 0", 9999), "@FB_RET_CHECK_LINES@",
             ["verdict: a request to the driver was refused (ret >= 0 at line 9999): the screen "
              "information queries (the first two such checks) or the pan (the last)",
              "next: give the device a taller virtual area (drm_kms_helper.drm_fbdev_overalloc, "
              "or fbset -vyres), or use a driver that pans"]),
        ]:
            with self.subTest(what):
                set_lines = f"ret_check_lines={shlex.quote(lines)}\n" if lines else ""
                out, _ = shell(set_lines + "explain_report " + shlex.quote(assertion), RECORD)
                self.assertEqual(out[:-1], expected)

    def test_the_end_of_a_program_that_stopped_by_itself(self):
        report = assertion_report("num_buffers > 0", 63)
        for what, status, lines, kept, expected in [
            ("a report", "134", ["garbage before", report, assertion_report("x > 0", 1)], True,
             ["verdict: the virtual area does not hold even one screen of pixels: the driver's "
              "virtual size is smaller than its visible size"]),
            ("no report of its own", "1",
             ["mount: mounting /dev/fb1 on /dev/fb0 failed: No such file or directory"], True,
             [f"verdict: {PROGRAM} stopped by itself on /dev/fb0 (status 1) without a report of its own",
              "next: see the lines above; for a device other than /dev/fb0, "
              "fb_multiple_buffering_diagnose needs unshare and mount, and /dev/fb0 to exist to "
              "bind over"]),
            ("no folder for its report: it went to standard error, and no file is read", "134",
             None, False,
             [f"verdict: {PROGRAM} stopped by itself on /dev/fb0 (status 134); what it printed "
              "went to standard error, as fb_multiple_buffering_diagnose found no folder to keep it in",
              "next: set TMPDIR to a folder fb_multiple_buffering_diagnose can write in, to have "
              "the program's report explained"]),
            ("SIGILL, no folder for its report", "132", None, False,
             ["core: armv7l", f"verdict: {PROGRAM} stopped at its start by SIGILL, Illegal "
              "instruction (status 132): the executable is built for a newer core than this "
              "board's"]),
        ]:
            with self.subTest(what), tempfile.TemporaryDirectory() as folder:
                report_file = os.path.join(folder, "report")
                if lines is not None:
                    with open(report_file, "w") as f:
                        f.write("".join(line + "\n" for line in lines))
                out, err = shell("print_report\njudge_stop",
                                 dict(RECORD, status=status, machine="armv7l",
                                      report_file=report_file if kept else ""))
                self.assertEqual(err, "")
                self.assertEqual(said(out, "report"), lines or [])
                self.assertEqual([line for line in out if not line.startswith("report: ")][:len(expected)],
                                 expected)

    def test_what_it_printed_as_it_is_and_bounded(self):
        # dash's echo would end a line at the \c; a runaway report is cut.
        message = "mount: mounting C:\\cards\\new on /dev/fb0 failed"
        for what, lines, expected in [
            ("backslashes", [message], [message]),
            ("a line of 5000 characters", ["x" * 5000], ["x" * (400 - 8) + " ... (4608 more characters)"]),
            ("a line of exactly 400 characters, kept whole", ["x" * (400 - 8)], ["x" * (400 - 8)]),
            ("401 characters", ["x" * (400 - 7)], ["x" * (400 - 8) + " ... (1 more characters)"]),
            ("many lines", [f"line {i}" for i in range(1000)],
             [f"line {i}" for i in range(40)] + ["... (960 more lines)"]),
        ]:
            with self.subTest(what), tempfile.TemporaryDirectory() as folder:
                report_file = os.path.join(folder, "report")
                with open(report_file, "w") as f:
                    f.write("".join(line + "\n" for line in lines))
                out, err = shell("print_report", dict(RECORD, report_file=report_file))
                self.assertEqual(said(out, "report"), expected)
        out, _ = shell("report_record", dict(RECORD, name="fb\\cname"))
        self.assertEqual(out[0], "name: fb\\cname")

    def test_a_long_line_cut_between_characters(self):
        # In a UTF-8 locale, bash counts characters (dash bytes, as above):
        # a line of characters of 3 and 4 bytes, whose first bytes the cut
        # takes in the middle of one (after its first byte, its first two,
        # its first three; of the first bytes 0xE0, 0xE2 and 0xF0, and a
        # second byte 0x80), is still cut after 400 of them.
        if "bash" not in os.path.basename(SHELL):
            self.skipTest("characters of more than a byte: bash's")
        for text in ["€" * 1000, "yy" + "—" * 1000, "yy" + "ह" * 1000, "😀" * 1000]:
            with self.subTest(text[:2]):
                out, err = shell("bounded " + shlex.quote(text) + "\nsay \"$line\"", RECORD,
                                 env=dict(os.environ, LC_ALL="C.UTF-8"))
                self.assertEqual(err, "")
                self.assertEqual(out[0], f"{text[:400]} ... ({len(text) - 400} more characters)")


# debugfs's list of a card's clients, as Linux 6.12 prints it on the armhf
# board with modetest holding the display (its format string: "%20s %5d %3d
# %c    %c %5d %10u").
CLIENTS = ("             command  tgid dev master a   uid      magic\n"
           "            modetest   141   0   y    y     0          0\n")
CLIENTS_FILE = "/sys/kernel/debug/dri/0/clients"
HOLDER = f"modetest (pid 141, the DRM master in {CLIENTS_FILE})"

def pan_report():
    lines = [line for condition, line in program_checks() if condition == "ret >= 0"]
    return assertion_report("ret >= 0", lines[2])


class SharedDisplay(unittest.TestCase):
    """A display another program holds, a console bound to it, the display
    put back after the program, and where this board keeps its command
    line."""

    def test_the_clients_list(self):
        for what, text, holders in [
            ("the master", CLIENTS, f"141|modetest|the DRM master in {CLIENTS_FILE}"),
            ("a client that is not the master is not a holder",
             CLIENTS.replace("   y    y", "   n    y"), ""),
            ("a name with spaces, and a second client", CLIENTS + "       Xorg server   522   0   y"
             "    y     0          0\n", f"141|modetest|the DRM master in {CLIENTS_FILE}\n"
             f"522|Xorg server|the DRM master in {CLIENTS_FILE}"),
            ("the heading alone", CLIENTS.splitlines()[0], ""),
            ("the same pid twice, under a card's other names", CLIENTS + CLIENTS.splitlines()[1],
             f"141|modetest|the DRM master in {CLIENTS_FILE}"),
            ("pid 41 after pid 141, whose digits end with its own",
             CLIENTS + "              fbtest    41   0   y    y     0          0\n",
             f"141|modetest|the DRM master in {CLIENTS_FILE}\n"
             f"41|fbtest|the DRM master in {CLIENTS_FILE}"),
        ]:
            with self.subTest(what):
                out, err = shell(f"holders=\nparse_clients {shlex.quote(text)} {CLIENTS_FILE}\n"
                                 'printf "%s" "$holders"; echo')
                self.assertEqual(err, "")
                self.assertEqual("\n".join(out[:-1]).strip("\n"), holders)

    def test_the_consoles(self):
        for what, bind, name, consoles in [
            ("the framebuffer console, bound", "1", "(M) frame buffer device", " vtcon1"),
            ("unbound", "0", "(M) frame buffer device", ""),
            ("the dummy console", "1", "(S) dummy device", ""),
        ]:
            with self.subTest(what):
                out, _ = shell(f"consoles=\nparse_vtconsole vtcon1 {bind} {shlex.quote(name)}\n"
                               + fields("consoles"))
                self.assertEqual(out[0], "consoles=" + consoles)

    def explain(self, **record):
        out, err = shell("explain_report " + shlex.quote(pan_report()), dict(RECORD, **record))
        self.assertEqual(err, "")
        return out[:-1]

    def test_a_refused_pan_names_the_holder(self):
        # With fb_pan_timing beside the script (its pans refused with
        # EBUSY) or without it, the holder named, the compositors' units
        # given, and no taller virtual area asked for.
        units = ["systemctl stop weston", "weston-graphical-session.service",
                 "systemctl stop display-manager", "X session", "start"]
        proc = "522|weston|/proc/522/fd\n"
        for what, record, verdict in [
            ("EBUSY, the master in debugfs",
             dict(pan_error="EBUSY", holders=f"141|modetest|the DRM master in {CLIENTS_FILE}\n"),
             f"verdict: the pan (FBIOPAN_DISPLAY) was refused with EBUSY: another program holds "
             f"the display: {HOLDER}"),
            ("no fb_pan_timing: the card open in /proc", dict(holders=proc),
             "verdict: the pan (FBIOPAN_DISPLAY) was refused, and another program has the "
             "display's DRM card open: weston (pid 522, /proc/522/fd); while a program holds "
             "the display, the kernel refuses every pan with EBUSY"),
            ("both", dict(pan_error="EBUSY", holders=f"141|modetest|the DRM master in "
                          f"{CLIENTS_FILE}\n" + proc),
             f"verdict: the pan (FBIOPAN_DISPLAY) was refused with EBUSY: another program holds "
             f"the display: {HOLDER}; weston (pid 522, /proc/522/fd)"),
            ("EBUSY, no holder readable (not root)", dict(pan_error="EBUSY"),
             "verdict: the pan (FBIOPAN_DISPLAY) was refused with EBUSY: another program (a "
             "compositor) holds the display, which fb_multiple_buffering_diagnose could not name "
             "(the file descriptors in /proc and debugfs's /sys/kernel/debug/dri/*/clients are "
             "root's to read)"),
            ("eleven holders: eight named", dict(holders="".join(
                f"{pid}|client|/proc/{pid}/fd\n" for pid in range(100, 111))), None),
        ]:
            with self.subTest(what):
                out = self.explain(**record)
                self.assertEqual(len(out), 2, out)
                if verdict:
                    self.assertEqual(out[0], verdict)
                else:
                    self.assertIn("client (pid 107, /proc/107/fd); and 3 more", out[0])
                    self.assertNotIn("pid 108", out[0])
                self.assertTrue(out[1].startswith("next: stop it for the run and start it again "
                                                  "afterwards"), out[1])
                for word in units:
                    self.assertIn(word, out[1])
                self.assertNotIn("drm_fbdev_overalloc", out[1])
                self.assertNotIn("fbset -vyres", out[1])

    def test_a_refused_pan_that_is_not_held(self):
        # Another error than EBUSY, or nothing holding the display: the
        # driver's refusal, with the taller virtual area.
        for what, record in [
            ("nothing holds it", {}),
            ("EINVAL, though a program has the card open",
             dict(pan_error="EINVAL", holders="522|weston|/proc/522/fd\n")),
        ]:
            with self.subTest(what):
                self.assertEqual(self.explain(**record), [
                    "verdict: the pan (FBIOPAN_DISPLAY) was refused: the driver cannot pan, or "
                    "refuses the offset of the next buffer",
                    "next: give the device a taller virtual area (drm_kms_helper."
                    "drm_fbdev_overalloc, or fbset -vyres), or use a driver that pans"])

    def test_a_refused_query_with_a_holder_is_not_held(self):
        # A program that has the card open does not refuse the screen
        # information queries: a driver does, and they keep their words.
        ret_lines = [line for condition, line in program_checks() if condition == "ret >= 0"]
        for line, words in [(ret_lines[0], "is not a framebuffer"),
                            (ret_lines[1], "(FBIOGET_VSCREENINFO) could not be read")]:
            with self.subTest(line=line):
                out, err = shell("explain_report " + shlex.quote(assertion_report("ret >= 0", line)),
                                 dict(RECORD, holders="522|weston|/proc/522/fd\n"))
                self.assertEqual(err, "")
                self.assertIn(words, out[0])
                self.assertNotIn("weston", "\n".join(out))

    def test_the_display_given_back_on_a_tree(self):
        # give_back on a fake sysfs left at 0,800 by the program, found at
        # 0,0: fbcon's rotation not written for fb1, where the console does
        # not draw; a write to pan that fails (here for the file's size
        # limit, as the kernel's refusal) told apart for root and a user.
        refused = "put the display back: echo 0,0 | sudo tee /sys/class/graphics/fb{}/pan"
        # (On fb0 the rotation is written back: the whole runs see it.)
        for what, number, uid, fails, said, rotated, next_step in [
            ("fb1, the console bound to fb0: its rotation not written", "1", "0", False,
             "display: put back at offset 0,0, where it was before the program", False, ""),
            ("root, the write refused", "1", "0", True, "where it was before: the kernel refused "
             "it", False, refused.format(1)),
            ("a user, the write refused", "1", "1000", True, "where it was before: "
             "/sys/class/graphics/fb1/pan is root's to write", False, refused.format(1)),
        ]:
            with self.subTest(what), tempfile.TemporaryDirectory() as root:
                fb = os.path.join(root, f"sys/class/graphics/fb{number}")
                rotate = os.path.join(root, "sys/class/graphics/fbcon/rotate")
                os.makedirs(fb)
                os.makedirs(os.path.dirname(rotate))
                for path, text in [(f"{fb}/pan", "0,800"), (rotate, "1")]:
                    with open(path, "w") as f:
                        f.write(text + "\n")
                os.utime(rotate, (0, 0))
                limit = "trap '' XFSZ\nulimit -f 0\n" if fails else ""
                out, err = shell(f"{limit}root={shlex.quote(root)} sys={shlex.quote(fb)}\n"
                                 "give_back\njudge_give_back\n" + fields("give_back_next"),
                                 dict(RECORD, number=number, consoles=" vtcon1", found_pan="0,0"),
                                 env=dict(os.environ, FAKE_UID=uid,
                                          PATH=os.path.join(HERE, "stubs") + ":"
                                          + os.environ["PATH"]))
                self.assertEqual(err, "")
                self.assertEqual(len(out), 3, out)
                self.assertTrue(out[0].startswith("display: "), out)
                self.assertTrue(out[0].endswith(said), out[0])
                self.assertEqual(out[1], "give_back_next=" + next_step)
                self.assertEqual(os.stat(rotate).st_mtime != 0, rotated)
                if not fails:
                    with open(f"{fb}/pan") as f:
                        self.assertEqual(f.read(), "0,0\n")

    def test_the_console_line(self):
        line = ("console: vtcon1, the framebuffer console, is bound: its cursor, a login prompt "
                "and the kernel's messages are drawn into buffer 0, over the program's pixels, "
                "and show when buffer 0 does")
        unbind = ("unbind the console for the run, echo 0 | sudo tee "
                  "/sys/class/vtconsole/vtcon1/bind, and bind it again afterwards, echo 1 | "
                  "sudo tee /sys/class/vtconsole/vtcon1/bind")
        for what, consoles, number, said, next_step in [
            ("bound", " vtcon1", "0", [line], unbind),
            ("none bound", "", "0", [], ""),
            ("bound, but the device is fb1, which fbcon does not draw on", " vtcon1", "1", [], ""),
            ("efifb, which cannot pan: nothing to unbind it for", " vtcon1", "0", [line], ""),
            ("vesafb", " vtcon1", "0", [line], ""),
        ]:
            with self.subTest(what):
                name = {"efifb": "EFI VGA", "vesafb": "VESA VGA"}.get(what.split(",")[0],
                                                                       RECORD["name"])
                out, _ = shell("judge_console\n" + fields("console_next"),
                               dict(RECORD, consoles=consoles, number=number, name=name))
                self.assertEqual(out[:-2], said)
                self.assertEqual(out[-2], "console_next=" + next_step)

    def test_the_display_put_back(self):
        redraw = ("have the console draw itself again (it pans to 0,0 and draws): cat "
                  "/sys/class/graphics/fbcon/rotate | sudo tee /sys/class/graphics/fbcon/rotate")
        for what, record, said, next_step in [
            ("left where it was found, no console", dict(found_pan="0,0", left_pan="0,0",
                                                         back_pan="0,0"), [], ""),
            ("put back", dict(found_pan="0,0", left_pan="0,800", back_pan="0,0"),
             ["display: put back at offset 0,0, where it was before the program"], ""),
            ("put back, the console drawn again",
             dict(found_pan="0,0", left_pan="0,1600", back_pan="0,0", redrawn="1"),
             ["display: put back at offset 0,0, where it was before the program, and the "
              "console drawn again"], ""),
            ("left on buffer 0, where it was found: the console drawn again over the red",
             dict(found_pan="0,0", left_pan="0,0", back_pan="0,0", redrawn="1"),
             ["display: at offset 0,0, where it was before the program, and the console drawn "
              "again over the program's paint"], ""),
            ("found elsewhere: the console at its own 0,0",
             dict(found_pan="0,960", left_pan="0,480", back_pan="0,0", redrawn="1"),
             ["display: at offset 0,0, the console's, and the console drawn again; it was at "
              "0,960 before the program, rows the console does not draw on"], ""),
            ("on buffer 0 as found, the console not root's to draw (efifb's one step)",
             dict(found_pan="0,0", left_pan="0,0", back_pan="0,0", redraw_refused="user"),
             ["display: at offset 0,0, where it was before the program, but the console not "
              "drawn again over the program's paint: /sys/class/graphics/fbcon/rotate is root's "
              "to write"], redraw),
            ("not root, a console bound: its rotation alone, which pans too",
             dict(found_pan="0,0", left_pan="0,800", back_pan="0,800", pan_refused="user",
                  redraw_refused="user"),
             ["display: left at offset 0,800 by the program, not put back at 0,0, where it was "
              "before: /sys/class/graphics/fb0/pan is root's to write"], redraw),
            ("not root, no console",
             dict(found_pan="0,0", left_pan="0,800", back_pan="0,800", pan_refused="user"),
             ["display: left at offset 0,800 by the program, not put back at 0,0, where it was "
              "before: /sys/class/graphics/fb0/pan is root's to write"],
             "put the display back: echo 0,0 | sudo tee /sys/class/graphics/fb0/pan"),
            ("put back, the kernel refused the console's rotation",
             dict(found_pan="0,0", left_pan="0,800", back_pan="0,0", redraw_refused="root"),
             ["display: put back at offset 0,0, where it was before the program, but the "
              "console not drawn again: the kernel refused the write to "
              "/sys/class/graphics/fbcon/rotate"], redraw),
            ("root, refused by the kernel (a program holds the display)",
             dict(found_pan="0,480", left_pan="0,0", back_pan="0,0", pan_refused="root"),
             ["display: left at offset 0,0 by the program, not put back at 0,480, where it was "
              "before: the kernel refused it"],
             "put the display back: echo 0,480 | sudo tee /sys/class/graphics/fb0/pan"),
            ("nothing found to put back", dict(found_pan="", left_pan="0,800", back_pan="0,800"),
             [], ""),
        ]:
            with self.subTest(what):
                out, _ = shell("judge_give_back\n" + fields("give_back_next"),
                               dict(RECORD, **record))
                self.assertEqual(out[:-2], said)
                self.assertEqual(out[-2], "give_back_next=" + next_step)

    def test_giving_the_display_back(self):
        # give_back on a tree of sysfs's files, which take what is written
        # and do not pan: the console's rotation written back as it was
        # where the console is bound to fb0 (the kernel then pans to 0,0),
        # and the found offset written back only where the console was not
        # drawn again, or its rotation did nothing (the offset not at 0,0).
        for what, record, pan, rotate, expected in [
            ("the console bound, the program ended on 0,0",
             dict(consoles=" vtcon1", found_pan="0,0"), "0,0", "2",
             dict(pan="0,0", rotate="2\n", redrawn="1", back_pan="0,0")),
            # The console drawn again at its 0,0: the offset found elsewhere
            # is not written after it, which would show the program's paint.
            ("the console bound, found elsewhere: the console's 0,0 kept",
             dict(consoles=" vtcon1", found_pan="0,960"), "0,0", "2",
             dict(pan="0,0", rotate="2\n", redrawn="1", back_pan="0,0")),
            ("no console: the found offset written back", dict(consoles="", found_pan="0,960"),
             "0,480", "0", dict(pan="0,960\n", rotate="0", redrawn="", back_pan="0,960")),
            ("no console, left where found: nothing written", dict(consoles="", found_pan="0,0"),
             "0,0", "0", dict(pan="0,0", rotate="0", redrawn="", back_pan="0,0")),
            ("a console on another device's: fbcon is fb0's",
             dict(consoles=" vtcon1", number="1", found_pan="0,0"), "0,480", "0",
             dict(pan="0,0\n", rotate="0", redrawn="")),
            ("the rotation did not pan: no rotation in the kernel, the offset written",
             dict(consoles=" vtcon1", found_pan="0,960"), "0,480", "0",
             dict(pan="0,960\n", rotate="0\n", redrawn="", back_pan="0,960")),
            ("no rotation file: nothing said of the console",
             dict(consoles=" vtcon1", found_pan="0,0"), "0,0", None,
             dict(pan="0,0", redrawn="", redraw_refused="")),
        ]:
            with self.subTest(what), tempfile.TemporaryDirectory() as root:
                number = record.get("number", "0")
                sys_fb = os.path.join(root, f"sys/class/graphics/fb{number}")
                os.makedirs(sys_fb)
                os.makedirs(os.path.join(root, "sys/class/graphics/fbcon"))
                with open(os.path.join(sys_fb, "pan"), "w") as f:
                    f.write(pan)
                rotate_file = os.path.join(root, "sys/class/graphics/fbcon/rotate")
                if rotate is not None:
                    with open(rotate_file, "w") as f:
                        f.write(rotate)
                out, err = shell(f"root={shlex.quote(root)}\nsys={shlex.quote(sys_fb)}\n"
                                 "give_back\n" + fields("redrawn", "redraw_refused", "back_pan"),
                                 dict(RECORD, **record))
                self.assertEqual(err, "")
                got = dict(line.split("=", 1) for line in out[:-1])
                with open(os.path.join(sys_fb, "pan")) as f:
                    got["pan"] = f.read()
                if rotate is not None:
                    with open(rotate_file) as f:
                        got["rotate"] = f.read()
                for key, value in expected.items():
                    self.assertEqual(got[key], value, key)

    def test_the_boot_places_read(self):
        # The places of the kernel command line this board has, from its
        # files (and fw_printenv on PATH), in the order they are named.
        files = {"cmdline.txt": "boot/firmware/cmdline.txt",
                 "cmdline.txt before bookworm": "boot/cmdline.txt",
                 "mmc0_extlinux": "boot/mmc0_extlinux/stm32mp157c-dk2_extlinux.conf",
                 "extlinux": "boot/extlinux/extlinux.conf",
                 "flash-kernel": "etc/default/flash-kernel", "grub": "etc/default/grub"}
        for what, found, places in [
            ("none", [], ""),
            ("Raspberry Pi OS", ["cmdline.txt"], " cmdline.txt"),
            ("Raspberry Pi OS before bookworm", ["cmdline.txt before bookworm"], " cmdline.txt"),
            ("ST's", ["mmc0_extlinux"], " mmc0_extlinux"),
            ("U-Boot's extlinux.conf", ["extlinux"], " extlinux"),
            ("NXP's", ["fw_printenv"], " fw_printenv"),
            ("Debian with flash-kernel", ["flash-kernel"], " flash-kernel"),
            ("GRUB", ["grub"], " grub"),
            ("all of them", [*files, "fw_printenv"],
             " cmdline.txt mmc0_extlinux extlinux fw_printenv flash-kernel grub"),
        ]:
            with self.subTest(what), tempfile.TemporaryDirectory() as root:
                tools = os.path.join(root, "tools")
                os.makedirs(tools)
                for name in found:
                    if name == "fw_printenv":
                        path = os.path.join(tools, "fw_printenv")
                    else:
                        path = os.path.join(root, files[name])
                        os.makedirs(os.path.dirname(path), exist_ok=True)
                    with open(path, "w") as f:
                        f.write("#!/bin/sh\n")
                    os.chmod(path, 0o755)
                out, err = shell(f"root={shlex.quote(root)}\nread_boot_places\n"
                                 + fields("boot_places"),
                                 env=dict(os.environ, PATH=tools + ":" + os.environ["PATH"]))
                self.assertEqual(err, "")
                self.assertEqual(out[0], "boot_places=" + places)

    def test_the_command_line_where_this_board_keeps_it(self):
        places = {
            "cmdline.txt": "cmdline.txt in the boot partition on Raspberry Pi OS",
            "mmc0_extlinux": "the APPEND line of the board's file in /boot/mmc0_extlinux/ on "
                             "ST's OpenSTLinux",
            "extlinux": "the append line of extlinux.conf with U-Boot",
            "fw_printenv": "U-Boot's environment on NXP's and other Yocto images",
            "flash-kernel": "LINUX_KERNEL_CMDLINE in /etc/default/flash-kernel",
            "grub": "GRUB_CMDLINE_LINUX in /etc/default/grub",
        }
        after = (f"next: after the reboot, /proc/cmdline shows what the kernel got and {PARAMETER} "
                 "what it uses")
        for what, found in [
            ("Raspberry Pi OS", ["cmdline.txt"]),
            ("ST's", ["mmc0_extlinux"]),
            ("NXP's: fw_printenv on PATH", ["fw_printenv"]),
            ("a PC with GRUB", ["grub"]),
            ("Debian with flash-kernel and GRUB's defaults", ["flash-kernel", "grub"]),
        ]:
            with self.subTest(what):
                out, _ = shell("next_step_cmdline", dict(RECORD, boot_places="".join(
                    " " + name for name in found)))
                # A line for each place this board has, and no other's.
                self.assertEqual(len(out), len(found) + 2, out)
                for line, name in zip(out, found):
                    self.assertTrue(line.startswith("next: on this board, the kernel command line "
                                                    "is " + places[name]), line)
                    for other in places:
                        if other != name:
                            self.assertNotIn(places[other], line)
                    self.assertLessEqual(len(line), 300)
                self.assertEqual(out[len(found)], after)
        out, _ = shell("next_step_cmdline", dict(RECORD, boot_places=""))
        self.assertTrue(out[0].startswith("next: the kernel command line: none of the usual places "
                                          "found on this board"), out[0])
        self.assertEqual(out[1], after)
        # The manual page's section, which the line names, has them all.
        with open(MANUAL_PAGE) as f:
            page = f.read()
        self.assertIn("# THE KERNEL COMMAND LINE", page)
        for words in ("cmdline.txt", "extlinux.conf", "fw_setenv", "saveenv",
                      "/etc/default/flash-kernel", "/etc/default/grub"):
            self.assertIn(words, page)

class Cores(unittest.TestCase):
    ARMEL = ("next: take the armel build, for every 32-bit ARM core from ARMv5TE up: the static "
             "executable of fb-multiple-buffering-example_1.0.0_armel-static.tar.gz (Raspberry Pi "
             "Zero and Pi 1 with Raspberry Pi OS, ARM9 and ARM11 boards), or on Debian armel "
             "fb-multiple-buffering-example_1.0.0_armel.deb")
    ARMEL_STATIC = ("next: take the static executable of "
                    "fb-multiple-buffering-example_1.0.0_armel-static.tar.gz, which runs on every "
                    "32-bit ARM core from ARMv5TE up, without a floating-point unit")
    ARM64 = ("next: take the arm64 build: the static executable of "
             "fb-multiple-buffering-example_1.0.0_arm64-static.tar.gz, whatever the root "
             "filesystem, or on a 64-bit Debian fb-multiple-buffering-example_1.0.0_arm64.deb")
    ANY = ("next: take the build for this core: armel "
           "(fb-multiple-buffering-example_1.0.0_armel-static.tar.gz) for any 32-bit ARM core, "
           "arm64 for a 64-bit one (uname -m says aarch64)")

    def test_the_build_to_take_for_each_core(self):
        for machine, processor, core, next_step in [
            ("armv6l", "ARMv6-compatible processor rev 7 (v6l)",
             "armv6l (ARMv6-compatible processor rev 7 (v6l))", self.ARMEL),
            ("armv5tejl", "ARM926EJ-S rev 5 (v5l)", "armv5tejl (ARM926EJ-S rev 5 (v5l))", self.ARMEL),
            ("armv7l", "", "armv7l", self.ARMEL_STATIC),
            # A 64-bit core running a 32-bit system.
            ("armv8l", "", "armv8l", self.ARMEL_STATIC),
            ("aarch64", "", "aarch64", self.ARM64),
            ("arm64", "", "arm64", self.ARM64),
            ("", "", "unknown", self.ANY),
            ("x86_64", "", "x86_64", self.ANY),
        ]:
            with self.subTest(machine):
                out, _ = shell("judge_illegal_instruction",
                               dict(RECORD, machine=machine, processor=processor, status="132"))
                self.assertEqual(out, [
                    "core: " + core,
                    f"verdict: {PROGRAM} stopped at its start by SIGILL, Illegal instruction "
                    "(status 132): the executable is built for a newer core than this board's",
                    next_step, "status: 0"])


class Timing(unittest.TestCase):
    """fb_pan_timing, found beside the script or on PATH, run under timeout
    where there is one: fixtures of folders and stand-ins."""

    def run_time_pans(self, beside=None, on_path=(), timeout=True, lines="verdict: synced",
                      status="0"):
        """time_pans with the script in bin/; beside: "tool" or "folder"
        named fb_pan_timing there; on_path: the same, for each folder put on
        PATH in turn. Returns (output, tearing, the command run)."""
        with tempfile.TemporaryDirectory() as folder:
            def put(where, kind):
                os.makedirs(where, exist_ok=True)
                path = os.path.join(where, "fb_pan_timing")
                if kind == "tool":
                    shutil.copy(os.path.join(HERE, "fake-pan-timing"), path)
                else:
                    os.makedirs(path)
            bin_dir = os.path.join(folder, "bin")
            os.makedirs(bin_dir)
            if beside:
                put(bin_dir, beside)
            path = []
            for k, kind in enumerate(on_path):
                path.append(os.path.join(folder, f"path{k}"))
                put(path[-1], kind)
            # What the script needs from PATH, and timeout where asked.
            tools = os.path.join(folder, "tools")
            os.makedirs(tools)
            os.symlink(shutil.which("dirname"), os.path.join(tools, "dirname"))
            if timeout:
                with open(os.path.join(tools, "timeout"), "w") as f:
                    f.write('#!/bin/sh\nprintf "%s\\n" "$*" >"$FB_DIAGNOSE_ROOT/timeout"\n'
                            'shift\nexec "$@"\n')
                os.chmod(os.path.join(tools, "timeout"), 0o755)
            env = dict(os.environ, PATH=":".join(path + [tools]), FB_DIAGNOSE_ROOT=folder,
                       FAKE_TIMING_LINES=lines, FAKE_TIMING_STATUS=status)
            out, err = shell("time_pans\necho \"tearing=$tearing\"", dict(RECORD, device="/dev/fb1"),
                             env=env, argv0=os.path.join(bin_dir, "fb_multiple_buffering_diagnose"))
            ran = None
            for name in ("timeout", "timing"):
                if os.path.exists(os.path.join(folder, name)):
                    with open(os.path.join(folder, name)) as f:
                        ran = (ran or "") + name + ": " + f.read()
            self.assertEqual(err, "")
            tearing = out[-2].split("=", 1)[1]
            return out[:-2], tearing, (ran or "").replace(folder, "")

    def test_where_it_is_found(self):
        for what, beside, on_path, found in [
            ("beside", "tool", ["tool"], "/bin/fb_pan_timing"),
            ("on PATH", None, ["tool"], "/path0/fb_pan_timing"),
            ("a folder of its name beside is not it", "folder", ["tool"], "/path0/fb_pan_timing"),
            ("nor a folder on PATH", None, ["folder", "tool"], "/path1/fb_pan_timing"),
            ("nor folders alone", "folder", ["folder"], None),
            ("none", None, [], None),
        ]:
            with self.subTest(what):
                out, tearing, ran = self.run_time_pans(beside, on_path)
                if found:
                    self.assertEqual(ran, f"timeout: 60 {found} --device /dev/fb1\n"
                                     "timing: --device /dev/fb1\n")
                    self.assertEqual((out, tearing), (["pan timing: verdict: synced"], "synced"))
                else:
                    self.assertEqual(ran, "")
                    self.assertEqual((out, tearing), ([], "not timed: no fb_pan_timing beside "
                                                          "fb_multiple_buffering_diagnose or on PATH"))

    def test_without_timeout_it_runs_alone(self):
        out, tearing, ran = self.run_time_pans("tool", timeout=False)
        self.assertEqual(ran, "timing: --device /dev/fb1\n")
        self.assertEqual(tearing, "synced")

    def test_its_lines_and_its_verdict(self):
        long_verdict = "verdict: " + "y" * 1000
        for what, lines, status, expected, tearing in [
            ("its lines, and its verdict for the summary",
             "device: /dev/fb1|pan median: 16.27 ms|verdict: cannot pan: refused", "1",
             ["pan timing: device: /dev/fb1", "pan timing: pan median: 16.27 ms",
              "pan timing: verdict: cannot pan: refused"], "cannot pan: refused"),
            ("no verdict", "fb_pan_timing: killed", "137", ["pan timing: fb_pan_timing: killed"],
             "not timed: fb_pan_timing stopped without a verdict (status 137)"),
            ("a verdict of 1000 characters", long_verdict, "0",
             ["pan timing: " + long_verdict[:400 - 12] + " ... (621 more characters)"],
             "y" * 400 + " ... (600 more characters)"),
            ("100 lines", "|".join(f"line: {i}" for i in range(99)) + "|verdict: synced", "0",
             [f"pan timing: line: {i}" for i in range(40)] + ["pan timing: ... (60 more lines)"],
             "synced"),
        ]:
            with self.subTest(what):
                out, got_tearing, _ = self.run_time_pans("tool", lines=lines, status=status)
                self.assertEqual(out, expected)
                self.assertEqual(got_tearing, tearing)


# The CRCs vkms gave on the armhf board at 1024x768: buffer 0 red, 1
# green, 2 blue; and the console's cursor blinking over buffer 0.
RED, GREEN, BLUE = "0x78189987", "0xf2bebf54", "0x110f05a9"
CONSOLE, BLINK = "0x0a0b0c0d", "0x1a1b1c1d"
VKMS = dict(RECORD, name="vkmsdrmfb", xres="1024", yres="768", xres_virtual="1024",
            yres_virtual="2304", stride="4096", crtc="crtc-0", card="0")


def records(*runs):
    """The CRC source's records for runs of (CRC, frames), as
    crtc/crc/data gives them with the NUL bytes taken out."""
    lines, frame = [], 0x40
    for crc, frames in runs:
        for _ in range(frames):
            lines.append(f"0x{frame:08x} {crc}")
            frame += 1
    return "\n".join(lines) + "\n"


def marks(*marks):
    return "".join(" ".join(str(field) for field in mark) + "\n" for mark in marks)


def runs(*runs):
    return "".join(f"{crc} {frames} {label}\n" for crc, frames, label in runs)


class ScanOut(unittest.TestCase):
    """The frames' CRCs and the atomic state: the runs of one CRC and the
    buffer each shows, the judge of the runs, and the verdicts."""

    def test_the_runs_and_the_buffer_each_shows(self):
        # The program starts after 60 records; the watch sees 768 when 250
        # had been read (200 at its look before), 1536 at 430 (420).
        flipping = marks((60, 60, "start"), (200, 250, 768), (420, 430, 1536), (600, 600, "end"))
        for what, text, crc_marks, expected in [
            ("flipping, a pan seen late", records((CONSOLE, 60), (RED, 180), (GREEN, 180),
                                                  (BLUE, 180)), flipping,
             [(CONSOLE, 60, "before"), (RED, 180, "0"), (GREEN, 180, "1"), (BLUE, 180, "2")]),
            ("a display that stays red: the run cut at every pan seen",
             records((CONSOLE, 60), (RED, 540)), flipping,
             [(CONSOLE, 60, "before"), (RED, 190, "0"), (RED, 180, "1"), (RED, 170, "2")]),
            ("the console's picture after the start, and after the watch's end",
             records((CONSOLE, 70), (RED, 170), (GREEN, 180), (BLUE, 190)), flipping,
             [(CONSOLE, 60, "before"), (CONSOLE, 10, "0"), (RED, 170, "0"), (GREEN, 180, "1"),
              (BLUE, 180, "2"), (BLUE, 10, "none")]),
            ("a short run between two others is no buffer's, but not the first's or last's",
             records((CONSOLE, 60), (RED, 190), (GREEN, 100), ("0x99999999", 3), (GREEN, 77),
                     (BLUE, 170), (RED, 1)), flipping,
             [(CONSOLE, 60, "before"), (RED, 190, "0"), (GREEN, 100, "1"),
              ("0x99999999", 3, "none"), (GREEN, 77, "1"), (BLUE, 170, "2"), (RED, 1, "none")]),
            ("a run of 4 frames between two is a buffer's",
             records((RED, 240), ("0x99999999", 4), (GREEN, 176)),
             marks((0, 0, "start"), (230, 240, 768)),
             [(RED, 240, "0"), ("0x99999999", 4, "1"), (GREEN, 176, "1")]),
            ("a run in the frames between two looks at the pan shows either buffer",
             records((CONSOLE, 60), (RED, 145), (GREEN, 40), (BLUE, 100)), flipping,
             [(CONSOLE, 60, "before"), (RED, 145, "0"), (GREEN, 40, "none"), (BLUE, 100, "1")]),
            ("the frames after the watch's last look", records((RED, 100), (GREEN, 30)),
             marks((0, 0, "start"), (100, 100, "end")), [(RED, 100, "0"), (GREEN, 30, "none")]),
            ("a CRTC of three CRCs a frame, and a source without frame numbers",
             "0x00000001 0x1 0x2 0x3\nnoise\n0x00000002 0x1 0x2 0x3\nXXXXXXXXXX 0x1 0x2 0x4\n",
             marks((0, 0, "start")), [("0x1,0x2,0x3", 2, "0"), ("0x1,0x2,0x4", 1, "0")]),
            ("a run whose middle is the look's last record",
             records((RED, 100), (GREEN, 39), (BLUE, 100)),
             marks((0, 0, "start"), (100, 120, 768)),
             [(RED, 100, "0"), (GREEN, 39, "none"), (BLUE, 100, "1")]),
            ("no record", "", marks((0, 0, "start")), []),
        ]:
            with self.subTest(what):
                out, err = shell('crc_runs "$crc_records"\nprintf %s "$runs"',
                                 dict(VKMS, crc_records=text, crc_marks=crc_marks))
                self.assertEqual(err, "")
                self.assertEqual(out[:-1], [f"{c} {f} {l}" for c, f, l in expected])

    def judge_runs(self, crc_runs, record=VKMS):
        out, err = shell("judge_crcs\n" + fields("flip", "flip_words"),
                         dict(record, runs=crc_runs))
        self.assertEqual(err, "")
        return out[0].split("=", 1)[1], out[1].split("=", 1)[1]

    def test_the_judge_of_the_runs(self):
        console = dict(VKMS, consoles=" vtcon1")
        blink = [(RED, 13, "0"), (BLINK, 13, "0")] * 6
        for what, crc_runs, record, flip, words in [
            ("flipping, twice round",
             [(CONSOLE, 60, "before"), (RED, 188, "0"), (GREEN, 183, "1"), (BLUE, 183, "2"),
              (RED, 180, "0"), (GREEN, 180, "1"), (BLUE, 180, "2"), (RED, 20, "0")], VKMS,
             "flipped", f"buffer 0: {RED}; buffer 1: {GREEN}; buffer 2: {BLUE}"),
            ("four buffers: buffer 3 is red as buffer 0 is, and the pan back to 0 stays red",
             [(RED, 180, "0"), (GREEN, 180, "1"), (BLUE, 180, "2"), (RED, 360, "3"),
              (GREEN, 180, "1")], VKMS, "flipped",
             f"buffer 0: {RED}; buffer 1: {GREEN}; buffer 2: {BLUE}; buffer 3: {RED}"),
            ("nine buffers, eight named; a buffer of three pictures (the program painting)",
             [(CONSOLE, 2, "0"), ("0x99999999", 2, "0"), (RED, 180, "0")]
             + [(f"0x{b:08x}", 180, str(b)) for b in range(1, 9)], VKMS, "flipped",
             f"buffer 0: {CONSOLE} or 0x99999999 or 1 more; "
             + "; ".join(f"buffer {b}: 0x{b:08x}" for b in range(1, 8)) + "; and more"),
            ("a short transition run between two buffers",
             [(RED, 180, "0"), ("0x99999999", 1, "none"), (GREEN, 180, "1"), (BLUE, 180, "2")],
             VKMS, "flipped", f"buffer 0: {RED}; buffer 1: {GREEN}; buffer 2: {BLUE}"),
            ("not flipping: red at every pan",
             [(CONSOLE, 60, "before"), (RED, 180, "0"), (RED, 180, "1"), (RED, 180, "2")], VKMS,
             "did-not-flip", RED),
            ("not flipping, the console's cursor blinking all along",
             blink + [(RED, 13, "1"), (BLINK, 13, "1"), (RED, 13, "2")], console,
             "did-not-flip", f"{RED} {BLINK}"),
            ("the console's cursor on buffer 0, which flips",
             blink + [(GREEN, 180, "1"), (BLUE, 180, "2")] + blink, console, "flipped",
             f"buffer 0: {RED} or {BLINK}; buffer 1: {GREEN}; buffer 2: {BLUE}"),
            ("the console's messages drawn into buffer 0 meanwhile",
             blink + [(GREEN, 180, "1"), (BLUE, 180, "2"), (CONSOLE, 180, "0")], console,
             "flipped", f"buffer 0: {RED} or {BLINK}; buffer 1: {GREEN}; buffer 2: {BLUE}"),
            ("buffer 0 changed, no console bound",
             [(RED, 180, "0"), (GREEN, 180, "1"), (BLUE, 180, "2"), (CONSOLE, 180, "0")], VKMS,
             "wrong-buffer", f"buffer 0, shown again, showed {CONSOLE} in the frame CRCs of "
             f"crtc-0, not the picture it showed before ({RED})"),
            ("the wrong buffer: buffer 2 shows buffer 1's black",
             [(RED, 180, "0"), ("0x00000000", 180, "1"), ("0x00000000", 180, "2")], VKMS,
             "wrong-buffer", "at the pan to buffer 2, the frame CRCs of crtc-0 showed 0x00000000, "
             "the picture of buffer 1"),
            ("the wrong buffer: the pan back to 0 shows blue",
             [(RED, 180, "0"), (GREEN, 180, "1"), (BLUE, 180, "2"), (BLUE, 180, "0")], VKMS,
             "wrong-buffer", f"at the pan to buffer 0, the frame CRCs of crtc-0 showed {BLUE}, "
             "the picture of buffer 2"),
            ("buffer 1, shown again, in another colour, and then buffer 2",
             [(RED, 180, "0"), (GREEN, 180, "1"), (BLUE, 180, "2"), (RED, 180, "0"),
              ("0x12345678", 180, "1"), ("0x87654321", 180, "2")], VKMS, "wrong-buffer",
             "buffer 1, shown again, showed 0x12345678 in the frame CRCs of crtc-0, not the "
             f"picture it showed before ({GREEN})"),
            ("no frame", [], VKMS, "", ""),
            ("frames before the program only", [(CONSOLE, 60, "before")], VKMS, "", ""),
            ("one buffer shown, no pan seen between two", [(RED, 180, "0"), (GREEN, 2, "none")],
             VKMS, "", ""),
        ]:
            with self.subTest(what):
                self.assertEqual(self.judge_runs(runs(*crc_runs), record), (flip, words))

    def test_the_verdicts_on_the_runs(self):
        for what, crc_runs, result, expected in [
            ("flipped", [(RED, 180, "0"), (GREEN, 180, "1"), (BLUE, 180, "2")], "flipped",
             [f"verdict: the display flipped: at every pan, the frame CRCs of crtc-0 changed to "
              f"the buffer's own picture, the same each time it was shown (buffer 0: {RED}; "
              f"buffer 1: {GREEN}; buffer 2: {BLUE})",
              "next: nothing to do: the device flips between its buffers (the tearing: line "
              "says whether a flip waits for the vertical blank)"]),
            ("did not flip", [(RED, 180, "0"), (RED, 180, "1"), (RED, 180, "2")], "did-not-flip",
             [f"verdict: the display did not flip: every pan was accepted, but the frame CRCs of "
              f"crtc-0 did not change at any pan between buffers ({RED} throughout): the driver "
              "accepts a pan without moving its scan-out", Pans.EVERY_PAN[3]]),
            ("the wrong buffer", [(RED, 180, "0"), (GREEN, 180, "1"), (GREEN, 180, "2")],
             "wrong-buffer",
             [f"verdict: the display showed the wrong buffer: at the pan to buffer 2, the frame "
              f"CRCs of crtc-0 showed {GREEN}, the picture of buffer 1: the driver scans out "
              "another part of the virtual area than the pan asks for",
              "next: if a VT switch, or the console bound, came while another buffer was "
              "shown, reboot and run this again: DRM's framebuffer emulation then lands every "
              "pan that many rows off", Pans.EVERY_PAN[3]]),
        ]:
            with self.subTest(what):
                out, err = shell("judge_geometry\njudge_pans\nresult_status\necho \"exit: $exit_status\"",
                                 dict(VKMS, seen=" 0 768 1536", mode_count="0",
                                      runs=runs(*crc_runs)), results=True)
                self.assertEqual(err, "")
                self.assertEqual(out[:-2], ["result: " + result, *expected])
                self.assertEqual(out[-2], "exit: " + ("0" if result == "flipped" else "1"))

    def test_crcs_that_show_no_pan(self):
        # The watch too short for the CRCs to show a second buffer: it is
        # left to the eye.
        out, _ = shell("judge_geometry\njudge_pans",
                       dict(VKMS, seen=" 0 768 1536", mode_count="0", runs=runs((RED, 180, "0")),
                            crc_dir="/sys/kernel/debug/dri/0/crtc-0/crc"), results=True)
        self.assertEqual(out[0], "result: accepted")
        self.assertEqual(out[2], "next: whether the display flipped must be seen on it: its frame "
                         "CRCs showed no pan between two buffers (see scan-out: above)")

    def test_the_drivers_known_not_to_flip(self):
        # Without CRCs: the drivers this project has seen accept pans and not
        # move the display, by name and kernel; any other is left to the eye.
        known = "every pan was accepted, but {}, as this project has seen it do; no frame CRCs show this display"
        for name, release, words in [
            ("bochs-drmdrmfb", "6.12.95+deb12-arm64", "bochs-drm on Linux 6.12 (\"bochs-drmdrmfb\") stays on buffer 0"),
            ("bochs-drmdrmfb", "6.1.0-31-armmp", "bochs-drm on Linux 6.1 (\"bochs-drmdrmfb\") stays on buffer 0"),
            ("cirrusdrmfb", "6.12.95+deb12-arm64", "DRM's cirrus-qemu (\"cirrusdrmfb\") stays on buffer 0"),
            ("cirrusdrmfb", "", "DRM's cirrus-qemu (\"cirrusdrmfb\") stays on buffer 0"),
            ("simpledrmdrmfb", "6.12.95+deb12-arm64", "simpledrm on Linux 6.12 (\"simpledrmdrmfb\") stays on buffer 0"),
            ("simpledrmdrmfb", "6.1.0-31-armmp", None),
            ("virtio_gpudrmfb", "6.1.0-31-armmp",
             "virtio-gpu on Linux 6.1 (\"virtio_gpudrmfb\") shows buffer 0, then black for every other buffer"),
            ("virtio_gpudrmfb", "6.12.95+deb12-arm64", None),
            ("virtio_gpudrmfb", "6.10.1", None),
            ("virtio_gpudrmfb", "", None),
            ("vkmsdrmfb", "6.12.95+deb12-arm64", None),
        ]:
            with self.subTest(name=name, release=release):
                out, err = shell("judge_geometry\njudge_pans",
                                 dict(RECORD, name=name, release=release, seen=" 0 800 1600",
                                      mode_count="0"), results=True)
                self.assertEqual(err, "")
                if words:
                    self.assertEqual(out[:4], [
                        "result: did-not-flip", "verdict: the display did not flip: " + known.format(words),
                        "next: see it on the display, which shows red, green and blue in turn, 3 s "
                        "each, where it flips", Pans.EVERY_PAN[3]])
                    self.assertEqual(out[-1], "status: 1")
                else:
                    self.assertEqual(out[:2], ["result: accepted", "verdict: every pan was "
                                               "accepted, at all 3 buffers' offsets; if the display "
                                               "did not change colour every 3 s, the driver does not "
                                               "move its scan-out"])

    def test_the_atomic_state(self):
        plane = ("plane[{id}]: plane-{n}\n\tcrtc={crtc}\n\tfb={fb}\n\t\tallocated by = [fbcon]\n"
                 "\t\tsize=1024x2304\n\tcrtc-pos=1024x768+0+0\n"
                 "\tsrc-pos=1024.000000x768.000000+0.000000+{row}.000000\n\trotation=1\n")
        crtc = "crtc[{id}]: crtc-{n}\n\tenable={a}\n\tactive={a}\n\tself_refresh_active=0\n"
        connector = "connector[40]: Virtual-1\n\tcrtc=crtc-0\n\tsrc-pos=1.0x1.0+0.0+99.0\n"
        vkms = (plane.format(id=31, n=0, crtc="crtc-0", fb=36, row=1536)
                + plane.format(id=33, n=1, crtc="(null)", fb=0, row=0)
                + crtc.format(id=35, n=0, a=1) + connector)
        for what, text, expected in [
            ("vkms after the VT switch", vkms, ("crtc-0", "1536")),
            ("the first active CRTC, and its first plane with a framebuffer",
             plane.format(id=31, n=0, crtc="crtc-0", fb=36, row=0)
             + plane.format(id=32, n=1, crtc="crtc-1", fb=0, row=5)
             + plane.format(id=33, n=2, crtc="crtc-1", fb=40, row=800)
             + plane.format(id=34, n=3, crtc="crtc-1", fb=41, row=5)
             + crtc.format(id=35, n=0, a=0) + crtc.format(id=36, n=1, a=1), ("crtc-1", "800")),
            ("no CRTC active: crtc-0", plane.format(id=31, n=0, crtc="crtc-0", fb=36, row=768)
             + crtc.format(id=35, n=0, a=0), ("crtc-0", "768")),
            ("no state", "", ("crtc-0", "")),
        ]:
            with self.subTest(what):
                out, _ = shell("parse_state " + shlex.quote(text) + "\n" + fields("crtc", "plane_row"))
                self.assertEqual(out[:2], [f"crtc={expected[0]}", f"plane_row={expected[1]}"])

    DRIFT = [
        "next: reboot, then run this again: no pan mends it (each moves the display by its "
        "difference from the offset the kernel reports), and no taller virtual area helps"]

    def test_the_drift(self):
        # The plane at another row than pan reports, before the program or
        # after it, wins over the pans' verdict and a pan refused (whose
        # advice would be a taller virtual area).
        drift = ("verdict: the display shows row {} while /sys/class/graphics/fb0/pan reports {} "
                 "({} the program): DRM's framebuffer emulation lost the pan offset (a VT switch, "
                 "or the console bound, while another buffer was shown), so every pan lands {}")
        for what, state, code, expected in [
            ("before, and every pan accepted",
             dict(row_before="1536", pan_before="0,0", row_after="768", pan_after="0,768",
                  seen=" 0 768 1536"), "judge_geometry\njudge_pans",
             drift.format(1536, "0,0", "before", "1536 rows further on")),
            ("after", dict(row_before="0", pan_before="0,0", row_after="768", pan_after="0,1536",
                           seen=" 0 768 1536"), "judge_geometry\njudge_pans",
             drift.format(768, "0,1536", "after", "768 rows nearer the top")),
            ("before, and the program's pan refused",
             dict(row_before="1536", pan_before="0,0", status="134", report_file=""),
             "judge_stop", drift.format(1536, "0,0", "before", "1536 rows further on")),
        ]:
            with self.subTest(what):
                out, err = shell(code, dict(VKMS, mode_count="0", **state), results=True)
                self.assertEqual(err, "")
                self.assertEqual(out[:-1], ["result: drifted", expected, *self.DRIFT])
        for what, state in [
            ("the same row", dict(row_before="768", pan_before="0,768", row_after="0",
                                  pan_after="0,0")),
            ("no state", dict(row_before="", pan_before="0,0", row_after="", pan_after="0,0")),
        ]:
            with self.subTest(what):
                out, _ = shell("judge_geometry\njudge_pans",
                               dict(VKMS, mode_count="0", seen=" 0 768 1536", **state), results=True)
                self.assertEqual(out[0], "result: accepted")

    def test_a_pan_refused_with_enospc(self):
        # The program pans within the virtual area only: ENOSPC, a plane
        # past the framebuffer's end, is the drift, whose remedy is a
        # reboot, also where the state was not read.
        for words in ("ENOSPC (No space left on device)", "an error (No space left on device)"):
            with self.subTest(words):
                out, err = shell(f"errno_word {shlex.quote(words)}\n"
                                 "explain_report " + shlex.quote(pan_report()), VKMS, results=True)
                self.assertEqual(err, "")
                self.assertEqual(out[0], "result: refused")
                self.assertIn("was refused with ENOSPC", out[1])
                self.assertIn("lost the pan offset", out[1])
                self.assertTrue(out[2].startswith("next: reboot, then run this again: a taller "
                                                  "virtual area does not help"), out[2])

    def test_the_errors_named(self):
        for words, name in [
            ("EBUSY (Device or resource busy)", "EBUSY"),
            ("ENOSPC (No space left on device)", "ENOSPC"),
            ("an error (No space left on device)", "ENOSPC"),
            ("an error (Device or resource busy)", "EBUSY"),
            ("ETIMEDOUT (Connection timed out)", "ETIMEDOUT"),
            ("an error (Exec format error)", "Exec format error"),
        ]:
            with self.subTest(words):
                out, _ = shell(f"errno_word {shlex.quote(words)}\n" + fields("pan_error"))
                self.assertEqual(out[0], "pan_error=" + name)

    def test_the_lines_of_the_scan_out(self):
        many = [(RED if i % 2 else BLINK, 13, "0") for i in range(45)]
        for what, record, expected in [
            ("the runs, debugfs mounted for the run",
             dict(crc_dir="/sys/kernel/debug/dri/0/crtc-0/crc", debugfs_mounted="1",
                  debugfs_unmounted="1", crc_records=records((CONSOLE, 2), (RED, 5)),
                  crc_marks=marks((2, 2, "start"))),
             ["debugfs: mounted at /sys/kernel/debug for the run, and unmounted after it",
              "scan-out: CRCs of crtc-0 in /sys/kernel/debug/dri/0",
              f"scan-out: {CONSOLE} for 2 frames: before the program",
              f"scan-out: {RED} for 5 frames: buffer 0"]),
            ("a transition, and debugfs left mounted",
             dict(crc_dir="/sys/kernel/debug/dri/0/crtc-0/crc", debugfs_mounted="1",
                  crc_records=records((RED, 10), (BLINK, 1), (GREEN, 10)),
                  crc_marks=marks((0, 0, "start"), (10, 10, 768))),
             ["debugfs: mounted at /sys/kernel/debug for the run, and left mounted: umount failed",
              "scan-out: CRCs of crtc-0 in /sys/kernel/debug/dri/0",
              f"scan-out: {RED} for 10 frames: buffer 0", f"scan-out: {BLINK} for 1 frames: no buffer",
              f"scan-out: {GREEN} for 10 frames: buffer 1"]),
            ("forty lines, then a count",
             dict(crc_dir="/sys/kernel/debug/dri/0/crtc-0/crc", crc_records=records(*[r[:2] for r in many]),
                  crc_marks=marks((0, 0, "start"))),
             ["scan-out: CRCs of crtc-0 in /sys/kernel/debug/dri/0"]
             + [f"scan-out: {c} for 13 frames: buffer 0" for c, _, _ in many[:40]]
             + ["scan-out: ... (5 more runs)"]),
            ("not seen, and the rows before and after",
             dict(scan_out_why="the driver has no CRC source (no /sys/kernel/debug/dri/0/crtc-0/crc)",
                  row_before="1536", pan_before="0,0", row_after="0", pan_after="0,768"),
             ["scan-out: not seen: the driver has no CRC source (no /sys/kernel/debug/dri/0/crtc-0/crc)",
              "scan-out row: before the program, the plane shows row 1536 (src-pos in "
              "/sys/kernel/debug/dri/0/state), while /sys/class/graphics/fb0/pan reports 0,0",
              "scan-out row: after the program, the plane shows row 0 (src-pos in "
              "/sys/kernel/debug/dri/0/state), while /sys/class/graphics/fb0/pan reports 0,768"]),
            ("the rows that agree are not said",
             dict(scan_out_why="x", row_before="768", pan_before="0,768", row_after="",
                  pan_after="0,0"), ["scan-out: not seen: x"]),
        ]:
            with self.subTest(what):
                out, err = shell('report_scan_out\nwords="a b"\nset -- $words\necho "words: $#"',
                                 dict(VKMS, **record))
                self.assertEqual(err, "")
                self.assertEqual(out[:-1], expected + ["words: 2"])

    def test_whether_debugfs_is_mounted(self):
        # By /proc/mounts; without it, by debugfs's dri folder.
        for what, mounts, dri, mounted in [
            ("in /proc/mounts", "sysfs /sys sysfs rw 0 0\nnone /sys/kernel/debug debugfs rw 0 0",
             False, True),
            ("not in it", "sysfs /sys sysfs rw 0 0\ndebugfs /debug debugfs rw 0 0", True, False),
            ("no /proc/mounts, a dri folder", None, True, True),
            ("neither", None, False, False),
        ]:
            with self.subTest(what), tempfile.TemporaryDirectory() as folder:
                if mounts is not None:
                    os.makedirs(os.path.join(folder, "proc"))
                    with open(os.path.join(folder, "proc/mounts"), "w") as f:
                        f.write(mounts + "\n")
                if dri:
                    os.makedirs(os.path.join(folder, "sys/kernel/debug/dri"))
                out, _ = shell("debugfs_is_mounted", dict(root=folder))
                self.assertEqual(out, ["status: " + ("0" if mounted else "1")])

    def test_a_result_not_in_the_list(self):
        out, _ = shell('result_word=bogus\nresult_status\necho "exit: $exit_status"')
        self.assertEqual(out[0], "exit: 1")

    def test_the_kernel_series(self):
        for release, series in [("6.12.95+deb12-arm64", "6.12"), ("6.1.0-31-armmp", "6.1"),
                                ("6.1", "6.1"), ("6", ""), ("", ""), ("x6.1", ""),
                                ("5.10.0-rc1", "5.10")]:
            with self.subTest(release):
                out, _ = shell(f"kernel_series {shlex.quote(release)}\n" + fields("series"))
                self.assertEqual(out[0], "series=" + series)


class Results(unittest.TestCase):
    """The result: line before every verdict, its word from the script's
    list, and the list and its exit statuses in the manual page."""

    def script_results(self):
        out, _ = shell('printf "%s\\n" "$results"')
        return dict(line.split() for line in out[:-1])

    def test_the_manual_page_lists_every_result_and_its_exit_status(self):
        with open(MANUAL_PAGE) as f:
            text = f.read()
        section = text.split("# EXIT STATUS", 1)[1].split("\n# ", 1)[0]
        listed = dict(re.findall(r"^\*([a-z-]+)\*, exit status (\d)$", section, re.M))
        self.assertEqual(listed, self.script_results())

    def test_the_readme_lists_every_result_and_its_exit_status(self):
        readme = os.path.join(os.path.dirname(MANUAL_PAGE), "..", "README.md")
        with open(readme) as f:
            text = f.read()
        section = text.split("## A display that does not flip", 1)[1].split("\n## ", 1)[0]
        listed = {}
        for words, status in re.findall(r"^\| ((?:`[a-z-]+`(?:, )?)+) \| (\d) \|", section, re.M):
            listed.update({word: status for word in re.findall(r"`([a-z-]+)`", words)})
        self.assertEqual(listed, self.script_results())

    def test_each_verdict_has_its_result(self):
        ret = [line for condition, line in program_checks() if condition == "ret >= 0"]
        held = dict(RECORD, holders="141|modetest|/proc/141/fd\n")
        cases = [
            ("every pan", "judge_geometry\njudge_pans", dict(RECORD, seen=" 0 800 1600"), "accepted"),
            ("one never seen", "judge_geometry\njudge_pans", dict(RECORD, seen=" 0 800"), "not-seen"),
            ("one buffer", "judge_geometry\njudge_pans", dict(RECORD, yres_virtual="800", seen=" 0"),
             "one-buffer"),
            ("one buffer, capped", "judge_geometry\njudge_pans",
             dict(PL111, yres_virtual="768", seen=" 0"), "one-buffer"),
            ("two buffers, capped", "judge_geometry\njudge_pans",
             dict(PL111, yres="384", yres_virtual="768", seen=" 0 384"), "accepted"),
            ("unknown", "judge_geometry\njudge_pans", dict(RECORD, xres="", seen=""), "unknown"),
            ("would stop", "judge_geometry\njudge_refusal", dict(RECORD, bits_per_pixel="8"),
             "would-stop"),
            ("SIGILL", "judge_stop", dict(RECORD, status="132"), "stopped"),
            ("no report", "judge_stop", dict(RECORD, status="1", report_file=""), "stopped"),
            ("a report", "explain_report " + shlex.quote(assertion_report("num_buffers > 0", 1)),
             RECORD, "stopped"),
            ("the first ret >= 0", "explain_report " + shlex.quote(assertion_report("ret >= 0", ret[0])),
             held, "stopped"),
            ("the pan refused", "explain_report " + shlex.quote(pan_report()), RECORD, "refused"),
            ("the pan held", "explain_report " + shlex.quote(pan_report()), held, "held"),
            ("cannot pan", "explain_report " + shlex.quote(pan_report()),
             dict(RECORD, name="EFI VGA", seen="", offset_before="0"), "cannot-pan"),
        ]
        words = self.script_results()
        for what, code, record, result in cases:
            with self.subTest(what):
                out, err = shell(code + "\nresult_status\necho \"exit: $exit_status\"", record,
                                 results=True)
                self.assertEqual(err, "")
                verdicts = [i for i, line in enumerate(out) if line.startswith("verdict: ")]
                self.assertEqual(len(verdicts), 1, out)
                self.assertEqual(out[verdicts[0] - 1], "result: " + result)
                self.assertEqual(out[-2], "exit: " + words[result])


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
