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
import shutil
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
CASES = ("tools", "diagnosis", "scan-out", "buffers", "pan-timing",
         "pan-median", "wait-median")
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
                 lava_test_case=False, args=(), files=None, links=None,
                 env=None, run=True, uname="6.12.22+deb12-armmp"):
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
        # The board's own files under the fake root, and its kernel.
        for name, text in (files or {}).items():
            write(self.root / name, text)
        for name, target in (links or {}).items():
            (self.root / name).parent.mkdir(parents=True, exist_ok=True)
            (self.root / name).symlink_to(target)
        write(self.bin / "uname", f"#!/bin/sh\necho {uname}\n" if uname
              else "#!/bin/sh\nexit 1\n", 0o755)
        self.calls = self.dir / "lava-test-case.calls"
        if lava_test_case:
            write(self.bin / "lava-test-case",
                  f"#!/bin/sh\nprintf '%s\\n' \"$*\" >> {shlex.quote(str(self.calls))}\n",
                  0o755)
        # The shell's own folder and the basic commands, but no tool of the
        # host's own.
        env = {"PATH": f"{self.bin}:/usr/bin:/bin", "FB_DIAGNOSE_ROOT": str(self.root),
               "HOME": str(self.dir / "home"), **(env or {})}
        self.command, self.env = [SHELL, str(script), *args], env
        if run:
            self.run = subprocess.run(self.command, env=env, capture_output=True,
                                      text=True, timeout=30)
            self.lines = self.run.stdout.splitlines()

    def case_lines(self):
        return [line for line in self.lines
                if re.match(rf"^({'|'.join(CASES)}): ", line)]

    def notes(self, key):
        return [line for line in self.lines
                if line.startswith(f"fb-multiple-buffering: {key}: ")]

    def reported(self):
        return self.calls.read_text().splitlines() if self.calls.exists() else []


