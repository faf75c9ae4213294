#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The LAVA jobs' tooling without QEMU or lava-run: lava-run's log read into
its record (a recorded log of the triple-buffer job), the judging of
records, the device file and job written for a case, and the cases as
docs/board-farms.md gives them."""

import contextlib
import io
import os
import re
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path
from unittest import mock

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "jobs"))

import lavajob  # noqa: E402
from lavajob import Expect, Result, Run  # noqa: E402

LOG = HERE / "lava-run" / "triple-buffer.log"
DEFINITION = "0_fb-multiple-buffering"


def run(*cases, job="pass", errors=()):
    """A record of a job: its test cases as (case, result[, measurement])."""
    return Run([Result(DEFINITION, *c) for c in cases]
               + [Result("lava", "job", job)], job, list(errors))


class Log(unittest.TestCase):
    def test_a_recorded_job(self):
        record = lavajob.parse_log(LOG.read_text())
        self.assertEqual(record.job, "pass")
        self.assertEqual(record.errors, [])
        ours = [(r.case, r.result, r.measurement, r.units)
                for r in record.results if r.definition == DEFINITION]
        self.assertEqual(ours, [("diagnosis", "pass", None, None),
                                ("buffers", "pass", 3.0, "buffers"),
                                ("pan-timing", "pass", None, None),
                                ("pan-median", "pass", 2.52, "ms"),
                                ("wait-median", "pass", 0.02, "ms")])
        # LAVA's own steps are results too, but not the test's cases.
        self.assertEqual(record.case("login-action"), None)
        self.assertEqual(record.case("buffers").measurement, 3.0)
        # As the job prints them: the test's cases, not LAVA's own.
        self.assertEqual(lavajob.summary(record).splitlines(), [
            "  diagnosis: pass", "  buffers: pass 3 buffers", "  pan-timing: pass",
            "  pan-median: pass 2.52 ms", "  wait-median: pass 0.02 ms"])

    def test_a_job_that_failed(self):
        text = "\n".join([
            '{"dt": "t", "lvl": "target", "msg": "{\\"lvl\\": \\"results\\"}"}',
            '{"dt": "t", "lvl": "error", "msg": "JobError: Your job cannot terminate cleanly."}',
            'not a log line',
            '{"dt": "t", "lvl": "results", "msg": {"case": "diagnosis", '
            '"definition": "0_fb-multiple-buffering", "result": "fail"}}',
            # A results entry that is no case's, and a measurement that is
            # no number after one that is.
            '{"dt": "t", "lvl": "results", "msg": "a note"}',
            '{"dt": "t", "lvl": "results", "msg": {"case": "buffers", '
            '"definition": "0_fb-multiple-buffering", "result": "pass", '
            '"measurement": "3", "units": "buffers"}}',
            '{"dt": "t", "lvl": "results", "msg": {"case": "pan-median", '
            '"definition": "0_fb-multiple-buffering", "result": "pass", '
            '"measurement": "n/a", "units": "ms"}}',
            '{"dt": "t", "lvl": "results", "msg": {"case": "job", "definition": '
            '"lava", "error_msg": "lava-test-shell timed out", "result": "fail"}}',
        ])
        record = lavajob.parse_log(text)
        self.assertEqual(record.job, "fail")
        self.assertEqual(record.errors,
                         ["JobError: Your job cannot terminate cleanly."])
        self.assertEqual(record.case("diagnosis").result, "fail")
        self.assertEqual(record.case("buffers").measurement, 3.0)
        self.assertIsNone(record.case("pan-median").measurement)
        self.assertEqual(len(record.results), 4)
        self.assertEqual(lavajob.parse_log("").job, None)


class Judging(unittest.TestCase):
    def test_records_against_a_case(self):
        triple = lavajob.CASES["triple-buffer"].expect
        table = [
            ("as expected", run(("diagnosis", "pass"), ("buffers", "pass", 3.0)),
             []),
            ("two buffers", run(("diagnosis", "pass"), ("buffers", "pass", 2.0)),
             ["buffers: measurement 2.0, expected 3"]),
            ("a case failed", run(("diagnosis", "fail"), ("buffers", "pass", 3.0)),
             ["diagnosis: fail, expected pass"]),
            ("no result: the test shell ended early",
             run(("diagnosis", "pass"), job="fail", errors=["TestError"]),
             ["the job did not pass (its result: fail); errors: TestError",
              "no result for the test case buffers"]),
            ("buffers with no measurement", run(("diagnosis", "pass"), ("buffers", "pass")),
             ["buffers: measurement None, expected 3"]),
            ("a log without the job's own result",
             Run([Result(DEFINITION, "diagnosis", "pass"),
                  Result(DEFINITION, "buffers", "pass", 3.0)], None, []),
             ["the job did not pass (its result: None); errors: none"]),
        ]
        for what, record, problems in table:
            with self.subTest(what):
                self.assertEqual(lavajob.judge(record, triple), problems)
        self.assertEqual(lavajob.judge(run(("diagnosis", "fail")), {
            "diagnosis": Expect("fail")}), [])


class Documents(unittest.TestCase):
    def test_the_cases_in_the_documentation(self):
        # Each case's row: its over-allocation, its display, and each result
        # expected (with its measurement).
        doc = (HERE.parent.parent / "docs" / "board-farms.md").read_text()
        for name, case in lavajob.CASES.items():
            row = re.search(rf"^\| `lava\.{name}` \| (\d+) \| (\S+) \| (.*) \|$",
                            doc, re.M)
            self.assertIsNotNone(row, name)
            self.assertEqual(int(row[1]), case.overalloc)
            self.assertEqual(row[2] != "none", case.display)
            for test_case, want in case.expect.items():
                measured = ("" if want.measurement is None
                            else f" with {want.measurement:g}")
                self.assertIn(f"`{test_case}` {want.result}{measured}", row[3])


class Files(unittest.TestCase):
    def test_the_device_with_and_without_its_display(self):
        arch = lavajob.ARCHES["armhf"]
        for display in (True, False):
            options = lavajob.device_file(arch, display)["actions"]["boot"][
                "methods"]["qemu"]["parameters"]["options"]
            self.assertEqual(
                any(o.startswith("-device virtio-gpu-pci") for o in options),
                display)
            self.assertIn("-M virt,highmem=off", options)

    def test_the_job_of_a_case(self):
        arch = lavajob.ARCHES["armhf"]
        job = lavajob.job_file(
            "one-buffer", arch, lavajob.CASES["one-buffer"],
            Path("/cache/vmlinuz-6.12.95+deb12-armmp"), Path("/out/ramdisk.cpio"),
            Path("/out/archive.tar.gz"), Path("/out/definition"))
        deploy, _, test = (a[k] for a, k in zip(job["actions"],
                                                ("deploy", "boot", "test")))
        kernel = deploy["images"]["kernel"]
        # LAVA reads the path as it is: no %2B for the "+".
        self.assertEqual(kernel["url"], "file:///cache/vmlinuz-6.12.95+deb12-armmp")
        self.assertRegex(kernel["image_arg"], r"\bdrm_kms_helper\.drm_fbdev_overalloc=100\b")
        self.assertNotIn("=300", kernel["image_arg"])
        ramdisk = deploy["images"]["ramdisk"]
        self.assertEqual(ramdisk["url"], "file:///out/ramdisk.cpio")
        self.assertEqual(ramdisk["format"], "cpio.newc")
        self.assertEqual(ramdisk["overlays"]["archive"]["url"],
                         "file:///out/archive.tar.gz")
        self.assertEqual(test["definitions"][0]["repository"], "/out/definition")
        self.assertEqual(job["context"]["arch"], "arm")
        self.assertIn("one-buffer", job["job_name"])

    def test_the_definition_s_repository(self):
        # The test definition and its script, committed, as the job's
        # from: git reads them.
        with tempfile.TemporaryDirectory() as folder:
            repository = lavajob.definition_repository(Path(folder) / "definition")
            files = subprocess.run(["git", "-C", str(repository), "ls-files"],
                                   capture_output=True, text=True, check=True).stdout
            self.assertEqual(files.split(), ["lava/fb-multiple-buffering.sh",
                                             "lava/fb-multiple-buffering.yaml"])
            for name in files.split():
                self.assertEqual((repository / name).read_bytes(),
                                 (HERE.parent.parent / name).read_bytes())


class CommandLine(unittest.TestCase):
    def test_the_names_and_the_refusals(self):
        # --names, as the build reads the cases; a case without its
        # archive or folder is refused (status 2); FB_SKIP_BOARD=1 skips.
        names = subprocess.run([sys.executable, str(HERE.parent / "jobs" / "lavajob.py"),
                                "--names"], capture_output=True, text=True)
        self.assertEqual((names.returncode, names.stdout.split()),
                         (0, list(lavajob.CASES)))
        for args in ([], ["triple-buffer"], ["triple-buffer", "--archive", "a.tar.gz"],
                     ["--archive", "a.tar.gz", "--output", "out"], ["nine-buffers"]):
            with self.subTest(args), self.assertRaises(SystemExit) as refused, \
                    contextlib.redirect_stderr(io.StringIO()) as said:
                lavajob.main(args)
            self.assertEqual(refused.exception.code, 2)
            if args != ["nine-buffers"]:
                self.assertIn("a case, --archive and --output are needed", said.getvalue())
        with mock.patch.dict(os.environ, FB_SKIP_BOARD="1"), \
                contextlib.redirect_stdout(io.StringIO()):
            self.assertEqual(lavajob.main(["triple-buffer", "--archive", "a.tar.gz",
                                           "--output", "out"]), lavajob.SKIPPED)


if __name__ == "__main__":
    unittest.main()
