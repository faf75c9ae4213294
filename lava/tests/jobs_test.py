#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The LAVA jobs' tooling without QEMU or lava-run: lava-run's log read into
its record (a recorded log of the triple-buffer job), the judging of
records, the device file and job written for a case, and the cases as
docs/board-farms.md gives them."""

import io
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path
from types import SimpleNamespace
from unittest import mock

import yaml

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "jobs"))

import lavajob  # noqa: E402
from lavajob import Expect, Result, Run  # noqa: E402

LOG = HERE / "lava-run" / "triple-buffer.log"
ARCHIVE = Path("/out/fb-multiple-buffering-example_1.0.0_armhf-static.tar.gz")
DEFINITION = "0_fb-multiple-buffering"
DOC = (HERE.parent.parent / "docs" / "board-farms.md").read_text()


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
        self.assertEqual(ours, [("tools", "pass", None, None),
                                ("diagnosis", "pass", None, None),
                                ("scan-out", "skip", None, None),
                                ("buffers", "pass", 3.0, "buffers"),
                                ("pan-timing", "pass", None, None),
                                ("pan-median", "pass", 0.61, "ms"),
                                ("wait-median", "pass", 0.01, "ms")])
        # LAVA's own steps are results too, but not the test's cases.
        self.assertEqual(record.case("login-action"), None)
        self.assertEqual(record.case("buffers").measurement, 3.0)

    def test_a_job_that_failed(self):
        text = "\n".join([
            '{"dt": "t", "lvl": "target", "msg": "{\\"lvl\\": \\"results\\"}"}',
            '{"dt": "t", "lvl": "error", "msg": "JobError: Your job cannot terminate cleanly."}',
            'not a log line',
            '{"dt": "t", "lvl": "results", "msg": {"case": "diagnosis", '
            '"definition": "0_fb-multiple-buffering", "result": "fail"}}',
            '{"dt": "t", "lvl": "results", "msg": {"case": "job", "definition": '
            '"lava", "error_msg": "lava-test-shell timed out", "result": "fail"}}',
        ])
        record = lavajob.parse_log(text)
        self.assertEqual(record.job, "fail")
        self.assertEqual(record.errors,
                         ["JobError: Your job cannot terminate cleanly."])
        self.assertEqual(record.case("diagnosis").result, "fail")
        self.assertEqual(lavajob.parse_log("").job, None)


class Judging(unittest.TestCase):
    def test_records_against_a_case(self):
        triple = {"diagnosis": Expect("pass"), "buffers": Expect("pass", 3)}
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
        ]
        for what, record, problems in table:
            with self.subTest(what):
                self.assertEqual(lavajob.judge(record, triple), problems)
        self.assertEqual(lavajob.judge(run(("diagnosis", "fail")), {
            "diagnosis": Expect("fail")}), [])


class Documents(unittest.TestCase):
    def test_the_cases_in_the_documentation(self):
        # Each case's row: its over-allocation, its display, where the
        # definition and the tools come from, and each result expected
        # (with its measurement).
        for name, case in lavajob.CASES.items():
            row = re.search(rf"^\| `lava\.{name}` \| (\d+) \| (\S+) \| (.*) \| "
                            r"(.*) \|$", DOC, re.M)
            self.assertIsNotNone(row, name)
            self.assertEqual(int(row[1]), case.overalloc)
            self.assertEqual(row[2] != "none", case.display)
            self.assertIn(f"`{case.source}`", row[3])
            self.assertIn(f"`{case.overlay}`" if case.overlay else "none",
                          row[3])
            for test_case, want in case.expect.items():
                measured = ("" if want.measurement is None
                            else f" with {want.measurement:g}")
                self.assertIn(f"`{test_case}` {want.result}{measured}", row[4])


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
        # vkms is none of QEMU's devices: the board has no -device at all.
        options = lavajob.device_file(arch, True, "vkms")["actions"]["boot"][
            "methods"]["qemu"]["parameters"]["options"]
        self.assertEqual([o for o in options if o.startswith("-device")], [])
        self.assertEqual(lavajob.CASES["vkms"].device(), "vkms")
        self.assertEqual(lavajob.CASES["triple-buffer"].device(),
                         "virtio-gpu-pci")

    def test_the_board_of_a_case(self):
        """The vkms job boots the vkms board's kernel, on armhf only; the
        others the architecture's virt board's."""
        for name, arch, board in [("vkms", "armhf", "vkms"),
                                  ("triple-buffer", "armhf", "armhf"),
                                  ("triple-buffer", "arm64", "arm64")]:
            with self.subTest(name, arch=arch):
                self.assertIs(lavajob.job_board(name, lavajob.CASES[name],
                                                arch),
                              lavajob.BOARDS[board])
        with self.assertRaisesRegex(lavajob.Failure,
                                    "^the vkms job is for armhf only$"):
            lavajob.job_board("vkms", lavajob.CASES["vkms"], "arm64")

    def test_the_job_of_a_case(self):
        arch = lavajob.ARCHES["armhf"]
        job = lavajob.job_file(
            "one-buffer", arch, lavajob.CASES["one-buffer"],
            Path("/cache/vmlinuz-6.12.95+deb12-armmp"), Path("/out/ramdisk.cpio"),
            ARCHIVE, Path("/out/definition"))
        deploy, _, test = (a[k] for a, k in zip(job["actions"],
                                                ("deploy", "boot", "test")))
        kernel = deploy["images"]["kernel"]
        # LAVA reads the path as it is: no %2B for the "+".
        self.assertEqual(kernel["url"], "file:///cache/vmlinuz-6.12.95+deb12-armmp")
        self.assertIn("drm_kms_helper.drm_fbdev_overalloc=100", kernel["image_arg"])
        self.assertNotIn("=300", kernel["image_arg"])
        ramdisk = deploy["images"]["ramdisk"]
        self.assertEqual(ramdisk["format"], "cpio.newc")
        self.assertEqual(ramdisk["overlays"]["archive"]["url"],
                         "file://" + str(ARCHIVE))
        self.assertEqual(test["definitions"][0]["repository"], "/out/definition")
        self.assertEqual(job["context"]["arch"], "arm")
        self.assertIn("one-buffer", job["job_name"])


    def test_the_definition_from_each_source(self):
        steps = yaml.safe_load(lavajob.DEFINITION.read_text())["run"]["steps"]
        for name in ("from-url", "from-inline", "tools-missing"):
            with self.subTest(name):
                job = make_job(name)
                definition = test_action(job)["definitions"][0]
                overlays = deploy_action(job)["images"]["ramdisk"]["overlays"]
                self.assertEqual(definition["name"], "fb-multiple-buffering")
                if name == "from-url":
                    # The static archive is the definition's repository; no
                    # overlay is needed.
                    self.assertEqual(definition["repository"], "file://" + str(ARCHIVE))
                    self.assertEqual(definition["compression"], "gz")
                    self.assertEqual(definition["path"], "fb-multiple-buffering-"
                                     "example_1.0.0_armhf-static/fb-multiple-"
                                     "buffering.yaml")
                    self.assertNotIn("archive", overlays)
                elif name == "from-inline":
                    self.assertNotIn("params", definition["repository"])
                    self.assertEqual(definition["repository"]["run"]["steps"], steps)
                    self.assertEqual(definition["parameters"]["MIN_BUFFERS"], "4")
                    self.assertEqual(overlays["archive"]["path"], "/opt")
                else:
                    self.assertEqual(overlays["archive"]["path"], "/srv")
                    self.assertEqual(definition["from"], "git")


class Images(unittest.TestCase):
    def test_the_images_a_lab_builds(self):
        # lavajob.py --images OUT, with the virt board's packages faked: the
        # kernel, the ramdisk and the archive in OUT, a line each saying
        # what it is.
        with tempfile.TemporaryDirectory() as tmp:
            tmp = Path(tmp)
            kernel = tmp / "cache" / "vmlinuz-6.12.95+deb12-armmp"
            kernel.parent.mkdir()
            kernel.write_bytes(b"kernel")
            archive = tmp / ARCHIVE.name
            archive.write_bytes(b"archive")
            fetched = []
            out = tmp / "images"
            with mock.patch.object(lavajob, "fetch", lambda *a: fetched.append(a)
                                   or tmp / "cache"), \
                 mock.patch.object(lavajob, "debian_kernel",
                                   lambda *a: SimpleNamespace(image=kernel)), \
                 mock.patch.object(lavajob, "ramdisk", lambda *a: b"cpio"), \
                 mock.patch("sys.stdout", new_callable=io.StringIO) as said:
                status = lavajob.main(["--arch", "armhf", "--archive", str(archive),
                                       "--images", str(out)])
            self.assertEqual(status, 0, said.getvalue())
            self.assertEqual(fetched, [("armhf", "--virt")])
            self.assertEqual({p.name: p.read_bytes() for p in out.iterdir()},
                             {kernel.name: b"kernel", "ramdisk.cpio": b"cpio",
                              ARCHIVE.name: b"archive"})
            lines = said.getvalue().splitlines()
            self.assertEqual([line.split(":")[0] for line in lines],
                             ["kernel", "ramdisk", "archive", "device"])
            self.assertIn(str(out / kernel.name), lines[0])
            self.assertIn("qemu-armhf-virt.jinja2", lines[3])
            # No archive: one line saying so, and status 1.
            with mock.patch("sys.stdout", new_callable=io.StringIO) as said:
                status = lavajob.main(["--archive", str(tmp / "none.tar.gz"),
                                       "--images", str(out)])
            self.assertEqual(status, 1)
            self.assertRegex(said.getvalue(), r"^FAIL: no static archive ")
        # --images needs --archive.
        with mock.patch("sys.stderr", new_callable=io.StringIO), \
                self.assertRaises(SystemExit) as exit:
            lavajob.main(["--images", "/tmp/out"])
        self.assertEqual(exit.exception.code, 2)


def make_job(name):
    return lavajob.job_file(
        name, lavajob.ARCHES["armhf"], lavajob.CASES[name],
        Path("/cache/vmlinuz"), Path("/out/ramdisk.cpio"), ARCHIVE,
        Path("/out/definition"))


def test_action(job):
    return next(a["test"] for a in job["actions"] if "test" in a)


def deploy_action(job):
    return next(a["deploy"] for a in job["actions"] if "deploy" in a)


def documented_tests():
    """The test actions docs/board-farms.md gives for a lab to copy, by the
    source of their definition."""
    blocks = re.findall(r"^```yaml\n(- test:\n.*?)^```$", DOC, re.M | re.S)
    tests = [yaml.safe_load(b)[0]["test"] for b in blocks]
    return {t["definitions"][0]["from"]: t for t in tests}


# Validates the jobs given on standard input (JSON) with lava_common's
# schema, as lavacli jobs validate does (not strict), and with lava-server's
# own, which its submission uses, where lava-server is installed.
CHECK = """
import json, sys
from lava_common.schemas import validate
try:
    from django.conf import settings
    settings.configure(EXTRA_CONTEXT_VARIABLES=[])
    from lava_scheduler_app.schema import validate_submission
