#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The usual colour layout of each depth, tools/usual-layouts.txt, against
the places that state it in a form the build cannot fill in: the pixels the
board checks look for in memory, the layouts the demo gives the stand-in,
and the stand-in's table of defaults. (The stand-in's defaults themselves,
the unit tests' devices and the robustness model read the table.)

usage: usual_layouts_test.py SOURCE_DIR
"""

import os
import re
import sys

source_dir = sys.argv[1]
sys.path.insert(0, os.path.join(source_dir, "tools"))
sys.path.insert(0, os.path.join(source_dir, "tools", "arm-board"))
import usual_layouts  # noqa: E402
from boardtest import screens  # noqa: E402

USUAL = usual_layouts.read()
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)


def pixel(depth, rgb):
    """The bytes of one pixel of colour rgb in the usual layout of depth:
    each component's top bits in its field, little-endian."""
    value = 0
    for component, (offset, length) in zip(rgb, USUAL[depth]):
        value |= (component >> (8 - length)) << offset
    return value.to_bytes(depth // 8, "little")


def field(f):
    return f"{f[0]}/{f[1]}"


# The board checks: a buffer's memory in each colour, by depth.
check(sorted(screens.PIXELS) == sorted(USUAL),
      f"boardtest/screens.py PIXELS has the depths {sorted(screens.PIXELS)}, "
      f"the table {sorted(USUAL)}")
for depth, colours in screens.PIXELS.items():
    for colour, found in colours.items():
        wanted = pixel(depth, screens.COLOURS[colour]) if depth in USUAL else b""
        check(found == wanted,
              f"boardtest/screens.py PIXELS[{depth}][{colour!r}] is "
              f"{found.hex()}, the usual layout's {wanted.hex()}")

# The demo: RGB565 at 16 bits, and by default the offsets of 24 and 32 bits,
# each field 8 bits wide.
with open(os.path.join(source_dir, "scripts", "demo")) as f:
    demo = f.read()
m = re.search(r'\n\s*red=(\S+) green=(\S+) blue=(\S+)\n\s*else\n', demo)
check(m is not None and m.groups() == tuple(map(field, USUAL[16])),
      "scripts/demo gives 16 bits " + (" ".join(m.groups()) if m else
                                       "no red= green= blue= line") +
      ", the table " + " ".join(map(field, USUAL[16])))
m = re.search(r'\[ -n "\$layout" \] \|\| layout=(\S+)', demo)
for depth in (24, 32):
    wanted = "/".join(str(offset) for offset, _ in USUAL[depth])
    check(m is not None and m.group(1) == wanted and
          all(length == 8 for _, length in USUAL[depth]),
          f"scripts/demo's default --layout is "
          f"{m.group(1) if m else 'not found'}, the table's at {depth} bits "
          f"{wanted} with 8-bit fields")

# The stand-in's table of settings: its default colour fields.
with open(os.path.join(source_dir, "tools", "virtual-fb", "README.md")) as f:
    readme = f.read()
m = re.search(r"^\| `VIRTUAL_FB_RED`, `_GREEN`, `_BLUE`, `_TRANSP` \| "
              r"(\S+), (\S+), (\S+), 0/0 \(16 bits: (\S+), (\S+), (\S+)\) \|",
              readme, re.M)
documented = m.groups() if m else ()
wanted = tuple(map(field, USUAL[32])) + tuple(map(field, USUAL[16]))
check(documented == wanted and USUAL[24] == USUAL[32],
      f"tools/virtual-fb/README.md gives the defaults {documented}, "
      f"the table {wanted} (and the same at 24 as at 32 bits)")

for failure in failures:
    print(f"FAIL: {failure}")
if not failures:
    print("ok: the usual layouts of", ", ".join(map(str, sorted(USUAL))),
          "bits, in the board checks, the demo and the stand-in's README")
sys.exit(1 if failures else 0)
