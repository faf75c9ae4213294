#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The LAVA jobs on a real lava-server, as a lab runs them: Debian's
lava-server with a private PostgreSQL cluster, its web service (gunicorn),
its publisher and its scheduler, and a lava-worker with qemu devices, each
its own process, on free ports of 127.0.0.1 only. The jobs are lavajob.py's
cases (its kernel, ramdisk, jobs and expectations; the static archive of
from: url served over HTTP on 127.0.0.1), submitted with lavacli and read
back through the REST API (/api/v0.2/jobs/N/tests/).

What it sets up, in a temporary folder that is removed at the end: a
PostgreSQL cluster (initdb as the user postgres, a unix socket in that
folder and no TCP port), lava-server's settings in LAVA_JSON_SETTINGS (the
database, the secret key, the device dictionaries and the job output; the
files in /etc/lava-server are left as they are, but for a dispatcher
configuration named after this run's worker, which only sets the prefix of
its jobs' folders and is removed afterwards), a superuser with a token, the
device type qemu, the worker and its devices with their dictionaries
(lava/jobs/qemu-ARCH-virt.jinja2, set with lavacli; tagged display, and
one without the display for the case with none), and lavacli's identity in
a HOME of its own. Everything it started is stopped, by process group, also
when a step fails. The logs of every process and the jobs' output stay in
the output folder (logs/, media/job-output/).

  lavaserver.py --arch armhf --archive STATIC.tar.gz --output DIR
                [--devices N] [CASE...]

