#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Faults while the program runs, on the real executable under the stand-in:
a pan that fails after some successful cycles, and SIGTERM or SIGINT during
a pause or during painting. Each ends the process at once, the pan failure
with its report and SIGABRT, a signal with that signal's default action, and
the process leaves no child and no file behind.
"""

import argparse
import ctypes
import os
import signal
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # nothing left in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import devices  # noqa: E402
import virtual_fb  # noqa: E402

R = devices.Record

# The N-th pan request fails (with the errno given) after the cycles before
# it went through: (name, device, N, errno).
PAN_FAILURES = [
    ("first pan, before any cycle", R(4, 2, 4, 6, 16), 1, "EINVAL"),
    ("second pan of the first cycle", R(4, 2, 4, 6, 16), 2, "EINVAL"),
    ("first pan after one cycle", R(4, 2, 4, 6, 16), 4, "EINVAL"),
    ("last pan of the third cycle", R(4, 2, 4, 6, 16), 9, "EIO"),
    ("one buffer, after five cycles", R(4, 2, 4, 2, 16), 6, "EBUSY"),
    ("two buffers, after three cycles", R(8, 4, 8, 8, 32), 7, "EINVAL"),
]

# A screen large enough that painting it takes a while: 4 buffers of
# 4096 x 2048, 128 MiB.
LARGE = R(4096, 2048, 4096, 8192, 16384)

# (name, signal, when): when is "pause" (after the first pan, during its
# three-second pause on the real clock) or "painting" (right after the
# mapping, while the buffers are filled).
SIGNALS = [
    ("SIGTERM during a pause", signal.SIGTERM, "pause"),
    ("SIGINT during a pause", signal.SIGINT, "pause"),
    ("SIGTERM during painting", signal.SIGTERM, "painting"),
    ("SIGINT during painting", signal.SIGINT, "painting"),
]


def become_subreaper():
    """Orphans of the program come to this process, so none can hide."""
    PR_SET_CHILD_SUBREAPER = 36
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")


def children_of(pid):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/status") as status:
                for line in status:
                    if line.startswith("PPid:") and \
                            int(line.split()[1]) == pid:
                        found.append(int(entry))
        except OSError:
            pass
    return found


def default_signals():
    """In the program's process before exec: the default action for the
    signals sent, whatever the test runner inherited, and none blocked."""
    for s in (signal.SIGINT, signal.SIGTERM):
        signal.signal(s, signal.SIG_DFL)
    signal.pthread_sigmask(signal.SIG_SETMASK, [])


class Sandbox:
    """Empty folders for the program's working directory, HOME and TMPDIR,
    apart from the folder of the stand-in's log and memory."""

    def __init__(self):
        self.root = tempfile.TemporaryDirectory(prefix="fb-faults-")
        self.folders = {}
        for name in ("cwd", "home", "tmp", "device"):
            self.folders[name] = os.path.join(self.root.name, name)
            os.mkdir(self.folders[name])

    def env(self, settings):
        env = virtual_fb.clean_environment()
        env.update(settings)
        env["HOME"] = self.folders["home"]
        env["TMPDIR"] = self.folders["tmp"]
        env["VIRTUAL_FB_LOG"] = os.path.join(self.folders["device"], "log")
        return env

    def log(self):
        path = os.path.join(self.folders["device"], "log")
        return virtual_fb.parse_log(path) if os.path.exists(path) else []

    def left_behind(self):
        return [os.path.join(name, f) for name in ("cwd", "home", "tmp")
                for f in os.listdir(self.folders[name])]

    def close(self):
        self.root.cleanup()


def start(args, sandbox, settings):
    return subprocess.Popen(
        [os.path.abspath(args.virtual_fb), os.path.abspath(args.program)],
        cwd=sandbox.folders["cwd"], env=sandbox.env(settings),
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
        stderr=subprocess.PIPE, preexec_fn=default_signals)


def wait_for_end(process, sandbox, timeout):
    """The process's standard error once it has ended; None, with the process
    killed and the sandbox closed, if it has not ended within timeout."""
    try:
        return process.communicate(timeout=timeout)[1]
    except subprocess.TimeoutExpired:
        process.kill()
        process.communicate()
        sandbox.close()
        return None


def after_the_end(process, sandbox):
    faults = []
    orphans = children_of(os.getpid())
    if orphans:
        faults.append(f"left children behind: {orphans}")
        for pid in orphans:
            os.kill(pid, signal.SIGKILL)
    left = sandbox.left_behind()
    if left:
        faults.append(f"left files behind: {left}")
    return faults


