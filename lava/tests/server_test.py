#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""lavaserver.py's tooling without a server: the REST API's test cases read
into a record and judged, the job each case submits, the device dictionary
as lava-server's qemu template renders it (where lava-server is installed),
the processes its end looks for, and its waits."""

import io
import sys
import tempfile
import unittest
from contextlib import redirect_stdout
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "jobs"))

import lavajob  # noqa: E402
import lavaserver  # noqa: E402
from lavajob import Expect, Failure  # noqa: E402

SUITE = "0_fb-multiple-buffering"
TRIPLE = {"diagnosis": Expect("pass"), "buffers": Expect("pass", 3)}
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
        self.assertEqual(lavajob.judge(run, TRIPLE), [])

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
        for what, tests, health, problems in table:
            with self.subTest(what):
                self.assertEqual(lavajob.judge(
                    lavaserver.run_of(tests, health), TRIPLE), problems)

    def test_a_tools_case_that_failed(self):
        run = lavaserver.run_of([test(SUITE, "tools", "fail"),
                                 test(SUITE, "diagnosis", "fail"),
                                 test("lava", "job", "pass")], "Complete")
        expect = {"tools": Expect("fail")}
        self.assertEqual(lavajob.judge(run, expect), [])
        run = lavaserver.run_of([test(SUITE, "diagnosis", "skip"),
                                 test("lava", "job", "pass")], "Complete")
        self.assertEqual(lavajob.judge(run, expect),
                         ["no result for the test case tools"])


class Jobs(unittest.TestCase):
    def setUp(self):
        self.files = {"kernel": Path("/images/vmlinuz-6.12.1+deb12-armmp"),
                      "ramdisk": Path("/images/ramdisk.cpio"),
                      "archive": Path("/images/static.tar.gz"),
                      "repository": Path("/images/definition")}

    def job(self, name):
        return lavaserver.server_job(
            name, lavajob.ARCHES["armhf"], lavajob.CASES[name], self.files,
            "http://127.0.0.1:8000/static.tar.gz")

    def test_the_cases_the_server_runs(self):
        """By default the jobs its devices can run, the virt board's: the
        lab's six among them, the vkms board's job left to lava-run."""
        served = lavaserver.served_cases()
        for name in ("triple-buffer", "one-buffer", "no-display", "from-url",
                     "from-inline", "tools-missing"):
            self.assertIn(name, served)
        self.assertNotIn("vkms", served)

    def test_each_case_as_submitted(self):
        """lavajob.py's job, with the static archive over HTTP for from:
        url, and the device tag of its display."""
        for name, case in lavajob.CASES.items():
            with self.subTest(name):
                job = self.job(name)
                test = next(a["test"] for a in job["actions"] if "test" in a)
                definition = test["definitions"][0]
                self.assertEqual(definition["from"], case.source)
                if case.source == "url":
                    self.assertEqual(definition["repository"],
                                     "http://127.0.0.1:8000/static.tar.gz")
                self.assertEqual(job["tags"], ["display" if case.display
                                               else "no-display"])
                # The kernel's release, where a lab's query finds it.
                self.assertEqual(
                    job["job_name"], f"fb-multiple-buffering 6.12.1+deb12-"
                    f"armmp {name} (armhf virt, lava-server)")
                self.assertEqual(job["metadata"],
                                 {"kernel.release": "6.12.1+deb12-armmp"})
                # Everything else is lavajob.py's job for lava-run.
                theirs = lavajob.job_file(
                    name, lavajob.ARCHES["armhf"], case, *(
                        self.files[k] for k in ("kernel", "ramdisk",
                                                "archive", "repository")))
                for key in ("job_name", "tags", "metadata"):
                    job.pop(key)
                    theirs.pop(key, None)
                if case.source == "url":
                    next(a["test"] for a in theirs["actions"] if "test" in a)[
                        "definitions"][0]["repository"] = \
                        "http://127.0.0.1:8000/static.tar.gz"
                self.assertEqual(job, theirs)

    def test_the_dictionaries(self):
        own = (HERE.parent / "jobs" / "qemu-armhf-virt.jinja2").read_text()
        made = lavaserver.dictionaries(lavajob.ARCHES["armhf"])
        self.assertEqual(made["display"], own)
        self.assertNotIn(lavaserver.DISPLAY_OPTION, made["no-display"])
        self.assertIn("-no-reboot", made["no-display"])
        self.assertIn("cortex-a15", made["no-display"])


@unittest.skipUnless((TEMPLATES / "qemu.jinja2").exists(),
                     "lava-server's device types are not installed")
class Dictionary(unittest.TestCase):
    """The devices as lava-server renders them for a job: the display, or
    none."""

    def render(self, dictionary):
        import yaml
        with tempfile.TemporaryDirectory() as folder:
            (Path(folder) / "qemu-01.jinja2").write_text(dictionary)
            env = lavajob.device_templates([Path(folder), TEMPLATES])
            device = yaml.safe_load(env.get_template("qemu-01.jinja2")
                                    .render(arch="arm"))
        parameters = device["actions"]["boot"]["methods"]["qemu"][
            "parameters"]
        return " ".join(parameters["options"]), parameters.get("extra", [])

    def test_with_and_without_the_display(self):
        made = lavaserver.dictionaries(lavajob.ARCHES["armhf"])
        for tag, extra in (("display", [lavaserver.DISPLAY_OPTION,
                                        "-no-reboot"]),
                           ("no-display", ["-no-reboot"])):
            with self.subTest(tag):
                options, got = self.render(made[tag])
                self.assertIn("-machine virt,highmem=off", options)
                self.assertIn("-cpu cortex-a15", options)
                self.assertEqual(got, extra)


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


class FakeServer:
    """The REST API's answers, by path."""

    def __init__(self, answers):
        self.answers = answers
        self.url = "http://127.0.0.1:8000"

    def get(self, path):
        return self.answers[path]


