#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""scripts/demo as a person at a terminal sees it: run in a detached tmux
session on a tmux server of its own, against an already built tree.

    demo_test.py SOURCE_DIR BUILD_DIR

Checks the picture and the status line of the first two buffers, the
status line cut to the terminal's width by whole words, that Ctrl-C ends
the demo and leaves the terminal as it was (normal screen, cursor shown,
typing echoed) and no files behind, that Ctrl-Z leaves it so too with the
program stopped, and fg draws the picture again, that bad options and
later errors are shown on the normal screen with their exit status, and
that the options taken, as --option value or --option=value, reach the
stand-in with the environment's own VIRTUAL_FB_* settings, the demo saying
which of those its options override.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

# An upper half block in the foreground colour, the background colour
# perhaps set between.
RED = re.compile("\033\\[38;2;255;0;0m(\033\\[[0-9;]*m)*\u2580")
GREEN = re.compile("\033\\[38;2;0;255;0m(\033\\[[0-9;]*m)*\u2580")


class Failure(Exception):
    pass


class Terminal:
    """One tmux session running sh, on the test's own tmux server."""

    def __init__(self, socket, name, width, height, env):
        self.socket, self.name, self.width = socket, name, width
        self.tmux("new-session", "-d", "-s", name, "-x", str(width),
                  "-y", str(height), "sh", env=env)

    def tmux(self, *args, env=None):
        return subprocess.run(["tmux", "-f", "/dev/null", "-S", self.socket,
                               *args], check=True, capture_output=True,
                              text=True, env=env).stdout

    def type(self, line):
        self.tmux("send-keys", "-t", self.name, "-l", line)
        self.tmux("send-keys", "-t", self.name, "Enter")

    def screen(self, colours=False):
        return self.tmux("capture-pane", "-p", "-J", "-t", self.name,
                         *(["-e"] if colours else []))

    def flag(self, name):
        return self.tmux("display-message", "-p", "-t", self.name,
                         "#{" + name + "}").strip()

    def wait_for(self, what, test, seconds=30):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if test():
                return
            time.sleep(0.05)
        raise Failure(f"{what}: not seen within {seconds} s; the pane "
                      f"shows:\n{self.screen()}")

    def status_of_last_command(self):
        """Types a line that prints $? and returns it."""
        self.type('echo "status=$?"')
        self.wait_for("the exit status", lambda: "status=" in
                      self.screen().replace('"status=$?"', ""))
        text = self.screen().replace('"status=$?"', "")
        return text.split("status=")[1].split()[0]


# The status line of buffer 0 at each width the cases use: whole words
# (whole fields where one fits) dropped from the right.
STATUS_LINES = {
    40: r"buffer 0 \(of 0 to 2\)   yoffset 0",
    60: r"buffer 0 \(of 0 to 2\)   yoffset 0   \d\d:\d\d elapsed",
    80: r"buffer 0 \(of 0 to 2\)   yoffset 0   \d\d:\d\d elapsed   Ctrl-C stops",
}


def shows(terminal, colour, status):
    """A test that the picture is drawn in colour with status below it."""
    def test():
        screen = terminal.screen(colours=True)
        return (colour.search(screen) and status in screen
                and terminal.flag("alternate_on") == "1")
    return test


def buffer_0_drawn(terminal):
    terminal.wait_for("buffer 0 drawn red, with its status line",
                      shows(terminal, RED, "buffer 0 (of 0 to 2)"))
    if terminal.flag("cursor_flag") != "0":
        raise Failure("the cursor is shown over the picture")
    bottom = terminal.screen().rstrip("\n").splitlines()[-1].rstrip()
    if not re.fullmatch(STATUS_LINES[terminal.width], bottom):
        raise Failure(f"the status line at {terminal.width} columns is "
                      f"{bottom!r}")


def terminal_back(terminal, after):
    """The normal screen, the cursor shown and typing echoed."""
    terminal.wait_for(f"the normal screen back after {after}",
                      lambda: terminal.flag("alternate_on") == "0", 10)
    if terminal.flag("cursor_flag") != "1":
        raise Failure(f"the cursor is still hidden after {after}")
    terminal.type("stty -a | tr ' ;' '\\n\\n' | grep -x -e echo -e -echo"
                  " | sed 's/^/setting:/'")
    terminal.wait_for("stty's echo setting", lambda: "setting:echo\n" in
                      terminal.screen() or "setting:-echo" in
                      terminal.screen())
    if "setting:-echo" in terminal.screen():
        raise Failure(f"typing is not echoed after {after}")


def ctrl_c(terminal):
    terminal.tmux("send-keys", "-t", terminal.name, "C-c")
    terminal.wait_for("the normal screen back after Ctrl-C",
                      lambda: terminal.flag("alternate_on") == "0", 10)
    status = terminal.status_of_last_command()
    if status != "130":
        raise Failure(f"Ctrl-C: exit status {status}, not 130")
    terminal_back(terminal, "Ctrl-C")


