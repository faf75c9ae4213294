# SPDX-License-Identifier: MIT
"""The board's initramfs: busybox, the modules, the executable under test
with its C library (none for a static one), fbset with its C library where
the case runs it, the board's shell (init.sh, probe.sh, trace.sh) and the
settings file init.sh reads."""

from __future__ import annotations

import os
import re
import shlex
import stat
import subprocess
from dataclasses import dataclass, field
from pathlib import Path
from typing import Optional

from . import Failure
from .boards import DEVICES, device_name
from .cases import (DIAGNOSE, INTERVAL, PAN_TIMING, PROGRAM, START_MARK,
                    Case, CrcCase, DiagnosisCase, GiveBackCase, HeldCase, MemoryCase,
                    PanTimingCase, RefusedPanCase, ScreensCase)
from .kernel import (Kernel, decompress, incomplete, module_load_order,
                     module_name, module_tree)

HERE = Path(__file__).resolve().parent

# (name, mode, data, (major, minor))
Entry = tuple[str, int, bytes, tuple[int, int]]


def cpio_newc(entries: list[Entry]) -> bytes:
    """An uncompressed cpio archive in the kernel's "newc" format."""
    out = bytearray()

    def pad() -> None:
        out.extend(b"\0" * (-len(out) % 4))

    for ino, (name, mode, data, rdev) in enumerate(
            entries + [("TRAILER!!!", 0, b"", (0, 0))], start=1):
        encoded = name.encode() + b"\0"
        fields = (ino, mode, 0, 0, 1, 0, len(data), 0, 0, rdev[0], rdev[1],
                  len(encoded), 0)
        out.extend(b"070701" + b"".join(b"%08X" % f for f in fields))
        out.extend(encoded)
        pad()
        out.extend(data)
        pad()
    return bytes(out)


def is_static(executable: Path) -> bool:
    """Whether the ELF file needs no program interpreter and has no dynamic
    section."""
    headers = subprocess.run(["readelf", "-l", "-W", str(executable)],
                             check=True, capture_output=True, text=True).stdout
    return not re.search(r"^\s*(INTERP|DYNAMIC)\s", headers, re.M)


def elf_machine(path: Path) -> Optional[str]:
    """The machine an ELF file is built for, as readelf names it, or None."""
    run = subprocess.run(["readelf", "-h", str(path)], capture_output=True,
                         text=True)
    m = re.search(r"^\s*Machine:\s*(.*?)\s*$", run.stdout, re.M)
    return m.group(1) if run.returncode == 0 and m else None


def needed_names(elf: Path) -> list[str]:
    """The names of the shared libraries an ELF file needs, its program
    interpreter's among them."""
    dynamic = subprocess.run(["readelf", "-d", "-l", str(elf)], check=True,
                             capture_output=True, text=True).stdout
    names = re.findall(r"\(NEEDED\)\s+Shared library: \[([^]]+)\]", dynamic)
    return names + [Path(p).name for p in re.findall(
        r"Requesting program interpreter: ([^]]+)\]", dynamic)]


def needed_libraries(executable: Path, compiler: str) -> dict[str, Path]:
    """The shared libraries the executable needs, with their own needs, found
    in the cross compiler's system root."""
    found: dict[str, Path] = {}
    queue = [Path(executable)]
    while queue:
        elf = queue.pop()
        for name in needed_names(elf):
            if name in found:
                continue
            path = subprocess.run([compiler, "-print-file-name=" + name],
                                  check=True, capture_output=True,
                                  text=True).stdout.strip()
            if not os.path.isabs(path):
                raise Failure(f"{name}, needed by {elf.name}, not found by "
                              f"{compiler}")
            found[name] = Path(path).resolve()
            queue.append(found[name])
    return found


def unpacked_libraries(executable: Path, root: Path) -> dict[str, Path]:
    """The shared libraries an executable of Debian's package needs, with
    their own needs, found where its packages are unpacked (root/lib...,
    root/usr/lib...)."""
    found: dict[str, Path] = {}
    queue = [executable]
    while queue:
        elf = queue.pop()
        for name in needed_names(elf):
            if name in found:
                continue
            path = next((p for p in sorted(root.glob("**/" + name))
                         if p.exists() and "lib" in p.parts), None)
            if path is None:
                raise incomplete(root, f"no {name}, which {elf.name} needs")
            found[name] = path.resolve()
            queue.append(found[name])
    return found


