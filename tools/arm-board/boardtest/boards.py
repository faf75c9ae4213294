# SPDX-License-Identifier: MIT
"""The boards, the display devices and the cases, as tables.

A board is one entry of BOARDS; a display device one of DEVICES; a case one
of CASES. What a board needs beyond the table (a device tree, its own
machine options) goes in its qemu_args hook."""

from __future__ import annotations

from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, Optional

PROGRAM = "fb_multiple_buffering_example"
DIAGNOSE = "fb_multiple_buffering_diagnose"
INTERVAL = 3.0  # seconds the program shows each buffer
# What init.sh prints to the kernel log as it starts the program, then the
# program's or the diagnosis's name.
START_MARK = "board: starting"
RED, GREEN, BLUE, BLACK = "red", "green", "blue", "black"


@dataclass(frozen=True)
class Board:
    """What depends on the board (the kernel packages' names are in
    fetch-board-packages)."""
    qemu: str  # the QEMU binary
    machine: str  # -M
    cpu: str
    console: str  # the serial console's device on the board
    compiler: str  # the cross compiler that finds the C library
    elf: str  # the executable's machine, as readelf names it
    # The kind of kernel image it boots, with the magic numbers that tell it
    # (offset, bytes).
    image: tuple[str, list[tuple[int, bytes]]]
    kernels: list[str]
    cases: Optional[list[str]] = None  # None: all of CASES
    # More QEMU arguments for the kernel booted (its image's Path), such as
    # "-dtb FILE" for a board without firmware that gives a device tree.
    qemu_args: Callable[[Path], list[str]] = lambda image: []
    # The monitor's commands whose replies are kept in witness.txt in the
    # middle of each interval, such as "xp /1wx ADDR" for a display
    # controller's register.
    witness: list[str] = field(default_factory=list)
    no_device: str = "virtio-gpu-pci"  # whose driver loads with no display


BOARDS = {
    "armhf": Board(qemu="qemu-system-arm", machine="virt,highmem=off",
                   cpu="cortex-a15", console="ttyAMA0",
                   compiler="arm-linux-gnueabihf-g++", elf="ARM",
                   image=("zImage", [(0x24, b"\x18\x28\x6f\x01")]),
                   kernels=["6.12", "6.1"]),
    # The 64-bit board checks the driver that shows every buffer, and the
    # report: the other drivers behave as on armhf, and the armhf board shows
    # them.
    "arm64": Board(qemu="qemu-system-aarch64", machine="virt",
                   cpu="cortex-a53", console="ttyAMA0",
                   compiler="aarch64-linux-gnu-g++", elf="AArch64",
                   image=("Image", [(0x38, b"ARMd"), (0, b"\x1f\x8b")]),
                   kernels=["6.12"],
                   cases=["triple-buffer", "single-buffer", "no-display",
                          "diagnose-triple-buffer"]),
}


@dataclass(frozen=True)
class Device:
    """A display device: the modules it needs (its bus and its DRM driver;
    modules.dep brings in the rest: drm, drm_kms_helper, drm_shmem_helper,
    virtio_dma_buf, ...). A PCI device gets "romfile=" unless its options
    name one: QEMU would look for an option ROM (from seabios or ipxe-qemu,
    which a minimal machine lacks, and which the board's kernel does not
    need)."""
    modules: list[str]
    pci: bool = True


DEVICES = {
    "virtio-gpu-pci": Device(["virtio_pci", "virtio-gpu"]),
    "bochs-display": Device(["bochs"]),
    "VGA": Device(["bochs"]),
    "cirrus-vga": Device(["cirrus"]),
}


def device_name(device: str) -> str:
    return device.split(",")[0]


def qemu_device(device: str) -> str:
    """The -device argument: the device with its options, and romfile= for a
    PCI device whose options name no ROM."""
    if (not DEVICES[device_name(device)].pci
            or any(o.startswith("romfile=") for o in device.split(",")[1:])):
        return device
    return device + ",romfile="


def device_id(device: str, k: int) -> str:
    """The device's id= option, or the one board-test gives it."""
    return next((o[3:] for o in device.split(",")[1:] if o.startswith("id=")),
                f"display{k}")


@dataclass(frozen=True)
class Diagnosis:
    """The diagnosis's arguments, exit status, and the lines it must print
    (each a regular expression for a whole line)."""
    args: list[str]
    status: int
    expect: list[str]


@dataclass(frozen=True)
class Case:
    """The kernel, the display device ("" for none), the fbdev
    over-allocation in per cent, the screen size QEMU's device gives, what
    the screen shows in the successive three-second intervals (None for the
    failure path, which is judged from the serial log), and the pan offset
    the kernel reports in each interval (/sys/class/graphics/fb0/pan, "x,y"):
    that of the buffer shown there."""
    kernel: str
    device: str
    overalloc: int
    size: Optional[tuple[int, int]]
    screens: Optional[list[str]] = None
    pans: Optional[list[str]] = None
    cmdline: str = ""  # more kernel parameters
    also: list[str] = field(default_factory=list)  # more display devices
    head: Optional[int] = None  # the device the case uses, when several
    # A display judged by memory: its depth, the colour of each buffer read
    # back through /dev/fb0, and of the display's memory in each interval.
    bpp: Optional[int] = None
    memory: Optional[list[str]] = None
    scanout: Optional[list[str]] = None
    diagnose: Optional[Diagnosis] = None  # the diagnosis runs instead

    @property
    def devices(self) -> list[str]:
        return [d for d in [self.device] + self.also if d]