class Reports(unittest.TestCase):
    def test_the_case_lines(self):
        # (what, diagnosis, timing, arguments, the case lines)
        table = [
            ("three buffers", (THREE, 0), (TIMED_THREE, 0), (),
             ["tools: pass", "diagnosis: pass", "scan-out: skip",
              "buffers: pass 3 buffers", "pan-timing: pass",
              "pan-median: pass 0.12 ms", "wait-median: pass 0.03 ms"]),
            ("one buffer", (["buffers: 1", "verdict: one buffer"], 1),
             (["buffers: 1", "pan median: 0.80 ms", "wait median: 0.02 ms"], 0), (),
             ["tools: pass", "diagnosis: fail", "scan-out: skip",
              "buffers: fail 1 buffers", "pan-timing: pass",
              "pan-median: pass 0.80 ms", "wait-median: pass 0.02 ms"]),
            ("no device: nothing to measure", (NO_DEVICE, 1), (NOT_TIMED, 1), (),
             ["tools: pass", "diagnosis: fail", "scan-out: skip", "buffers: skip",
              "pan-timing: fail", "pan-median: skip", "wait-median: skip"]),
            ("two buffers, as many as wanted",
             (["buffers: 2", "verdict: every pan was accepted"], 0),
             (["buffers: 2", "pan median: 0.30 ms", "wait median: 0.02 ms"], 0), (),
             ["tools: pass", "diagnosis: pass", "scan-out: skip",
              "buffers: pass 2 buffers", "pan-timing: pass",
              "pan-median: pass 0.30 ms", "wait-median: pass 0.02 ms"]),
            ("three buffers, four wanted", (THREE, 0), (TIMED_THREE, 0),
             ("/dev/fb0", "4"),
             ["tools: pass", "diagnosis: pass", "scan-out: skip",
              "buffers: fail 3 buffers", "pan-timing: pass",
              "pan-median: pass 0.12 ms", "wait-median: pass 0.03 ms"]),
            ("no wait for vsync", (THREE, 0),
             (["buffers: 3", "pan median: 16.70 ms",
               "wait for vsync: not known at wait 1: ENOTTY"], 0), (),
             ["tools: pass", "diagnosis: pass", "scan-out: skip",
              "buffers: pass 3 buffers", "pan-timing: pass",
              "pan-median: pass 16.70 ms", "wait-median: skip"]),
            ("no fb_pan_timing: the diagnosis's buffers", (THREE, 0), None, (),
             ["tools: fail", "diagnosis: pass", "scan-out: skip",
              "buffers: pass 3 buffers", "pan-timing: skip",
              "pan-median: skip", "wait-median: skip"]),
            ("no diagnosis", None, (TIMED_THREE, 0), (),
             ["tools: fail", "diagnosis: skip", "scan-out: skip",
              "buffers: pass 3 buffers", "pan-timing: pass",
              "pan-median: pass 0.12 ms", "wait-median: pass 0.03 ms"]),
            ("the diagnosis killed, its buffers unknown",
             (["buffers: unknown"], 137), (NOT_TIMED, 1), (),
             ["tools: pass", "diagnosis: fail", "scan-out: skip", "buffers: skip",
              "pan-timing: fail", "pan-median: skip", "wait-median: skip"]),
            ("no tool", None, None, (),
             ["tools: fail", "diagnosis: skip", "scan-out: skip", "buffers: skip",
              "pan-timing: skip", "pan-median: skip", "wait-median: skip"]),
        ]
        for what, diagnose, timing, args, expected in table:
            with self.subTest(what):
                c = Case(diagnose, timing, args=args)
                self.assertEqual(c.run.returncode, 0, c.run.stdout + c.run.stderr)
                self.assertEqual(c.case_lines(), expected, c.run.stdout)

    def test_the_scan_out(self):
        # The diagnosis's lines (its CRCs, its result) and exit status: the
        # scan-out and diagnosis cases.
        crcs = ["scan-out: CRCs of crtc-0 in /sys/kernel/debug/dri/0",
                "scan-out: 0x78189987 for 188 frames: buffer 0",
                "scan-out: 0xf2bebf54 for 183 frames: buffer 1"]
        still = ["scan-out: CRCs of crtc-0 in /sys/kernel/debug/dri/0",
                 "scan-out: 0x78189987 for 560 frames: buffer 0"]
        table = [
            ("flipped", crcs + ["result: flipped"], 0, "pass", "pass"),
            ("did not flip, by CRCs", still + ["result: did-not-flip"], 1,
             "fail", "fail"),
            ("the wrong buffer", crcs + ["result: wrong-buffer"], 1, "fail",
             "fail"),
            ("a driver known not to flip: no CRCs to judge by",
             ["scan-out: not seen: the driver has no CRC source",
              "result: did-not-flip"], 1, "skip", "fail"),
            ("no CRCs: debugfs not mounted",
             ["scan-out: not seen: debugfs not mounted", "result: accepted"],
             0, "skip", "pass"),
            ("a CRC source with no frame",
             ["scan-out: CRCs of crtc-0 in /sys/kernel/debug/dri/0",
              "scan-out: not seen: no frame within 1 s",
              "result: did-not-flip"], 1, "skip", "fail"),
            ("CRCs, but the program stopped at a refused pan",
             crcs + ["result: refused"], 1, "skip", "fail"),
            ("only fb_pan_timing's CRCs, within the diagnosis",
             ["pan timing: scan-out: CRCs of crtc-0 in /sys/kernel/debug/dri/0",
              "result: did-not-flip"], 1, "skip", "fail"),
            ("a diagnosis without scan-out lines", THREE, 0, "skip", "pass"),
            ("the scan-out drifted", crcs + ["scan-out row: the plane shows row "
                                             "1536, pan reports 0,0",
                                             "result: drifted"], 1, "skip", "fail"),
        ]
        for what, lines, status, scan_out, diagnosis in table:
            with self.subTest(what):
                c = Case((["buffers: 3"] + lines + ["verdict: ..."], status),
                         (TIMED_THREE, 0))
                self.assertIn(f"scan-out: {scan_out}", c.case_lines(), c.run.stdout)
                self.assertIn(f"diagnosis: {diagnosis}", c.case_lines())

    def test_where_the_tools_are_found(self):
        for where in ("beside", "path", "archive"):
            with self.subTest(where):
                c = Case((THREE, 0), (TIMED_THREE, 0), where=where,
                         args=("/dev/fb1",))
                self.assertIn("tools: pass", c.lines, c.run.stdout)
                self.assertIn("diagnosis: pass", c.lines)
                self.assertIn("pan-timing: pass", c.lines)
                # Each is given the device.
                folder = {"beside": c.script_dir, "path": c.bin}.get(where)
                for name in (DIAGNOSE, TIMING):
                    args = next((folder or c.root / "opt").rglob(name + ".args"))
                    self.assertEqual(args.read_text(), "--device /dev/fb1\n")

    def test_a_missing_tool_named(self):
        c = Case(None, (TIMED_THREE, 0))
        self.assertIn(f"fb-multiple-buffering: tools: {DIAGNOSE} not found",
                      c.lines)
        c = Case(None, None)
        self.assertIn(f"fb-multiple-buffering: tools: {DIAGNOSE} and {TIMING} "
                      "not found", c.lines)
        self.assertIn(f"fb-multiple-buffering: no {TIMING} beside "
                      f"{c.script_dir / SCRIPT.name}, on PATH or in a static "
                      "archive's folder", c.lines)
        # Nothing run, nothing said to have ended.
        self.assertFalse(any("ended with exit status" in line for line in c.lines),
                         c.run.stdout)

    def test_the_tools_lines_after_their_names(self):
        c = Case((THREE, 0), (TIMED_THREE, 0))
        self.assertIn(f"{DIAGNOSE}: verdict: every pan was accepted", c.lines)
        self.assertIn(f"{TIMING}: pan median: 0.12 ms", c.lines)
        self.assertIn(f"fb-multiple-buffering: {TIMING} ended with exit status 0",
                      c.lines)
        # No tool's own line is taken for a case line.
        self.assertNotIn("buffers: 3", c.lines)

    def test_the_lines_as_they_come(self):
        # The diagnosis prints a line, then waits (at most 10 s) until the
        # test has read that line from the script's output; then it prints
        # a last line without a newline and ends with status 3.
        c = Case(run=False)
        go = c.dir / "go"
        write(c.script_dir / DIAGNOSE, f"""#!/bin/sh
echo first
i=0
while [ ! -e {go} ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
[ -e {go} ] && echo "the first line was read before the end"
printf 'buffers: 4'
exit 3
""", 0o755)
        script = subprocess.Popen(c.command, env=c.env, stdout=subprocess.PIPE,
                                  text=True)
        try:
            first = []
            for line in script.stdout:
                first.append(line.rstrip("\n"))
                if line.startswith(DIAGNOSE + ":"):
                    break
            self.assertFalse(go.exists())
            go.touch()
            rest = script.stdout.read().splitlines()
        finally:
            script.stdout.close()
            script.wait(timeout=30)
        self.assertEqual(first[-1], f"{DIAGNOSE}: first")
        self.assertIn(f"{DIAGNOSE}: the first line was read before the end", rest)
        self.assertIn(f"{DIAGNOSE}: buffers: 4", rest)
        self.assertIn(f"fb-multiple-buffering: {DIAGNOSE} ended with exit "
                      "status 3", rest)
        # The lines are kept for the cases too, the last one as well; the
        # status is the tool's.
        self.assertIn("diagnosis: fail", rest)
        self.assertIn("buffers: pass 4 buffers", rest)

    def test_the_temporary_folder_removed(self):
        tmp = Path(tempfile.mkdtemp())
        c = Case((THREE, 0), (TIMED_THREE, 0), env={"TMPDIR": str(tmp)})
        self.assertIn("diagnosis: pass", c.lines)
        self.assertEqual(list(tmp.iterdir()), [])

    def test_no_temporary_folder(self):
        # The lines then come when the tool ends, and the cases are the same.
        c = Case((THREE, 0), (TIMED_THREE, 0),
                 env={"TMPDIR": "/nonexistent/tmp"})
        self.assertIn("fb-multiple-buffering: no temporary folder: "
                      f"{DIAGNOSE}'s lines come when it ends", c.lines)
        self.assertIn(f"{DIAGNOSE}: verdict: every pan was accepted", c.lines)
        self.assertEqual(c.case_lines()[:4], ["tools: pass", "diagnosis: pass",
                                              "scan-out: skip",
                                              "buffers: pass 3 buffers"])

    def test_through_lava_test_case(self):
        table = [
            ("three buffers", (THREE, 0), (TIMED_THREE, 0),
             ["tools --result pass", "diagnosis --result pass",
              "scan-out --result skip",
              "buffers --result pass --measurement 3 --units buffers",
              "pan-timing --result pass",
              "pan-median --result pass --measurement 0.12 --units ms",
              "wait-median --result pass --measurement 0.03 --units ms"]),
            ("no device", (NO_DEVICE, 1), (NOT_TIMED, 1),
             ["tools --result pass", "diagnosis --result fail",
              "scan-out --result skip", "buffers --result skip",
              "pan-timing --result fail", "pan-median --result skip",
              "wait-median --result skip"]),
        ]
        for what, diagnose, timing, expected in table:
            with self.subTest(what):
                c = Case(diagnose, timing, lava_test_case=True)
                self.assertEqual(c.run.returncode, 0)
                self.assertEqual(c.reported(), expected)
                self.assertEqual(c.case_lines(), [], c.run.stdout)


