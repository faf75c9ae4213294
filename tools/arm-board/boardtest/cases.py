# SPDX-License-Identifier: MIT
"""The cases, as a table, and their kinds, as types.

A case is one entry of CASES: the kernel, the display device, the
over-allocation, and what the board runs and how it is judged, by its type.
The boards that run a case are those that take its display devices
(board_cases), as boards.py describes them."""

from __future__ import annotations

from dataclasses import KW_ONLY, dataclass, field
from typing import Optional

from .boards import BOARDS, device_name

PROGRAM = "fb_multiple_buffering_example"
DIAGNOSE = "fb_multiple_buffering_diagnose"
PAN_TIMING = "fb_pan_timing"
INTERVAL = 3.0  # seconds the program shows each buffer
# What init.sh prints to the kernel log as it starts the program, then the
# program's or the diagnosis's name.
START_MARK = "board: starting"
RED, GREEN, BLUE, BLACK = "red", "green", "blue", "black"
# A screen of red with the framebuffer console's text (its grey on black)
# drawn over it.
RED_UNDER_TEXT = "red under the console's text"


def either(*screens: str) -> str:
    """What a screen may show, one of these (its cursor blinks)."""
    return " or ".join(screens)


# The kernel's messages on tty1 as well as on the serial console, which,
# named last, stays /dev/console.
CONSOLE_TTY1 = "console=tty1 console=ttyAMA0"

# The CRC vkms gives a frame of one colour, at its 1024x768 and XRGB8888, as
# measured on the vkms board (Linux 6.12.122's vkms).
VKMS_CRCS = {RED: 0x78189987, GREEN: 0xF2BEBF54, BLUE: 0x110F05A9}
# Frames a second of vkms's CRTC (its vblank timer's 60 Hz).
VKMS_RATE = 60

# The diagnosis's line for the over-allocation the board's init script gave
# drm_kms_helper, read back from the module's parameter.


def overalloc_line(percent: int) -> str:
    return (rf"drm_fbdev_overalloc: {percent} % \(from "
            r"/sys/module/drm_kms_helper/parameters/drm_fbdev_overalloc\)")


NO_CURSOR = "vt.global_cursor_default=0"
# simpledrm on the simplefb board: efifb and simplefb, both built in, kept
# off the framebuffer (simplefb's platform driver has simpledrm's name,
# simple-framebuffer, so it must not register at all).
SIMPLEDRM_CMDLINE = "video=efifb:off initcall_blacklist=simplefb_driver_init"

# In a pattern of the diagnosis's lines, the pid of the program that holds
# the display, as the board printed it.
HELD = "{held}"


@dataclass(frozen=True)
class Diagnosis:
    """The diagnosis's arguments, exit status, and the lines it must print
    (each a regular expression for a whole line, HELD standing for the
    holder's pid) and those it must not; with needs_pan_timing,
    fb_pan_timing must go beside it, as the package installs it, and with
    without_pan_timing it must not, as for a user who copied the script
    alone."""
    args: list[str]
    status: int
    expect: list[str]
    needs_pan_timing: bool = False
    # Lines it must not print, each a regular expression for a whole line.
    absent: list[str] = field(default_factory=list)
    without_pan_timing: bool = False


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
    # The modules to load in place of the display devices' (None: theirs),
    # each NAME or NAME:PARAMETER=VALUE: a native fbdev driver instead of
    # the DRM one, or none where the firmware's framebuffer driver is built
    # in.
    drivers: Optional[list[str]] = None
    # fbset's arguments, run as a user would before the program (Debian's
    # fbset; busybox has none), and the virtual size it must leave.
    fbset: str = ""
    fbset_virtual: Optional[tuple[int, int]] = None
    # The board as a user's is: the framebuffer console left bound, with a
    # login prompt on tty1 (console.sh); debugfs mounted; another program,
    # modetest on this DRM driver, holding the display (hold-display.sh).
    console: bool = False
    debugfs: bool = False
    hold: str = ""
    # Before what the board runs, the VT-switch drift: the program stopped
    # on buffer 2, then chvt 2; chvt 1 (init.sh), with the console bound.
    drift: bool = False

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


