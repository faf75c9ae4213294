#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Runs the real executable on many device records under the stand-in
framebuffer and checks each outcome against devices.expect().

Every record must end in one of the ways expect() names: painted and panned
until the pan limit, painted and then refused by a pan ("ret >= 0"), or
refused by a named check before any pixel is written. A signal other than
SIGABRT from a check, a sanitizer report, a hit on the guard page after the
mapping, a wrong pixel, a wrong pan or a hang is a fault.
"""

import argparse
import collections
import concurrent.futures
import os
import sys
import time

sys.dont_write_bytecode = True  # nothing left in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import devices  # noqa: E402
import virtual_fb  # noqa: E402

# Fixed devices run before the generated ones: the corners of the set-up's
# checks, and every fault the sweep or the fuzzer has found.
R = devices.Record
FIXED_CASES = [
    ("three screens", R(4, 2, 4, 6, 16)),
    ("two and a half screens", R(4, 2, 4, 5, 16)),
    ("one screen", R(4, 2, 4, 2, 16)),
    ("twice as wide: one buffer", R(4, 2, 8, 2, 32)),
    # A set-top box's and a virtual machine's, as reported in the field:
    # three buffers each, the columns past the screen adding none.
    ("1280x720 in 1920x2160", R(1280, 720, 1920, 2160, 7680)),
    ("1280x720 in 1920x2160, rgb565",
     R(1280, 720, 1920, 2160, 3840, 16, (11, 5), (5, 6), (0, 5))),
    ("800x600 in 2048x2048", R(800, 600, 2048, 2048, 8192)),
    ("800x600 in 2048x2048, rgb565",
     R(800, 600, 2048, 2048, 4096, 16, (11, 5), (5, 6), (0, 5))),
    ("vga, three screens", R(640, 480, 640, 1440, 2560)),
    ("offsets past 31", R(3, 3, 3, 9, 12, red=(32, 8), green=(40, 8))),
    ("cannot pan", R(4, 2, 4, 6, 16, can_pan=False)),
    ("ypanstep 0", R(4, 2, 4, 6, 16, ypanstep=0)),
    ("a huge area's mapping length wraps to one row",
     R(65536, 1, 65536, 65537, 262144)),
    ("zero width", R(0, 2, 4, 6, 16)),
    ("screen wraps to zero", R(65536, 65536, 65536, 65536, 262144)),
    ("screen past a signed count", R(65536, 32768, 65536, 32768, 262144)),
    ("virtual less tall than visible", R(4, 2, 4, 1, 16)),
    ("virtual narrower than visible", R(4, 2, 3, 6, 12)),
    ("buffer count past a signed count", R(1, 1, 1, 0x80000001, 4)),
    ("rgb565", R(4, 2, 4, 6, 8, 16, (11, 5), (5, 6), (0, 5))),
    ("bgr565, rows padded to 10 bytes",
     R(4, 2, 4, 6, 10, 16, (0, 5), (5, 6), (11, 5))),
    ("rgb888, rows padded to 17 bytes", R(5, 3, 5, 9, 17, 24)),
    ("argb2101010, rows padded", R(3, 2, 3, 6, 16, 32, (20, 10), (10, 10),
                                   (0, 10), (30, 2))),
    ("32 bpp, rows padded to 20 bytes", R(4, 2, 4, 6, 20)),
    ("lengths left unset", R(4, 2, 4, 6, 16, 32, (16, 0), (8, 0), (0, 0))),
    ("wide, padded: one buffer", R(4, 2, 8, 2, 36, 24)),
    ("three times as wide, one and a half screens tall",
     R(4, 2, 12, 3, 40, 24)),
    ("palette", R(4, 2, 4, 6, 4, 8)),
    ("monochrome", R(8, 2, 8, 6, 1, 1)),
    ("no depth", R(4, 2, 4, 6, 16, 0)),
    ("rows shorter than the screen", R(4, 2, 4, 6, 8)),
    ("rows shorter than 16-bit pixels", R(4, 2, 4, 6, 7, 16)),
    ("rows shorter than the virtual width", R(4, 2, 8, 2, 16)),
    # 128 MiB of device memory, in a sparse file, of which 96 bytes are
    # painted; and rows 16 MiB apart, each with 64 bytes of pixels.
    ("large device memory", R(4, 2, 4, 6, 16, smem_len=128 << 20)),
    ("rows 16 MiB apart", R(16, 2, 16, 6, 1 << 24)),
    ("mapping length wraps", R(4, 2, 4, 64, 1 << 26)),
    ("mapping length 0", R(4, 2, 4, 0, 16)),
    # 3.5 GB of device memory; the rows of the 1490 buffers would reach
    # past the mapping, whose 32-bit length wrapped.
    ("huge area, large memory", R(31, 44, 65536, 65596, 97613079)),
    # Wide and short: room for eight screens of pixels, not one screen's
    # rows. (The kernel's unsigned yres_virtual - yres wraps, so it would
    # accept every pan.)
    ("wide and short", R(4, 2, 16, 1, 64)),
]
for name, record in FIXED_CASES:
    record.kind = "fixed: " + name

# A record the program may fail on until it is fixed: name -> why.
KNOWN_FAULTS = {}


def run_one(device, record, pan_limit, timeout):
    expected = devices.expect(record, pan_limit)
    faults, judged = device.check(record, expected, pan_limit, timeout)
    return record, expected, faults, judged


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    virtual_fb.add_run_arguments(parser)
    parser.add_argument("--seed", default="1")
    parser.add_argument("--records", type=int, default=2000,
                        help="generated records (after the fixed cases)")
    parser.add_argument("--first", type=int, default=0,
                        help="index of the first generated record")
    parser.add_argument("--pan-limit", type=int, default=7)
    parser.add_argument("--timeout", type=float, default=60.0)
    parser.add_argument("--jobs", type=int,
                        default=len(os.sched_getaffinity(0)))
    parser.add_argument("--no-fixed", action="store_true")
    args = parser.parse_args()
    virtual_fb.use_run_arguments(args)

    device = virtual_fb.VirtualFb(args.program, args.virtual_fb)
    records = [] if args.no_fixed else [r for _, r in FIXED_CASES]
    for i in range(args.first, args.first + args.records):
        record = devices.generate(args.seed, i)
        record.kind = f"record {i}, {record.kind}"
        records.append(record)

    start = time.monotonic()
    outcomes = collections.Counter()
    faulty = []
    judged_pans = judged_runs = shown_wrong = 0
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        jobs = [pool.submit(run_one, device, r, args.pan_limit, args.timeout)
                for r in records]
        for job in jobs:
            record, expected, faults, judged = job.result()
            outcomes[expected.kind] += 1
            judged_pans += judged
            judged_runs += judged > 0
            if faults:
                faulty.append((record, expected, faults))
                shown_wrong += any(f.startswith("display:") for f in faults)
    elapsed = time.monotonic() - start

    print(f"program {args.program}, seed {args.seed}, records "
          f"{args.first}..{args.first + args.records - 1} and "
          f"{0 if args.no_fixed else len(FIXED_CASES)} fixed cases, "
          f"pan limit {args.pan_limit}: {len(records)} runs in "
          f"{elapsed:.1f} s")
    for kind, count in sorted(outcomes.items(), key=lambda kv: -kv[1]):
        print(f"  {count:8d}  {kind}")
    print(f"  judged by what the display showed: {judged_pans} pans of "
          f"{judged_runs} runs (the others by the device memory alone)")
    known = [f for f in faulty if f[0].kind in KNOWN_FAULTS]
    print(f"  faults: {len(faulty) - len(known)}"
          + (f" (and {len(known)} known)" if known else "")
          + (f", {shown_wrong} of them seen on the display" if faulty
             else ""))
    for record, expected, faults in faulty[:20]:
        note = KNOWN_FAULTS.get(record.kind)
        print(f"FAULT{' (known: ' + note + ')' if note else ''}: "
              f"{record.describe()}\n  {record}\n  expected: {expected.kind}"
              f"\n  " + "\n  ".join(faults))
    if faulty:
        print(f"(a generated record alone: --seed {args.seed} --first INDEX "
              f"--records 1 --no-fixed)")
    return 1 if len(faulty) > len(known) else 0


if __name__ == "__main__":
    sys.exit(main())