CASES = {
    "triple-buffer": Case("6.12", "virtio-gpu-pci", 300, (1280, 800),
                          [RED, GREEN, BLUE, RED],
                          ["0,0", "0,800", "0,1600", "0,0"]),
    "two-and-a-half-screens": Case("6.12", "virtio-gpu-pci", 250, (1280, 800),
                                   [RED, GREEN, RED], ["0,0", "0,800", "0,0"]),
    "single-buffer": Case("6.12", "virtio-gpu-pci", 100, (1280, 800),
                          [RED, RED, RED], ["0,0", "0,0", "0,0"]),
    "640x480": Case("6.12", "virtio-gpu-pci,xres=640,yres=480", 300,
                    (640, 480), [RED, GREEN, BLUE, RED],
                    ["0,0", "0,480", "0,960", "0,0"]),
    "no-display": Case("6.12", "", 300, None),
    # bochs accepts every pan, and the kernel reports each, but its display
    # stays on the first buffer: the pan offsets tell this from a virtual
    # area of one screen, whose display stays red as well.
    **{name: Case(kernel, "bochs-display", 300, (1280, 800),
                  [RED, RED, RED, RED], ["0,0", "0,800", "0,1600", "0,0"])
       for name, kernel in (("bochs", "6.12"), ("linux-6.1-bochs", "6.1"))},
    # The cirrus driver sets no display timings that QEMU's screendump reads
    # (it takes an 8x1 screen), so memory is judged instead, in the depth the
    # kernel command line picks: the buffers as /dev/fb0 holds them (its fbdev
    # emulation caps the virtual height at 1024 rows, two 480-row buffers),
    # and the device's video memory where the display starts, which stays
    # red: the pans are accepted, but the driver copies each buffer to its own
    # place in video memory and never moves the display.
    **{f"cirrus-{bpp}-bit": Case(
        "6.12", "cirrus-vga", 300, (640, 480), pans=["0,0", "0,480", "0,0"],
        cmdline=f"video=VGA-1:640x480-{bpp}", bpp=bpp, memory=[RED, GREEN],
        scanout=[RED] * 3)
       for bpp in (16, 24, 32)},
    # The diagnosis script, run by the board in the program's place (it starts
    # the program itself): its output must agree with the screen, judged as
    # for the program.
    "diagnose-triple-buffer": Case(
        "6.12", "virtio-gpu-pci", 300, (1280, 800), [RED, GREEN, BLUE],
        diagnose=Diagnosis([], 0, [
            "device: /dev/fb0", "screen: 1280x800",
            "virtual size: 1280x2400", "buffers: 3",
            "pan offsets seen: 0 800 1600", "verdict: every pan .*"])),
    "diagnose-single-buffer": Case(
        "6.12", "virtio-gpu-pci", 100, (1280, 800), [RED],
        diagnose=Diagnosis([], 1, [
            "buffers: 1", "pan offsets seen: 0", "verdict: one buffer.*",
            "next: .*drm_kms_helper.drm_fbdev_overalloc=300.*"])),
    # Every pan accepted, the screen red throughout: the verdict points to
    # the scan-out.
    "diagnose-bochs": Case(
        "6.12", "bochs-display", 300, (1280, 800), [RED, RED, RED],
        diagnose=Diagnosis([], 0, [
            "buffers: 3", "pan offsets seen: 0 800 1600",
            "verdict: every pan .*does not move its scan-out",
            "next: bochs and cirrus accept every pan and stay red.*"])),
    "diagnose-no-display": Case(
        "6.12", "", 300, None,
        diagnose=Diagnosis([], 1, [
            "device: /dev/fb0", "verdict: no /dev/fb0.*",
            "next: .*driver.*"])),
    # Two displays: the diagnosis of the second cycles its screen, and the
    # first stays as it was.
    "diagnose-two-displays": Case(
        "6.12", "virtio-gpu-pci,xres=1024,yres=768", 300, (640, 480),
        [RED, GREEN, BLUE], also=["virtio-gpu-pci,xres=640,yres=480"], head=1,
        diagnose=Diagnosis(["--device", "/dev/fb1"], 0, [
            "device: /dev/fb1", "screen: 640x480", "buffers: 3",
            "pan offsets seen: 0 480 960", "verdict: every pan .*"])),
    # Linux 6.1's fbdev emulation for virtio-gpu copies only the visible rows
    # of its shadow buffer to the display, so the buffers after the first
    # show black: a driver limit, not the program's.
    "linux-6.1-virtio-gpu": Case("6.1", "virtio-gpu-pci", 300, (1280, 800),
                                 [RED, BLACK, BLACK, RED],
                                 ["0,0", "0,800", "0,1600", "0,0"]),
}


def board_cases(arch: str) -> list[str]:
    """The names of the cases run on the architecture's board."""
    return sorted(BOARDS[arch].cases or CASES)


def cases_table() -> str:
    lines = ["cases (kernel, display device, drm_fbdev_overalloc %, the "
             "boards that run it):"]
    for name, case in sorted(CASES.items()):
        boards = " ".join(a for a in BOARDS if name in board_cases(a))
        devices = " + ".join([case.device or "none"] + case.also)
        lines.append(f"  {name:24} {case.kernel:5} {devices:36} "
                     f"{case.overalloc:4} "
                     f"{boards}")
    lines.append("A case runs on another board too, with --arch, where that "
                 "board has the case's kernel.")
    return "\n".join(lines)