@dataclass(frozen=True)
class RefusedPanCase(Case):
    """The program on a driver that cannot pan at all (a firmware
    framebuffer: efifb, simplefb, vesafb): its virtual area is one screen,
    it paints buffer 0 and stops at its first pan, to the offset already
    shown, which the driver refuses. Judged by the screen, which stays as
    the program left it, in each interval, by the framebuffer's record (its
    name, one screen), and by the assertion report of the pan's check and
    the end by SIGABRT."""
    screens: list[str]
    name: str  # /sys/class/graphics/fb0/name


@dataclass(frozen=True)
class CrcCase(Case):
    """The program on a display with no screen to dump (vkms), judged by the
    CRCs of the frames its CRTC composed, which the board captures from
    debugfs while the program runs (crc.sh) and prints as runs of one CRC:
    in each three-second interval the picture of the colour expected there
    (its CRC in VKMS_CRCS), each interval's picture held for about
    INTERVAL seconds of frames. With blink, the first colour's buffer is
    drawn over by the bound console, whose cursor blinks: two CRCs of its
    own, which alternate, in place of the colour's."""
    screens: list[str]
    blink: bool = False

    @property
    def seconds(self) -> float:
        """How long the board captures: to the middle of the last
        interval."""
        return INTERVAL * (len(self.screens) - 0.5)


# The kinds of case judged by their screens.
SCREENS_CASES = (ScreensCase, DiagnosisScreensCase, RefusedPanCase)


@dataclass(frozen=True)
class GiveBackCase(DiagnosisCase):
    """The diagnosis, after which the display must show what it showed
    before it started: the screen (but for the console's cursor) and the
    pan offset (pan_after where the case gives it). With pan, that offset
    is written to sysfs once the screen before was seen, as an earlier run
    or a user leaves it, and the diagnosis finds it there."""
    pan: str = ""
    pan_after: Optional[str] = None


@dataclass(frozen=True)
class HeldCase(Case):
    """The program while another program holds the display (hold): its
    report at the pan, its end by SIGABRT, and the screen after, which
    keeps the holder's picture."""


