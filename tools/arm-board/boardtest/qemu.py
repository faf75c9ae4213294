# SPDX-License-Identifier: MIT
"""A running board under QEMU, as a context manager: its start, the monitor's
commands with a timeout, the serial log read as it grows, screendump,
pmemsave, and its stop."""

from __future__ import annotations

import codecs
import re
import shutil
import socket
import subprocess
import tempfile
import time
from pathlib import Path
from typing import IO, Optional

from . import Failure
from .boards import DEVICES, Board, device_id, device_name, qemu_device
from .kernel import Kernel

MONITOR_TIMEOUT = 30.0  # seconds for a reply of QEMU's monitor
SIMPLEFB_DTB = Path(__file__).resolve().parent.parent / "simplefb-dtb.sh"


def machine_args(board: Board) -> list[str]:
    """The QEMU options that make the board's machine, as its device tree
    depends on them."""
    return [board.qemu, "-M", board.machine, "-cpu", board.cpu,
            "-m", str(board.memory), "-display", "none"]


def simplefb_dtb(board: Board, path: Path) -> Path:
    """Writes the board's device tree with its simple_framebuffer's node
    (simplefb-dtb.sh); Failure with that script's message if it fails."""
    assert board.simple_framebuffer
    address, width, height, stride, form = board.simple_framebuffer
    run = subprocess.run(
        [str(SIMPLEFB_DTB), str(path), hex(address), str(stride * height),
         str(width), str(height), str(stride), form] + machine_args(board),
        capture_output=True, text=True)
    if run.returncode != 0:
        raise Failure(run.stderr.strip() or f"{SIMPLEFB_DTB.name} failed")
    return path


class SerialLog:
    """The serial console's file, read from where the last read ended."""

    def __init__(self, path: Path) -> None:
        self.path = path
        self.text = ""
        self._file: Optional[IO[bytes]] = None
        self._decoder = codecs.getincrementaldecoder("utf-8")("replace")

    def read(self) -> str:
        """The whole log so far."""
        if self._file is None:
            try:
                self._file = self.path.open("rb")
            except FileNotFoundError:
                return self.text
        self.text += self._decoder.decode(self._file.read())
        return self.text

    def close(self) -> None:
        if self._file is not None:
            self._file.close()