@dataclass
class Settings:
    """What init.sh and probe.sh read from /settings."""
    modules: list[str]  # the modules' files in /lib/modules, in load order
    overalloc: int
    # What the board starts: the program, or the diagnosis or fb_pan_timing
    # in its place, with its arguments.
    run: str = PROGRAM
    args: list[str] = field(default_factory=list)
    intervals: int = 0  # probes, one in the middle of each interval
    sums: bool = False  # the probe also sums each buffer read through fb0
    trace: bool = False  # trace the program's pans (trace.sh)
    fbset: str = ""  # fbset's arguments, run before the program if given
    console: bool = False  # the framebuffer console left bound (console.sh)
    debugfs: bool = False
    hold: str = ""  # the DRM driver modetest holds (hold-display.sh)
    give_back: bool = False  # the pan offset before the start and after
    crc_seconds: float = 0  # how long to capture the frames' CRCs (crc.sh)
    drift: bool = False  # the VT-switch drift before the start

    def text(self) -> str:
        values = {
            "RUN": self.run,
            "DIAGNOSIS": int(self.run == DIAGNOSE),
            "PAN_TIMING": int(self.run == PAN_TIMING),
            "ARGS": " ".join(self.args),
            "MODULES": " ".join(self.modules),
            "OVERALLOC": self.overalloc,
            "INTERVALS": self.intervals,
            "INTERVAL": INTERVAL,
            "SUMS": int(self.sums),
            "TRACE": int(self.trace),
            "CONSOLE": int(self.console),
            "DEBUGFS": int(self.debugfs),
            "HOLD": self.hold,
            "GIVE_BACK": int(self.give_back),
            "CRC_SECONDS": f"{self.crc_seconds:g}",
            "DRIFT": int(self.drift),
            "PROGRAM": PROGRAM,
            "START_MARK": START_MARK,
            "FBSET": self.fbset,
        }
        return "".join(f"{k}={shlex.quote(str(v))}\n"
                       for k, v in values.items())


def case_settings(case: Case, timeline: Optional[float]) -> Settings:
    """The settings file's values for the case (the modules are filled in
    with the initramfs): what the board starts, a probe in each interval
    of a case judged by its pan offsets unless the run is a timeline's, and
    the buffers' sums where the case judges memory; on a driver that
    cannot pan, a probe in each interval whose screen is judged, which
    holds the board while the program's screen stays as it left it; the
    capture of the frames' CRCs where the case judges them."""
    run, args = PROGRAM, []
    if isinstance(case, DiagnosisCase):
        run, args = DIAGNOSE, case.diagnosis.args
    elif isinstance(case, PanTimingCase):
        run = PAN_TIMING
    probed = (case.pans if isinstance(case, (ScreensCase, MemoryCase))
              else case.screens if isinstance(case, RefusedPanCase) else [])
    return Settings(modules=[], overalloc=case.overalloc, run=run, args=args,
                    intervals=0 if timeline else len(probed),
                    sums=isinstance(case, MemoryCase), trace=bool(timeline),
                    fbset=case.fbset, console=case.console,
                    debugfs=case.debugfs, hold=case.hold,
                    give_back=isinstance(case, (GiveBackCase, HeldCase)),
                    crc_seconds=case.seconds if isinstance(case, CrcCase)
                    and not timeline else 0, drift=case.drift)


def drivers(case: Case, no_device: str) -> list[str]:
    """The modules the display devices need, each once, or the case's own
    (a native fbdev driver in place of the device's DRM one, or none for a
    firmware framebuffer, whose driver is built in)."""
    if case.drivers is not None:
        return list(case.drivers)
    devices = case.devices
    found: list[str] = []
    for device in devices or [no_device]:
        found += [d for d in DEVICES[device_name(device)].modules
                  if d not in found]
    return found