@dataclass(frozen=True)
class PanTimingCase(Case):
    """fb_pan_timing, run in the program's place: its verdict (a regular
    expression for the text after "verdict: "), and the range (in ms) of
    the median interval between the pans' returns, where it must lie; and
    lines it must print besides, each a regular expression for a whole
    line."""
    verdict: str
    period: Optional[tuple[float, float]] = None
    lines: list[str] = field(default_factory=list)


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
            "pan offsets seen: 0 800 1600", "result: accepted",
            "verdict: every pan .*"])),
    "diagnose-single-buffer": DiagnosisScreensCase(
        "6.12", "virtio-gpu-pci", 100, (1280, 800), screens=[RED],
        diagnosis=Diagnosis([], 1, [
            "buffers: 1", overalloc_line(100), "pan offsets seen: 0",
            "result: one-buffer", "verdict: one buffer.*",
            "next: .*drm_kms_helper.drm_fbdev_overalloc=300.*",
            "next: the kernel command line: none of the usual places found "
            "on this board.*",
            "next: after the reboot, /proc/cmdline shows .*"],
            absent=["next: .*fbset -vyres.*"])),
    # Every pan accepted, the screen red throughout, and no CRCs: the
    # diagnosis knows the driver for one that does not move its display,
    # and says so by name (exit 1). So for DRM's cirrus-qemu (whose
    # display's memory stays red, see the cirrus cases) and for Linux 6.1's
    # virtio-gpu (black after buffer 0).
    "diagnose-bochs": DiagnosisScreensCase(
        "6.12", "bochs-display", 300, (1280, 800), screens=[RED, RED, RED],
        diagnosis=Diagnosis([], 1, [
            "buffers: 3", "pan offsets seen: 0 800 1600",
            "scan-out: not seen: .*", "result: did-not-flip",
            "verdict: the display did not flip: .*bochs-drm.*"])),
    "diagnose-cirrus": DiagnosisCase(
        "6.12", "cirrus-vga", 300, (640, 480),
        cmdline="video=VGA-1:640x480-16", diagnosis=Diagnosis([], 1, [
            "buffers: 2", "pan offsets seen: 0 480", "result: did-not-flip",
            "verdict: the display did not flip: .*cirrus-qemu.*"])),
    "diagnose-linux-6.1-virtio-gpu": DiagnosisScreensCase(
        "6.1", "virtio-gpu-pci", 300, (1280, 800),
        screens=[RED, BLACK, BLACK], diagnosis=Diagnosis([], 1, [
            "buffers: 3", "pan offsets seen: 0 800 1600",
            "result: did-not-flip",
            "verdict: the display did not flip: .*virtio-gpu.*"])),
    "diagnose-no-display": DiagnosisCase(
        "6.12", "", 300, None,
        diagnosis=Diagnosis([], 1, [
            "device: /dev/fb0", "result: no-device",
            "verdict: no /dev/fb0.*",
            "next: .*driver.*"])),
    # Two displays: the diagnosis of the second cycles its screen, and the
    # first stays as it was.
    "diagnose-two-displays": DiagnosisScreensCase(
        "6.12", "virtio-gpu-pci,xres=1024,yres=768", 300, (640, 480),
        screens=[RED, GREEN, BLUE], also=["virtio-gpu-pci,xres=640,yres=480"],
        head=1, diagnosis=Diagnosis(["--device", "/dev/fb1"], 0, [
            "device: /dev/fb1", "screen: 640x480", "buffers: 3",
            "pan offsets seen: 0 480 960", "result: accepted",
            "verdict: every pan .*"])),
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
            overalloc_line(300), "result: one-buffer",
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
    # Firmware framebuffers, which the firmware set up and Linux took over
    # (built into Debian's kernels): no pan at all, so the program stops at
    # its first pan, the screen red. vesafb: the VESA mode that the kernel's
    # setup code asks SeaBIOS's VGA BIOS for (vga=0x317: 1024x768, 16 bits;
    # ypan is for 32-bit x86 only); efifb: the mode OVMF or EDK2 set up;
    # simplefb: EDK2's ramfb described by a device tree node, with efifb
    # kept off it.
    "vesafb": RefusedPanCase("6.12", "VGA", 300, (1024, 768), drivers=[],
                             cmdline="vga=0x317", screens=[RED, RED],
                             name="VESA VGA"),
    "efifb": RefusedPanCase("6.12", "VGA", 300, (1280, 800), drivers=[],
                            screens=[RED, RED], name="EFI VGA"),
    "ramfb-efifb": RefusedPanCase("6.12", "ramfb", 300, (800, 600),
                                  screens=[RED, RED], name="EFI VGA"),
    "ramfb-simplefb": RefusedPanCase(
        "6.12", "ramfb", 300, (800, 600), cmdline="video=efifb:off",
        screens=[RED, RED], name="simple"),
    # The diagnosis on them: a driver that cannot pan at all, a firmware
    # framebuffer, which no virtual area helps; its next step the display
    # controller's own driver, or booting without the firmware
    # framebuffer's; no pan offset seen, as none was accepted.
    **{name: DiagnosisCase(
        "6.12", device, 300, None, drivers=drivers, cmdline=cmdline,
        diagnosis=Diagnosis([], 1, [
            "buffers: 1", "pan timing: xpanstep: 0", "pan timing: ypanstep: 0",
            "result: cannot-pan",
            f"verdict: .*the driver cannot pan at all. \"{fb}\" is {driver}, "
            "a firmware framebuffer: .*no virtual area can help.*",
            "next: load the display controller's own driver.*"
            f"video={driver}:off.*"],
            needs_pan_timing=True, absent=[
                "pan offsets seen: .*[0-9].*",
                "next: .*(drm_fbdev_overalloc|fbset -vyres).*"]))
       for name, device, drivers, cmdline, fb, driver in (
           ("diagnose-vesafb", "VGA", [], "vga=0x317", "VESA VGA", "vesafb"),
           ("diagnose-efifb", "VGA", [], "", "EFI VGA", "efifb"),
           ("diagnose-ramfb-efifb", "ramfb", None, "", "EFI VGA", "efifb"),
           ("diagnose-ramfb-simplefb", "ramfb", None, "video=efifb:off",
            "simple", "simplefb"))},
    # cirrusfb, the native fbdev driver of QEMU's cirrus-vga (with no DRM
    # cirrus module): its own pan, which moves the display's start. As a
    # module it reads its mode from its parameter only (at 8 bits without
    # one, which the program refuses). One screen tall, the program shows
    # buffer 0 throughout; after fbset -vyres 1440, three buffers, which it
    # flips between. With the framebuffer console unbound, the PC's VGA text
    # console is back, and after fbset's mode change its blinking cursor
    # lands in the first rows of video memory, over buffer 0: no cursor
    # (vt.global_cursor_default=0).
    "cirrusfb-16-bit": ScreensCase(
        "6.12", "cirrus-vga", 300, (640, 480), [RED, RED], ["0,0", "0,0"],
        drivers=["cirrusfb:mode_option=640x480-16@60"]),
    # The diagnosis on one buffer of a driver that is not DRM's: fbset
    # -vyres is its remedy, for three buffers; the over-allocation is DRM's.
    "diagnose-cirrusfb-16-bit": DiagnosisCase(
        "6.12", "cirrus-vga", 300, None,
        drivers=["cirrusfb:mode_option=640x480-16@60"],
        diagnosis=Diagnosis([], 1, [
            "virtual size: 640x480", "buffers: 1", "pan offsets seen: 0",
            "result: one-buffer", "verdict: one buffer.*", "next: .*fbset -vyres 1440.*"],
            needs_pan_timing=True,
            absent=["next: .*drm_fbdev_overalloc.*"])),
    # Debian's cirrusfb as it loads, without mode_option: 640x480 at 8
    # bits, which the program refuses; the diagnosis says both steps, the
    # depth first, then the virtual area.
    "diagnose-cirrusfb-8-bit": DiagnosisCase(
        "6.12", "cirrus-vga", 300, None, drivers=["cirrusfb"],
        diagnosis=Diagnosis([], 1, [
            "virtual size: 640x480", "bits per pixel: 8", "buffers: none",
            "verdict: fb_multiple_buffering_example would stop before "
            "drawing, at its check `bits_per_pixel == 16 .*",
            "next: set a 16-, 24- or 32-bit mode: fbset -depth 16.*",
            r"next: then, .*fbset -vyres 1440 \(after fbset -depth 16\).*"],
            absent=["next: .*drm_fbdev_overalloc.*"])),
    "cirrusfb-vyres-1440": ScreensCase(
        "6.12", "cirrus-vga", 300, (640, 480), [RED, GREEN, BLUE, RED],
        ["0,0", "0,480", "0,960", "0,0"],
        drivers=["cirrusfb:mode_option=640x480-16@60"],
        fbset="-vyres 1440", fbset_virtual=(640, 1440),
        cmdline=NO_CURSOR),
    "diagnose-cirrusfb-vyres": DiagnosisScreensCase(
        "6.12", "cirrus-vga", 300, (640, 480), screens=[RED, GREEN, BLUE],
        drivers=["cirrusfb:mode_option=640x480-16@60"],
        fbset="-vyres 1440", fbset_virtual=(640, 1440), cmdline=NO_CURSOR,
        diagnosis=Diagnosis([], 0, [
            "virtual size: 640x1440", "buffers: 3",
            "pan offsets seen: 0 480 960", "result: accepted",
            "verdict: every pan .*",
            "next: for example, .*cirrusfb, the native driver of "
            "cirrus-qemu's device, flips.*"],
            needs_pan_timing=True)),
    # The PC's DRM drivers: bochs on QEMU's standard VGA accepts every pan
    # and stays red, as on bochs-display; virtio-gpu flips. The PC's VGA
    # text console, back once the framebuffer console is unbound, blinks
    # its cursor over buffer 0: no cursor.
    "vga-bochs": ScreensCase("6.12", "VGA", 300, (1280, 800),
                             [RED, RED, RED, RED],
                             ["0,0", "0,800", "0,1600", "0,0"],
                             cmdline=NO_CURSOR),
    "pc-virtio-gpu": ScreensCase("6.12", "virtio-gpu-pci", 300, (1280, 800),
                                 [RED, GREEN, BLUE, RED],
                                 ["0,0", "0,800", "0,1600", "0,0"]),
    # The display given back on the PC's drivers, the console bound: on the
    # firmware framebuffers, which cannot pan, the program paints buffer 0
    # and stops, and the console is drawn again over its red; on bochs the
    # program ends on buffer 0; on virtio-gpu the offset is found elsewhere
    # than 0,0, and the console is drawn at 0,0. (On cirrusfb, after fbset
    # -vyres 1440, the console drawn again has the words of each line out
    # of order, whatever the offset: its drawing, not the offset's.)
    **{name: GiveBackCase(
        "6.12", device, 300, size, drivers=drivers, cmdline=cmdline,
        console=True, diagnosis=Diagnosis([], 1, [
            "pan offsets seen:",
            "display: at offset 0,0, where it was before the program, and "
            "the console drawn again over the program's paint",
            r"next: the display controller is QEMU's standard VGA \(PCI "
            r"1234:1111\): its own driver is bochs \(sudo modprobe bochs\);"
            " .*it does not flip"],
            absent=["next: unbind the console.*",
                    r"next: .*echo 0,0 \| sudo tee.*"]))
       for name, device, size, drivers, cmdline in (
           ("diagnose-given-back-vesafb", "VGA", (1024, 768), [],
            "vga=0x317"),
           ("diagnose-given-back-efifb", "VGA", (1280, 800), [], ""))},
    # bochs accepts every pan and stays on buffer 0, which the diagnosis
    # knows (exit 1); the console is given back all the same.
    "diagnose-given-back-bochs": GiveBackCase(
        "6.12", "VGA", 300, (1280, 800), console=True,
        diagnosis=Diagnosis([], 1, [
            "pan offsets seen: 0 800 1600", "result: did-not-flip",
            "display: at offset 0,0, where it was before the program, and "
            "the console drawn again over the program's paint"])),
    "diagnose-given-back-pc-virtio-gpu": GiveBackCase(
        "6.12", "virtio-gpu-pci", 300, (1280, 800), console=True,
        pan="0,1600", pan_after="0,0", diagnosis=Diagnosis([], 0, [
            "pan offsets seen: 0 800 1600",
            "display: at offset 0,0, the console's, and the console drawn "
            "again; it was at 0,1600 before the program, rows the console "
            "does not draw on"])),
    # simpledrm (built from Debian's source) on the simple-framebuffer node,
    # simplefb kept from registering its driver of the same name: its fbdev
    # emulation over-allocates, and every pan is accepted, but 6.12's
    # simpledrm copies the rows of the screen's place in the framebuffer,
    # not the pan's, so the screen stays red.
    "simpledrm": ScreensCase(
        "6.12", "ramfb", 300, (800, 600), [RED, RED, RED, RED],
        ["0,0", "0,600", "0,1200", "0,0"], drivers=["simpledrm"],
        cmdline=SIMPLEDRM_CMDLINE),
    "diagnose-simpledrm": DiagnosisScreensCase(
        "6.12", "ramfb", 300, (800, 600), screens=[RED, RED, RED],
        drivers=["simpledrm"], cmdline=SIMPLEDRM_CMDLINE,
        diagnosis=Diagnosis([], 1, [
            "virtual size: 800x1800", "buffers: 3", overalloc_line(300),
            "pan offsets seen: 0 600 1200", "result: did-not-flip",
            "verdict: the display did not flip: .*simpledrm.*"],
            needs_pan_timing=True)),
    # A board as a user's is. The framebuffer console left bound, with a
    # login prompt on tty1 and the kernel's messages there (the probe's
    # lines go through the kernel log): it draws into buffer 0 only, its
    # cursor blinking, and the messages printed while green and blue were
    # shown are there when red comes back; the pans still flip, and the
    # diagnosis names the console and keeps its exit status.
    "console-bound": ScreensCase(
        "6.12", "virtio-gpu-pci", 300, (1280, 800),
        [either(RED, RED_UNDER_TEXT), GREEN, BLUE, RED_UNDER_TEXT],
        ["0,0", "0,800", "0,1600", "0,0"], cmdline=CONSOLE_TTY1,
        console=True),
    "diagnose-console-bound": DiagnosisCase(
        "6.12", "virtio-gpu-pci", 300, (1280, 800), cmdline=CONSOLE_TTY1,
        console=True, diagnosis=Diagnosis([], 0, [
            "console: vtcon1, the framebuffer console, is bound: its cursor, "
            "a login prompt and the kernel's messages are drawn into buffer "
            "0, .*",
            "pan offsets seen: 0 800 1600", "result: accepted",
            "verdict: every pan .*",
            r"next: unbind the console for the run, echo 0 \| sudo tee "
            r"/sys/class/vtconsole/vtcon1/bind, and bind it again "
            r"afterwards, echo 1 \| sudo tee "
            r"/sys/class/vtconsole/vtcon1/bind"])),
    # The program stopped on buffer 1 by the diagnosis's end, two buffers
    # and --seconds 5: the diagnosis puts the offset back and has the
    # console draw itself again, so the display shows the login prompt as
    # before.
    "diagnose-given-back": GiveBackCase(
        "6.12", "virtio-gpu-pci", 200, (1280, 800), console=True,
        diagnosis=Diagnosis(["--seconds", "5"], 0, [
            "pan offsets seen: 0 800", "result: accepted",
            "display: put back at offset 0,0, where it was before the "
            "program, and the console drawn again"])),
    # Three buffers and the default watch, 3 s each and one more: the
    # program ends on buffer 0, where the offset was found, its red over
    # the console, which the diagnosis has draw itself again.
    "diagnose-given-back-buffer-0": GiveBackCase(
        "6.12", "virtio-gpu-pci", 300, (1280, 800), console=True,
        diagnosis=Diagnosis([], 0, [
            "pan offsets seen: 0 800 1600",
            "display: at offset 0,0, where it was before the program, and "
            "the console drawn again over the program's paint"])),
    # The offset found at 0,960, written to sysfs before the diagnosis: it
    # shows rows the console does not draw on. The console's rotation
    # written back pans to 0,0 and draws it there, and nothing is written
    # after it, so the screen after is the console as it was before the
    # write, at 0,0.
    "diagnose-given-back-elsewhere": GiveBackCase(
        "6.12", "virtio-gpu-pci,xres=640,yres=480", 300, (640, 480),
        console=True, pan="0,960", pan_after="0,0",
        diagnosis=Diagnosis([], 0, [
            "pan offsets seen: 0 480 960",
            "display: at offset 0,0, the console's, and the console drawn "
            "again; it was at 0,960 before the program, rows the console "
            "does not draw on"])),
    # Debian's modetest holds the display, as a compositor does: every pan
    # is refused with EBUSY, the program stops at its first, the screen
    # keeps modetest's pattern, and the diagnosis names modetest, with
    # fb_pan_timing beside it and debugfs mounted, and without either.
    "display-held": HeldCase("6.12", "virtio-gpu-pci", 300, (1280, 800),
                             debugfs=True, hold="virtio_gpu"),
    "diagnose-display-held": DiagnosisCase(
        "6.12", "virtio-gpu-pci", 300, (1280, 800), debugfs=True,
        hold="virtio_gpu", diagnosis=Diagnosis([], 1, [
            r"pan timing: pans refused: at pan 1, to offset 0,800: EBUSY "
            r"\(Device or resource busy\)", "result: held",
            r"verdict: the pan \(FBIOPAN_DISPLAY\) was refused with EBUSY: "
            r"another program holds the display: modetest \(pid " + HELD
            + r", the DRM master in /sys/kernel/debug/dri/0/clients\).*",
            "next: stop it for the run and start it again afterwards: "
            "systemctl stop weston .*"],
            absent=["next: .*(drm_fbdev_overalloc|fbset -vyres).*"],
            needs_pan_timing=True)),
    "diagnose-display-held-alone": DiagnosisCase(
        "6.12", "virtio-gpu-pci", 300, (1280, 800), hold="virtio_gpu",
        diagnosis=Diagnosis([], 1, [
            "tearing: not timed: no fb_pan_timing .*", "result: held",
            r"verdict: the pan \(FBIOPAN_DISPLAY\) was refused, and another "
            r"program has the display's DRM card open: modetest \(pid "
            + HELD + r", /proc/" + HELD + r"/fd\); while a program holds the "
            "display, the kernel refuses every pan with EBUSY",
            "next: stop it for the run and start it again afterwards: "
            "systemctl stop weston .*"],
            absent=["next: .*(drm_fbdev_overalloc|fbset -vyres).*"],
            without_pan_timing=True)),
    # Linux 6.1's fbdev emulation for virtio-gpu copies only the visible rows
    # of its shadow buffer to the display, so the buffers after the first
    # show black: a driver limit, not the program's.
    "linux-6.1-virtio-gpu": ScreensCase(
        "6.1", "virtio-gpu-pci", 300, (1280, 800), [RED, BLACK, BLACK, RED],
        ["0,0", "0,800", "0,1600", "0,0"]),
    # vkms, DRM's virtual display driver (built from Debian's source), on a
    # board with no display device: no screen to dump, but a CRC of every
    # frame its CRTC composes, 60 a second, captured while the program
    # runs. 1024x768 at 300 %: red, green, blue, red; at 100 % one buffer,
    # red throughout; with the console bound, its cursor blinks over
    # buffer 0, whose two CRCs alternate, and the pans still flip.
    "vkms-triple-buffer": CrcCase("6.12", "vkms", 300, (1024, 768),
                                  screens=[RED, GREEN, BLUE, RED]),
    "vkms-one-buffer": CrcCase("6.12", "vkms", 100, (1024, 768),
                               screens=[RED, RED, RED]),
    "vkms-console-bound": CrcCase("6.12", "vkms", 300, (1024, 768),
                                  screens=[RED, GREEN, BLUE, RED],
                                  blink=True, console=True,
                                  cmdline=CONSOLE_TTY1),
    # The diagnosis reads the same CRCs (it mounts debugfs for the run) and
    # says the display flipped; and DRM's atomic state against sysfs pan
    # after a VT switch that lost the offset: the program stopped on buffer
    # 2 with the console bound, then chvt 2; chvt 1, leave the plane at row
    # 1536 while pan reads 0,0, before the program and after it.
    "diagnose-vkms": DiagnosisCase(
        "6.12", "vkms", 300, (1024, 768), diagnosis=Diagnosis([], 0, [
            "buffers: 3", "pan offsets seen: 0 768 1536",
            "scan-out: CRCs of crtc-0 in /sys/kernel/debug/dri/0",
            *(f"scan-out: {VKMS_CRCS[colour]:#010x} for [0-9]+ frames: "
              f"buffer {k}" for k, colour in enumerate([RED, GREEN, BLUE])),
            "result: flipped"])),
    "diagnose-vkms-drift": DiagnosisCase(
        "6.12", "vkms", 300, (1024, 768), console=True, drift=True,
        diagnosis=Diagnosis([], 1, [
            "scan-out row: before the program, .*row 1536.*0,0.*",
            "scan-out row: after the program, .*", "result: drifted",
            "verdict: .*row 1536.*0,0.*", "next: reboot.*"], absent=[
                "next: .*(drm_fbdev_overalloc|fbset -vyres).*"])),
    # fb_pan_timing on the CRCs (debugfs mounted: it mounts none itself):
    # each pan shows within two frames (the next, or one more where the
    # CRC is read once the frame is sent out), and no frame is torn. It
    # paints nothing, so its two buffers must differ: the console, left
    # bound, has its text in buffer 0 (unbound, buffer 0 kept the boot's
    # text on one run and was as black as buffer 1 on another).
    "pan-timing-vkms": PanTimingCase(
        "6.12", "vkms", 300, (1024, 768), debugfs=True, verdict="synced.*",
        console=True, cmdline=CONSOLE_TTY1,
        lines=["scan-out: CRCs of crtc-0 in /sys/kernel/debug/dri/0",
               r"pan latency: median ([12]|1\.5) frames, longest [0-9]+ "
               "frames, over [0-9]+ pans", "torn frames: 0 of [0-9]+"]),
}


def board_cases(board: str) -> list[str]:
    """The names of the cases run on the board."""
    found = BOARDS[board].cases
    if found is None:
        # Those of a board with devices of its own (a PC's, a firmware's)
        # need that board's firmware or machine: they stay there.
        own = {name for b in BOARDS.values() if b.devices is not None
               for name in b.cases or []}
        found = [name for name, case in CASES.items() if name not in own
                 and all(BOARDS[board].takes(device_name(d))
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