class Qemu:
    def __init__(self, board: Board, kernel: Kernel, initramfs: Path,
                 devices: list[str], cmdline: str, output: Path,
                 cache: Path, dtb: Optional[Path] = None) -> None:
        self.serial = output / "serial.log"
        self.qemu_log = output / "qemu.log"
        self.serial.unlink(missing_ok=True)
        self.log_text = SerialLog(self.serial)
        self.ids = [device_id(d, k) for k, d in enumerate(devices)]
        # -nic none: no network card, whose option ROM (efi-virtio.rom, from
        # ipxe-qemu) a minimal machine lacks.
        self.command = machine_args(board) + [
            "-no-reboot", "-nic", "none",
            "-kernel", str(kernel.image), "-initrd", str(initramfs),
            "-append",
            f"console={board.console} rdinit=/init {cmdline}".strip(),
            "-serial", f"file:{self.serial}",
        ] + board.qemu_args(cache) + (["-dtb", str(dtb)] if dtb else [])
        for k, device in enumerate(devices):
            if DEVICES[device_name(device)].machine:
                continue
            self.command += ["-device", qemu_device(
                device, board.option_roms) + (
                "" if "id=" in device else f",id={self.ids[k]}")]
        (output / "qemu-command.txt").write_text(" ".join(self.command) + "\n")
        self.monitor: Optional[socket.socket] = None

    def __enter__(self) -> "Qemu":
        # A socket's path may be no longer than 107 bytes: keep it short.
        self.monitor_dir = Path(tempfile.mkdtemp(prefix="arm-board-"))
        self.monitor_path = self.monitor_dir / "monitor"
        self.qemu_out = open(self.qemu_log, "w")
        try:
            self.qemu = subprocess.Popen(
                self.command + ["-monitor", f"unix:{self.monitor_path},"
                                "server=on,wait=off"],
                stdin=subprocess.DEVNULL, stdout=self.qemu_out,
                stderr=subprocess.STDOUT)
        except OSError:
            self.qemu_out.close()
            shutil.rmtree(self.monitor_dir, ignore_errors=True)
            raise
        return self

    def __exit__(self, *exc: object) -> None:
        self.stop()

    def running(self) -> bool:
        return self.qemu.poll() is None

    def ended_early(self) -> Optional[str]:
        """When QEMU has ended: why, from the last lines of its log."""
        if self.running():
            return None
        lines = self.qemu_log.read_text(errors="replace").strip().splitlines()
        said = " / ".join(lines[-3:]) if lines else "nothing in qemu.log"
        return f"QEMU ended (exit status {self.qemu.returncode}): {said}"

    def log(self) -> str:
        return self.log_text.read()

    def wait_for(self, pattern: str | re.Pattern,
                 timeout: float) -> Optional[re.Match]:
        """Waits until the serial log matches (a pattern of parser.py's);
        returns the match, or None when QEMU ends or the time is up. Only
        the lines that grew are searched again."""
        found = re.compile(pattern)
        end = time.monotonic() + timeout
        start = 0
        while True:
            text = self.log()
            m = found.search(text, start)
            if m or time.monotonic() >= end:
                return m
            if not self.running():
                return found.search(self.log(), start)
            start = text.rfind("\n") + 1
            time.sleep(0.005)

    def monitor_command(self, line: str) -> str:
        """A monitor command's reply."""
        try:
            if self.monitor is None:
                self.monitor = socket.socket(socket.AF_UNIX,
                                             socket.SOCK_STREAM)
                self.monitor.settimeout(MONITOR_TIMEOUT)
                self.monitor.connect(str(self.monitor_path))
                self._read_prompt()
            self.monitor.sendall(line.encode() + b"\n")
            return self._read_prompt()
        except socket.timeout:
            raise Failure(f"QEMU's monitor did not answer '{line}' within "
                          f"{MONITOR_TIMEOUT:.0f} s")

    def _read_prompt(self) -> str:
        assert self.monitor is not None
        reply = b""
        while not reply.endswith(b"(qemu) "):
            part = self.monitor.recv(4096)
            if not part:
                break
            reply += part
        return reply.decode(errors="replace")

    def screendump(self, path: Path, head: Optional[int] = None) -> None:
        """The screen of the display device that head counts (in the order
        of -device), or of the first."""
        # QEMU 7.2: screendump FILE [-f FORMAT] [DEVICE [HEAD]]
        device = "" if head is None else f" {self.ids[head]}"
        reply = self.monitor_command(f"screendump {path}{device}")
        if not path.exists():
            raise Failure(f"QEMU's screendump{device} made no {path.name}: "
                          + reply.replace("(qemu)", "").strip())

    def read_word(self, address: int) -> int:
        """The 32-bit word at a physical address (the monitor's xp)."""
        reply = self.monitor_command(f"xp /1wx {address:#x}")
        m = re.search(r"^[0-9a-f]+: (0x[0-9a-f]+)", reply, re.M)
        if not m:
            raise Failure(f"QEMU's xp at {address:#x} read nothing: "
                          + reply.replace("(qemu)", "").strip())
        return int(m.group(1), 16)

    def video_memory(self, path: Path, size: int) -> bytes:
        """The first size bytes of the display device's memory (its first
        PCI memory region), where the display starts scanning."""
        m = re.search(r"(?:VGA|Display) controller.*?BAR0: 32 bit "
                      r"(?:prefetchable )?memory at (0x[0-9a-f]+)",
                      self.monitor_command("info pci"), re.S)
        if not m:
            raise Failure("no display device's memory in QEMU's 'info pci'")
        path.unlink(missing_ok=True)
        self.monitor_command(f'pmemsave {m.group(1)} {size} "{path}"')
        return path.read_bytes()

    def stop(self) -> None:
        if self.running():
            try:
                self.monitor_command("quit")
            except (OSError, Failure):
                pass
            try:
                self.qemu.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.qemu.kill()
                self.qemu.wait()
        if self.monitor is not None:
            self.monitor.close()
        self.qemu_out.close()
        self.log_text.close()
        shutil.rmtree(self.monitor_dir, ignore_errors=True)