Exit status: 0 every case passed, 1 one failed, 77 skipped (FB_SKIP_BOARD=1,
not root, or no lava-server on this machine), 2 a bad argument."""

from __future__ import annotations

import argparse
import base64
import functools
import http.server
import json
import os
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.parse
import urllib.request
from pathlib import Path
from typing import Callable, Optional

import yaml

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import lavajob  # noqa: E402
from lavajob import ARCHES, CASES, SKIPPED, JobCase, Result, Run  # noqa: E402
from lavajob import Failure  # noqa: E402

# A job's four minutes, with its download and the worker's start.
JOB_TIMEOUT = 300
# Each step of the set-up: a command, a service that answers.
STEP_TIMEOUT = 120
DEVICES = 3
PGBIN = Path("/usr/lib/postgresql")
DISPATCHER_D = Path("/etc/lava-server/dispatcher.d")
DISPATCHER_TMP = Path("/var/lib/lava/dispatcher/tmp")
DISPLAY_OPTION = "-device virtio-gpu-pci,romfile="
USER = "admin"


def dictionaries(arch: lavajob.Arch) -> dict[str, str]:
    """The device dictionaries, by device tag: the project's for the
    architecture (lava/jobs/qemu-ARCH-virt.jinja2), and the same without
    its display for the case with none (a dictionary's settings win over a
    job's context, so a job cannot take the display off)."""
    path = HERE / arch.device.replace(".yaml", ".jinja2")
    own = path.read_text()
    display = f"'{DISPLAY_OPTION}', "
    if display not in own:
        raise Failure(f"{path.name} does not set {display.strip(', ')} "
                      "in extra_options")
    return {"display": own, "no-display": own.replace(display, "")}


def kernel_release(kernel: Path) -> str:
    """The kernel's release, from Debian's file name (vmlinuz-RELEASE)."""
    return kernel.name.removeprefix("vmlinuz-")


def hosts(devices: int, names: list[str], dictionary: dict[str, str]
          ) -> dict[str, tuple[str, str]]:
    """The devices, by host name, with their tag and dictionary: the cases
    with a display share the number given; the one without has a device of
    its own, where it is among the names."""
    made = {f"qemu-{i:02d}": ("display", dictionary["display"])
            for i in range(1, devices + 1)}
    if any(not CASES[n].display for n in names):
        made["qemu-no-display"] = ("no-display", dictionary["no-display"])
    return made


def log_errors(log: str, last: int = 5) -> list[str]:
    """A job's log as the REST API gives it (/api/v0.2/jobs/N/logs/: YAML,
    an entry a line), for a job that did not end Complete: the entries
    before the first error or exception (what QEMU said, say), the errors
    and exceptions, then the last entries, each as "LEVEL: MESSAGE"."""
    try:
        entries = yaml.safe_load(log) or []
    except yaml.YAMLError:
        return log.strip().splitlines()[-last:]
    if not isinstance(entries, list):
        return []
    said = [f"{e.get('lvl')}: {e.get('msg')}" for e in entries
            if isinstance(e, dict)]
    bad = [i for i, line in enumerate(said)
           if line.startswith(("error:", "exception:"))]
    chosen = sorted(set(range(max(bad[0] - last, 0), bad[0]) if bad else ())
                    | set(bad) | set(range(max(len(said) - last, 0),
                                           len(said))))
    return [said[i] for i in chosen]


def server_job(name: str, arch: lavajob.Arch, case: JobCase,
               files: dict[str, Path], archive_url: str) -> dict:
    """lavajob.py's job for a case, for lava-server: the kernel's release in
    its name, as docs/board-farms.md tells a lab (and in its metadata,
    which lava-server 2023.01 keeps only in the definition), the static
    archive of from: url over HTTP, and the device tag for its display."""
    job = lavajob.job_file(name, arch, case, files["kernel"],
                           files["ramdisk"], files["archive"],
                           files["repository"])
    release = kernel_release(files["kernel"])
    job["job_name"] = f"fb-multiple-buffering {release} {name} " \
        f"({arch.board} virt, lava-server)"
    job["metadata"] = {"kernel.release": release}
    job["tags"] = ["display" if case.display else "no-display"]
    for action in job["actions"]:
        if "test" in action:
            definition = action["test"]["definitions"][0]
            if definition["from"] == "url":
                definition["repository"] = archive_url
    return job


def run_of(tests: list[dict], health: str) -> Run:
    """The record of a job from the REST API: its test cases
    (/api/v0.2/jobs/N/tests/, whose suite names come from
    /api/v0.2/jobs/N/suites/ as the definition), the job's own result (the
    job case of the lava suite), and the errors LAVA gave, with the job's
    health when it is not Complete."""
    results: list[Result] = []
    errors: list[str] = []
    job = None
    for t in tests:
        measurement = t.get("measurement")
        result = Result(t["suite"], t["name"], t["result"],
                        None if measurement is None else float(measurement),
                        t.get("unit") or None)
        results.append(result)
        if result.definition == "lava":
            if result.case == "job":
                job = result.result
            if result.result == "fail":
                metadata = yaml.safe_load(t.get("metadata") or "") or {}
                if isinstance(metadata, dict) and metadata.get("error_msg"):
                    errors.append(f"{result.case}: {metadata['error_msg']}")
    if health != "Complete":
        errors.insert(0, f"job health {health}")
    return Run(results, job, errors)


def settings(state: Path, media: Path, pg_port: int, events: int) -> dict:
    """lava-server's settings for this run (LAVA_JSON_SETTINGS, read after
    /etc/lava-server's files, so they win): the private cluster by its
    socket, the device dictionaries and an empty health-check folder of the
    run, the job output in the output folder, and the publisher's sockets
    on 127.0.0.1."""
    return {
        "DATABASES": {"default": {
            "ENGINE": "django.db.backends.postgresql", "NAME": "lavaserver",
            "USER": "postgres", "PASSWORD": "", "HOST": str(state / "pg"),
            "PORT": pg_port}},
        "SECRET_KEY": secrets.token_urlsafe(40),
        "ALLOWED_HOSTS": ["127.0.0.1"],
        "MEDIA_ROOT": str(media),
        "DJANGO_LOGFILE": str(state / "django.log"),
        "DEVICES_PATH": str(state / "devices"),
        "DEVICE_TYPES_PATHS": ["/usr/share/lava-server/device-types"],
        "HEALTH_CHECKS_PATH": str(state / "health-checks"),
        "EVENT_NOTIFICATION": True,
        "INTERNAL_EVENT_SOCKET": f"ipc://{state / 'events'}",
        "EVENT_SOCKET": f"tcp://127.0.0.1:{events}",
    }


def free_port() -> int:
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(what: str, ready: Callable[[], bool], timeout: float,
             alive: Callable[[], Optional[str]] = lambda: None) -> float:
    """Polls ready() until it is true; a Failure after timeout seconds, or
    at once when alive() names a process that ended. The time it took."""
    started = time.monotonic()
    while not ready():
        dead = alive()
        if dead:
            raise Failure(f"{dead} ended while waiting for {what}")
        if time.monotonic() - started > timeout:
            raise Failure(f"no {what} after {timeout:.0f} s")
        time.sleep(0.5)
    return time.monotonic() - started


def processes(running: bool = False) -> dict[int, tuple[int, str]]:
    """Every process's parent and start time (in clock ticks since boot),
    from /proc, by process id; with running, without the zombies (a
    process that ended, whose parent has not reaped it: in a container,
    PID 1 may never)."""
    table: dict[int, tuple[int, str]] = {}
    for stat in Path("/proc").glob("[0-9]*/stat"):
        try:
            fields = stat.read_text().rsplit(")", 1)[1].split()
        except (OSError, IndexError):
            continue
        if not (running and fields[0] == "Z"):
            table[int(stat.parent.name)] = (int(fields[1]), fields[19])
    return table


def left_running(watched: dict[int, str],
                 now: dict[int, tuple[int, str]]) -> list[int]:
    """The processes watched (by id, with their start time) that still run:
    a process id used again since is another process."""
    return sorted(pid for pid, start in watched.items()
                  if pid in now and now[pid][1] == start)


def descendants(pids: set[int], table: dict[int, tuple[int, str]]
                ) -> dict[int, str]:
    """The processes below these (QEMU runs in a session of its own under
    lava-run), with their start times, so that a process id used again by
    then is left alone."""
    found: dict[int, str] = {}
    todo = list(pids)
    while todo:
        parent = todo.pop()
        for pid, (ppid, start) in table.items():
            if ppid == parent and pid not in found:
                found[pid] = start
                todo.append(pid)
    return found


class Server:
    """lava-server and its worker for one run; stop() ends all of it."""

    def __init__(self, output: Path, devices: dict[str, tuple[str, str]]):
        """devices: by host name, its tag and its dictionary."""
        self.output = output
        self.logs = output / "logs"
        self.devices = devices
        self.name = f"fb-lava-{os.getpid()}"
        self.prefix = self.name + "-"
        # The run's files, made by start() and removed by stop().
        self.state = Path("/nonexistent")
        self.pg_data = self.state / "pg" / "data"
        self.processes: dict[str, subprocess.Popen] = {}
        self.dispatcher = DISPATCHER_D / f"{self.name}.yaml"
        self.token = secrets.token_hex(32)
        self.web = free_port()
        self.url = f"http://127.0.0.1:{self.web}"
        self.env: dict[str, str] = {}
        self.pg = None

    # -- commands and services

    def command(self, what: str, argv: list[str], user: str = "") -> str:
        """Runs a set-up command to its end (at most STEP_TIMEOUT); its
        standard output. Its output goes to logs/setup.log."""
        if user:
            argv = ["runuser", "-u", user, "--"] + argv
        with (self.logs / "setup.log").open("a") as log:
            log.write(f"$ {' '.join(argv)}\n")
            log.flush()
            try:
                run = subprocess.run(argv, env=self.env, cwd=self.state,
                                     stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=log,
                                     text=True, timeout=STEP_TIMEOUT,
                                     start_new_session=True)
            except subprocess.TimeoutExpired:
                raise Failure(f"{what}: no end after {STEP_TIMEOUT} s")
            log.write(run.stdout)
        if run.returncode != 0:
            raise Failure(f"{what}: exit status {run.returncode} (see "
                          f"{self.logs / 'setup.log'})")
        return run.stdout

    def manage(self, *args: str) -> str:
        return self.command("lava-server manage " + args[0],
                            ["lava-server", "manage", *args])

    def service(self, name: str, argv: list[str]) -> None:
        """Starts a service in a process group of its own; its output in
        logs/NAME.out."""
        out = (self.logs / f"{name}.out").open("w")
        self.processes[name] = subprocess.Popen(
            argv, env=self.env, cwd=self.state, stdin=subprocess.DEVNULL,
            stdout=out, stderr=subprocess.STDOUT, start_new_session=True)
        out.close()

    def ended(self) -> Optional[str]:
        """A service that ended, with its exit status, or None."""
        for name, process in self.processes.items():
            if process.poll() is not None:
                return f"{name} (exit status {process.returncode}, see " \
                    f"{self.logs / (name + '.out')})"
        return None

    def text(self, path: str) -> str:
        request = urllib.request.Request(
            self.url + path, headers={"Authorization": f"Token {self.token}"})
        try:
            with urllib.request.urlopen(request, timeout=30) as response:
                return response.read().decode(errors="replace")
        except (urllib.error.URLError, OSError) as e:
            raise Failure(f"GET {path}: {e}")

    def get(self, path: str) -> dict:
        try:
            return json.loads(self.text(path))
        except ValueError:
            raise Failure(f"GET {path}: not JSON")

    def answers(self, path: str) -> bool:
        try:
            self.get(path)
            return True
        except Failure:
            return False

    # -- the set-up

    def start(self) -> None:
        self.state = Path(tempfile.mkdtemp(prefix="fb-lava-server-"))
        self.pg_data = self.state / "pg" / "data"
        self.logs.mkdir(parents=True, exist_ok=True)
        (self.logs / "setup.log").write_text("")
        media = self.output / "media"
        shutil.rmtree(media, ignore_errors=True)
        media.mkdir(parents=True)
        for folder in ("devices", "health-checks", "home", "pg"):
            (self.state / folder).mkdir()
        # PostgreSQL runs as postgres, in a folder of its own.
        shutil.chown(self.state / "pg", "postgres")
        self.state.chmod(0o755)
        bins = sorted(PGBIN.glob("*/bin/initdb"))
        if not bins:
            raise Failure(f"no initdb in {PGBIN}: scripts/install-deps lava "
                          "installs postgresql")
        pg_bin = bins[-1].parent
        pg_port = free_port()
        events = free_port()
        publisher = free_port()
        self.env = dict(os.environ, HOME=str(self.state / "home"),
                        LC_ALL="C.UTF-8", LAVA_JSON_SETTINGS=base64.b64encode(
                            json.dumps(settings(self.state, media, pg_port,
                                                events)).encode()).decode())
        self.command("initdb", [str(pg_bin / "initdb"), "-D",
                                str(self.pg_data), "-U", "postgres",
                                "--auth=trust", "-E", "UTF8",
                                "--locale=C.UTF-8"], user="postgres")
        self.pg = (pg_bin, pg_port)
        self.command("pg_ctl start", [
            str(pg_bin / "pg_ctl"), "-D", str(self.pg_data), "-l",
            str(self.state / "pg" / "postgresql.log"), "-w", "-t",
            str(STEP_TIMEOUT), "-o",
            f"-k {self.state / 'pg'} -p {pg_port} -c listen_addresses=''",
            "start"], user="postgres")
        self.command("createdb", [str(pg_bin / "createdb"), "-h",
                                  str(self.state / "pg"), "-p", str(pg_port),
                                  "-U", "postgres", "lavaserver"],
                     user="postgres")
        self.manage("migrate", "--noinput")
        self.manage("users", "add", USER, "--superuser", "--staff",
                    "--passwd", secrets.token_hex(16))
        self.manage("tokens", "add", "--user", USER, "--secret", self.token)
        self.manage("device-types", "add", "qemu")
        said = self.manage("workers", "add", self.name)
        worker_token = said.split("Token:", 1)[-1].strip()
        for device, (tag, _) in self.devices.items():
            self.manage("devices", "add", device, "--device-type", "qemu",
                        "--worker", self.name, "--tags", tag)
        # The jobs' folders in /var/lib/lava/dispatcher/tmp, by a prefix of
        # this run: lava-server reads a worker's configuration from /etc.
        self.dispatcher.write_text(f"prefix: {self.prefix}\n")
        self.command("lavacli identities add", [
            "lavacli", "identities", "add", "--uri", self.url + "/RPC2",
            "--username", USER, "--token", self.token, "default"])

        gunicorn = shutil.which("gunicorn3") or shutil.which("gunicorn")
        if not gunicorn:
            raise Failure("no gunicorn3 or gunicorn (lava-server needs one)")
        # Threads rather than lava-server 2023.01's eventlet, which 2026's
        # does not depend on (Debian 13's backports).
        self.service("gunicorn", [
            gunicorn, "lava_server.wsgi", "--bind", f"127.0.0.1:{self.web}",
            "--workers", "2", "--worker-class", "gthread", "--threads", "8",
            "--timeout", "60",
            "--log-level", "info",
            "--log-file", str(self.logs / "gunicorn.log")])
        self.service("lava-publisher", [
            "lava-server", "manage", "lava-publisher", "--host", "127.0.0.1",
            "--port", str(publisher), "--level", "DEBUG", "--log-file",
            str(self.logs / "lava-publisher.log"), "--user", "root",
            "--group", "root"])
        self.service("lava-scheduler", [
            "lava-server", "manage", "lava-scheduler", "--event-url",
            f"tcp://127.0.0.1:{events}", "--level", "DEBUG", "--log-file",
            str(self.logs / "lava-scheduler.log"), "--user", "root",
            "--group", "root"])
        wait_for("answer from lava-server's web service",
                 lambda: self.answers("/api/v0.2/system/version/"),
                 STEP_TIMEOUT, self.ended)
        # The dictionaries as a lab sets them, through the server.
        for device, (_, dictionary) in self.devices.items():
            path = self.state / "devices-to-set" / f"{device}.jinja2"
            path.parent.mkdir(exist_ok=True)
            path.write_text(dictionary)
            self.command("lavacli devices dict set", [
                "lavacli", "devices", "dict", "set", device, str(path)])
        self.service("lava-worker", [
            "lava-worker", "--name", self.name, "--url", self.url,
            "--ws-url", f"http://127.0.0.1:{publisher}/ws/",
            "--token", worker_token, "--ping-interval", "2",
            "--worker-dir", str(self.state / "worker"),
            "--log-file", str(self.logs / "lava-worker.log"),
            "--level", "DEBUG"])
        wait_for(f"worker {self.name} online", lambda: self.get(
            f"/api/v0.2/workers/{self.name}/").get("state") == "Online",
            STEP_TIMEOUT, self.ended)

    # -- the jobs

    def submit(self, job: Path) -> int:
        said = self.command("lavacli jobs submit",
                            ["lavacli", "jobs", "submit", str(job)])
        try:
            return int(said.split()[0])
        except (IndexError, ValueError):
            raise Failure(f"lavacli jobs submit {job.name}: no job id, but "
                          f"{said.strip()!r}")

    def tests(self, job_id: int) -> list[dict]:
        """A job's test cases, with their suite's name."""
        suites = {s["id"]: s["name"] for s in self.get(
            f"/api/v0.2/jobs/{job_id}/suites/?limit=1000")["results"]}
        tests: list[dict] = []
        path: Optional[str] = f"/api/v0.2/jobs/{job_id}/tests/?limit=1000"
        while path:
            page = self.get(path)
            tests += [dict(t, suite=suites.get(t["suite"], ""))
                      for t in page["results"]]
            path = page.get("next") and page["next"][len(self.url):]
        return tests

    # -- the end

    def stop(self) -> list[str]:
        """Stops every service (SIGTERM to its process group, SIGKILL after
        10 s; the publisher, which waits 5 s for its queue on SIGTERM and
        keeps nothing, SIGKILL at once), what they started, and PostgreSQL;
        removes the run's files. What still runs then, a process a line.
        Never raises: it runs after a failure too."""
        table = processes()
        started = {p.pid for p in self.processes.values()}
        below = descendants(started, table)
        postmaster: dict[int, str] = {}
        try:
            pid = int((self.pg_data / "postmaster.pid").read_text().split()[0])
            postmaster = {pid: table[pid][1]} if pid in table else {}
        except (OSError, ValueError, IndexError):
            pass
        below.update(descendants(set(postmaster), table))
        for name, process in self.processes.items():
            if process.poll() is None:
                try:
                    os.killpg(process.pid, signal.SIGKILL
                              if name == "lava-publisher" else signal.SIGTERM)
                except ProcessLookupError:
                    pass
        deadline = time.monotonic() + 10
        for process in self.processes.values():
            try:
                process.wait(max(deadline - time.monotonic(), 0.1))
            except subprocess.TimeoutExpired:
                pass
        for process in self.processes.values():
            try:
                os.killpg(process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        now = processes()
        for pid, start in below.items():
            if pid in now and now[pid][1] == start:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        for process in self.processes.values():
            try:
                process.wait(10)
            except subprocess.TimeoutExpired:
                pass
        if self.pg is not None:
            pg_bin, _ = self.pg
            try:
                subprocess.run(["runuser", "-u", "postgres", "--",
                                str(pg_bin / "pg_ctl"), "-D", str(self.pg_data),
                                "-m", "immediate", "-w", "-t", "30", "stop"],
                               stdin=subprocess.DEVNULL, capture_output=True,
                               timeout=60)
            except subprocess.TimeoutExpired:
                pass
            pid_file = self.pg_data / "postmaster.pid"
            if pid_file.exists():
                try:
                    os.kill(int(pid_file.read_text().split()[0]),
                            signal.SIGKILL)
                except (ValueError, IndexError, OSError):
                    pass
        for name in ("pg/postgresql.log", "django.log"):
            if (self.state / name).exists():
                shutil.copy(self.state / name, self.logs / Path(name).name)
        self.dispatcher.unlink(missing_ok=True)
        for folder in DISPATCHER_TMP.glob(self.prefix + "*"):
            shutil.rmtree(folder, ignore_errors=True)
        if self.state.name.startswith("fb-lava-server-"):
            shutil.rmtree(self.state, ignore_errors=True)
        left = []
        for pid in left_running({**postmaster, **below}, processes(True)):
            try:
                name = Path(f"/proc/{pid}/comm").read_text().strip()
            except OSError:
                name = "?"
            left.append(f"{name} (pid {pid})")
        return left


class Archive(http.server.ThreadingHTTPServer):
    """The static archive's folder over HTTP, on 127.0.0.1, for the
    definition's from: url."""

    def __init__(self, folder: Path, log: Path):
        self.log = log.open("a")

        class Handler(http.server.SimpleHTTPRequestHandler):
            def log_message(handler, format, *args):  # noqa: N805
                self.log.write(format % args + "\n")
                self.log.flush()

        super().__init__(("127.0.0.1", 0),
                         functools.partial(Handler, directory=str(folder)))
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def url(self, name: str) -> str:
        return f"http://127.0.0.1:{self.server_address[1]}/{name}"

    def close(self) -> None:
        self.shutdown()
        self.server_close()
        self.log.close()


def served_cases() -> list[str]:
    """The cases the server's devices can run: those of the virt board,
    whose dictionary they have. A case on another board (vkms, with the
    Versatile Express board's kernel and its module) is lava-run's alone."""
    return [name for name, case in CASES.items() if not case.board]


def run_cases(names: list[str], arch_name: str, archive: Path, output: Path,
              devices: int) -> int:
    arch = ARCHES[arch_name]
    (output / "logs").mkdir(parents=True, exist_ok=True)
    began = time.monotonic()
    kernel, ramdisk = lavajob.images(arch, None, output)
    files = {"kernel": kernel.image, "ramdisk": ramdisk,
             "archive": archive, "repository": lavajob.definition_repository(
                 output / "definition")}
    devices_made = hosts(devices, names, dictionaries(arch))
    server = Server(output, devices_made)
    served = Archive(archive.parent, output / "logs" / "http.log") \
        if any(CASES[n].source == "url" for n in names) else None
    problems: dict[str, list[str]] = {}
    try:
        server.start()
        set_up = time.monotonic() - began
        print(f"lava-server {server.get('/api/v0.2/system/version/')['version']}"
              f" at {server.url}: set up in {set_up:.1f} s, worker "
              f"{server.name} with {devices} qemu devices with a display"
              + (" and one without" if len(devices_made) > devices else ""))
        ids = {}
        for name in names:
            job = output / f"{name}.yaml"
            job.write_text(yaml.safe_dump(server_job(
                name, arch, CASES[name], files,
                served.url(archive.name) if served else ""),
                sort_keys=False))
            ids[name] = server.submit(job)
        submitted = time.monotonic()
        rounds = -(-len(names) // devices)

        def finished() -> bool:
            return all(server.get(f"/api/v0.2/jobs/{i}/")["state"]
                       == "Finished" for i in ids.values())
        wait_for("end of the jobs", finished, JOB_TIMEOUT * rounds + 60,
                 server.ended)
        print(f"{len(names)} jobs: {time.monotonic() - submitted:.1f} s "
              "from their submission to the last one's end")
        for name, job_id in ids.items():
            job = server.get(f"/api/v0.2/jobs/{job_id}/")
            run = run_of(server.tests(job_id), job["health"])
            took = ""
            if job.get("start_time") and job.get("end_time"):
                took = f", {seconds(job['start_time'], job['end_time']):.1f}" \
                    " s on the worker"
            print(f"{name}: job {job_id} on {job['actual_device']}, "
                  f"{job['health']}{took}; the test cases:")
            print(lavajob.summary(run))
            problems[name] = lavajob.judge(run, CASES[name].expect)
            if job["health"] != "Complete":
                for line in log_errors(server.text(
                        f"/api/v0.2/jobs/{job_id}/logs/")):
                    print(f"  log: {line[:300]}")
        problems["by kernel"] = by_kernel(server, kernel_release(
            kernel.image), ids)
    except Failure as e:
        problems.setdefault("lava-server", []).append(str(e))
    finally:
        stopping = time.monotonic()
        if served:
            served.close()
        left = server.stop()
        if left:
            problems.setdefault("lava-server", []).append(
                "still running after its end: " + ", ".join(left))
        print(f"lava-server stopped and removed in "
              f"{time.monotonic() - stopping:.1f} s; "
              f"{time.monotonic() - began:.1f} s in all")
    for name, said in problems.items():
        for p in said:
            print(f"FAIL: {name}: {p}")
    print(f"(the logs: {output / 'logs'}; the jobs' output: "
          f"{output / 'media' / 'job-output'})")
    return 1 if any(problems.values()) else 0


def by_kernel(server: Server, release: str, ids: dict[str, int]
              ) -> list[str]:
    """The query docs/board-farms.md gives for pan-median on one kernel,
    through the REST API: the jobs whose name has the release, and their
    pan-median; what the job's metadata gave. Its problems, a line each."""
    query = urllib.parse.urlencode({"description__icontains": release,
                                    "state": "Finished", "limit": 1000})
    found = {j["id"] for j in server.get(f"/api/v0.2/jobs/?{query}")[
        "results"]}
    medians = []
    for job_id in sorted(found):
        medians += [t["measurement"] for t in server.get(
            f"/api/v0.2/jobs/{job_id}/tests/?name=pan-median")["results"]
            if t["measurement"] is not None]
    print(f"pan-median on {release}: "
          + ", ".join(f"{float(m):g}" for m in medians)
          + f" ms (/api/v0.2/jobs/?{query}, then each job's "
          "tests/?name=pan-median)")
    first = min(ids.values())
    kept = server.get(f"/api/v0.2/jobs/{first}/metadata/")["metadata"]
    query = urllib.parse.urlencode({
        "definition__icontains": f"kernel.release: {release}",
        "limit": 1000})
    print(f"the jobs' metadata: {kept or 'none'} in "
          f"/api/v0.2/jobs/{first}/metadata/; {len(server.get(f'/api/v0.2/jobs/?{query}')['results'])}"
          f" jobs by /api/v0.2/jobs/?{query}")
    missing = sorted(set(ids.values()) - found)
    return [f"the query by the job's name misses jobs {missing}"] \
        if missing else []


def seconds(start: str, end: str) -> float:
    """The seconds between two of the REST API's times."""
    from datetime import datetime

    def parse(t: str) -> datetime:
        return datetime.fromisoformat(t.replace("Z", "+00:00"))
    return (parse(end) - parse(start)).total_seconds()


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("cases", nargs="*", metavar="CASE",
                        help="the cases to run (default: all of the "
                        "virt board's)")
    parser.add_argument("--arch", default="armhf", choices=sorted(ARCHES))
    parser.add_argument("--archive", type=Path,
                        help="the static archive of the architecture")
    parser.add_argument("--output", type=Path)
    parser.add_argument("--devices", type=int, default=DEVICES,
                        help=f"qemu devices on the worker (default {DEVICES})")
    args = parser.parse_args(argv)
    unknown = [c for c in args.cases if c not in CASES]
    if unknown or not args.archive or not args.output or args.devices < 1:
        parser.error("--archive, --output, one device or more, and cases "
                     f"among {', '.join(CASES)} are needed")
    if os.environ.get("FB_SKIP_BOARD") == "1":
        print("skipped: FB_SKIP_BOARD=1")
        return SKIPPED
    if os.geteuid() != 0:
        print("skipped: lava-worker runs lava-run, which runs as root only")
        return SKIPPED
    if shutil.which("lava-server") is None:
        print("skipped: no lava-server on this machine (scripts/install-deps "
              "lava installs it where Debian has it)")
        return SKIPPED
    missing = [t for t in ("lavacli", "lava-worker", "lava-run")
               if shutil.which(t) is None]
    if missing:
        print(f"FAIL: no {' or '.join(missing)}: scripts/install-deps lava "
              "installs lavacli and lava-dispatcher")
        return 1
    # ctest's timeout, or a user's kill: the server is stopped all the same
    # (run_cases' finally), as on Ctrl-C.
    for stop in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(stop, lambda number, _: sys.exit(128 + number))
    try:
        return run_cases(args.cases or served_cases(), args.arch,
                         args.archive.resolve(), args.output.resolve(),
                         args.devices)
    except Failure as e:
        print(f"FAIL: {e}")
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
