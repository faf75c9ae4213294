# SPDX-License-Identifier: MIT
"""The boards and the display devices, as tables.

A board is one entry of BOARDS; a display device one of DEVICES (the cases
run on them are in cases.py). What a board needs beyond the table (a device
tree, its own machine options) goes in its qemu_args hook."""

from __future__ import annotations

from dataclasses import dataclass, replace
from pathlib import Path
from typing import Callable, Optional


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
    # Whether its firmware runs the display devices' option ROMs: a PC's
    # SeaBIOS sets the VESA mode through the VGA BIOS (from the seabios
    # package, which qemu-system-x86 depends on); the other boards get
    # romfile= for their PCI devices.
    option_roms: bool = False
    # A framebuffer the firmware set up, to be described by a
    # simple-framebuffer node in the machine's own device tree, as U-Boot
    # does (address, width, height, stride, format): simplefb-dtb.sh writes
    # it for the board's QEMU options, and it is booted with -dtb.
    simple_framebuffer: Optional[tuple[int, int, int, int, str]] = None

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
    # The virt machine with no display device at all: vkms, DRM's virtual
    # display driver, which needs none, built by build-vkms.sh for the
    # Versatile Express board's kernel, which it boots. Its CRTC gives a CRC
    # of each frame it composes (debugfs), which stands for the screen.
    "vkms": replace(
        ARMHF, kernels=["6.12"], devices=["vkms"],
        cases=["vkms-triple-buffer", "vkms-one-buffer", "vkms-console-bound",
               "diagnose-vkms", "diagnose-vkms-drift", "pan-timing-vkms"],
        kernel_folder="vexpress/kernel", no_device="vkms"),
}

# arm64 virt booted through UEFI: EDK2 (Debian's qemu-efi-aarch64) sets up
# ramfb, which Linux takes over as a firmware framebuffer. With 256 MiB,
# EDK2 puts it 0x3bd0000 bytes below the end of RAM (which starts at
# 0x40000000): 800x600 at 32 bits, x8r8g8b8.
UEFI_MEMORY = 256  # MiB
RAMFB = (0x40000000 + UEFI_MEMORY * 2**20 - 0x3bd0000, 800, 600, 3200,
         "x8r8g8b8")  # address, width, height, stride, format


def uefi_args(cache: Path) -> list[str]:
    return ["-bios", str(cache / "firmware/usr/share/qemu-efi-aarch64/"
                         "QEMU_EFI.fd")]


UEFI = replace(BOARDS["arm64"], memory=UEFI_MEMORY, devices=["ramfb"],
               qemu_args=uefi_args, no_device="ramfb",
               cases=["ramfb-efifb", "diagnose-ramfb-efifb"])
# The PC: an x86-64 machine under TCG (no KVM needed), Debian's amd64
# kernel, the native executable; its own VGA is left out (-vga none), and
# the case's display device is its only one. "amd64" boots SeaBIOS, the
# machine's BIOS; "pc-uefi" OVMF.
PC = Board(arch="amd64", qemu="qemu-system-x86_64", machine="pc",
           cpu="max", console="ttyS0", compiler="g++",
           elf="Advanced Micro Devices X86-64",
           image=("bzImage", [(0x202, b"HdrS")]), kernels=["6.12"],
           devices=["VGA", "cirrus-vga"], memory=512,
           cases=["vesafb", "diagnose-vesafb", "cirrusfb-16-bit",
                  "diagnose-cirrusfb-16-bit", "cirrusfb-vyres-1440",
                  "diagnose-cirrusfb-vyres"],
           qemu_args=lambda cache: ["-vga", "none"], no_device="VGA",
           option_roms=True)
BOARDS.update({
    "amd64": PC,
    "pc-uefi": replace(PC, cases=["efifb", "diagnose-efifb"], qemu_args=lambda cache: [
        "-vga", "none", "-bios",
        str(cache / "firmware/usr/share/ovmf/OVMF.fd")]),
    "uefi": UEFI,
    # The same framebuffer described by a device tree node, and EDK2
    # handing the kernel the device tree, not ACPI tables (acpi=off).
    "simplefb": replace(UEFI, machine="virt,acpi=off",
                        simple_framebuffer=RAMFB,
                        cases=["ramfb-simplefb", "diagnose-ramfb-simplefb"]),
    # simpledrm on that node: the kernel of the simpledrm board's folder,
    # with the simpledrm module build-simpledrm.sh builds.
    "simpledrm": replace(UEFI, machine="virt,acpi=off",
                         simple_framebuffer=RAMFB,
                         kernel_folder="simpledrm/kernel",
                         cases=["simpledrm", "diagnose-simpledrm"]),
})
# The boards --board names; "virt" is that of the architecture --arch names
# (for amd64, the PC with its BIOS).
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
    # Part of the machine, which has it without a -device argument (or no
    # device of QEMU's at all).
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
    # DRM's virtual display driver: no hardware, so nothing of QEMU's.
    "vkms": Device(["vkms"], pci=False, machine=True),
    # QEMU's framebuffer in RAM, which the firmware (EDK2) sets up; Linux
    # has no driver of its own for it, only the firmware framebuffer's.
    "ramfb": Device([], pci=False),
}


def device_name(device: str) -> str:
    return device.split(",")[0]


def qemu_device(device: str, option_roms: bool = False) -> str:
    """The -device argument: the device with its options, and romfile= for a
    PCI device whose options name no ROM, unless the board's firmware runs
    option ROMs."""
    if (option_roms or not DEVICES[device_name(device)].pci
            or any(o.startswith("romfile=") for o in device.split(",")[1:])):
        return device
    return device + ",romfile="


def device_id(device: str, k: int) -> str:
    """The device's id= option, or the one board-test gives it."""
    return next((o[3:] for o in device.split(",")[1:] if o.startswith("id=")),
                f"display{k}")
