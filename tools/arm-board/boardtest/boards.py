# SPDX-License-Identifier: MIT
"""The boards, the display devices and the cases, as tables.

A board is one entry of BOARDS; a display device one of DEVICES; a case one
of CASES. What a board needs beyond the table (a device tree, its own
machine options) goes in its qemu_args hook."""

from __future__ import annotations

from dataclasses import KW_ONLY, dataclass, field, replace
from pathlib import Path
from typing import Callable, Optional

PROGRAM = "fb_multiple_buffering_example"
DIAGNOSE = "fb_multiple_buffering_diagnose"
PAN_TIMING = "fb_pan_timing"
INTERVAL = 3.0  # seconds the program shows each buffer
# What init.sh prints to the kernel log as it starts the program, then the
# program's or the diagnosis's name.
START_MARK = "board: starting"
RED, GREEN, BLUE, BLACK = "red", "green", "blue", "black"


@dataclass(frozen=True)
class Board:
    """What depends on the board (the kernel packages' names are in
    fetch-board-packages)."""
    arch: str  # its Debian architecture, whose packages it boots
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
    # The display devices it takes (None: the PCI ones of DEVICES).
    devices: Optional[list[str]] = None
    # The cases run on it (None: those of CASES with the devices it takes).
    cases: Optional[list[str]] = None
    memory: int = 256  # MiB
    # Where a Debian kernel is in the architecture's cache folder.
    kernel_folder: str = "kernel-{version}"
    # More QEMU arguments, given the architecture's cache folder, such as
    # "-dtb FILE" for a board without firmware that gives a device tree.
    qemu_args: Callable[[Path], list[str]] = lambda cache: []
    # The display controller's register that holds the address it scans out
    # from, if the board has one (its name, its physical address): read
    # through QEMU's monitor in the middle of each interval, beside the
    # screen and the pan offset.
    scanout_register: Optional[tuple[str, int]] = None
    no_device: str = "virtio-gpu-pci"  # whose driver loads with no display

    def takes(self, device: str) -> bool:
        """Whether the board takes the display device (a name)."""
        if self.devices is not None:
            return device in self.devices
        return DEVICES[device].pci


# The PL111's upper panel base address register (UBAS), of the controller at
# 0x10020000 that QEMU's vexpress-a9 shows.
PL111_UBAS = ("UBAS", 0x10020010)

ARMHF = Board(arch="armhf", qemu="qemu-system-arm",
              machine="virt,highmem=off", cpu="cortex-a15",
              console="ttyAMA0", compiler="arm-linux-gnueabihf-g++",
              elf="ARM", image=("zImage", [(0x24, b"\x18\x28\x6f\x01")]),
              kernels=["6.12", "6.1"])
BOARDS = {
    "armhf": ARMHF,
    # The 64-bit board checks the driver that shows every buffer, and the
    # report: the other drivers behave as on armhf, and the armhf board shows
    # them.
    "arm64": Board(arch="arm64", qemu="qemu-system-aarch64", machine="virt",
                   cpu="cortex-a53", console="ttyAMA0",
                   compiler="aarch64-linux-gnu-g++", elf="AArch64",
                   image=("Image", [(0x38, b"ARMd"), (0, b"\x1f\x8b")]),
                   kernels=["6.12"],
                   cases=["triple-buffer", "single-buffer", "no-display",
                          "diagnose-triple-buffer", "pan-timing-virtio"]),
    # ARM's Versatile Express with a Cortex-A9 daughterboard: a SoC's display
    # controller, the PL111 CLCD, whose pan rewrites the address it scans out
    # from, behind an SiI9022 HDMI bridge. Debian's armmp kernel (of the
    # security archive's linux-source) with the PL111 module and the device
    # tree build-vexpress.sh builds; no network card, so no PCI device. The
    # armhf board's QEMU, console, compiler and kernel image, on another
    # machine.
    "vexpress": replace(
        ARMHF, machine="vexpress-a9", cpu="cortex-a9", kernels=["6.12"],
        devices=["pl111"], memory=512,
        cases=["pl111-triple-buffer", "pl111-one-buffer", "pl111-diagnose",
               "pan-timing-pl111"],
        kernel_folder="vexpress/kernel",
        qemu_args=lambda cache: [
            "-dtb", str(cache / "vexpress/pl111/vexpress-v2p-ca9.dtb")],
        scanout_register=PL111_UBAS, no_device="pl111"),
}
# The boards --board names; "virt" is that of the architecture --arch names.
VIRT = "virt"


