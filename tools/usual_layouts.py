# SPDX-License-Identifier: MIT
"""The usual colour layout of each depth, read from usual-layouts.txt beside
this file: {bits_per_pixel: (red, green, blue)}, each (offset, length)."""

import os

TABLE = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                     "usual-layouts.txt")


def read(path=TABLE):
    layouts = {}
    with open(path) as table:
        for number, line in enumerate(table, 1):
            if line.startswith("#") or not line.strip():
                continue
            try:
                depth, *fields = line.split()
                fields = tuple(tuple(int(n) for n in f.split("/"))
                               for f in fields)
                if len(fields) != 3 or any(len(f) != 2 for f in fields):
                    raise ValueError
                layouts[int(depth)] = fields
            except ValueError:
                raise ValueError(f"{path}:{number}: {line.strip()!r} is not "
                                 "BITS RED GREEN BLUE, each OFFSET/LENGTH")
    return layouts
