#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""lavaserver.py's tooling without a server: the REST API's test cases read
into a record and judged, the job each case submits, the device dictionary
as lava-server's qemu template renders it (where lava-server is installed),
the processes its end looks for, and its waits."""

import sys
import tarfile
import tempfile
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "jobs"))

import lavajob  # noqa: E402
import lavaserver  # noqa: E402
from lavajob import Failure  # noqa: E402

SUITE = "0_fb-multiple-buffering"
TEMPLATES = Path("/usr/share/lava-server/device-types")


def test(suite, name, result, measurement=None, unit="", metadata=""):
    """A test case as /api/v0.2/jobs/N/tests/ gives it, with its suite's
    name in place of its id."""
    return {"suite": suite, "name": name, "result": result,
            "measurement": measurement, "unit": unit, "metadata": metadata}


class Results(unittest.TestCase):
    def test_a_job_as_the_rest_api_gives_it(self):
        tests = [test("lava", "login-action", "pass", "2.27", "seconds"),
                 test(SUITE, "diagnosis", "pass"),
                 test(SUITE, "buffers", "pass", "3.0000000000", "buffers"),
                 test(SUITE, "pan-median", "pass", "0.4900000000", "ms"),
                 test("lava", "job", "pass")]
        run = lavaserver.run_of(tests, "Complete")
        self.assertEqual(run.job, "pass")
        self.assertEqual(run.errors, [])
        self.assertEqual(run.case("buffers").measurement, 3.0)
        self.assertEqual(run.case("pan-median").units, "ms")
        self.assertEqual(run.case("diagnosis").units, None)
        # LAVA's own steps are not the test's cases.
        self.assertEqual(run.case("login-action"), None)
        self.assertEqual(lavajob.judge(run, lavaserver.CASES_ON_SERVER[
            "triple-buffer"].expect), [])

    def test_what_went_wrong(self):
        table = [
            ("the test shell timed out: LAVA's error, and the cases missing",
             [test(SUITE, "diagnosis", "pass"),
              test("lava", "lava-test-shell", "fail",
                   metadata="error_msg: lava-test-shell timed out\n"),
              test("lava", "job", "fail",
                   metadata="error_type: Test\nerror_msg: timed out\n")],
             "Incomplete",
             ["the job did not pass (its result: fail); errors: job health "
              "Incomplete; lava-test-shell: lava-test-shell timed out; job: "
              "timed out",
              "no result for the test case buffers"]),
            ("a job that never ran: no cases at all",
             [], "Canceled",
             ["the job did not pass (its result: None); errors: job health "
              "Canceled",
              "no result for the test case diagnosis",
              "no result for the test case buffers"]),
            ("the run step found no script: the job passes with no case",
             [test("lava", SUITE, "pass"), test("lava", "job", "pass")],
             "Complete",
             ["no result for the test case diagnosis",
              "no result for the test case buffers"]),
        ]
        triple = lavaserver.CASES_ON_SERVER["triple-buffer"].expect
        for what, tests, health, problems in table:
            with self.subTest(what):
                self.assertEqual(lavajob.judge(
                    lavaserver.run_of(tests, health), triple), problems)

    def test_a_tools_case_that_failed(self):
        run = lavaserver.run_of([test(SUITE, "tools", "fail"),
                                 test(SUITE, "diagnosis", "fail"),
                                 test("lava", "job", "pass")], "Complete")
        expect = lavaserver.CASES_ON_SERVER["no-tools"].expect
        self.assertEqual(lavajob.judge(run, expect), [])
        run = lavaserver.run_of([test(SUITE, "diagnosis", "skip"),
                                 test("lava", "job", "pass")], "Complete")
        self.assertEqual(lavajob.judge(run, expect),
                         ["no result for the test case tools"])


class Jobs(unittest.TestCase):
    def setUp(self):
        self.files = {"kernel": Path("/images/vmlinuz"),
                      "ramdisk": Path("/images/ramdisk.cpio"),
                      "archive": Path("/images/static.tar.gz"),
                      "repository": Path("/images/definition")}

    def job(self, name):
        return lavaserver.server_job(
            name, lavajob.ARCHES["armhf"], lavaserver.CASES_ON_SERVER[name],
            self.files, "http://127.0.0.1:8000/static.tar.gz",
            "static/fb-multiple-buffering.yaml")

    @staticmethod
    def parts(job):
        deploy = next(a["deploy"] for a in job["actions"] if "deploy" in a)
        test = next(a["test"] for a in job["actions"] if "test" in a)
        return deploy["images"], test["definitions"][0]

    def test_each_case_as_submitted(self):
        # case: its definition's from, repository and path; the overlays;
        # the display; the over-allocation on the kernel command line.
        table = {
            "triple-buffer": ("git", "/images/definition",
                              "lava/fb-multiple-buffering.yaml",
                              ["lava", "archive"], True, 300),
            "one-buffer": ("git", "/images/definition",
                           "lava/fb-multiple-buffering.yaml",
                           ["lava", "archive"], True, 100),
            "no-display": ("git", "/images/definition",
                           "lava/fb-multiple-buffering.yaml",
                           ["lava", "archive"], False, 300),
            "from-url": ("url", "http://127.0.0.1:8000/static.tar.gz",
                         "static/fb-multiple-buffering.yaml",
                         ["lava", "archive"], True, 300),
            "no-tools": ("git", "/images/definition",
                         "lava/fb-multiple-buffering.yaml", ["lava"], True,
                         300),
        }
        self.assertEqual(sorted([*table, "from-inline"]),
                         sorted(lavaserver.CASES_ON_SERVER))
        for name, (source, repository, path, overlays, display,
                   overalloc) in table.items():
            with self.subTest(name):
                job = self.job(name)
                images, definition = self.parts(job)
                self.assertEqual((definition["from"], definition["repository"],
                                  definition["path"]),
                                 (source, repository, path))
                self.assertEqual(definition["params"]["DEVICE"], "/dev/fb0")
                self.assertEqual(list(images["ramdisk"]["overlays"]),
                                 overlays)
                self.assertEqual("extra_options" not in job["context"],
                                 display)
                self.assertIn(f"drm_fbdev_overalloc={overalloc}\"",
                              images["kernel"]["image_arg"])
                self.assertEqual(images["kernel"]["url"],
                                 "file:///images/vmlinuz")
                self.assertIn("lava-server", job["job_name"])
        self.assertEqual(self.job("no-display")["context"]["extra_options"],
                         [])

    def test_inline(self):
        """The definition in the job, without the params lava-server
        refuses there; the job's params give them."""
        images, definition = self.parts(self.job("from-inline"))
        self.assertEqual(definition["from"], "inline")
        carried = definition["repository"]
        self.assertNotIn("params", carried)
        own = lavajob.yaml.safe_load(lavajob.DEFINITION.read_text())
        self.assertEqual(carried, {k: v for k, v in own.items()
                                   if k != "params"})
        self.assertEqual(sorted(definition["params"]),
                         sorted(own["params"]))
        self.assertTrue(definition["path"].endswith(
            "/fb-multiple-buffering.yaml"))

    def test_the_definition_in_the_static_archive(self):
        with tempfile.TemporaryDirectory() as folder:
            archive = Path(folder) / "static.tar.gz"
            with tarfile.open(archive, "w:gz") as tar:
                for name in ("x-static/README", "x-static/lava/other/"
                             "fb-multiple-buffering.yaml",
                             "x-static/fb-multiple-buffering.yaml",
                             "x-static/fb-multiple-buffering.yaml.orig"):
                    info = tarfile.TarInfo(name)
                    tar.addfile(info)
            self.assertEqual(lavaserver.archive_definition(archive),
                             "x-static/fb-multiple-buffering.yaml")
            with tarfile.open(archive, "w:gz") as tar:
                tar.addfile(tarfile.TarInfo("x-static/README"))
            with self.assertRaisesRegex(Failure, "no fb-multiple-buffering"):
                lavaserver.archive_definition(archive)