def board_name(arch: str, board: str) -> str:
    """The key in BOARDS of --arch and --board."""
    return arch if board == VIRT else board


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
    # Part of the machine, which has it without a -device argument.
    machine: bool = False


DEVICES = {
    "virtio-gpu-pci": Device(["virtio_pci", "virtio-gpu"]),
    "bochs-display": Device(["bochs"]),
    "VGA": Device(["bochs"]),
    "cirrus-vga": Device(["cirrus"]),
    # The PL111 on Versatile Express, with the HDMI bridge and its I2C bus:
    # in this order, so that the bridge is there when the driver probes.
    "pl111": Device(["drm", "drm_kms_helper", "drm_dma_helper", "i2c-mux",
                     "i2c-versatile", "sii902x", "pl111_drm"], pci=False,
                    machine=True),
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


# The diagnosis's line for the over-allocation the board's init script gave
# drm_kms_helper, read back from the module's parameter.


def overalloc_line(percent: int) -> str:
    return (rf"drm_fbdev_overalloc: {percent} % \(from "
            r"/sys/module/drm_kms_helper/parameters/drm_fbdev_overalloc\)")


@dataclass(frozen=True)
class Diagnosis:
    """The diagnosis's arguments, exit status, and the lines it must print
    (each a regular expression for a whole line); with needs_pan_timing,
    fb_pan_timing must go beside it, as the package installs it."""
    args: list[str]
    status: int
    expect: list[str]
    needs_pan_timing: bool = False


@dataclass(frozen=True)
class Case:
    """What every case has: the kernel, the display device ("" for none),
    the fbdev over-allocation in per cent, the screen size QEMU's device
    gives. Its kind is its type: what the board runs, how it is watched and
    judged."""
    kernel: str
    device: str
    overalloc: int
    size: Optional[tuple[int, int]]
    _: KW_ONLY
    cmdline: str = ""  # more kernel parameters
    also: list[str] = field(default_factory=list)  # more display devices
    head: Optional[int] = None  # the device the case uses, when several

    @property
    def devices(self) -> list[str]:
        return [d for d in [self.device] + self.also if d]


@dataclass(frozen=True)
class ScreensCase(Case):
    """The program, judged by its screens: what the screen shows in the
    successive three-second intervals, and the pan offset the kernel
    reports in each (/sys/class/graphics/fb0/pan, "x,y"): that of the
    buffer shown there."""
    screens: list[str]
    pans: list[str]


@dataclass(frozen=True)
class MemoryCase(Case):
    """The program on a display judged by memory: the pan offset in each
    interval, the depth, the colour of each buffer read back through
    /dev/fb0, and of the display's memory in each interval."""
    pans: list[str]
    bpp: int
    memory: list[str]
    scanout: list[str]


@dataclass(frozen=True)
class FailureCase(Case):
    """The program on a board with no display: its failure path, judged
    from the serial log (the assertion report, the end by SIGABRT)."""


@dataclass(frozen=True)
class DiagnosisCase(Case):
    """The diagnosis, run by the board in the program's place (it starts
    the program itself), judged by what it prints and its exit status."""
    diagnosis: Diagnosis


@dataclass(frozen=True)
class DiagnosisScreensCase(DiagnosisCase):
    """The diagnosis, whose output must agree with the screens too: what
    the screen shows in each interval, judged as for the program."""
    screens: list[str]


# The kinds of case judged by their screens.
SCREENS_CASES = (ScreensCase, DiagnosisScreensCase)


@dataclass(frozen=True)
class PanTimingCase(Case):
    """fb_pan_timing, run in the program's place: its verdict (a regular
    expression for the text after "verdict: "), and the range (in ms) of
    the median interval between the pans' returns, where it must lie."""
    verdict: str
    period: Optional[tuple[float, float]] = None


CASES = {
    "triple-buffer": ScreensCase("6.12", "virtio-gpu-pci", 300, (1280, 800),
                                 [RED, GREEN, BLUE, RED],
                                 ["0,0", "0,800", "0,1600", "0,0"]),
    "two-and-a-half-screens": ScreensCase(
        "6.12", "virtio-gpu-pci", 250, (1280, 800), [RED, GREEN, RED],
        ["0,0", "0,800", "0,0"]),
    "single-buffer": ScreensCase("6.12", "virtio-gpu-pci", 100, (1280, 800),
                                 [RED, RED, RED], ["0,0", "0,0", "0,0"]),
    "640x480": ScreensCase("6.12", "virtio-gpu-pci,xres=640,yres=480", 300,
                           (640, 480), [RED, GREEN, BLUE, RED],
                           ["0,0", "0,480", "0,960", "0,0"]),
    "no-display": FailureCase("6.12", "", 300, None),
    # bochs accepts every pan, and the kernel reports each, but its display
    # stays on the first buffer: the pan offsets tell this from a virtual
    # area of one screen, whose display stays red as well.
    **{name: ScreensCase(kernel, "bochs-display", 300, (1280, 800),
                         [RED, RED, RED, RED],
                         ["0,0", "0,800", "0,1600", "0,0"])
       for name, kernel in (("bochs", "6.12"), ("linux-6.1-bochs", "6.1"))},
    # The cirrus driver sets no display timings that QEMU's screendump reads
    # (it takes an 8x1 screen), so memory is judged instead, in the depth the
    # kernel command line picks: the buffers as /dev/fb0 holds them (its fbdev
    # emulation caps the virtual height at 1024 rows, two 480-row buffers),
    # and the device's video memory where the display starts, which stays
    # red: the pans are accepted, but the driver copies each buffer to its own
    # place in video memory and never moves the display.
    **{f"cirrus-{bpp}-bit": MemoryCase(
        "6.12", "cirrus-vga", 300, (640, 480), pans=["0,0", "0,480", "0,0"],
        cmdline=f"video=VGA-1:640x480-{bpp}", bpp=bpp, memory=[RED, GREEN],
        scanout=[RED] * 3)
       for bpp in (16, 24, 32)},
    # The diagnosis script, run by the board in the program's place (it starts
    # the program itself): its output must agree with the screen, judged as
    # for the program.
    "diagnose-triple-buffer": DiagnosisScreensCase(
        "6.12", "virtio-gpu-pci", 300, (1280, 800), screens=[RED, GREEN, BLUE],
        diagnosis=Diagnosis([], 0, [
            "device: /dev/fb0", "screen: 1280x800",
            "virtual size: 1280x2400", "buffers: 3", overalloc_line(300),
            "pan offsets seen: 0 800 1600", "verdict: every pan .*"])),
    "diagnose-single-buffer": DiagnosisScreensCase(
        "6.12", "virtio-gpu-pci", 100, (1280, 800), screens=[RED],
        diagnosis=Diagnosis([], 1, [
            "buffers: 1", overalloc_line(100), "pan offsets seen: 0",
            "verdict: one buffer.*",
            "next: .*drm_kms_helper.drm_fbdev_overalloc=300.*",
            "next: the kernel command line is .*/proc/cmdline.*"])),
    # Every pan accepted, the screen red throughout: the verdict points to
    # the scan-out, the next steps to what a user of any driver can do, then
    # to QEMU's devices.
    "diagnose-bochs": DiagnosisScreensCase(
        "6.12", "bochs-display", 300, (1280, 800), screens=[RED, RED, RED],
        diagnosis=Diagnosis([], 0, [
            "buffers: 3", "pan offsets seen: 0 800 1600",
            "verdict: every pan .*does not move its scan-out",
            "next: if it stayed red, the driver accepts a pan without moving "
            "its scan-out.*",
            "next: then try a newer kernel.*",
            "next: for example, .*bochs and cirrus-qemu, and simpledrm on "
            "Linux 6.12, accept every pan and stay red.*"])),
    "diagnose-no-display": DiagnosisCase(
        "6.12", "", 300, None,
        diagnosis=Diagnosis([], 1, [
            "device: /dev/fb0", "verdict: no /dev/fb0.*",
            "next: .*driver.*"])),
    # Two displays: the diagnosis of the second cycles its screen, and the
    # first stays as it was.
    "diagnose-two-displays": DiagnosisScreensCase(
        "6.12", "virtio-gpu-pci,xres=1024,yres=768", 300, (640, 480),
        screens=[RED, GREEN, BLUE], also=["virtio-gpu-pci,xres=640,yres=480"],
        head=1, diagnosis=Diagnosis(["--device", "/dev/fb1"], 0, [
            "device: /dev/fb1", "screen: 640x480", "buffers: 3",
            "pan offsets seen: 0 480 960", "verdict: every pan .*"])),
    # The PL111: QEMU's EDID offers 1024x768, 800x600 and 640x480, and the
    # HDMI bridge refuses pixel clocks below 25 MHz, so a small mode needs a
    # high refresh rate; 16 bits (RGB565) unless the mode says -32. The
    # driver caps the virtual height at 768 rows whatever the
    # over-allocation asks for: three 240-row buffers, but one of 768.
    "pl111-triple-buffer": ScreensCase("6.12", "pl111", 300, (320, 240),
                                       [RED, GREEN, BLUE, RED],
                                       ["0,0", "0,240", "0,480", "0,0"],
                                       cmdline="video=320x240@250"),
    "pl111-one-buffer": ScreensCase("6.12", "pl111", 300, (1024, 768),
                                    [RED, RED, RED], ["0,0", "0,0", "0,0"],
                                    cmdline="video=1024x768"),
    "pl111-diagnose": DiagnosisScreensCase(
        "6.12", "pl111", 300, (640, 480), screens=[RED],
        cmdline="video=640x480-32", diagnosis=Diagnosis([], 1, [
            "screen: 640x480", "virtual size: 640x768", "buffers: 1",
            overalloc_line(300),
            "verdict: one buffer: the driver limits the virtual area to 768 "
            "rows, fewer than the 1440 that drm_fbdev_overalloc=300 asks for",
            "next: .*video=640x384.*",
            "pan timing: ywrapstep: 0",
            "tearing: synced: each pan waits for the vertical blank, every "
            r"1[5-8]\.[0-9] ms \([0-9]+ Hz\); a frame shows one whole buffer"],
            needs_pan_timing=True)),
    # fb_pan_timing in the program's place. The PL111's pans wait for the
    # vertical blank, which QEMU raises from a timer of about 60 Hz whatever
    # the mode (512x384 at 120 Hz here, two 384-row buffers in the driver's
    # 768): each pan returns 15 to 18.5 ms after the last. virtio-gpu has no
    # vertical-blank interrupt: its wait for vsync returns at once, and its
    # pans do not wait for a blank (they take a few milliseconds on the
    # armhf board, the host's copy of the buffer, as long after a pause; on
    # a busy host, less after a pause, as each waits for the copy of the
    # one before: either wording says the wait for vsync returns at once).
    "pan-timing-pl111": PanTimingCase(
        "6.12", "pl111", 300, (512, 384), cmdline="video=512x384@120",
        verdict=("synced: each pan waits for the vertical blank, every "
                 r"[0-9.]+ ms \([0-9]+ Hz\); a frame shows one whole buffer"),
        period=(15.0, 18.5)),
    "pan-timing-virtio": PanTimingCase(
        "6.12", "virtio-gpu-pci", 300, (1280, 800),
        verdict=(r"not synced: a pan (take|return)s .*the wait for vsync "
                 r"returns at once.*; a frame can show parts of two "
                 r"buffers \(tearing\)")),
    # Linux 6.1's fbdev emulation for virtio-gpu copies only the visible rows
    # of its shadow buffer to the display, so the buffers after the first
    # show black: a driver limit, not the program's.
    "linux-6.1-virtio-gpu": ScreensCase(
        "6.1", "virtio-gpu-pci", 300, (1280, 800), [RED, BLACK, BLACK, RED],
        ["0,0", "0,800", "0,1600", "0,0"]),
}


def board_cases(board: str) -> list[str]:
    """The names of the cases run on the board."""
    found = BOARDS[board].cases
    if found is None:
        found = [name for name, case in CASES.items()
                 if all(BOARDS[board].takes(device_name(d))
                        for d in case.devices)]
    return sorted(found)


def cases_table(board: Optional[str] = None) -> str:
    """The cases with their kernel, display devices, over-allocation and the
    boards that run them, one a line after a heading, the name first: all
    of them, or those run on the board."""
    names = sorted(CASES) if board is None else board_cases(board)
    lines = [("cases" if board is None else f"cases on the {board} board")
             + " (kernel, display device, drm_fbdev_overalloc %, the "
             "boards that run it):"]
    for name in names:
        case = CASES[name]
        boards = " ".join(b for b in BOARDS if name in board_cases(b))
        devices = " + ".join([case.device or "none"] + case.also)
        lines.append(f"  {name:24} {case.kernel:5} {devices:36} "
                     f"{case.overalloc:4} "
                     f"{boards}")
    return "\n".join(lines)