def drawing_and_ctrl_c(terminal, demo, build_dir, scratch, options=""):
    """The first buffer red, the second green, each with its status line,
    then Ctrl-C."""
    terminal.type(f"{demo} --xres 16 --yres 8 --screens 3 --speed 2 "
                  f"--build-dir {build_dir} {options}")
    buffer_0_drawn(terminal)
    terminal.wait_for("buffer 1 drawn green, with its status line",
                      shows(terminal, GREEN, "buffer 1 (of 0 to 2)"))
    ctrl_c(terminal)
    left = os.listdir(scratch)
    if left:
        raise Failure(f"files left behind in TMPDIR: {left}")


def ctrl_z_and_fg(terminal, demo, build_dir, folder):
    """Ctrl-Z: the terminal as it was, with the shell's Stopped line, and
    the program stopped; fg: the picture drawn again at once, without a
    pan (the pauses are 30 s), then Ctrl-C."""
    log = os.path.join(folder, "ctrl-z.log")
    terminal.type(f"{demo} --xres 16 --yres 8 --speed 0.1 "
                  f"--build-dir {build_dir} --log {log}")
    buffer_0_drawn(terminal)
    terminal.tmux("send-keys", "-t", terminal.name, "C-z")
    terminal.wait_for("the shell's Stopped line on the normal screen",
                      lambda: terminal.flag("alternate_on") == "0" and
                      "Stopped" in terminal.screen(), 10)
    terminal_back(terminal, "Ctrl-Z")
    # A running program would bring its status line up to date every second.
    time.sleep(1.5)
    if "elapsed" in terminal.screen():
        raise Failure(f"drawn on while stopped; the pane shows:\n"
                      f"{terminal.screen()}")
    terminal.tmux("send-keys", "-t", terminal.name, "clear", "Enter")
    terminal.type("fg")
    terminal.wait_for("buffer 0 drawn again after fg",
                      shows(terminal, RED, "buffer 0 (of 0 to 2)"), 5)
    if terminal.flag("cursor_flag") != "0":
        raise Failure("the cursor is shown over the picture after fg")
    with open(log) as text:
        pans = text.read().count("request=FBIOPAN_DISPLAY")
    if pans != 1:
        raise Failure(f"{pans} pans by the time of the redraw, not 1")
    ctrl_c(terminal)


# A bad option: its message on the normal screen, status 2, nothing built.
BAD_OPTIONS = [
    ("--xres 0", "demo: --xres 0: expected a whole number above 0"),
    ("--speed abc", "demo: --speed abc: expected a number above 0"),
    ("--speed=1e9", "demo: --speed 1e9: expected a number above 0 and "
     "below 1000000000"),
    ("--layout 1/2/x", "demo: --layout 1/2/x: each offset must be"),
    ("--layout 40/8/0", "demo: --layout 40/8/0: each offset must be"),
    ("--layout 8/8/8", "demo: --layout 8/8/8: the red and green fields "
     "overlap (bits 8 to 15)"),
    ("--layout=16/0/20", "demo: --layout 16/0/20: the red and blue fields "
     "overlap (bits 20 to 23)"),
    ("--depth 8", "demo: --depth 8: expected 16, 24 or 32"),
    ("--png-dir /proc/nope", "demo: --png-dir /proc/nope: cannot make it"),
    # test -w says yes to root, but /sys makes no files.
    ("--png-dir /sys", "demo: --png-dir /sys: cannot write in it"),
    ("--log=/sys/fb.log", "demo: --log /sys/fb.log: cannot write it"),
    ("--help=1", "demo: --help takes no value"),
    ("--xres 65536 --yres 65536",
     "more than the 1 GiB of device memory the demo allows"),
    ("extra", "demo: unknown argument extra: the demo takes options only"),
    ("--build-dir /nowhere", "demo: --build-dir /nowhere: no program and "
     "stand-in built there; build them with cmake -S "),
]


def bad_options(terminal, demo):
    for option, message in BAD_OPTIONS:
        terminal.tmux("send-keys", "-t", terminal.name, "clear", "Enter")
        terminal.type(f"{demo} {option}")
        status = terminal.status_of_last_command()
        screen = terminal.screen()
        if status != "2" or message not in screen or "building" in screen:
            raise Failure(f"{option}: status {status}, and the pane shows:\n"
                          f"{screen}\nnot one line with {message!r}")


