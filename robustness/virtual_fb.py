# SPDX-License-Identifier: MIT
"""Runs the real executable under the stand-in framebuffer device
(tools/virtual-fb) and checks what it did against an expected outcome.

The stand-in backs the device with a file here, so that the pixels can be
read after the process has ended, and logs every device call, which gives
the pans. See tools/virtual-fb/README.md for its settings.
"""

import os
import re
import signal
import struct
import subprocess
import tempfile

import devices

HERE = os.path.dirname(os.path.abspath(__file__))
ENTRY_SOURCE = os.path.join(HERE, "..", "src",
                            "fb_multiple_buffering_example.cpp")

PAN_LIMIT_STATUS = 3  # the stand-in's exit status at its pan limit
PAUSE_US = 3000000

# Device memory up to this size starts filled with FILL, so that any store
# outside the buffers shows; larger memory starts as a sparse file of zeros,
# and the pages written show as its data.
FILLED_MEMORY_BYTES = 64 << 20
FILL = 0xA5C3E1F7  # no colour the program can make

SANITIZER_REPORT = re.compile(
    r"AddressSanitizer|UndefinedBehaviorSanitizer|LeakSanitizer|"
    r"runtime error:")


def check_lines(path=ENTRY_SOURCE):
    """The source line of each check, by condition; "ret >= 0" maps to the
    list of its lines in order (fixed query, variable query, pan)."""
    lines = {}
    with open(path) as source:
        for number, text in enumerate(source, 1):
            match = re.search(r"\bcheck\((.*)\);", text)
            if match:
                lines.setdefault(match.group(1), []).append(number)
    return lines


CHECK_LINES = check_lines()


def report(condition, occurrence=-1):
    """The assertion report of a check, after the program's name."""
    lines = CHECK_LINES.get(condition)
    line = lines[occurrence] if lines else "(no such check)"
    return (f": src/fb_multiple_buffering_example.cpp:{line}: main: "
            f"Assertion `{condition}' failed.")


def add_run_arguments(parser):
    """The executable under test and the stand-in's launcher to run it with."""
    parser.add_argument("--program", required=True)
    parser.add_argument("--virtual-fb", required=True,
                        help="the stand-in's launcher, "
                             "build/PRESET/tools/virtual-fb/virtual-fb")
    parser.add_argument("--source",
                        help="the program's main source, for the lines of "
                             "its checks (default: this tree's)")


def use_run_arguments(args):
    """Reads the check lines from --source if given."""
    if args.source:
        CHECK_LINES.clear()
        CHECK_LINES.update(check_lines(args.source))


def device_settings(r):
    def field(bits):
        return f"{bits[0]}/{bits[1]}"

    settings = {
        "VIRTUAL_FB_XRES": str(r.xres),
        "VIRTUAL_FB_YRES": str(r.yres),
        "VIRTUAL_FB_XRES_VIRTUAL": str(r.xres_virtual),
        "VIRTUAL_FB_YRES_VIRTUAL": str(r.yres_virtual),
        "VIRTUAL_FB_XOFFSET": str(r.xoffset),
        "VIRTUAL_FB_LINE_LENGTH": str(r.line_length),
        "VIRTUAL_FB_BITS_PER_PIXEL": str(r.bits_per_pixel),
        "VIRTUAL_FB_RED": field(r.red),
        "VIRTUAL_FB_GREEN": field(r.green),
        "VIRTUAL_FB_BLUE": field(r.blue),
        "VIRTUAL_FB_TRANSP": field(r.transp),
        # The fixed record holds the steps in 16 bits, all a driver can
        # report; the stand-in refuses more.
        "VIRTUAL_FB_XPANSTEP": str(r.xpanstep & 0xFFFF),
        "VIRTUAL_FB_YPANSTEP": str(r.ypanstep & 0xFFFF),
        "VIRTUAL_FB_CAN_PAN": "1" if r.can_pan else "0",
    }
    if r.smem_len is not None:
        settings["VIRTUAL_FB_SMEM_LEN"] = str(r.smem_len)
    elif r.yres_virtual * r.line_length > devices.U32:
        # The stand-in refuses rows that need more memory than smem_len can
        # hold; such a driver has the wrapped length, which the program maps.
        settings["VIRTUAL_FB_SMEM_LEN"] = str(devices.mapped_bytes(r))
    return settings


def parse_log(path):
    """The stand-in's log as a list of dicts, one per line."""
    entries = []
    with open(path) as log:
        for line in log:
            entries.append(dict(field.split("=", 1)
                                for field in line.split() if "=" in field))
    return entries


def clean_environment():
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("VIRTUAL_FB_")}
    env.setdefault("UBSAN_OPTIONS", "print_stacktrace=1")
    return env


