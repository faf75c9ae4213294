#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""fb-multiple-buffering.sh, the LAVA test's script, off the board: stand-ins
for the diagnosis and fb_pan_timing (and for lava-test-case, where a case
has one) print what a board's would and end with its exit status; the
script's case lines, or lava-test-case's arguments, are checked, as are its
exit status (always 0) and the pan offset in a fake sysfs (left as found).
The test definition's parameters, and the case names, are checked against
docs/board-farms.md.

  script_test.py SHELL"""

import re
import shlex
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

import yaml

SHELL = sys.argv.pop(1) if len(sys.argv) > 1 else "sh"
LAVA = Path(__file__).resolve().parent.parent
SCRIPT = LAVA / "fb-multiple-buffering.sh"
DEFINITION = LAVA / "fb-multiple-buffering.yaml"
DOC = LAVA.parent / "docs" / "board-farms.md"
DIAGNOSE = "fb_multiple_buffering_diagnose"
TIMING = "fb_pan_timing"

# What the tools print on a board with three buffers.
THREE = ["buffers: 3", "verdict: every pan was accepted"]
TIMED_THREE = ["buffers: 3", "pan median: 0.12 ms", "pan interval median: 9 ms",
               "wait median: 0.03 ms", "verdict: not synced"]
NO_DEVICE = ["device: /dev/fb0", "verdict: no /dev/fb0"]
NOT_TIMED = ["device: /dev/fb0", "verdict: not timed: /dev/fb0 could not be "
             "opened read-write"]


def write(path, text, mode=0o644):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    path.chmod(mode)


def fake_tool(path, lines, status, pan=None):
    """A tool that prints its lines, moves the fake pan offset if asked,
    and ends with the status; its arguments go to path.args."""
    body = [f"printf '%s\\n' \"$*\" > {shlex.quote(str(path))}.args"]
    body += [f"echo {shlex.quote(line)}" for line in lines]
    if pan:
        body.append(f"echo {pan} > \"$FB_DIAGNOSE_ROOT/sys/class/graphics/fb0/pan\"")
    body.append(f"exit {status}")
    write(path, "#!/bin/sh\n" + "\n".join(body) + "\n", 0o755)


class Case:
    """A folder with the script, a fake sysfs, and the tools where asked:
    beside the script, in a folder on PATH, or in a static archive's
    folder under the fake root."""

    def __init__(self, diagnose=None, timing=None, where="beside", pan="0,0",
                 lava_test_case=False, args=()):
        self.dir = Path(tempfile.mkdtemp())
        self.root = self.dir / "root"
        self.script_dir = self.dir / "test"
        script = self.script_dir / SCRIPT.name
        write(script, SCRIPT.read_text(), 0o755)
        places = {"beside": self.script_dir, "path": self.dir / "bin",
                  "archive": self.root / "opt"
                  / "fb-multiple-buffering-example_1.0.0_armhf-static"}
        self.bin = self.dir / "bin"
        self.bin.mkdir(exist_ok=True)
        self.pan = self.root / "sys/class/graphics/fb0/pan"
        if pan is not None:
            write(self.pan, pan + "\n")
        for name, tool in ((DIAGNOSE, diagnose), (TIMING, timing)):
            if tool is not None:
                fake_tool(places[where] / name, *tool)
        self.calls = self.dir / "lava-test-case.calls"
        if lava_test_case:
            write(self.bin / "lava-test-case",
                  f"#!/bin/sh\nprintf '%s\\n' \"$*\" >> {shlex.quote(str(self.calls))}\n",
                  0o755)
        # The shell's own folder and the basic commands, but no tool of the
        # host's own.
        env = {"PATH": f"{self.bin}:/usr/bin:/bin", "FB_DIAGNOSE_ROOT": str(self.root),
               "HOME": str(self.dir / "home")}
        self.run = subprocess.run([SHELL, str(script), *args], env=env,
                                  capture_output=True, text=True, timeout=30)
        self.lines = self.run.stdout.splitlines()

    def case_lines(self):
        return [line for line in self.lines
                if re.match(r"^(diagnosis|buffers|pan-timing|pan-median|"
                            r"wait-median): ", line)]

    def reported(self):
        return self.calls.read_text().splitlines() if self.calls.exists() else []


class Reports(unittest.TestCase):
    def test_the_case_lines(self):
        # (what, diagnosis, timing, arguments, the case lines)
        table = [
            ("three buffers", (THREE, 0), (TIMED_THREE, 0), (),
             ["diagnosis: pass", "buffers: pass 3 buffers", "pan-timing: pass",
              "pan-median: pass 0.12 ms", "wait-median: pass 0.03 ms"]),
            ("one buffer", (["buffers: 1", "verdict: one buffer"], 1),
             (["buffers: 1", "pan median: 0.80 ms", "wait median: 0.02 ms"], 0), (),
             ["diagnosis: fail", "buffers: fail 1 buffers", "pan-timing: pass",
              "pan-median: pass 0.80 ms", "wait-median: pass 0.02 ms"]),
            ("no device: nothing to measure", (NO_DEVICE, 1), (NOT_TIMED, 1), (),
             ["diagnosis: fail", "buffers: skip", "pan-timing: fail",
              "pan-median: skip", "wait-median: skip"]),
            ("two buffers, as many as wanted",
             (["buffers: 2", "verdict: every pan was accepted"], 0),
             (["buffers: 2", "pan median: 0.30 ms", "wait median: 0.02 ms"], 0), (),
             ["diagnosis: pass", "buffers: pass 2 buffers", "pan-timing: pass",
              "pan-median: pass 0.30 ms", "wait-median: pass 0.02 ms"]),
            ("three buffers, four wanted", (THREE, 0), (TIMED_THREE, 0),
             ("/dev/fb0", "4"),
             ["diagnosis: pass", "buffers: fail 3 buffers", "pan-timing: pass",
              "pan-median: pass 0.12 ms", "wait-median: pass 0.03 ms"]),
            ("no wait for vsync", (THREE, 0),
             (["buffers: 3", "pan median: 16.70 ms",
               "wait for vsync: not known at wait 1: ENOTTY"], 0), (),
             ["diagnosis: pass", "buffers: pass 3 buffers", "pan-timing: pass",
              "pan-median: pass 16.70 ms", "wait-median: skip"]),
            ("no fb_pan_timing: the diagnosis's buffers", (THREE, 0), None, (),
             ["diagnosis: pass", "buffers: pass 3 buffers", "pan-timing: skip",
              "pan-median: skip", "wait-median: skip"]),
            ("the diagnosis killed, its buffers unknown",
             (["buffers: unknown"], 137), (NOT_TIMED, 1), (),
             ["diagnosis: fail", "buffers: skip", "pan-timing: fail",
              "pan-median: skip", "wait-median: skip"]),
            ("no tool", None, None, (),
             ["diagnosis: skip", "buffers: skip", "pan-timing: skip",
              "pan-median: skip", "wait-median: skip"]),
        ]
        for what, diagnose, timing, args, expected in table:
            with self.subTest(what):
                c = Case(diagnose, timing, args=args)
                self.assertEqual(c.run.returncode, 0, c.run.stdout + c.run.stderr)
                self.assertEqual(c.case_lines(), expected, c.run.stdout)

    def test_where_the_tools_are_found(self):
        for where in ("beside", "path", "archive"):
            with self.subTest(where):
                c = Case((THREE, 0), (TIMED_THREE, 0), where=where,
                         args=("/dev/fb1",))
                self.assertIn("diagnosis: pass", c.lines, c.run.stdout)
                self.assertIn("pan-timing: pass", c.lines)
                # Each is given the device.
                folder = {"beside": c.script_dir, "path": c.bin}.get(where)
                for name in (DIAGNOSE, TIMING):
                    args = next((folder or c.root / "opt").rglob(name + ".args"))
                    self.assertEqual(args.read_text(), "--device /dev/fb1\n")

    def test_what_a_board_or_a_lab_may_give(self):
        # The parameters given empty, as a job that sets them to "" does:
        # /dev/fb0 and 2 buffers; a median that is no number: no
        # measurement.
        c = Case((THREE, 0), (["buffers: 2", "pan median: 1.2.3 ms",
                               "wait median: 0.03 ms"], 0), args=("", ""))
        self.assertIn("buffers: pass 2 buffers", c.case_lines(), c.run.stdout)
        self.assertIn("pan-median: skip", c.case_lines())
        self.assertIn("wait-median: pass 0.03 ms", c.case_lines())
        for name in (DIAGNOSE, TIMING):
            self.assertEqual((c.script_dir / (name + ".args")).read_text(),
                             "--device /dev/fb0\n")
        # A MIN_BUFFERS that is no number: the buffers fail, and it is said.
        c = Case((THREE, 0), (TIMED_THREE, 0), args=("/dev/fb0", "two"))
        self.assertIn("buffers: fail 3 buffers", c.case_lines(), c.run.stdout)
        self.assertIn("fb-multiple-buffering: MIN_BUFFERS is not a whole number: 'two'",
                      c.lines)
        # A folder of fb_pan_timing's name beside the script is not the tool.
        c = Case((THREE, 0), None)
        (c.script_dir / TIMING).mkdir()
        again = subprocess.run([SHELL, str(c.script_dir / SCRIPT.name)], env={
            "PATH": f"{c.bin}:/usr/bin:/bin", "FB_DIAGNOSE_ROOT": str(c.root),
            "HOME": str(c.dir / "home")}, capture_output=True, text=True, timeout=30)
        self.assertIn("pan-timing: skip", again.stdout.splitlines(), again.stdout)
        self.assertIn(f"fb-multiple-buffering: no {TIMING} beside "
                      f"{c.script_dir / SCRIPT.name}, on PATH or in a static "
                      "archive's folder", again.stdout.splitlines())

    def test_the_tools_lines_after_their_names(self):
        c = Case((THREE, 0), (TIMED_THREE, 0))
        self.assertIn(f"{DIAGNOSE}: verdict: every pan was accepted", c.lines)
        self.assertIn(f"{TIMING}: pan median: 0.12 ms", c.lines)
        # No tool's own line is taken for a case line.
        self.assertNotIn("buffers: 3", c.lines)

    def test_through_lava_test_case(self):
        table = [
            ("three buffers", (THREE, 0), (TIMED_THREE, 0),
             ["diagnosis --result pass",
              "buffers --result pass --measurement 3 --units buffers",
              "pan-timing --result pass",
              "pan-median --result pass --measurement 0.12 --units ms",
              "wait-median --result pass --measurement 0.03 --units ms"]),
            ("no device", (NO_DEVICE, 1), (NOT_TIMED, 1),
             ["diagnosis --result fail", "buffers --result skip",
              "pan-timing --result fail", "pan-median --result skip",
              "wait-median --result skip"]),
        ]
        for what, diagnose, timing, expected in table:
            with self.subTest(what):
                c = Case(diagnose, timing, lava_test_case=True)
                self.assertEqual(c.run.returncode, 0)
                self.assertEqual(c.reported(), expected)
                self.assertEqual(c.case_lines(), [], c.run.stdout)


class Display(unittest.TestCase):
    def test_the_pan_offset_is_put_back(self):
        c = Case(((THREE, 0, "0,1600")), (TIMED_THREE, 0))
        self.assertEqual(c.pan.read_text(), "0,0\n")
        self.assertIn("fb-multiple-buffering: pan offset put back to 0,0 (it "
                      "was 0,1600)", c.lines)

    def test_an_offset_left_alone(self):
        # Unmoved: not written. No pan file (no sysfs, or no device): no
        # failure either.
        c = Case((THREE, 0), (TIMED_THREE, 0), pan="0,800")
        self.assertEqual(c.pan.read_text(), "0,800\n")
        self.assertFalse(any("pan offset" in line for line in c.lines))
        c = Case((NO_DEVICE, 1), (NOT_TIMED, 1), pan=None)
        self.assertEqual(c.run.returncode, 0)
        self.assertIn("diagnosis: fail", c.lines)
        self.assertFalse(any("pan offset" in line for line in c.lines))


class Documents(unittest.TestCase):
    def test_the_parameters_and_cases_in_the_documentation(self):
        definition = yaml.safe_load(DEFINITION.read_text())
        doc = DOC.read_text()
        for name, default in definition["params"].items():
            self.assertRegex(doc, rf"`{name}`[^\n]*\(default `{default}`")
        for case in re.findall(r"^(?:#\s+)?  ([a-z-]+) +(?:pass|the) ",
                               SCRIPT.read_text(), re.M):
            self.assertIn(f"`{case}`", doc)


if __name__ == "__main__":
    unittest.main()
