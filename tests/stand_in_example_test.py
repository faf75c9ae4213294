#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The stand-in's example in docs/stand-in.md, as a new user runs it: the
block taken from the page, run by sh in a copy of the source tree with
nothing built, and checked against what the page says it gives.

    stand_in_example_test.py SOURCE_DIR

The records go to a folder of the test's own instead of /tmp/fb-example.
"""

import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

PAGE = "docs/stand-in.md"
SECTION = "# The stand-in framebuffer device"
RECORDS = "/tmp/fb-example"


def example(page):
    """The first sh block of the stand-in's section, before the page's
    next section."""
    section = page.split(SECTION, 1)[1].split("\n## ", 1)[0]
    block = re.search(r"```sh\n(.*?)```", section, re.S)
    if not block or RECORDS not in block.group(1):
        sys.exit(f"stand_in_example_test: no sh block writing to {RECORDS} "
                 f"under {SECTION!r} in {PAGE}")
    return block.group(1)


def png_pixels(path):
    """(width, height, the set of colours as #rrggbb) of an 8-bit RGB PNG
    without interlacing, or None for any other file."""
    with open(path, "rb") as png:
        data = png.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        return None
    at, chunks = 8, {}
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        chunks[kind] = chunks.get(kind, b"") + data[at + 8:at + 8 + length]
        at += 12 + length
    width, height, depth, colour, _, _, interlace = struct.unpack(
        ">IIBBBBB", chunks[b"IHDR"])
    if (depth, colour, interlace) != (8, 2, 0):
        return None
    raw, row_bytes = zlib.decompress(chunks[b"IDAT"]), width * 3
    previous, colours = bytearray(row_bytes), set()
    for y in range(height):
        start = y * (row_bytes + 1)
        kind, row = raw[start], bytearray(raw[start + 1:start + 1 + row_bytes])
        for x in range(row_bytes):
            a = row[x - 3] if x >= 3 else 0
            b, c = previous[x], previous[x - 3] if x >= 3 else 0
            if kind == 1:
                row[x] = (row[x] + a) & 255
            elif kind == 2:
                row[x] = (row[x] + b) & 255
            elif kind == 3:
                row[x] = (row[x] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                row[x] = (row[x] + (a if pa <= pb and pa <= pc else
                                    b if pb <= pc else c)) & 255
        colours.update(row[x:x + 3].hex() for x in range(0, row_bytes, 3))
        previous = row
    return width, height, {"#" + colour for colour in colours}


def main():
    source_dir = sys.argv[1]
    with open(os.path.join(source_dir, PAGE)) as page:
        commands = example(page.read())
    failures = []
    with tempfile.TemporaryDirectory(prefix="stand-in-example-") as folder:
        checkout = os.path.join(folder, "checkout")
        shutil.copytree(source_dir, checkout, symlinks=True,
                        ignore=lambda at, names: [
                            n for n in names if at == source_dir
                            and n in ("build", ".git")])
        records = os.path.join(folder, "fb-example")
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("VIRTUAL_FB_", "CMAKE_", "CTEST_"))}
        run = subprocess.run(["sh", "-c", commands.replace(RECORDS, records)],
                             cwd=checkout, env=env, capture_output=True,
                             text=True, timeout=600)
        if run.returncode != 3:
            failures.append(f"status {run.returncode}, not 3 after the third "
                            f"pan; standard error:\n{run.stderr}")

        log_path = os.path.join(records, "fb.log")
        log = open(log_path).read() if os.path.exists(log_path) else ""
        pans = re.findall(r"request=FBIOPAN_DISPLAY .*", log)
        if not log.startswith("t=") or "event=start" not in log:
            failures.append(f"no log in {log_path}")
        elif len(pans) != 3 or "event=pan_limit pans=3 status=3" not in log:
            failures.append(f"not three pans and the pan limit:\n{log}")
        elif "pan=1 shows=#ff0000 png=pan-000001.png" not in pans[0]:
            failures.append(f"the first pan shows no red buffer 0: {pans[0]}")

        folder_of_pans = os.path.join(records, "pans")
        names = sorted(os.listdir(folder_of_pans)) \
            if os.path.isdir(folder_of_pans) else []
        expected = [f"pan-00000{n}.png" for n in (1, 2, 3)]
        if names != expected:
            failures.append(f"{folder_of_pans} holds {names}, not {expected}")
        else:
            # The page shows the first as docs/virtual-fb-buffer-1.png.
            red = (640, 480, {"#ff0000"})
            for path in (os.path.join(folder_of_pans, expected[0]),
                         os.path.join(source_dir, "docs",
                                      "virtual-fb-buffer-1.png")):
                if png_pixels(path) != red:
                    failures.append(f"{path}: not buffer 0, a red 640 x 480 "
                                    "picture")
    for failure in failures:
        print(f"FAILED: {failure}")
    if not failures:
        print(f"ok: the stand-in's example in {PAGE}, in a copy with nothing "
              "built: status 3, the log and pan-000001.png to pan-000003.png")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