class Server(unittest.TestCase):
    def test_nothing_left_by_a_server_that_never_started(self):
        with tempfile.TemporaryDirectory() as folder:
            server = lavaserver.Server(Path(folder), {})
            self.assertEqual(server.stop(), [])
            self.assertFalse(server.dispatcher.exists())

    def test_a_jobs_cases_over_pages(self):
        server = lavaserver.Server(Path("/nonexistent"), {})
        server.url = "http://127.0.0.1:8000"
        server.get = FakeServer({
            "/api/v0.2/jobs/7/suites/?limit=1000": {"results": [
                {"id": 1, "name": "lava"}, {"id": 2, "name": SUITE}]},
            "/api/v0.2/jobs/7/tests/?limit=1000": {
                "results": [{"suite": 1, "name": "job"}],
                "next": "http://127.0.0.1:8000/api/v0.2/jobs/7/tests/?page=2"},
            "/api/v0.2/jobs/7/tests/?page=2": {
                "results": [{"suite": 2, "name": "buffers"}], "next": None},
        }).get
        self.assertEqual(server.tests(7), [{"suite": "lava", "name": "job"},
                                           {"suite": SUITE,
                                            "name": "buffers"}])

    def test_pan_median_by_kernel(self):
        release = "6.12.1+deb12-armmp"
        by_name = ("/api/v0.2/jobs/?description__icontains=6.12.1%2Bdeb12-"
                   "armmp&state=Finished&limit=1000")
        by_metadata = ("/api/v0.2/jobs/?definition__icontains=kernel.release"
                       "%3A+6.12.1%2Bdeb12-armmp&limit=1000")
        answers = {
            by_name: {"results": [{"id": 3}, {"id": 4}]},
            by_metadata: {"results": [{"id": 3}, {"id": 4}]},
            "/api/v0.2/jobs/3/tests/?name=pan-median": {"results": [
                {"measurement": "0.4900000000"}]},
            "/api/v0.2/jobs/4/tests/?name=pan-median": {"results": [
                {"measurement": None}]},
            "/api/v0.2/jobs/3/metadata/": {"metadata": []},
        }
        with redirect_stdout(io.StringIO()) as out:
            problems = lavaserver.by_kernel(FakeServer(answers), release,
                                            {"a": 3, "b": 4})
        self.assertEqual(problems, [])
        lines = out.getvalue().splitlines()
        self.assertTrue(lines[0].startswith(f"pan-median on {release}: 0.49 "
                                            f"ms ({by_name}, then"))
        self.assertEqual(lines[1], "the jobs' metadata: none in /api/v0.2/"
                         f"jobs/3/metadata/; 2 jobs by {by_metadata}")
        answers["/api/v0.2/jobs/3/metadata/"] = {"metadata": [
            {"kernel.release": release}]}
        answers[by_name] = {"results": [{"id": 3}]}
        with redirect_stdout(io.StringIO()) as out:
            problems = lavaserver.by_kernel(FakeServer(answers), release,
                                            {"a": 3, "b": 4})
        self.assertEqual(problems, ["the query by the job's name misses jobs "
                                    "[4]"])
        self.assertIn(f"metadata: [{{'kernel.release': '{release}'}}] in",
                      out.getvalue())

    def test_the_devices(self):
        made = {"display": "D", "no-display": "N"}
        self.assertEqual(lavaserver.hosts(2, ["triple-buffer", "no-display"],
                                          made),
                         {"qemu-01": ("display", "D"),
                          "qemu-02": ("display", "D"),
                          "qemu-no-display": ("no-display", "N")})
        self.assertEqual(lavaserver.hosts(1, ["triple-buffer"], made),
                         {"qemu-01": ("display", "D")})

    def test_the_seconds_between_two_times(self):
        self.assertAlmostEqual(lavaserver.seconds(
            "2027-01-03T17:45:45.808416Z", "2027-01-03T17:46:03.792428Z"),
            17.984012)

    def test_what_still_runs(self):
        watched = {10: "50", 11: "51", 12: "52"}
        now = {10: (1, "50"), 11: (1, "99"), 13: (1, "52")}
        # 11 is another process by now; 12 ended.
        self.assertEqual(lavaserver.left_running(watched, now), [10])


