#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The LAVA jobs of the emulated boards: the test definition
(lava/fb-multiple-buffering.yaml) run by lava-run on QEMU's virt board, as a
lab would run it, and judged from lava-run's log.

A job's parts are written into its output folder: the ramdisk (busybox,
the display's modules and init.sh, in cpio.newc format: the builder and the
kernel lookup are the board harness's), the device file (qemu-ARCH-virt.yaml
beside this file, with or without its display), the job
(fb-multiple-buffering-qemu.yaml, with this machine's files as its URLs)
and a git repository of the test definition and its script. lava-run then
validates the job (--validate) and runs it; its log (lava-run.log) is read
into one record of results, which the case's expectations judge.

  lavajob.py --arch armhf --archive STATIC.tar.gz --output DIR CASE
  lavajob.py --arch armhf --archive STATIC.tar.gz --images OUT
  lavajob.py --names

--images writes what a lab's qemu device deploys into OUT: the kernel
(vmlinuz-VERSION, Debian's), the ramdisk (ramdisk.cpio) and the static
archive, from the virt board's packages only (fetch-board-packages --virt),
and says what each is.

Exit status: 0 the case passed, 1 it failed (or no lava-run), 77 skipped
(FB_SKIP_BOARD=1, or not root: lava-run runs as root only), 2 a bad
argument."""

from __future__ import annotations

import argparse
import os
import re
import shutil
import stat
import subprocess
import sys
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Optional

import yaml

HERE = Path(__file__).resolve().parent
SOURCE = HERE.parent.parent
sys.path.insert(0, str(SOURCE / "tools" / "arm-board"))

from boardtest import Failure  # noqa: E402
from boardtest.boards import BOARDS, DEVICES, Board  # noqa: E402
from boardtest.initramfs import Entry, cpio_newc  # noqa: E402
from boardtest.kernel import (Kernel, debian_kernel, decompress,  # noqa: E402
                              fetch, module_load_order, module_name,
                              module_tree)

DEFINITION = SOURCE / "lava" / "fb-multiple-buffering.yaml"
SCRIPT = SOURCE / "lava" / "fb-multiple-buffering.sh"
JOB = HERE / "fb-multiple-buffering-qemu.yaml"
DISPLAY = "virtio-gpu-pci"
# lava-server's device types, which a device dictionary extends.
DEVICE_TYPES = Path(os.environ.get("FB_LAVA_DEVICE_TYPES",
                                   "/usr/share/lava-server/device-types"))
SKIPPED = 77


@dataclass(frozen=True)
class Arch:
    """What a job depends on for an architecture: the device file, the
    board whose kernel it boots, and LAVA's name for the architecture."""
    device: str
    board: str
    context: str


ARCHES = {
    "armhf": Arch("qemu-armhf-virt.yaml", "armhf", "arm"),
    "arm64": Arch("qemu-arm64-virt.yaml", "arm64", "arm64"),
}


@dataclass(frozen=True)
class Expect:
    """A test case's result, and its measurement where one is expected."""
    result: str
    measurement: Optional[float] = None


@dataclass(frozen=True)
class JobCase:
    """drm_fbdev_overalloc in per cent, whether the board has its display,
    and the results expected, by test case; where the test definition comes
    from (from: git, url or inline), where the static archive is put (an
    overlay of the ramdisk; None: not put there), MIN_BUFFERS, and the
    board harness's board whose kernel and display device the job takes,
    where it is not the architecture's virt board with virtio-gpu."""
    overalloc: int
    display: bool
    expect: dict[str, Expect]
    source: str = "git"
    overlay: Optional[str] = "/opt"
    min_buffers: Optional[str] = None  # None: the job template's
    dictionary: bool = False  # the device from its dictionary, rendered
    board: str = ""

    def device(self) -> str:
        """The display device, as DEVICES names it."""
        devices = BOARDS[self.board].devices if self.board else None
        return devices[0] if devices else DISPLAY


CASES = {
    "triple-buffer": JobCase(300, True, {"tools": Expect("pass"),
                                         "diagnosis": Expect("pass"),
                                         "scan-out": Expect("skip"),
                                         "buffers": Expect("pass", 3)}),
    "one-buffer": JobCase(100, True, {"buffers": Expect("fail", 1),
                                      "diagnosis": Expect("fail")}),
    "no-display": JobCase(300, False, {"diagnosis": Expect("fail")}),
    # The static archive alone: the definition, its script and the tools.
    "from-url": JobCase(300, True, {"tools": Expect("pass"),
                                    "diagnosis": Expect("pass"),
                                    "buffers": Expect("pass", 3)},
                        source="url", overlay=None),
    # The definition in the job, its parameters at the test's level.
    "from-inline": JobCase(300, True, {"tools": Expect("pass"),
                                       "diagnosis": Expect("pass"),
                                       "buffers": Expect("fail", 3)},
                           source="inline", min_buffers="4"),
    # The device as lava-server makes it: its dictionary rendered with
    # lava-server's qemu.jinja2 (skipped where lava-server is not
    # installed).
    "dictionary": JobCase(300, True, {"tools": Expect("pass"),
                                      "diagnosis": Expect("pass"),
                                      "buffers": Expect("pass", 3)},
                          dictionary=True),
    # An image that lost the tools: the job goes red.
    "tools-missing": JobCase(300, True, {"tools": Expect("fail"),
                                         "diagnosis": Expect("skip"),
                                         "pan-timing": Expect("skip")},
                             overlay="/srv"),
    # vkms (the board harness's vkms board: the Versatile Express board's
    # kernel with the vkms module, no device of QEMU's), whose frames' CRCs
    # show the display flipping.
    "vkms": JobCase(300, True, {"diagnosis": Expect("pass"),
                                "buffers": Expect("pass", 3),
                                "scan-out": Expect("pass")}, board="vkms"),
}


@dataclass(frozen=True)
class Result:
    """A test case as LAVA recorded it."""
    definition: str
    case: str
    result: str
    measurement: Optional[float] = None
    units: Optional[str] = None


@dataclass(frozen=True)
class Run:
    """What lava-run's log says: the test cases of the test definitions (in
    their order), the job's own result, and its errors."""
    results: list[Result]
    job: Optional[str]  # "pass", "fail", or None when the log has none
    errors: list[str]

    def case(self, name: str) -> Optional[Result]:
        return next((r for r in self.results if r.case == name
                     and r.definition != "lava"), None)


def parse_log(text: str) -> Run:
    """lava-run's log (its standard error): an entry a line, each a YAML
    flow mapping with its level (lvl) and message (msg); a result's message
    is a mapping with the definition, the case, its result and any
    measurement and units. The job's own result is the "job" case of the
    "lava" definition."""
    results: list[Result] = []
    errors: list[str] = []
    job = None
    for line in text.splitlines():
        # Only the results and errors are read: the rest is most of the log.
        if not line.startswith("{") or not re.search(
                r'"lvl": "(results|error)"', line):
            continue
        try:
            entry = yaml.safe_load(line)
        except yaml.YAMLError:
            continue
        if not isinstance(entry, dict):
            continue
        level, msg = entry.get("lvl"), entry.get("msg")
        if level == "results" and isinstance(msg, dict) and "case" in msg:
            try:
                measurement = (None if msg.get("measurement") is None
                               else float(msg["measurement"]))
            except ValueError:
                measurement = None
            result = Result(str(msg.get("definition", "")), str(msg["case"]),
                            str(msg.get("result", "")), measurement,
                            msg.get("units"))
            results.append(result)
            if result.definition == "lava" and result.case == "job":
                job = result.result
        elif level == "error":
            errors.append(str(msg))
    return Run(results, job, errors)


def judge(run: Run, expect: dict[str, Expect]) -> list[str]:
    """What differs from the expected results, a line each; none when the
    case passed."""
    problems: list[str] = []
    if run.job != "pass":
        problems.append(f"the job did not pass (its result: {run.job}); "
                        "errors: " + ("; ".join(run.errors) or "none"))
    for name, want in expect.items():
        got = run.case(name)
        if got is None:
            problems.append(f"no result for the test case {name}")
            continue
        if got.result != want.result:
            problems.append(f"{name}: {got.result}, expected {want.result}")
        if want.measurement is not None and got.measurement != want.measurement:
            problems.append(f"{name}: measurement {got.measurement}, expected "
                            f"{want.measurement:g}")
    return problems


def summary(run: Run) -> str:
    """The test cases, a line each, as the script prints them off LAVA."""
    lines = []
    for r in run.results:
        if r.definition == "lava":
            continue
        measured = ("" if r.measurement is None
                    else f" {r.measurement:g} {r.units or ''}".rstrip())
        lines.append(f"  {r.case}: {r.result}{measured}")
    return "\n".join(lines)


def ramdisk(kernel: Kernel, busybox_root: Path,
            display: str = DISPLAY) -> bytes:
    """busybox, the display's modules (of the display device DEVICES
    names) in load order (listed in /modules) and init.sh as /init, in
    cpio.newc format."""
    busybox = busybox_root / "bin" / "busybox"
    if not busybox.is_file():
        raise Failure(f"no {busybox}: fetch the board's packages again")
    deps, builtin = module_tree(kernel.modules)
    entries: list[Entry] = []
    for d in ["bin", "dev", "proc", "sys", "tmp", "root", "lib",
              "lib/modules"]:
        entries.append((d, stat.S_IFDIR | 0o755, b"", (0, 0)))

    def add(name: str, data: bytes, mode: int = 0o755) -> None:
        entries.append((name, stat.S_IFREG | mode, data, (0, 0)))

    add("bin/busybox", busybox.read_bytes())
    names = []
    for rel in module_load_order(kernel.modules, deps, builtin,
                                 DEVICES[display].modules):
        name = module_name(rel) + ".ko"
        add("lib/modules/" + name, decompress(kernel.modules / rel), 0o644)
        names.append(name)
    add("modules", "".join(n + "\n" for n in names).encode(), 0o644)
    add("init", (HERE / "init.sh").read_bytes())
    return cpio_newc(entries)


def device_file(arch: Arch, display: bool, device_name: str = DISPLAY
                ) -> dict:
    """The device, without its display when it has none or when its
    display is none of QEMU's (vkms)."""
    device = yaml.safe_load((HERE / arch.device).read_text())
    options = device["actions"]["boot"]["methods"]["qemu"]["parameters"][
        "options"]
    if not display or DEVICES[device_name].machine:
        options[:] = [o for o in options if not o.startswith("-device ")]
    return device


def dictionary_file(arch: Arch) -> Path:
    """The device dictionary of the architecture's board, for lava-server."""
    return HERE / arch.device.replace(".yaml", ".jinja2")


def device_templates(folders: list[Path]):
    """The jinja2 environment lava-server renders device dictionaries in,
    over the folders: its own where lava_common has one (from 2023.08 on,
    with the filters its device types use, such as 2026.10's
    qemu_guest_fs_interface), else the same settings: sandboxed, without
    escaping, with trim_blocks."""
    from jinja2 import FileSystemLoader
    loader = FileSystemLoader([str(folder) for folder in folders])
    try:
        from lava_common.jinja import create_device_templates_env
    except ImportError:
        from jinja2.sandbox import SandboxedEnvironment
        return SandboxedEnvironment(loader=loader, autoescape=False,
                                    trim_blocks=True)
    return create_device_templates_env(loader)


def render_dictionary(arch: Arch, device_types: Path) -> dict:
    """The device as lava-server renders its dictionary, given the job's
    context (arch)."""
    env = device_templates([HERE, device_types])
    return yaml.safe_load(env.get_template(dictionary_file(arch).name).render(
        arch=arch.context))


def file_url(path: Path) -> str:
    """A file's URL as LAVA reads it: the path as it is (LAVA does not
    undo percent-encoding, which Path.as_uri() gives a "+")."""
    return "file://" + str(path)


def archive_folder(archive: Path) -> str:
    """The static archive's folder, its name without .tar.gz."""
    return archive.name.removesuffix(".tar.gz")


def test_definition(case: JobCase, template: dict, archive: Path,
                    repository: Path) -> dict:
    """The job's test definition for the case's source, from the template's
    (from: git): from: url is the static archive itself, whose folder holds
    the definition, its script and the tools; from: inline is the
    definition file without its params, which lava-server refuses there:
    they go at the test's level, as parameters."""
    params = dict(template["params"])
    if case.min_buffers is not None:
        params["MIN_BUFFERS"] = case.min_buffers
    common = {"name": template["name"]}
    if case.source == "git":
        return dict(template, repository=str(repository), params=params)
    if case.source == "url":
        return {"from": "url", "repository": file_url(archive),
                "compression": "gz",
                "path": f"{archive_folder(archive)}/{DEFINITION.name}",
                **common, "params": params}
    definition = yaml.safe_load(DEFINITION.read_text())
    del definition["params"]
    return {"from": "inline", "repository": definition,
            "path": f"inline/{DEFINITION.name}", **common,
            "parameters": params}


def job_file(name: str, arch: Arch, case: JobCase, kernel: Path,
             ramdisk_path: Path, archive: Path, repository: Path) -> dict:
    """The job template with this machine's files, the case's
    over-allocation, test definition and overlay, and a job name of its
    own."""
    job = yaml.safe_load(JOB.read_text())
    job["job_name"] = f"fb-multiple-buffering {name} ({arch.board} virt)"
    job["context"]["arch"] = arch.context
    for action in job["actions"]:
        if "deploy" in action:
            images = action["deploy"]["images"]
            images["kernel"]["url"] = file_url(kernel)
            images["kernel"]["image_arg"] = re.sub(
                r"drm_fbdev_overalloc=\d+", f"drm_fbdev_overalloc="
                f"{case.overalloc}", images["kernel"]["image_arg"])
            images["ramdisk"]["url"] = file_url(ramdisk_path)
            overlays = images["ramdisk"]["overlays"]
            if case.overlay is None:
                del overlays["archive"]
            else:
                overlays["archive"]["url"] = file_url(archive)
                overlays["archive"]["path"] = case.overlay
        if "test" in action:
            definitions = action["test"]["definitions"]
            definitions[0] = test_definition(case, definitions[0], archive,
                                             repository)
    return job


def definition_repository(folder: Path) -> Path:
    """A git repository of the test definition and its script as they are
    in the sources (committed or not), laid out as in the project's: the
    job's from: git, offline."""
    shutil.rmtree(folder, ignore_errors=True)
    (folder / "lava").mkdir(parents=True)
    for path in (DEFINITION, SCRIPT):
        shutil.copy2(path, folder / "lava" / path.name)
    env = dict(os.environ, GIT_AUTHOR_NAME="board", GIT_AUTHOR_EMAIL="board@localhost",
               GIT_COMMITTER_NAME="board", GIT_COMMITTER_EMAIL="board@localhost")
    for command in (["init", "-q"], ["add", "lava"],
                    ["commit", "-q", "-m", "The test definition"]):
        subprocess.run(["git", "-C", str(folder)] + command, env=env,
                       check=True, capture_output=True)
    return folder


def lava_python() -> str:
    """The Python that lava-run runs on, which has lava_common."""
    first = Path(shutil.which("lava-run") or "").read_text().split("\n", 1)[0]
    return first[2:].strip() if first.startswith("#!") else "python3"


def check_definition() -> None:
    """The test definition, against lava_common's schema."""
    code = ("import sys, yaml\n"
            "from lava_common.schemas.test.testdef import validate\n"
            "validate(yaml.safe_load(open(sys.argv[1])))\n")
    run = subprocess.run([lava_python(), "-c", code, str(DEFINITION)],
                         capture_output=True, text=True)
    if run.returncode != 0:
        said = (run.stderr.strip().splitlines() or ["no message"])[-1]
        raise Failure(f"{DEFINITION.name} does not pass lava_common's "
                      f"schema: {said}")


def lava_run(job: Path, device: Path, job_id: str, output: Path,
             validate: bool) -> subprocess.CompletedProcess:
    command = ["lava-run", "--job-id", job_id, "--output-dir",
               str(output / ("validate" if validate else "run")),
               "--device", str(device), str(job)]
    if validate:
        command.insert(1, "--validate")
    return subprocess.run(command, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True)


def images(arch: Arch, archive: Optional[Path], output: Path,
           board: Optional[Board] = None, display: str = DISPLAY
           ) -> tuple[Kernel, Path]:
    """What a lab's qemu device deploys, in output: the ramdisk
    (ramdisk.cpio), with the display device's modules, and, where given, a
    copy of the kernel and of the static archive; the kernel and the
    ramdisk's path. The kernel is the board's (by default the virt
    board's, for which only its packages are fetched: fetch-board-packages
    --virt)."""
    virt = BOARDS[arch.board]
    board = board or virt
    cache = fetch(board.arch, *(["--virt"] if board is virt else []))
    kernel = debian_kernel(cache, board.kernels[0], board.kernel_folder)
    output.mkdir(parents=True, exist_ok=True)
    ramdisk_path = output / "ramdisk.cpio"
    ramdisk_path.write_bytes(ramdisk(kernel, cache / "busybox", display))
    if archive is not None:
        for path in (kernel.image, archive):
            shutil.copyfile(path, output / path.name)
    return kernel, ramdisk_path


def write_images(arch_name: str, archive: Path, output: Path) -> int:
    """lavajob.py --images OUT: the images, and what a job's deploy action
    names, a line each."""
    if not archive.is_file():
        raise Failure(f"no static archive {archive}: the {arch_name} build "
                      "makes it (docs/board-farms.md, \"Images a lab can "
                      "build\")")
    arch = ARCHES[arch_name]
    kernel, ramdisk_path = images(arch, archive, output)
    print(f"kernel: {output / kernel.image.name}")
    print(f"ramdisk: {ramdisk_path} (format: cpio.newc)")
    print(f"archive: {output / archive.name} (format: tar, path: /opt; or "
          f"the definition's from: url, path: {archive_folder(archive)}/"
          f"{DEFINITION.name})")
    print(f"device: {dictionary_file(arch)} "
          f"(lava-server) or {HERE / arch.device} (lava-run)")
    return 0


def job_board(name: str, case: JobCase, arch_name: str) -> Board:
    """The board whose kernel the case's job boots: its own, or the
    architecture's virt board; Failure where its own is of another
    architecture."""
    board = BOARDS[case.board or ARCHES[arch_name].board]
    if board.arch != arch_name:
        raise Failure(f"the {name} job is for {board.arch} only")
    return board


def run_case(name: str, arch_name: str, archive: Path, output: Path) -> int:
    arch = ARCHES[arch_name]
    case = CASES[name]
    started = time.monotonic()
    kernel, ramdisk_path = images(arch, None, output,
                                  job_board(name, case, arch_name),
                                  case.device())
    repository = definition_repository(output / "definition")
    device = output / "device.yaml"
    if case.dictionary:
        device.write_text(yaml.safe_dump(render_dictionary(arch, DEVICE_TYPES),
                                         sort_keys=False))
    else:
        device.write_text(yaml.safe_dump(
            device_file(arch, case.display, case.device()), sort_keys=False))
    job = output / "job.yaml"
    job.write_text(yaml.safe_dump(
        job_file(name, arch, case, kernel.image, ramdisk_path,
                 archive.resolve(), repository), sort_keys=False))
    check_definition()
    # A job id of its own: cases run at once, each with its own folders.
    job_id = f"{name}-{os.getpid()}"
    validated = lava_run(job, device, job_id, output, validate=True)
    (output / "lava-run-validate.log").write_text(validated.stderr)
    if validated.returncode != 0:
        checked = parse_log(validated.stderr)
        raise Failure("lava-run --validate: exit status "
                      f"{validated.returncode}: "
                      + " / ".join(checked.errors + [
                          r.case + ": " + r.result for r in checked.results
                          if r.result != "pass"] or (
                              validated.stdout + validated.stderr).strip()
                          .splitlines()[-3:]))
    ran = lava_run(job, device, job_id, output, validate=False)
    (output / "lava-run.log").write_text(ran.stderr)
    run = parse_log(ran.stderr)
    print(f"{name}: lava-run exit status {ran.returncode}, "
          f"{time.monotonic() - started:.1f} s; the test cases:")
    print(summary(run))
    problems = judge(run, case.expect)
    for p in problems:
        print(f"FAIL: {p}")
    print(f"(lava-run's log: {output / 'lava-run.log'})")
    return 1 if problems else 0


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("case", nargs="?", choices=sorted(CASES))
    parser.add_argument("--arch", default="armhf", choices=sorted(ARCHES))
    parser.add_argument("--archive", type=Path,
                        help="the static archive of the architecture")
    parser.add_argument("--output", type=Path)
    parser.add_argument("--names", action="store_true",
                        help="print the cases' names, one a line, and exit")
    parser.add_argument("--images", type=Path, metavar="OUT",
                        help="write the kernel, the ramdisk and the static "
                        "archive a lab's qemu device deploys into OUT, and "
                        "exit")
    args = parser.parse_args(argv)
    if args.names:
        print("\n".join(CASES))
        return 0
    if args.images:
        if not args.archive:
            parser.error("--images needs --archive")
        try:
            return write_images(args.arch, args.archive, args.images)
        except Failure as e:
            print(f"FAIL: {e}")
            return 1
    if not args.case or not args.archive or not args.output:
        parser.error("a case, --archive and --output are needed")
    if os.environ.get("FB_SKIP_BOARD") == "1":
        print("skipped: FB_SKIP_BOARD=1")
        return SKIPPED
    if shutil.which("lava-run") is None:
        print("FAIL: no lava-run: scripts/install-deps lava installs "
              "lava-dispatcher")
        return 1
    if os.geteuid() != 0:
        print("skipped: lava-run runs as root only")
        return SKIPPED
    if CASES[args.case].dictionary and not (DEVICE_TYPES / "qemu.jinja2").is_file():
        print(f"skipped: no {DEVICE_TYPES}/qemu.jinja2 (lava-server, "
              "scripts/install-deps lava)")
        return SKIPPED
    try:
        return run_case(args.case, args.arch, args.archive, args.output)
    except Failure as e:
        print(f"FAIL: {e}")
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
