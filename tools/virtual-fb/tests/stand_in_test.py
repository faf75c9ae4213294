#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The stand-in as a program sees it, beyond what the process tests ask:

  stand_in_test.py exports --library LIB --libc LIBC --nm NM
      every symbol the library exports is one of the C library's
  stand_in_test.py client --launcher LAUNCHER --client CLIENT
      a program with functions of the stand-in's internal names, linked
      -rdynamic, is answered and logged; closing every descriptor from 3 up
      leaves the stand-in's log; after a pan the device reports its offsets;
      times stay well formed after the longest pause; the pan limit
      lets exactly its number of pans through, however close they come,
      and ends a program that pauses after the last; a held display
      refuses the wait for vsync with EBUSY, and a pan with EBUSY where
      the kernel's checks let it through; a pause of a length out of range
      is refused, and one a signal ends gives back what is left of it;
      the program's clocks agree with its pauses and the vertical blanks
      at every speed, and on the fake clock move on by them alone; and the
      stand-in's own descriptors are closed in the programs it starts
"""
import argparse
import errno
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
    env.update(VIRTUAL_FB_LOG=log, VIRTUAL_FB_CLOCK="fake")
    env.update(settings)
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

        # The limit ends the process at the next pan, or at the next
        # pause, which the fake clock would otherwise skip.
        for then in (["5"], ["2", "1"]):
            done, lines = run(args, folder, "pans", "pans", *then,
                              VIRTUAL_FB_PAN_LIMIT="2")
            accepted = [l for l in lines if " pan=" in l]
            if done.returncode != 3 or len(accepted) != 2 \
                    or "event=pan_limit pans=2" not in lines[-1]:
                failures.append(f"pans {' '.join(then)}: status "
                                f"{done.returncode} after {len(accepted)} "
                                "pans at a limit of 2:\n" + "\n".join(lines))
        # A held display refuses what the kernel's checks let through: a
        # pan past the last buffer is refused by them first.
        for yoffset, error in [(480, errno.EBUSY), (961, errno.EINVAL)]:
            done, _ = run(args, folder, "held-pan", "pan", str(yoffset),
                          VIRTUAL_FB_HELD="1")
            if (done.returncode, done.stdout) != (0, f"errno {error}\n"):
                failures.append(f"held, a pan to {yoffset}: status "
                                f"{done.returncode}, {done.stdout!r}, not "
                                f"{errno.errorcode[error]}{done.stderr}")
        failures += pauses(args, folder)
        # A display another program holds: the wait for vsync is refused
        # as the pans are, whatever the driver would do with it.
        for vsync in ("blank", "enotty"):
            done, lines = run(args, folder, "held", "clocks", "0", "2",
                              VIRTUAL_FB_HELD="1", VIRTUAL_FB_REFRESH="60",
                              VIRTUAL_FB_VSYNC=vsync)
            waits = [l for l in lines if "request=FBIO_WAITFORVSYNC" in l]
            if done.returncode != 1 or len(waits) != 1 \
                    or "result=-1 errno=EBUSY" not in waits[0]:
                failures.append(f"held, {vsync}: status {done.returncode}:\n"
                                + "\n".join(lines))
        failures += clocks(args, folder) + own_descriptors(args, folder)
    if failures:
        sys.exit("\n".join(failures))


def pauses(args, folder):
    """Pauses refused, as the kernel refuses a length out of range, and
    one that a signal ends, which gives back what is left of it however
    long the program ran before it."""
    failures = []
    for sec, nsec, error in [(0, 999999999, 0), (0, 10**9, errno.EINVAL),
                             (0, -1, errno.EINVAL), (-1, 0, errno.EINVAL)]:
        done, _ = run(args, folder, "pause", "pause", str(sec), str(nsec))
        if (done.returncode, done.stdout) != \
                (0, f"nanosleep {error}\nclock_nanosleep {error}\n"):
            failures.append(f"a pause of {sec} s {nsec} ns: status "
                            f"{done.returncode}, {done.stdout!r}, not "
                            f"{errno.errorcode.get(error, 0)}{done.stderr}")
    # On the real clock: 0.2 s into the run, a pause of 5 s that a signal
    # ends after 0.1 s gives back 4.9 s, less the signal's delay (4.7 s
    # would count the pause from the start).
    done, _ = run(args, folder, "interrupted", "interrupted", "0.2", "5",
                  "0.1", VIRTUAL_FB_CLOCK="real")
    left = done.stdout.split()
    if done.returncode != 0 or len(left) != 2 or left[0] != "left" \
            or not 4.75 < float(left[1]) <= 4.9:
        failures.append(f"a pause ended by a signal: status {done.returncode}"
                        f", {done.stdout!r}, not 4.9 s left{done.stderr}")
    return failures


# The four clocks that the program's time replaces; the others are the C
# library's.
PROGRAM_CLOCKS = ("CLOCK_REALTIME", "CLOCK_MONOTONIC", "CLOCK_BOOTTIME",
                  "CLOCK_TAI")
PERIOD_60_HZ = round(1e9 / 60)


def clocks(args, folder):
    """What the program reads of its clocks over a pause and waits for
    vsync, at each speed and on the fake clock."""
    failures = []
    for what, pause, waits, settings in [
            ("fake", 5, 0, {}),
            ("fake, 60 Hz", 0.2, 4, dict(VIRTUAL_FB_REFRESH="60")),
            ("at half speed", 0.2, 8, dict(VIRTUAL_FB_CLOCK="real",
                                           VIRTUAL_FB_SPEED="0.5",
                                           VIRTUAL_FB_REFRESH="60")),
            ("four times faster", 0.8, 8, dict(VIRTUAL_FB_CLOCK="real",
                                               VIRTUAL_FB_SPEED="4",
                                               VIRTUAL_FB_REFRESH="60")),
            ("real", 0.2, 0, dict(VIRTUAL_FB_CLOCK="real"))]:
        done, _ = run(args, folder, "clocks", "clocks", str(pause), str(waits),
                      **settings)
        moved = {}
        blanks = []
        for line in done.stdout.splitlines():
            name, ns = line.split()
            if name == "blank":
                blanks.append(int(ns))
            else:
                moved[name] = int(ns)
        if done.returncode != 0 or len(moved) != 6 or len(blanks) != max(waits - 1, 0):
            failures.append(f"clocks, {what}: status {done.returncode}: "
                            f"{done.stdout}{done.stderr}")
            continue
        program = [moved[name] for name in PROGRAM_CLOCKS]
        real = moved["CLOCK_MONOTONIC_RAW"]
        if settings.get("VIRTUAL_FB_CLOCK") == "real":
            # As fast as the pauses, against the real time of the same
            # span; the blanks come at the refresh rate on that clock.
            speed = float(settings.get("VIRTUAL_FB_SPEED", "1"))
            wrong = [ns for ns in program
                     if not 0.9 * speed * real < ns < 1.1 * speed * real]
            # A wait returns at the next blank: one asked for late, on a
            # loaded machine, returns a whole period or more later, and
            # every interval is a number of periods, give or take the
            # delay in reading the clock. At least one must be one period,
            # or the blanks come at another rate.
            if blanks:
                periods = [max(1, round(ns / PERIOD_60_HZ)) for ns in blanks]
                off = sorted(abs(ns - k * PERIOD_60_HZ)
                             for ns, k in zip(blanks, periods))
                if min(periods) != 1 or off[len(off) // 2] > 2e6:
                    wrong.append(f"blanks {blanks} ns apart, not "
                                 f"{PERIOD_60_HZ} ns")
        else:
            # The pause and the blanks, exactly: no real time passes into
            # the fake clock, and the skipped pause took none.
            expected = (pause * 10**9 if not waits else
                        -(-int(pause * 10**9) // PERIOD_60_HZ) * PERIOD_60_HZ
                        + (waits - 1) * PERIOD_60_HZ)
            wrong = [ns for ns in program if ns != expected]
            wrong += [ns for ns in blanks if ns != PERIOD_60_HZ]
            if real >= pause * 10**9 / 2:
                wrong.append(f"{real} ns of real time")
        if moved["CLOCK_PROCESS_CPUTIME_ID"] >= real + 10**8:
            wrong.append("the processor-time clock moved on with the pause")
        if wrong:
            failures.append(f"clocks, {what}: {wrong} in {done.stdout}")
    return failures


def own_descriptors(args, folder):
    """The stand-in's log, device memory and terminal, open in the program,
    are closed in any program it starts (close-on-exec)."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("VIRTUAL_FB_")}
    own = {os.path.join(folder, name) for name in ("own.log", "memory",
                                                  "terminal")}
    env.update(VIRTUAL_FB_LOG=os.path.join(folder, "own.log"),
               VIRTUAL_FB_MEMORY=os.path.join(folder, "memory"),
               VIRTUAL_FB_TERMINAL=os.path.join(folder, "terminal"))
    open(os.path.join(folder, "terminal"), "w").close()
    client = subprocess.Popen([args.launcher, args.client, "hold"], env=env,
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              text=True)
    try:
        line = client.stdout.readline().split()
        device = line[1] if len(line) == 2 else None
        found, leaking = set(), []
        fds = f"/proc/{client.pid}/fd"
        for fd in os.listdir(fds) if device else []:
            try:
                target = os.readlink(os.path.join(fds, fd))
                with open(f"/proc/{client.pid}/fdinfo/{fd}") as f:
                    flags = int(re.search(r"flags:\s*([0-7]+)", f.read())[1], 8)
            except OSError:
                continue
            if fd == device or target not in own:
                continue
            found.add(target)
            if not flags & 0o2000000:  # O_CLOEXEC
                leaking.append(target)
    finally:
        client.stdin.close()
        client.wait(timeout=60)
    if client.returncode != 0 or found != own or leaking:
        return [f"own descriptors: status {client.returncode}, open "
                f"{sorted(found)}, kept across exec {leaking}"]
    return []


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