class Environment(unittest.TestCase):
    def test_the_board_recorded(self):
        fb = "sys/class/graphics/fb0"
        drivers = "sys/bus/virtio/drivers/virtio_gpu"
        arm = {f"{fb}/name": "virtio_gpudrmfb\n",
               "proc/device-tree/model": "linux,dummy-virt\0"}
        pc = {f"{fb}/name": "bochs-drmdrmfb\n",
              "sys/class/dmi/id/sys_vendor": "QEMU\n",
              "sys/class/dmi/id/product_name": "Standard PC (i440FX + PIIX, 1996)\n"}
        table = [
            ("an ARM board: the device tree's model", arm,
             {f"{fb}/device/driver": f"../../../../../{drivers}"},
             ["kernel: 6.12.22+deb12-armmp", "framebuffer: virtio_gpudrmfb",
              "driver: virtio_gpu", "board: linux,dummy-virt"]),
            ("virtio-gpu over PCI: the virtio device's driver", arm,
             {f"{fb}/device/driver": "../../../bus/pci/drivers/virtio-pci",
              f"{fb}/device/virtio1/driver": f"../../../../{drivers}"},
             ["kernel: 6.12.22+deb12-armmp", "framebuffer: virtio_gpudrmfb",
              "driver: virtio_gpu (on virtio-pci)", "board: linux,dummy-virt"]),
            ("a PC: DMI", pc,
             {f"{fb}/device/driver": "../../../bus/pci/drivers/bochs-drm"},
             ["kernel: 6.12.22+deb12-armmp", "framebuffer: bochs-drmdrmfb",
              "driver: bochs-drm",
              "board: QEMU Standard PC (i440FX + PIIX, 1996)"]),
            ("an empty model: DMI's", dict(pc, **{"proc/device-tree/model": "\0"}),
             {f"{fb}/device/driver": "../../../bus/pci/drivers/bochs-drm"},
             ["kernel: 6.12.22+deb12-armmp", "framebuffer: bochs-drmdrmfb",
              "driver: bochs-drm",
              "board: QEMU Standard PC (i440FX + PIIX, 1996)"]),
            ("nothing known", {}, {},
             ["kernel: not known",
              "framebuffer: not known: no /sys/class/graphics/fb0/name",
              "driver: not known: no /sys/class/graphics/fb0/device/driver",
              "board: not known: no /proc/device-tree/model or "
              "/sys/class/dmi/id/product_name"]),
        ]
        for what, files, links, expected in table:
            with self.subTest(what):
                c = Case((THREE, 0), (TIMED_THREE, 0), files=files, links=links,
                         uname=None if what == "nothing known"
                         else "6.12.22+deb12-armmp")
                got = [line.split(": ", 1)[1] for key in
                       ("kernel", "framebuffer", "driver", "board")
                       for line in c.notes(key)]
                self.assertEqual(got, expected, c.run.stdout)
                # No NUL byte left for the shell to complain of.
                self.assertNotIn("null byte", c.run.stderr)
                # Before the tools' lines.
                self.assertLess(c.lines.index(c.notes("board")[0]),
                                c.lines.index(f"{DIAGNOSE}: buffers: 3"))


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