# Options the demo takes, in either form, with the fields of the stand-in's
# start line they must give. The environment's VIRTUAL_FB_XRES and
# VIRTUAL_FB_RED give way to the demo's own; its VIRTUAL_FB_CLOCK and
# VIRTUAL_FB_PAN_LIMIT reach the stand-in, which ends the run with status 3.
ACCEPTED_OPTIONS = [
    ("--xres=16 --yres 8 --speed 1e3",
     {"xres": "16", "yres": "8", "speed": "1000", "red": "16/8"}),
    ("--xres 16 --yres=8 --speed=.5e4 --depth=16",
     {"xres": "16", "speed": "5000", "bits_per_pixel": "16", "red": "11/5"}),
    ("--xres 16 --yres 8 --layout=0/8/16",
     {"red": "0/8", "blue": "16/8", "speed": "1"}),
]


def accepted_options(terminal, demo, build_dir, folder):
    log = os.path.join(folder, "accepted.log")
    for options, fields in ACCEPTED_OPTIONS:
        terminal.tmux("send-keys", "-t", terminal.name, "clear", "Enter")
        terminal.type(f"VIRTUAL_FB_XRES=99 VIRTUAL_FB_RED=3/5 VIRTUAL_FB_CLOCK=fake "
                      f"VIRTUAL_FB_PAN_LIMIT=2 {demo} {options} "
                      f"--build-dir={build_dir} --log={log}")
        status = terminal.status_of_last_command()
        start = {}
        if os.path.exists(log):
            with open(log) as text:
                start = dict(field.split("=", 1)
                             for field in text.readline().split()[1:])
            os.remove(log)
        wrong = {k: start.get(k) for k, v in fields.items()
                 if start.get(k) != v}
        if status != "3" or wrong or start.get("clock") != "fake":
            raise Failure(f"{options}: status {status}, not 3 at the pan "
                          f"limit; start line {start}, wrong: {wrong}; the "
                          f"pane shows:\n{terminal.screen()}")
        said = (f"demo: VIRTUAL_FB_XRES=99 in the environment gives way to "
                f"--xres ({fields.get('xres', '16')})")
        if said not in terminal.screen():
            raise Failure(f"{options}: not said: {said!r}; the pane "
                          f"shows:\n{terminal.screen()}")


def later_errors(terminal, demo, build_dir):
    """The program's report, and the stand-in's warning about a misspelt
    setting, are shown once the terminal is back."""
    terminal.type(f"VIRTUAL_FB_XRESS=16 VIRTUAL_FB_FAIL_OPEN=ENOENT {demo} "
                  f"--xres 16 --yres 8 --build-dir {build_dir}")
    status = terminal.status_of_last_command()
    screen = terminal.screen()
    for text in ("Assertion `fb_fd >= 0' failed",
                 "VIRTUAL_FB_XRESS is no setting of the stand-in (did you "
                 "mean VIRTUAL_FB_XRES?)"):
        if text not in screen:
            raise Failure(f"not on the normal screen: {text!r}; the pane "
                          f"shows:\n{screen}")
    if status != "134" or terminal.flag("alternate_on") != "0":
        raise Failure(f"a failed program: status {status}, not 134")


def main():
    source_dir, build_dir = sys.argv[1:3]
    demo = os.path.join(source_dir, "scripts", "demo")
    with tempfile.TemporaryDirectory(prefix="demo-test-") as folder:
        scratch = os.path.join(folder, "tmp")
        os.mkdir(scratch)
        socket = os.path.join(folder, "tmux")
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("VIRTUAL_FB_", "TMUX"))}
        env.update(TMPDIR=scratch, PS1="$ ", ENV="")
        cases = [
            ("drawing, then Ctrl-C", 40, 12,
             lambda t: drawing_and_ctrl_c(t, demo, build_dir, scratch)),
            ("16-bit pixels drawn, then Ctrl-C", 60, 12,
             lambda t: drawing_and_ctrl_c(t, demo, build_dir, scratch,
                                          "--depth 16")),
            ("Ctrl-Z, then fg", 80, 16,
             lambda t: ctrl_z_and_fg(t, demo, build_dir, folder)),
            ("bad options", 120, 30, lambda t: bad_options(t, demo)),
            ("accepted options", 120, 30,
             lambda t: accepted_options(t, demo, build_dir, folder)),
            ("errors after the drawing", 120, 30,
             lambda t: later_errors(t, demo, build_dir)),
        ]
        failures = 0
        try:
            for number, (name, width, height, case) in enumerate(cases):
                terminal = Terminal(socket, f"case{number}", width, height,
                                    env)
                try:
                    case(terminal)
                    print(f"ok: {name}")
                except Failure as failure:
                    print(f"FAILED: {name}: {failure}")
                    failures += 1
        finally:
            subprocess.run(["tmux", "-S", socket, "kill-server"],
                           capture_output=True)
        return 1 if failures else 0


if __name__ == "__main__":
    if shutil.which("tmux") is None:
        sys.exit("demo_test: no tmux (scripts/install-deps all installs it)")
    sys.exit(main())
