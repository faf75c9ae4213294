#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The stand-in as a program sees it, beyond what the process tests ask:

  stand_in_test.py exports --library LIB --libc LIBC --nm NM
      every symbol the library exports is one of the C library's
  stand_in_test.py client --launcher LAUNCHER --client CLIENT
      a program with functions of the stand-in's internal names, linked
      -rdynamic, is answered and logged; closing every descriptor from 3 up
      leaves the stand-in's log; after a pan the device reports its offsets;
      times stay well formed after the longest pause; and the pan limit
      lets exactly its number of pans through, however close they come
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile


def defined_symbols(nm, path):
    out = subprocess.run([nm, "-D", "--defined-only", path], check=True,
                         capture_output=True, text=True).stdout
    return {line.split()[-1].split("@")[0] for line in out.splitlines()
            if len(line.split()) >= 3}


def exports(args):
    library = defined_symbols(args.nm, args.library)
    libc = defined_symbols(args.nm, args.libc)
    foreign = sorted(library - libc)
    if foreign:
        sys.exit("the stand-in exports what the C library does not: "
                 + " ".join(foreign))
    for needed in ("open", "ioctl", "mmap", "close", "nanosleep"):
        if needed not in library:
            sys.exit(f"the stand-in does not export {needed}")
    print(f"{len(library)} symbols, all the C library's")


def run(args, folder, name, *arguments, **settings):
    log = os.path.join(folder, name + ".log")
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("VIRTUAL_FB_")}
    env.update(VIRTUAL_FB_LOG=log, VIRTUAL_FB_CLOCK="fake", **settings)
    done = subprocess.run([args.launcher, args.client, *arguments], env=env,
                          capture_output=True, text=True, timeout=120)
    if not os.path.exists(log):
        return done, []
    with open(log, encoding="utf-8") as f:
        return done, f.read().splitlines()


def client(args):
    failures = []
    with tempfile.TemporaryDirectory() as folder:
        done, lines = run(args, folder, "calls", "calls")
        if done.returncode != 0:
            failures.append(f"calls: status {done.returncode}: {done.stderr}")
        opens = [l for l in lines if "call=open " in l and "result=3 " in l]
        if len(opens) != 2:
            failures.append("calls: the log has not both opens, the second "
                            "after close_range:\n" + "\n".join(lines))
        malformed = [l for l in lines if not re.match(r"t=\d+\.\d{6} ", l)]
        if malformed:
            failures.append("calls: malformed times:\n" + "\n".join(malformed))

        done, lines = run(args, folder, "pans", "pans", "5",
                          VIRTUAL_FB_PAN_LIMIT="2")
        accepted = [l for l in lines if " pan=" in l]
        if done.returncode != 3 or len(accepted) != 2 \
                or "event=pan_limit pans=2" not in lines[-1]:
            failures.append(f"pans: status {done.returncode} after "
                            f"{len(accepted)} pans at a limit of 2:\n"
                            + "\n".join(lines))
    if failures:
        sys.exit("\n".join(failures))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="command", required=True)
    e = sub.add_parser("exports")
    e.add_argument("--library", required=True)
    e.add_argument("--libc", required=True)
    e.add_argument("--nm", required=True)
    c = sub.add_parser("client")
    c.add_argument("--launcher", required=True)
    c.add_argument("--client", required=True)
    args = parser.parse_args()
    {"exports": exports, "client": client}[args.command](args)


if __name__ == "__main__":
    main()