def run_sh(steps, parameters, test_dir, root):
    """The run.sh LAVA's test shell writes for the definition (its
    parameters as shell variables, set -e, the test's folder, each step a
    line), with the absolute places the steps look in moved under root."""
    def under_root(match):
        words = [f"{root}{w}" if w.startswith("/") else w
                 for w in match[1].split(" ")]
        return f"for place in {' '.join(words)}; do"
    lines = [f"{name}='{value}'" for name, value in parameters.items()]
    lines += ["set -e", f"cd {shlex.quote(str(test_dir))}"]
    lines += [re.sub(r"for place in (.*?); do", under_root, step)
              for step in steps]
    lines.append('echo "<LAVA_SIGNAL_ENDRUN 0_fb-multiple-buffering 1>"')
    return "\n".join(lines) + "\n"


class RunStep(unittest.TestCase):
    """The definition's run steps as LAVA runs them, wherever the script
    and the tools are: from: git (lava/ in the test's folder), from: url
    (the static archive's folder there), from: inline (nothing there: the
    tools on PATH, a static archive's folder, or the Debian package)."""

    ARCHIVE = "fb-multiple-buffering-example_1.0.0_armhf-static"
    PACKAGE = "usr/share/fb-multiple-buffering-example/lava"

    def run_steps(self, layout, parameters=None):
        """layout: folder (test for the test's folder, bin for one on PATH,
        else under the fake root) -> the files there: script, tools."""
        c = Case(run=False)
        test_dir = c.dir / "lava-test"
        test_dir.mkdir()
        folders = {"test": test_dir, "bin": c.bin, "home": c.dir / "home"}
        for where, names in layout.items():
            first, _, rest = where.partition("/")
            folder = (folders[first] / rest if first in folders
                      else c.root / where)
            for name in names:
                if name == "script":
                    write(folder / SCRIPT.name, SCRIPT.read_text(), 0o755)
                else:
                    fake_tool(folder / name, *{DIAGNOSE: (THREE, 0),
                                               TIMING: (TIMED_THREE, 0)}[name])
        definition = yaml.safe_load(DEFINITION.read_text())
        if parameters is None:
            parameters = definition["params"]
        run = c.dir / "run.sh"
        write(run, run_sh(definition["run"]["steps"], parameters, test_dir,
                          c.root))
        ran = subprocess.run([SHELL, str(run)], env=c.env, capture_output=True,
                             text=True, timeout=30)
        self.assertEqual(ran.returncode, 0, ran.stdout + ran.stderr)
        lines = ran.stdout.splitlines()
        # The test shell reached its end: LAVA closes the run.
        self.assertEqual(lines[-1], "<LAVA_SIGNAL_ENDRUN 0_fb-multiple-buffering 1>")
        return lines, c

    def test_the_script_found(self):
        tools = ["script", DIAGNOSE, TIMING]
        table = [
            ("from: git, the archive at /opt",
             {"test/lava": ["script"], f"opt/{self.ARCHIVE}": tools}),
            ("from: url: the static archive itself",
             {f"test/{self.ARCHIVE}": tools}),
            ("from: inline, the archive's folder on PATH", {"bin": tools}),
            ("from: inline, the archive at /opt", {f"opt/{self.ARCHIVE}": tools}),
            ("from: inline, the archive in /", {self.ARCHIVE: tools}),
            ("from: inline, the archive in $HOME", {f"home/{self.ARCHIVE}": tools}),
            ("from: inline, the Debian package",
             {"bin": [DIAGNOSE, TIMING], self.PACKAGE: ["script"]}),
        ]
        for what, layout in table:
            with self.subTest(what):
                lines, _ = self.run_steps(layout)
                self.assertIn("tools: pass", lines, "\n".join(lines))
                self.assertIn("diagnosis: pass", lines)
                self.assertIn("wait-median: pass 0.03 ms", lines)

    def test_the_parameters_given(self):
        # The job's parameters (inline: at the test's level), or none at
        # all: the script's own defaults.
        lines, _ = self.run_steps({"bin": ["script", DIAGNOSE, TIMING]},
                                  {"DEVICE": "/dev/fb1", "MIN_BUFFERS": "4"})
        self.assertIn("buffers: fail 3 buffers", lines)
        self.assertIn(f"{DIAGNOSE}: buffers: 3", lines)
        lines, c = self.run_steps({"bin": ["script", DIAGNOSE, TIMING]}, {})
        self.assertIn("buffers: pass 3 buffers", lines)
        self.assertEqual((c.bin / f"{DIAGNOSE}.args").read_text(),
                         "--device /dev/fb0\n")

    def test_the_steps_under_shellcheck(self):
        # As the run.sh LAVA writes: the parameters set before the steps.
        shellcheck = shutil.which("shellcheck")
        if shellcheck is None:
            self.skipTest("no shellcheck")
        definition = yaml.safe_load(DEFINITION.read_text())
        with tempfile.TemporaryDirectory() as tmp:
            run = Path(tmp) / "run.sh"
            write(run, "#!/bin/sh\n" + run_sh(definition["run"]["steps"],
                                              definition["params"], tmp, ""))
            checked = subprocess.run([shellcheck, "-s", "sh", str(run)],
                                     capture_output=True, text=True)
            self.assertEqual(checked.returncode, 0, checked.stdout)

    def test_no_script_anywhere(self):
        # A tools case that fails, with the reason on the line before it;
        # the tools alone do not make a result.
        for layout in ({}, {"bin": [DIAGNOSE, TIMING]}):
            with self.subTest(layout):
                lines, _ = self.run_steps(layout)
                self.assertEqual(lines[-2], "tools: fail")
                self.assertRegex(lines[-3], r"^fb-multiple-buffering: no "
                                 r"fb-multiple-buffering\.sh in the test's folder, ")
                self.assertIn("/usr/share/fb-multiple-buffering-example/lava",
                              lines[-3])


class Documents(unittest.TestCase):
    def test_the_parameters_and_cases_in_the_documentation(self):
        definition = yaml.safe_load(DEFINITION.read_text())
        doc = DOC.read_text()
        for name, default in definition["params"].items():
            self.assertRegex(doc, rf"`{name}`[^\n]*\(default `{default}`")
        # The cases the script's head lists, in the documentation's table,
        # in the order they are reported.
        listed = re.findall(r"^#   ([a-z-]+) +(?:pass|the) ", SCRIPT.read_text(),
                            re.M)
        self.assertEqual(tuple(listed), CASES)
        table = doc[doc.index("## The test cases"):]
        table = table[:table.index("\n\n", table.index("| case |"))]
        self.assertEqual(tuple(re.findall(r"^\| `([a-z-]+)` \|", table, re.M)),
                         CASES)


if __name__ == "__main__":
    unittest.main()