class Run:
    """One run of the program under the stand-in, in a folder of its own."""

    def __init__(self, program, launcher, settings, timeout, memory=True):
        self.folder = tempfile.TemporaryDirectory(prefix="fb-robustness-")
        self.log_path = os.path.join(self.folder.name, "log")
        self.memory_path = os.path.join(self.folder.name, "memory")
        env = clean_environment()
        env.update(settings)
        env["VIRTUAL_FB_LOG"] = self.log_path
        if memory:
            env["VIRTUAL_FB_MEMORY"] = self.memory_path
        self.command = [launcher, program]
        self.env = env
        self.timeout = timeout
        self.timed_out = False

    def run(self):
        try:
            done = subprocess.run(self.command, env=self.env,
                                  stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE,
                                  timeout=self.timeout)
            self.returncode = done.returncode
            self.stdout = done.stdout.decode(errors="replace")
            self.stderr = done.stderr.decode(errors="replace")
        except subprocess.TimeoutExpired as e:
            self.timed_out = True
            self.returncode = None
            self.stdout = (e.stdout or b"").decode(errors="replace")
            self.stderr = (e.stderr or b"").decode(errors="replace")
        self.log = (parse_log(self.log_path)
                    if os.path.exists(self.log_path) else [])
        return self

    def close(self):
        self.folder.cleanup()


def ending(returncode):
    if returncode is None:
        return "no end (hang)"
    if returncode < 0:
        return f"killed by {signal.Signals(-returncode).name}"
    return f"exit status {returncode}"