def make_initramfs(kernel: Kernel, busybox_root: Path, executable: Path,
                   compiler: str, wanted: list[str], settings: Settings,
                   diagnose: Optional[Path] = None,
                   pan_timing: Optional[Path] = None,
                   fbset_root: Optional[Path] = None,
                   drm: Optional[Path] = None) -> tuple[bytes, str]:
    """The initramfs, and the kernel parameters it needs: the
    over-allocation's when drm_kms_helper is built into the kernel.
    settings.modules is filled in from wanted, the modules to load (each
    NAME or NAME:PARAMETER=VALUE). The diagnosis script and fb_pan_timing,
    when given, go beside the program; Debian's fbset, where settings run
    it, from fbset_root, with the libraries it needs that the executable's
    do not already give; where settings.hold asks for it, modetest and
    libdrm from drm, the folder fetch-board-packages unpacks them into."""
    modules = kernel.modules
    deps, builtin = module_tree(modules)
    busybox = busybox_root / "bin" / "busybox"
    if not busybox.is_file():
        raise incomplete(busybox_root, "no bin/busybox")
    entries: list[Entry] = []
    for d in ["bin", "dev", "proc", "sys", "tmp", "lib", "lib/modules", "usr",
              "usr/bin"]:
        entries.append((d, stat.S_IFDIR | 0o755, b"", (0, 0)))
    entries.append(("dev/console", stat.S_IFCHR | 0o600, b"", (5, 1)))
    # x86-64's program interpreter is /lib64/ld-linux-x86-64.so.2.
    entries.append(("lib64", stat.S_IFLNK | 0o777, b"lib", (0, 0)))

    def add(name: str, data: bytes, mode: int = 0o755) -> None:
        entries.append((name, stat.S_IFREG | mode, data, (0, 0)))

    add("bin/busybox", busybox.read_bytes())
    add(PROGRAM, Path(executable).read_bytes())
    if diagnose:
        add(DIAGNOSE, diagnose.read_bytes())
    libraries = needed_libraries(executable, compiler)
    if pan_timing:
        add(PAN_TIMING, pan_timing.read_bytes())
        libraries.update(needed_libraries(pan_timing, compiler))
    if settings.fbset:
        assert fbset_root
        fbset = fbset_root / "bin" / "fbset"
        if not fbset.is_file():
            raise incomplete(fbset_root, "no bin/fbset")
        add("bin/fbset", fbset.read_bytes())
        for name, path in unpacked_libraries(fbset, fbset_root).items():
            libraries.setdefault(name, path)
    if settings.hold:
        if drm is None or not (drm / "usr/bin/modetest").is_file():
            raise Failure(f"modetest is needed to hold the display, and "
                          f"{drm} has none")
        add("usr/bin/modetest", (drm / "usr/bin/modetest").read_bytes())
        libdrm = next((drm / "usr/lib").glob("*/libdrm.so.2"), None)
        if libdrm is None:
            raise incomplete(drm, "no usr/lib/*/libdrm.so.2")
        add("lib/libdrm.so.2", libdrm.resolve().read_bytes())
        libraries.update(needed_libraries(libdrm.resolve(), compiler))
    for name, path in libraries.items():
        add("lib/" + name, path.read_bytes())
    settings.modules = []
    parameters = dict(w.split(":", 1) for w in wanted if ":" in w)
    for rel in module_load_order(modules, deps, builtin,
                                 [w.split(":")[0] for w in wanted]):
        if not (modules / rel).is_file():
            raise kernel.incomplete(f"no {modules / rel}, which "
                                    "modules.dep lists")
        name = module_name(rel) + ".ko"
        add("lib/modules/" + name, decompress(modules / rel), 0o644)
        given = next((v for k, v in parameters.items()
                      if module_name(k) == module_name(rel)), None)
        settings.modules.append(name + (f":{given}" if given else ""))
    add("init", (HERE / "init.sh").read_bytes())
    add("probe.sh", (HERE / "probe.sh").read_bytes())
    add("trace.sh", (HERE / "trace.sh").read_bytes())
    add("console.sh", (HERE / "console.sh").read_bytes())
    add("hold-display.sh", (HERE / "hold-display.sh").read_bytes())
    add("crc.sh", (HERE / "crc.sh").read_bytes())
    add("settings", settings.text().encode(), 0o644)
    cmdline = (f"drm_kms_helper.drm_fbdev_overalloc={settings.overalloc}"
               if "drm_kms_helper" in builtin else "")
    return cpio_newc(entries), cmdline