def pan_failure_case(args, device, failing_pan, errno_name):
    sandbox = Sandbox()
    memory = os.path.join(sandbox.folders["device"], "memory")
    settings = virtual_fb.device_settings(device)
    settings.update({
        "VIRTUAL_FB_CLOCK": "fake",
        "VIRTUAL_FB_PAN_LIMIT": str(failing_pan + 10),
        "VIRTUAL_FB_FAIL_PAN": str(failing_pan),
        "VIRTUAL_FB_FAIL_PAN_ERRNO": errno_name,
        "VIRTUAL_FB_MEMORY": memory,
    })
    process = start(args, sandbox, settings)
    stderr = wait_for_end(process, sandbox, args.timeout)
    if stderr is None:
        return ["no end (hang)"]
    faults = after_the_end(process, sandbox)
    stderr = stderr.decode(errors="replace")
    if process.returncode != -signal.SIGABRT:
        faults.append(f"{virtual_fb.ending(process.returncode)}, not "
                      f"killed by SIGABRT")
    want = virtual_fb.report(devices.RET, -1)
    lines = stderr.splitlines()
    if len(lines) != 1 or not lines[0].endswith(want):
        faults.append(f"standard error {stderr!r}, not one line ending "
                      f"{want!r}")
    expected = devices.expect(device, failing_pan - 1)
    buffers = expected.buffers
    offsets = [(i % buffers) * device.yres for i in range(failing_pan)]
    pans = [c for c in sandbox.log() if c.get("request") == "FBIOPAN_DISPLAY"]
    got = [(int(p["yoffset"]), p["result"], p["errno"]) for p in pans]
    want_pans = [(y, "0", "0") for y in offsets[:-1]]
    want_pans.append((offsets[-1], "-1", errno_name))
    if got != want_pans:
        faults.append(f"pans {got}, not {want_pans}")
    pauses = [c for c in sandbox.log() if c.get("call") == "usleep"]
    if len(pauses) != failing_pan - 1:
        faults.append(f"{len(pauses)} pauses, not {failing_pan - 1}")
    expected.pans = offsets
    faults += virtual_fb.check_memory(device, expected, memory,
                                      devices.memory_bytes(device),
                                      filled=False)
    sandbox.close()
    return faults


def wait_for(sandbox, process, seen, timeout):
    end = time.monotonic() + timeout
    while time.monotonic() < end and process.poll() is None:
        if any(seen(entry) for entry in sandbox.log()):
            return True
        time.sleep(0.0005)
    return False


def signal_case(args, sig, when):
    sandbox = Sandbox()
    device = LARGE if when == "painting" else R(4, 2, 4, 6, 16)
    settings = virtual_fb.device_settings(device)
    settings["VIRTUAL_FB_PAN_LIMIT"] = "5"  # real clock: 15 s at most
    process = start(args, sandbox, settings)
    if when == "pause":
        def seen(entry):
            return entry.get("call") == "usleep"
    else:
        def seen(entry):
            return entry.get("call") == "mmap"
    faults = []
    if not wait_for(sandbox, process, seen, args.timeout):
        faults.append(f"never reached the {when} "
                      f"({virtual_fb.ending(process.poll())})")
    if children_of(process.pid):
        faults.append(f"has children: {children_of(process.pid)}")
    sent = time.monotonic()
    process.send_signal(sig)
    stderr = wait_for_end(process, sandbox, args.timeout)
    if stderr is None:
        return faults + [f"did not end on {sig.name}"]
    took = time.monotonic() - sent
    faults += after_the_end(process, sandbox)
    if process.returncode != -sig:
        faults.append(f"{virtual_fb.ending(process.returncode)}, not killed "
                      f"by {sig.name}")
    if took > 1.0:
        faults.append(f"took {took:.2f} s to end after {sig.name}")
    if stderr:
        faults.append(f"standard error {stderr.decode(errors='replace')!r}")
    calls = [c.get("call") or c.get("event") for c in sandbox.log()]
    pans = calls.count("ioctl") - 2
    if when == "painting" and pans != 0:
        faults.append(f"{pans} pans before the signal: it came after "
                      f"painting, make the screen larger")
    if when == "pause" and (pans != 1 or calls[-1] != "usleep"):
        faults.append(f"calls {calls[-4:]}: not in the first pause")
    sandbox.close()
    return faults


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    virtual_fb.add_run_arguments(parser)
    parser.add_argument("--timeout", type=float, default=30.0)
    args = parser.parse_args()
    virtual_fb.use_run_arguments(args)
    become_subreaper()

    cases = [(f"pan {n} fails ({errno_name}): {name}",
              lambda d=d, n=n, e=errno_name: pan_failure_case(args, d, n, e))
             for name, d, n, errno_name in PAN_FAILURES]
    cases += [(name, lambda s=s, w=w: signal_case(args, s, w))
              for name, s, w in SIGNALS]
    failed = 0
    for name, case in cases:
        faults = case()
        print(f"{'ok  ' if not faults else 'FAIL'} {name}")
        for fault in faults:
            print(f"       {fault}")
        failed += bool(faults)
    print(f"{len(cases) - failed} of {len(cases)} cases passed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