except ImportError:
    validate_submission = None
out = []
for job in json.load(sys.stdin):
    errors = []
    try:
        validate(job, strict=False)
    except Exception as e:
        errors.append(f"lava_common: {e}")
    if validate_submission:
        try:
            validate_submission(job)
        except Exception as e:
            errors.append(f"lava-server: {e}")
    out.append(errors)
print(json.dumps({"server": validate_submission is not None, "errors": out}))
"""


class Schemas(unittest.TestCase):
    def test_the_documented_jobs(self):
        tests = documented_tests()
        self.assertEqual(sorted(tests), ["git", "inline", "url"])
        inline = tests["inline"]["definitions"][0]
        # lava-server keeps only these in an inline definition: the
        # parameters go at the test's level.
        self.assertLessEqual(set(inline["repository"]),
                             {"metadata", "install", "run", "parse"})
        self.assertIn("parameters", inline)
        definition = yaml.safe_load(lavajob.DEFINITION.read_text())
        self.assertEqual(inline["repository"]["run"], definition["run"])
        self.assertEqual(inline["parameters"], definition["params"])
        url = tests["url"]["definitions"][0]
        self.assertEqual(url["path"], archive_name(url["repository"])
                         + "/fb-multiple-buffering.yaml")

    def test_the_jobs_against_lavas_schemas(self):
        if shutil.which("lava-run") is None:
            self.skipTest("no lava-dispatcher (scripts/install-deps lava)")
        template = yaml.safe_load(lavajob.JOB.read_text())
        jobs = {f"the documented job, from: {source}":
                dict(template, actions=[a if "test" not in a else {"test": t}
                                        for a in template["actions"]])
                for source, t in documented_tests().items()}
        jobs.update({f"the suite's {name}": make_job(name)
                     for name in lavajob.CASES})
        # A definition with params inline is what lava-server refuses.
        refused = make_job("from-inline")
        test_action(refused)["definitions"][0]["repository"]["params"] = {}
        checked = subprocess.run([lavajob.lava_python(), "-c", CHECK],
                                 input=json.dumps([*jobs.values(), refused]),
                                 capture_output=True, text=True)
        self.assertEqual(checked.returncode, 0, checked.stderr)
        report = json.loads(checked.stdout)
        for what, errors in zip(jobs, report["errors"]):
            with self.subTest(what):
                self.assertEqual(errors, [])
        if not report["server"]:
            self.skipTest("no lava-server: its schema not checked")
        self.assertTrue(any("['repository']['params']" in e
                            for e in report["errors"][-1]), report["errors"][-1])


# lava-server's device types, which a device dictionary extends.
DEVICE_TYPES = Path(os.environ.get("FB_LAVA_DEVICE_TYPES",
                                   "/usr/share/lava-server/device-types"))


class Dictionaries(unittest.TestCase):
    def test_the_device_dictionaries_rendered(self):
        # As lava-server renders them (a sandboxed jinja2 environment, with
        # the job's context): the QEMU command each board needs, and the
        # display device.
        if not (DEVICE_TYPES / "qemu.jinja2").is_file():
            self.skipTest(f"no {DEVICE_TYPES}/qemu.jinja2 (lava-server)")
        from jinja2.sandbox import SandboxedEnvironment
        from jinja2 import FileSystemLoader
        env = SandboxedEnvironment(
            loader=FileSystemLoader([str(HERE.parent / "jobs"), str(DEVICE_TYPES)]),
            autoescape=False, trim_blocks=True)
        table = [("armhf", "qemu-system-arm", "-machine virt,highmem=off",
                  "-cpu cortex-a15"),
                 ("arm64", "qemu-system-aarch64", "-machine virt",
                  "-cpu cortex-a53")]
        for arch_name, command, machine, cpu in table:
            with self.subTest(arch_name):
                arch = lavajob.ARCHES[arch_name]
                name = arch.device.replace(".yaml", ".jinja2")
                device = yaml.safe_load(env.get_template(name).render(
                    arch=arch.context))
                qemu = device["actions"]["boot"]["methods"]["qemu"]["parameters"]
                self.assertEqual(qemu["command"], command)
                for option in (machine, cpu, "-m 256"):
                    self.assertIn(option, qemu["options"])
                self.assertIn("-device virtio-gpu-pci,romfile=", qemu["extra"])
                # The same board as the device file lava-run is given.
                own = lavajob.device_file(arch, True)["actions"]["boot"][
                    "methods"]["qemu"]["parameters"]
                self.assertEqual(own["command"], command)
                self.assertIn(machine.replace("-machine", "-M"), own["options"])
                self.assertIn(cpu, own["options"])
                self.assertIn(arch.context, device["available_architectures"])


def archive_name(url):
    return url.rsplit("/", 1)[-1].removesuffix(".tar.gz")


if __name__ == "__main__":
    unittest.main()