@unittest.skipUnless((TEMPLATES / "qemu.jinja2").exists(),
                     "lava-server's device types are not installed")
class Dictionary(unittest.TestCase):
    """The device as lava-server renders it for a job: the machine, CPU,
    memory and display, and no network card."""

    def render(self, **context):
        import jinja2
        import yaml
        with tempfile.TemporaryDirectory() as folder:
            (Path(folder) / "qemu-01.jinja2").write_text(
                lavaserver.device_dictionary())
            env = jinja2.Environment(loader=jinja2.FileSystemLoader(
                [folder, str(TEMPLATES)]), autoescape=False)
            device = yaml.safe_load(env.get_template("qemu-01.jinja2")
                                    .render(arch="arm", **context))
        parameters = device["actions"]["boot"]["methods"]["qemu"][
            "parameters"]
        return parameters["command"], " ".join(parameters["options"]), \
            parameters.get("extra", [])

    def test_a_board_with_its_display(self):
        command, options, extra = self.render()
        self.assertEqual(command, "qemu-system-arm")
        for option in ("-cpu cortex-a15", "-machine virt,highmem=off",
                       "-m 256", "-net none"):
            self.assertIn(option, options)
        self.assertNotIn("-net user", options)
        self.assertEqual(extra, [lavaserver.DISPLAY_OPTION])

    def test_a_job_takes_the_display_off(self):
        self.assertEqual(self.render(extra_options=[])[2], [])


class Processes(unittest.TestCase):
    def test_what_is_below(self):
        # pid: (parent, start time)
        table = {1: (0, "1"), 10: (1, "50"), 11: (10, "51"), 12: (11, "52"),
                 13: (1, "53"), 20: (13, "54"), 30: (11, "55")}
        self.assertEqual(lavaserver.descendants({10}, table),
                         {11: "51", 12: "52", 30: "55"})
        self.assertEqual(lavaserver.descendants({10, 13}, table),
                         {11: "51", 12: "52", 30: "55", 20: "54"})
        self.assertEqual(lavaserver.descendants({12}, table), {})

    def test_this_process_in_proc(self):
        import os
        table = lavaserver.processes()
        self.assertEqual(table[os.getpid()][0], os.getppid())
        self.assertIn(os.getpid(), lavaserver.descendants({os.getppid()},
                                                          table))


class Waiting(unittest.TestCase):
    def test_ready(self):
        answers = iter([False, False, True])
        self.assertLess(lavaserver.wait_for("it", lambda: next(answers), 10),
                        5)

    def test_a_timeout(self):
        with self.assertRaisesRegex(Failure, r"^no answer after 1 s$"):
            lavaserver.wait_for("answer", lambda: False, 1)

    def test_a_service_that_ended(self):
        with self.assertRaisesRegex(
                Failure, "^gunicorn .exit status 1. ended while waiting for "
                "the worker$"):
            lavaserver.wait_for("the worker", lambda: False, 60,
                                lambda: "gunicorn (exit status 1)")


class Server(unittest.TestCase):
    def test_nothing_left_by_a_server_that_never_started(self):
        with tempfile.TemporaryDirectory() as folder:
            server = lavaserver.Server(Path(folder), 2)
            self.assertEqual(server.devices, ["qemu-01", "qemu-02"])
            server.stop()
            self.assertFalse(server.dispatcher.exists())


if __name__ == "__main__":
    unittest.main()