def painted_memory(r, e, untouched):
    """The bytes the painted rows' span must hold: in each painted row, the
    colour of the buffer it belongs to in every pixel, and after the pixels
    the padding as it was (untouched: 4 bytes the memory started with in
    every word)."""
    if e.rows == 0:
        return b""
    rows = []
    for i in range(min(3, e.buffers)):
        rows.append(devices.color(r, i) * r.xres_virtual)
    # Row k starts at byte k * line_length; its padding starts with the
    # fill's byte (k * line_length + row_bytes) % 4. Four rows hold every
    # phase, so each buffer's rows are a block of four repeated.
    padding = untouched * ((e.line_length - e.row_bytes) // 4 + 2)
    parts = []
    for first in range(0, e.rows, r.yres):
        count = min(r.yres, e.rows - first)
        pixels = rows[first // r.yres % 3]
        block = b"".join(
            pixels + padding[(k * e.line_length + e.row_bytes) % 4:][
                :e.line_length - e.row_bytes]
            for k in range(first, first + min(4, count)))
        parts.append((block * ((count + 3) // 4))[:count * e.line_length])
    return b"".join(parts)


def first_difference(r, e, content, expected):
    """Where content first differs from expected, said by row and pixel."""
    at = next(k for k in range(len(expected)) if content[k] != expected[k])
    row, column = divmod(at, e.line_length)
    size = r.bits_per_pixel // 8
    if column < e.row_bytes:
        start = at - column % size
        return (f"row {row} (buffer {row // r.yres}), pixel "
                f"{column // size}: {content[start:start + size].hex()}, "
                f"not {expected[start:start + size].hex()}")
    return (f"row {row}, byte {column - e.row_bytes} of the padding after "
            f"its pixels was written: {content[at]:02x}, not "
            f"{expected[at]:02x}")


def check_memory(r, e, path, memory_size, filled):
    """Faults in the device memory: anything but the buffers' colours in
    the painted rows' pixels and the fill everywhere else (the padding after
    each row, the rows past the last painted one, the memory past them)."""
    painted = e.painted_bytes
    faults = []
    with open(path, "rb") as memory:
        actual_size = os.fstat(memory.fileno()).st_size
        if actual_size != memory_size:
            return [f"device memory is {actual_size} bytes, not {memory_size}"]
        if filled:
            untouched = struct.pack("<I", FILL)
            content = memory.read()
            rest = untouched * ((memory_size - painted) // 4 + 1)
            rest = rest[painted % 4:][:memory_size - painted]
        else:
            untouched = bytes(4)
            # Only the pages holding the buffers may have been written.
            # A file system may count more as data than was written (ext4
            # in blocks of up to 16 KiB): whatever it counts past the
            # buffers must read as zeros.
            end = devices.page_round(painted)
            fd = memory.fileno()
            at, checked = end, 0
            while at < memory_size and not faults:
                try:
                    data = os.lseek(fd, at, os.SEEK_DATA)
                except OSError:  # no data after this
                    break
                hole = os.lseek(fd, data, os.SEEK_HOLE)
                for chunk in range(data, hole, 1 << 20):
                    size = min(1 << 20, hole - chunk)
                    if os.pread(fd, size, chunk) != bytes(size):
                        faults.append(f"memory written at bytes {chunk} to "
                                      f"{chunk + size}, past the {painted} "
                                      f"painted bytes")
                        break
                    checked += size
                    if checked > FILLED_MEMORY_BYTES:
                        faults.append(f"more than {checked} bytes past the "
                                      f"{painted} painted bytes count as "
                                      f"data")
                        break
                at = hole
            memory.seek(0)
            content = memory.read(end)
            rest = bytes(end - painted)
    expected = painted_memory(r, e, untouched)
    if content[:painted] != expected:
        faults.append(first_difference(r, e, content, expected))
    tail = content[painted:painted + len(rest)]
    if tail != rest[:len(tail)]:
        first = next(k for k in range(len(tail)) if tail[k] != rest[k])
        faults.append(f"byte {painted + first} past the painted rows was "
                      f"written")
    return faults


def display_faults(r, e, pans):
    """What the display showed at each accepted pan, against the colour of
    the buffer panned to: the stand-in decodes the visible rectangle through
    the device's layout, so this holds whatever the program computed.
    Returns the faults and how many pans were judged. A pan is not judged
    where the rectangle reaches past the rows the program paints or past a
    row's pixels, nor where the layout cannot hold the colour (see
    devices.shown_colour); the memory check covers those."""
    faults, judged = [], 0
    for p in pans:
        if p["result"] != "0":
            continue
        yoffset, xoffset = int(p["yoffset"]), int(p["xoffset"])
        if yoffset % r.yres or yoffset + r.yres > e.rows or \
                xoffset + r.xres > r.xres_virtual:
            continue
        want = devices.shown_colour(r, yoffset // r.yres)
        if want is None:
            continue
        judged += 1
        if p.get("shows") != want:
            faults.append(f"display: pan {p.get('pan')} to yoffset "
                          f"{yoffset} shows {p.get('shows')}, not {want}")
    return faults, judged


class VirtualFb:
    def __init__(self, program, launcher):
        self.program = program
        self.launcher = launcher

    def check(self, r, e, pan_limit, timeout):
        """Runs the program on device r and returns its faults against the
        expected outcome e (an empty list when it did as expected) and how
        many pans were judged by what the display showed."""
        memory_size = devices.memory_bytes(r)
        filled = memory_size <= FILLED_MEMORY_BYTES
        settings = device_settings(r)
        settings.update({
            "VIRTUAL_FB_CLOCK": "fake",
            "VIRTUAL_FB_PAN_LIMIT": str(pan_limit),
            "VIRTUAL_FB_FILL": str(FILL if filled else 0),
        })
        run = Run(self.program, self.launcher, settings, timeout).run()
        try:
            faults = self._compare(r, e, run, pan_limit)
            pans = [c for c in run.log
                    if c.get("request") == "FBIOPAN_DISPLAY"]
            shown, judged = display_faults(r, e, pans)
            faults += shown
            if not run.timed_out and os.path.exists(run.memory_path):
                faults += check_memory(r, e, run.memory_path, memory_size,
                                       filled)
            elif not run.timed_out:
                faults.append("no device memory")
            return faults, judged
        finally:
            run.close()

    def _compare(self, r, e, run, pan_limit):
        faults = []
        if run.timed_out:
            return [f"no end within {run.timeout} s (hang)"]
        if SANITIZER_REPORT.search(run.stderr):
            faults.append("sanitizer report:\n" + run.stderr[-3000:])
        stderr_lines = run.stderr.splitlines()
        if e.refused is not None:
            if run.returncode != -signal.SIGABRT:
                faults.append(f"{ending(run.returncode)}, not killed by "
                              f"SIGABRT")
            want = report(e.refused)
            if len(stderr_lines) != 1 or not stderr_lines[0].endswith(want):
                faults.append(f"standard error {run.stderr!r}, not one line "
                              f"ending {want!r}")
        else:
            if run.returncode != PAN_LIMIT_STATUS:
                faults.append(f"{ending(run.returncode)}, not the pan "
                              f"limit's exit status {PAN_LIMIT_STATUS}")
            if run.stderr:
                faults.append(f"standard error {run.stderr!r}")

        calls = [x for x in run.log if "call" in x]
        names = [c["call"] for c in calls]
        if names[:4] != ["open", "ioctl", "ioctl", "mmap"]:
            return faults + [f"device calls {names[:4]}, not open, two "
                             f"queries, mmap"]
        if calls[3].get("length") != str(devices.mapped_bytes(r)):
            faults.append(f"mapped {calls[3].get('length')} bytes")
        if e.refused == devices.MAP:
            if calls[3]["result"] != "MAP_FAILED":
                faults.append("the mapping was not refused")
            if len(calls) > 4:
                faults.append(f"device calls after the refused mapping: "
                              f"{names[4:]}")
            return faults
        pans = [c for c in calls if c.get("request") == "FBIOPAN_DISPLAY"]
        offsets = [int(p["yoffset"]) for p in pans]
        if offsets != e.pans:
            faults.append(f"panned to {offsets[:12]}, not {e.pans[:12]}")
        for p in pans:
            if p["xoffset"] != str(r.xoffset) or \
                    p["changed"] not in ("-", "yoffset"):
                faults.append(f"a pan changed {p['changed']} with xoffset "
                              f"{p['xoffset']}")
                break
        # Each accepted pan is followed by one pause of three seconds.
        after = names[4:]
        expected_after = []
        for i, _ in enumerate(e.pans):
            expected_after.append("ioctl")
            if not (e.refused == devices.RET and i == len(e.pans) - 1):
                expected_after.append("usleep")
        if after != expected_after:
            faults.append(f"device calls after the mapping: {after[:12]}, not "
                          f"{expected_after[:12]}")
        pauses = {c.get("usec") for c in calls if c["call"] == "usleep"}
        if pauses - {str(PAUSE_US)}:
            faults.append(f"pauses of {sorted(pauses)} us")
        return faults
