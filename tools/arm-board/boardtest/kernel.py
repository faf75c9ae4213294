# SPDX-License-Identifier: MIT
"""The kernel a board boots, Debian's or a user's, and its modules: the
modules tree, the load order, decompression."""

from __future__ import annotations

import re
import shutil
import subprocess
from dataclasses import dataclass
from pathlib import Path
from typing import Callable

from . import Failure

FETCH = Path(__file__).resolve().parent.parent / "fetch-board-packages"


@dataclass(frozen=True)
class Kernel:
    image: Path
    modules: Path  # .../lib/modules/VERSION
    whose: str  # "Debian's" or "--kernel-image"
    # The Failure for something missing from the modules.
    incomplete: Callable[[str], Failure]


def incomplete(folder: Path, what: str) -> Failure:
    return Failure(f"the cache folder {folder} is incomplete ({what}); remove "
                   f"it (rm -r {folder}) and run {FETCH} to fetch it again")


def fetch(arch: str, *options: str) -> Path:
    """The architecture's cache folder, filled by fetch-board-packages (with
    its options, such as --virt) if need be; its progress and errors go to
    the terminal."""
    run = subprocess.run([str(FETCH), *options, arch], stdout=subprocess.PIPE,
                         text=True)
    if run.returncode != 0:
        raise Failure(f"{FETCH.name} failed (exit status {run.returncode}); "
                      "its message is above")
    return Path(run.stdout.strip())


def modules_folder(root: Path) -> Path:
    """root/lib/modules/VERSION, the one folder there with a modules.dep;
    ValueError when there is none or more than one."""
    found = sorted(p.parent for p in (root / "lib" / "modules").glob(
        "*/modules.dep"))
    if len(found) != 1:
        raise ValueError(
            f"no {root}/lib/modules/VERSION/modules.dep" if not found else
            f"modules for more than one kernel in {root}/lib/modules ("
            + ", ".join(p.name for p in found) + ")")
    return found[0]


def debian_kernel(cache: Path, version: str,
                  folder: str = "kernel-{version}") -> Kernel:
    """The fetched Debian kernel: its image and modules folder; folder is
    where the board's kernel is in the cache."""
    root = cache / folder.format(version=version)
    image = next((root / "boot").glob("vmlinuz-*"), None)
    if image is None:
        raise incomplete(root, "no boot/vmlinuz-*")
    try:
        modules = modules_folder(root)
    except ValueError as e:
        raise incomplete(root, str(e))
    return Kernel(image, modules, "Debian's",
                  lambda what: incomplete(root, what))


def own_kernel(image: Path, root: Path) -> Kernel:
    """A kernel image and modules tree given on the command line (already
    checked)."""
    return Kernel(image, modules_folder(root), "--kernel-image",
                  lambda what: Failure(f"--modules {root}: {what}"))


def image_kind(head: bytes, magics: list[tuple[int, bytes]]) -> bool:
    """Whether a kernel image's first bytes carry one of the magic numbers
    (offset, bytes)."""
    return any(head[at:at + len(magic)] == magic for at, magic in magics)


# A module's name from its file name, as the kernel has it: "-" and "_" are
# the same in module names, and the file may be compressed.
MODULE_FILE = re.compile(r"\.ko(\.xz|\.gz|\.zst)?$")


def module_name(path: str) -> str:
    return MODULE_FILE.sub("", Path(path).name).replace("-", "_")


def module_tree(modules: Path) -> tuple[dict[str, list[str]], set[str]]:
    """The dependencies of each module file in modules.dep, and the names of
    the modules built into the kernel (modules.builtin)."""
    deps = {}
    for line in (modules / "modules.dep").read_text().splitlines():
        name, _, rest = line.partition(":")
        deps[name] = rest.split()
    builtin = modules / "modules.builtin"
    names = ({module_name(line) for line in builtin.read_text().split()}
             if builtin.is_file() else set())
    return deps, names


def module_load_order(modules: Path, deps: dict[str, list[str]],
                      builtin: set[str], wanted: list[str]) -> list[str]:
    """Paths of the wanted modules and their dependencies, in an order in
    which each is loaded after those it needs; those built into the kernel
    are left out."""
    by_name = {module_name(p): p for p in deps}
    order: list[str] = []
    for name in wanted:
        path = by_name.get(module_name(name))
        if path is None:
            if module_name(name) in builtin:
                continue
            raise Failure(f"module {name} not found: neither in "
                          f"{modules}/modules.dep nor in modules.builtin")
        # modules.dep lists the dependencies so that the last is needed first.
        for p in list(reversed(deps[path])) + [path]:
            if p not in order:
                order.append(p)
    return order


def decompress(path: Path) -> bytes:
    data = path.read_bytes()
    tool = {".xz": ["xz"], ".gz": ["gzip"], ".zst": ["zstd", "-q"]}.get(
        path.suffix)
    if tool is None:
        return data
    if shutil.which(tool[0]) is None:
        raise Failure(f"{path}: {tool[0]} is needed to unpack it")
    return subprocess.run(tool + ["-d", "-c"], input=data, check=True,
                          capture_output=True).stdout