class Logs(unittest.TestCase):
    def test_a_job_that_did_not_end_complete(self):
        log = "\n".join(
            ['- {"dt": "t", "lvl": "info", "msg": "start: 1 tmpfs-deploy"}',
             '- {"dt": "t", "lvl": "error", "msg": "Connection closed"}']
            + [f'- {{"dt": "t", "lvl": "debug", "msg": "step {i}"}}'
               for i in range(6)]
            + ['- {"dt": "t", "lvl": "results", "msg": {"case": "job"}}'])
        self.assertEqual(lavaserver.log_errors(log, last=3), [
            "info: start: 1 tmpfs-deploy", "error: Connection closed",
            "debug: step 4", "debug: step 5", "results: {'case': 'job'}"])
        self.assertEqual(lavaserver.log_errors(log, last=1), [
            "info: start: 1 tmpfs-deploy", "error: Connection closed",
            "results: {'case': 'job'}"])
        self.assertEqual(lavaserver.log_errors("- {lvl: error, msg: x", 2),
                         ["- {lvl: error, msg: x"])
        self.assertEqual(lavaserver.log_errors(""), [])


class Main(unittest.TestCase):
    """lavaserver.py as ctest runs it, without a server: its refusals and
    its skip."""

    def run_it(self, *args, **env):
        import os
        import subprocess
        with tempfile.TemporaryDirectory() as folder:
            return subprocess.run(
                [sys.executable, str(HERE.parent / "jobs" / "lavaserver.py"),
                 *args], env=dict(os.environ, **env), cwd=folder,
                capture_output=True, text=True)

    def test_refusals_and_the_skip(self):
        table = [
            ("no archive", ["--output", "o"], {}, 2, "--archive, --output"),
            ("a case it has not", ["--archive", "a", "--output", "o", "x"],
             {}, 2, "cases among triple-buffer, one-buffer"),
            ("no device", ["--archive", "a", "--output", "o", "--devices",
                           "0"], {}, 2, "one device or more"),
            ("FB_SKIP_BOARD=1", ["--archive", "a", "--output", "o",
                                 "--devices", "1", "no-display"],
             {"FB_SKIP_BOARD": "1"}, 77, "skipped: FB_SKIP_BOARD=1"),
        ]
        for what, args, env, status, said in table:
            with self.subTest(what):
                run = self.run_it(*args, **env)
                self.assertEqual(run.returncode, status)
                self.assertIn(said, run.stdout + run.stderr)


if __name__ == "__main__":
    unittest.main()
