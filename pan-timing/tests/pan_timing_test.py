#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""fb_pan_timing on the stand-in device (tools/virtual-fb), run through its
launcher (under qemu-user in a cross build): what needs a device, the lines
it prints of what it measured there, where it leaves the display (the
stand-in's log of accepted pans), its refusals and exit statuses, and a
signal in the middle. (Its verdict on every kind of display is
verdict_test.cpp's.) The stand-in's fake clock makes the vertical blanks
and timeouts take no real time.

    pan_timing_test.py LAUNCHER FB_PAN_TIMING
"""
import os
import re
import resource
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

LAUNCHER, TOOL = sys.argv[1:3]

# A small display, three buffers of 64 x 48, on the stand-in's fake clock,
# on which only the blanks and pauses pass: every figure comes out exact.
DEVICE = {"VIRTUAL_FB_XRES": "64", "VIRTUAL_FB_YRES": "48",
          "VIRTUAL_FB_CLOCK": "fake"}


def parse_log(text):
    return [dict(field.split("=", 1) for field in line.split() if "=" in field)
            for line in text.splitlines()]


def accepted_pans(log):
    return [line for line in log if line.get("request") == "FBIOPAN_DISPLAY"
            and line.get("result") == "0"]


def run(args=("--no-crc",), **settings):
    """Runs the tool on the stand-in with DEVICE and settings (VIRTUAL_FB_
    left off their names), without this machine's frame CRCs unless args
    say otherwise; returns (status, stdout lines, stderr, log)."""
    with tempfile.TemporaryDirectory() as folder:
        log_path = os.path.join(folder, "log")
        env = {k: v for k, v in os.environ.items()
               if not k.startswith("VIRTUAL_FB_")}
        env.update(DEVICE, VIRTUAL_FB_LOG=log_path)
        env.update({"VIRTUAL_FB_" + k.upper(): v for k, v in settings.items()})
        done = subprocess.run([LAUNCHER, TOOL, *args], env=env,
                              capture_output=True, text=True, timeout=60)
        with open(log_path) as f:
            log = parse_log(f.read())
        return done.returncode, done.stdout.splitlines(), done.stderr, log


def no_core_files():
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


def value(lines, key):
    found = [line[len(key) + 2:] for line in lines if line.startswith(key + ": ")]
    assert len(found) == 1, f"{key}: {found} in {lines}"
    return found[0]


def milliseconds(lines, key):
    return float(re.fullmatch(r"([0-9.]+) ms", value(lines, key)).group(1))


class Verdicts(unittest.TestCase):
    def test_a_display_whose_pans_wait_for_the_blank(self):
        status, out, err, log = run(refresh="60")
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(out[-1], "verdict: synced: each pan waits for the vertical blank, "
                         "every 16.7 ms (60 Hz); a frame shows one whole buffer")
        # Every line, in its order.
        self.assertEqual([line.split(": ")[0] for line in out], [
            "device", "name", "screen", "virtual size", "bits per pixel", "xpanstep",
            "ypanstep", "ywrapstep", "buffers", "offset found", "pans",
            "scan-out", "pan median", "pan shortest", "pan longest", "pan interval median",
            "pan interval shortest", "pan interval longest", "pause before a pan",
            "paused pan median", "paused pan shortest", "paused pan longest",
            "unpaused pan median", "unpaused pan shortest", "unpaused pan longest",
            "wait for vsync", "wait median", "wait shortest", "wait longest",
            "wait interval median", "wait interval shortest", "wait interval longest",
            "offset restored", "verdict"])
        for line in ["device: /dev/fb0", "name: virtual-fb", "screen: 64x48",
                     "virtual size: 64x144", "buffers: 3", "offset found: 0,0",
                     "pans: between offsets 48 and 0",
                     "scan-out: not seen: not looked for (--no-crc)", "wait for vsync: 20 waits",
                     "offset restored: 0,0"]:
            self.assertIn(line, out)
        # A pan asked for just after a blank returns at the next; after a
        # pause of half of that, at the same one.
        # (Each figure is printed to 0.01 ms, so the difference of two may be
        # 0.01 off.)
        self.assertEqual(milliseconds(out, "pan interval median"), 16.67)
        self.assertAlmostEqual(milliseconds(out, "paused pan median"),
                               16.67 - milliseconds(out, "pause before a pan"), delta=0.011)
        self.assertEqual(milliseconds(out, "unpaused pan median"), 16.67)
        self.assertEqual(milliseconds(out, "wait interval median"), 16.67)
        pans = accepted_pans(log)
        self.assertEqual([p["yoffset"] for p in pans[:4]], ["48", "0", "48", "0"])
        self.assertEqual(len(pans), 41)  # 20, 20 after pauses, and the one back
        self.assertEqual(pans[-1]["yoffset"], "0")
        # A pause before every other pan of the second series, and none
        # before the first series' pans or the waits.
        calls = [line for line in log if line.get("request") == "FBIOPAN_DISPLAY"
                 or line.get("request") == "FBIO_WAITFORVSYNC" or line.get("call") == "usleep"]
        self.assertEqual(["pause" if line.get("call") == "usleep" else "call"
                          for line in calls],
                         ["call"] * 20 + ["pause", "call", "call"] * 10 + ["call"] * 21)

    def test_figures_only_of_what_was_timed(self):
        # A series refused at its first call has no figures, one refused at
        # its second has those of the one call but no interval.
        before = ["device", "name", "screen", "virtual size", "bits per pixel",
                  "xpanstep", "ypanstep", "ywrapstep", "buffers", "offset found",
                  "pans", "scan-out", "pans refused"]
        for what, settings, keys in [
            ("the first pan and the first wait refused", dict(can_pan="0"),
             before + ["wait for vsync", "verdict"]),
            ("the second pan refused", dict(refresh="60", fail_pan="2"),
             before + ["pan median", "pan shortest", "pan longest", "wait for vsync",
                       "wait median", "wait shortest", "wait longest",
                       "wait interval median", "wait interval shortest",
                       "wait interval longest", "offset restored", "verdict"]),
        ]:
            with self.subTest(what):
                status, out, err, _ = run(**settings)
                self.assertEqual((status, err), (1, ""), out)
                self.assertEqual([line.split(": ")[0] for line in out], keys)

    def test_the_other_verdicts(self):
        at_once = ("verdict: not synced: a pan returns at once \\([0-9.]+ ms\\), "
                   "and {}; a frame can show parts of two buffers \\(tearing\\)")
        for what, settings, status, lines in [
            ("one buffer, at 120 Hz: the same offset again",
             dict(refresh="120", yres_virtual="48"), 0,
             ["buffers: 1", "pans: to offset 0 again \\(one buffer\\)",
              "verdict: synced: each pan waits for the vertical blank, every 8.3 ms "
              "\\(120 Hz\\); a frame shows one whole buffer"]),
            ("two buffers, at 60 Hz", dict(refresh="60", yres_virtual="96"), 0,
             ["buffers: 2", "pans: between offsets 48 and 0", "offset restored: 0,0",
              "verdict: synced: each pan waits for the vertical blank, every 16.7 ms "
              "\\(60 Hz\\); a frame shows one whole buffer"]),
            ("no blank, and no wait for vsync",
             {}, 0,
             ["wait for vsync: not known at wait 1: ENOTTY \\(Inappropriate ioctl for device\\)",
              at_once.format("the driver does not know the wait for vsync \\(ENOTTY\\)")]),
            ("sped up on the real clock: the program's clock runs as fast as its pauses",
             dict(refresh="60", clock="real", speed="4"), 0,
             # The periods on the program's clock: a blank every 16.7 ms,
             # where a clock that was not sped up would read 4.2 ms (240 Hz).
             # A loaded machine's delays, four times as long on the
             # program's clock, move them by a few milliseconds, mostly
             # longer, and can make the paused pans look like pans that
             # work: the verdict is left to the fake clock's cases.
             ["pan interval median: (1[2-9]|[2-9][0-9])\\.[0-9]+ ms",
              "wait interval median: (1[2-9]|[2-9][0-9])\\.[0-9]+ ms"]),
            ("the interrupt never comes",
             dict(vsync="timeout"), 0,
             ["pan median: 100\\.00 ms",
              "verdict: timed out: each pan waits 100 ms, and each wait for vsync 100 ms, "
              "the kernel's timeout: the vertical-blank interrupt does not arrive; "
              "look for \"vblank wait timed out\" in dmesg"]),
            ("a driver that cannot pan", dict(can_pan="0"), 1,
             ["pans refused: at pan 1, to offset 0,48: EINVAL \\(Invalid argument\\)",
              "verdict: cannot pan: the driver refused FBIOPAN_DISPLAY to offset 0,48 with "
              "EINVAL \\(Invalid argument\\); its pans cannot be timed"]),
            ("a driver with a wrap step alone: the pans, which do not wrap, need a pan step",
             dict(ypanstep="0", ywrapstep="1"), 1,
             ["pans refused: at pan 1, to offset 0,48: EINVAL \\(Invalid argument\\)",
              "verdict: cannot pan: the driver refused FBIOPAN_DISPLAY to offset 0,48 with "
              "EINVAL \\(Invalid argument\\): it reports no vertical pan step "
              "\\(ypanstep 0\\); its pans cannot be timed"]),
            ("the same, the display found at column 8: the pans keep it",
             dict(can_pan="0", xres_virtual="128", xoffset="8"), 1,
             ["offset found: 8,0",
              "pans refused: at pan 1, to offset 8,48: EINVAL \\(Invalid argument\\)",
              "verdict: cannot pan: the driver refused FBIOPAN_DISPLAY to offset 8,48 with "
              "EINVAL \\(Invalid argument\\); its pans cannot be timed"]),
            ("a pan refused later, as DRM refuses them while another program holds it",
             dict(refresh="60", fail_pan="7", fail_pan_errno="EBUSY"), 1,
             ["pans refused: at pan 7, to offset 0,48: EBUSY \\(Device or resource busy\\)",
              "pan median: 16\\.67 ms", "offset restored: 0,0",
              "verdict: cannot pan: .*EBUSY .*: another program \\(a compositor\\) holds "
              "the display; its pans cannot be timed"]),
            ("a display another program holds: the pans and the waits refused",
             dict(refresh="60", held="1"), 1,
             ["pans refused: at pan 1, to offset 0,48: EBUSY \\(Device or resource busy\\)",
              "wait for vsync: failed at wait 1: EBUSY \\(Device or resource busy\\)",
              "verdict: cannot pan: the driver refused FBIOPAN_DISPLAY to offset 0,48 with "
              "EBUSY \\(Device or resource busy\\): another program \\(a compositor\\) "
              "holds the display; its pans cannot be timed"]),
            ("a pan after a pause refused", dict(refresh="60", fail_pan="25"), 1,
             ["pans refused: at paused pan 5, to offset 0,48: EINVAL \\(Invalid argument\\)",
              "paused pan median: [0-9.]+ ms", "offset restored: 0,0",
              "verdict: cannot pan: the driver refused FBIOPAN_DISPLAY to offset 0,48 with "
              "EINVAL \\(Invalid argument\\); its pans cannot be timed"]),
        ]:
            with self.subTest(what):
                got, out, err, log = run(**settings)
                self.assertEqual((got, err), (status, ""), out)
                for pattern in lines:
                    self.assertTrue(any(re.fullmatch(pattern, line) for line in out),
                                    f"no line {pattern!r} in {out}")
                self.assertTrue(out[-1].startswith("verdict: "), out)
                pans = accepted_pans(log)
                if pans:
                    self.assertEqual(pans[-1]["yoffset"], "0", "the display left elsewhere")
                else:
                    self.assertNotIn("offset restored", "\n".join(out))


# What each buffer of the small display shows, as DRM's CRCs of vkms
# showed red, green and blue.
PICTURES = {"0": 0x78189987, "48": 0xf2bebf54, "96": 0x110f05a9}


def write_frames(fifo, log_path, torn_after_pan, stop, pictures=PICTURES, lag=0.125):
    """A display that syncs its pans, as a CRC source at 60 Hz on the real
    clock: into the FIFO as the kernel gives them (a record a line, padded
    with a NUL byte), the frame that begins at each of the stand-in's
    vertical blanks, showing the offset of the last pan that the stand-in's
    log had accepted before that blank, an eighth of a frame after it (as
    vkms gives a frame's CRC once it has composed it; lag: that many
    frames). The stand-in's clock
    starts at the log's first line, seen within a millisecond. After the
    stand-in's accepted pan torn_after_pan (None: never), one frame shows no
    buffer. Ends when the reader closes the FIFO, or at stop."""
    period = 1 / 60
    first = ""
    while not first.endswith("\n") and not stop.is_set():
        time.sleep(0.0005)
        if os.path.exists(log_path):
            with open(log_path) as log:
                first = log.readline()
    zero = time.monotonic() - float(parse_log(first)[0]["t"]) if first else 0
    with open(fifo, "wb", buffering=0) as data, open(log_path) as log:
        frame = int((time.monotonic() - zero) / period) + 1
        pans = []  # the stand-in's time of each accepted pan, and its offset
        unended = ""
        torn = False
        while not stop.is_set():
            time.sleep(max(0.0, zero + (frame + lag) * period - time.monotonic()))
            lines = (unended + log.read()).split("\n")
            unended = lines.pop()
            pans += [(float(pan["t"]), pan["yoffset"])
                     for pan in accepted_pans(parse_log("\n".join(lines)))]
            shown = ([offset for t, offset in pans if t < frame * period] or ["0"])[-1]
            crc = pictures[shown]
            if torn_after_pan is not None and len(pans) >= torn_after_pan and not torn:
                crc, torn = 0xdeadbeef, True
            try:
                data.write(b"0x%08x 0x%08x\n\0" % (0x45 + frame, crc))
            except BrokenPipeError:
                return
            frame += 1


class FrameCrcs(unittest.TestCase):
    def test_the_verdict_rests_on_the_frames_crcs(self):
        # The torn frame takes the place of the one that would show a pan,
        # and the next shows the picture from before it: no pan either.
        # On the real clock a loaded machine (the whole suite, under
        # qemu-arm) places some frames a frame late: a median of 1 or 2
        # frames is the next frame here; the verdict tables pin the rest.
        latency = (r"each pan shows after a median of (1|1\.5|2) frames "
                   r"\(longest [12]\) over {0} of 40 pans")
        synced = (r"verdict: synced: by the display's frame CRCs, " + latency.format("(3[0-9]|40)") +
                  r", and none of [0-9]+ frames shows parts of two buffers")
        learnt = "buffer CRCs: 0xf2bebf54 at offset 0,48, 0x78189987 at offset 0,0"
        judged = ["offset restored", "pan latency", "torn frames", "verdict"]
        red = {offset: PICTURES["0"] for offset in PICTURES}
        for what, torn_after_pan, pictures, lag, settings, last_keys, lines in [
            ("every frame whole", None, PICTURES, 0.125, {}, judged,
             [learnt, r"pan latency: median (1|1\.5|2) frames, longest [12] frames, over (3[0-9]|40) pans",
              "torn frames: 0 of [0-9]+", synced]),
            ("a frame torn", 6, PICTURES, 0.125, {}, judged,
             [learnt, r"pan latency: median (1|1\.5|2) frames, longest [12] frames, over 3[0-8] pans",
              "torn frames: 1 of [0-9]+",
              r"verdict: tears: by the display's frame CRCs, 1 of [0-9]+ frames show "
              r"neither buffer whole \(torn or mixed\); " + latency.format("3[0-8]")]),
            # A frame's CRC once the frame has been sent out, and the pan
            # back at once after the last pans: the frames read after it show
            # them.
            ("CRCs a frame later, no wait for vsync", None, PICTURES, 1.125,
             dict(VIRTUAL_FB_VSYNC="enotty"), judged,
             [learnt, r"pan latency: median (1|1\.5|2) frames, longest [12] frames, over "
              r"(3[0-9]|40) pans",
              r"verdict: synced: by the display's frame CRCs, each pan shows after a "
              r"median of (1|1\.5|2) frames \(longest [12]\) over (3[0-9]|40) of 40 pans, "
              r"and none of [0-9]+ frames shows parts of two buffers"]),
            # Nothing told apart: the calls' timing judges.
            ("two buffers alike", None, red, 0.125, {}, ["offset restored", "verdict"],
             ["buffer CRCs: 0x78189987 at offset 0,48, 0x78189987 at offset 0,0: alike, "
              "which the CRCs cannot tell apart",
              r"verdict: synced: each pan waits for the vertical blank, every 16\.7 ms "
              r"\(60 Hz\); a frame shows one whole buffer"]),
        ]:
            with self.subTest(what), tempfile.TemporaryDirectory() as folder:
                log_path = os.path.join(folder, "log")
                control = os.path.join(folder, "control")
                fifo = os.path.join(folder, "data")
                open(control, "w").close()
                os.mkfifo(fifo)
                env = {k: v for k, v in os.environ.items() if not k.startswith("VIRTUAL_FB_")}
                env.update(DEVICE, VIRTUAL_FB_CLOCK="real", VIRTUAL_FB_REFRESH="60",
                           VIRTUAL_FB_LOG=log_path, **settings)
                stop = threading.Event()
                writer = threading.Thread(target=write_frames,
                                          args=(fifo, log_path, torn_after_pan, stop, pictures,
                                                lag))
                writer.start()
                try:
                    done = subprocess.run([LAUNCHER, TOOL, "--crc", folder], env=env,
                                          capture_output=True, text=True, timeout=60)
                finally:
                    stop.set()
                    # (a writer still waiting for a reader gets one)
                    os.close(os.open(fifo, os.O_RDONLY | os.O_NONBLOCK))
                    writer.join()
                out = done.stdout.splitlines()
                self.assertEqual((done.returncode, done.stderr), (0, ""), out)
                with open(control) as f:
                    self.assertEqual(f.read(), "auto")
                keys = [line.split(": ")[0] for line in out]
                self.assertEqual(keys[keys.index("pans"):keys.index("pans") + 3],
                                 ["pans", "scan-out", "buffer CRCs"])
                self.assertEqual(keys[-len(last_keys):], last_keys)
                for pattern in [f"scan-out: CRCs in {folder}", *lines]:
                    self.assertTrue(any(re.fullmatch(pattern, line) for line in out),
                                    f"no line {pattern!r} in {out}")
                # Two pans held the display on each buffer before the 40
                # timed ones, and the pan back.
                with open(log_path) as f:
                    pans = accepted_pans(parse_log(f.read()))
                self.assertEqual([p["yoffset"] for p in pans[:3]], ["48", "0", "48"])
                self.assertEqual((len(pans), pans[-1]["yoffset"]), (43, "0"))

    def test_a_signal_while_a_buffer_is_held_puts_the_offset_back(self):
        # Frames that show one picture, then never settle: the tool holds
        # the first buffer it pans to for 30 frames, half a second, waiting
        # for its CRC.
        def unsettled(fifo, stop):
            with open(fifo, "wb", buffering=0) as data:
                for frame in range(0x45, 0x45 + 600):
                    if stop.is_set():
                        return
                    try:
                        data.write(b"0x%08x 0x%08x\n\0" % (frame, max(frame, 0x50)))
                    except BrokenPipeError:
                        return
                    time.sleep(1 / 60)

        with tempfile.TemporaryDirectory() as folder:
            log_path = os.path.join(folder, "log")
            open(os.path.join(folder, "control"), "w").close()
            fifo = os.path.join(folder, "data")
            os.mkfifo(fifo)
            env = {k: v for k, v in os.environ.items() if not k.startswith("VIRTUAL_FB_")}
            env.update(DEVICE, VIRTUAL_FB_CLOCK="real", VIRTUAL_FB_REFRESH="60",
                       VIRTUAL_FB_YOFFSET="96", VIRTUAL_FB_LOG=log_path)
            stop = threading.Event()
            writer = threading.Thread(target=unsettled, args=(fifo, stop))
            writer.start()
            tool = subprocess.Popen([LAUNCHER, TOOL, "--crc", folder], env=env,
                                    stdout=subprocess.PIPE, text=True)
            try:
                deadline = time.monotonic() + 30
                while time.monotonic() < deadline and tool.poll() is None:
                    if os.path.exists(log_path):
                        with open(log_path) as f:
                            if accepted_pans(parse_log(f.read())):
                                break
                    time.sleep(0.01)
                tool.send_signal(signal.SIGTERM)
                tool.wait(timeout=10)
            finally:
                if tool.poll() is None:
                    tool.kill()
                    tool.wait()
                stop.set()
                os.close(os.open(fifo, os.O_RDONLY | os.O_NONBLOCK))
                writer.join()
            out = tool.stdout.read().splitlines()
            tool.stdout.close()
            self.assertEqual(tool.returncode, -signal.SIGTERM, out)
            self.assertEqual(out[-1], f"scan-out: CRCs in {folder}")  # still holding
            with open(log_path) as f:
                pans = accepted_pans(parse_log(f.read()))
            self.assertEqual([p["yoffset"] for p in pans], ["48", "96"])


    def test_a_source_that_stops_leaves_the_verdict_to_the_timing(self):
        synced = ("verdict: synced: each pan waits for the vertical blank, every 16.7 ms "
                  "(60 Hz); a frame shows one whole buffer")
        for what, frames, stays_open, line in [
            ("no frame", 0, True, "scan-out: not seen: no frame within 1 s from {}"),
            ("three frames, then the end", 3, False, "scan-out: stopped: {}/data ended"),
        ]:
            with self.subTest(what), tempfile.TemporaryDirectory() as folder:
                open(os.path.join(folder, "control"), "w").close()
                fifo = os.path.join(folder, "data")
                os.mkfifo(fifo)
                stop = threading.Event()

                def source():
                    with open(fifo, "wb", buffering=0) as data:
                        for frame in range(frames):
                            data.write(b"0x%08x 0x78189987\n\0" % frame)
                            time.sleep(1 / 60)
                        while stays_open and not stop.wait(0.01):
                            pass

                writer = threading.Thread(target=source)
                writer.start()
                try:
                    status, out, err, log = run(["--crc", folder], clock="real", refresh="60")
                finally:
                    stop.set()
                    os.close(os.open(fifo, os.O_RDONLY | os.O_NONBLOCK))
                    writer.join()
                self.assertEqual((status, err), (0, ""), out)
                self.assertIn(line.format(folder), out)
                self.assertEqual(out[-1], synced)
                self.assertNotIn("pan latency", "\n".join(out))
                self.assertEqual(accepted_pans(log)[-1]["yoffset"], "0")


class Offsets(unittest.TestCase):
    def test_the_offset_found_is_where_the_display_is_left(self):
        for found, pans in [("48", "between offsets 0 and 48"),
                            ("96", "between offsets 48 and 0"),
                            ("5", "between offsets 48 and 0")]:
            with self.subTest(found=found):
                status, out, _, log = run(refresh="60", yoffset=found)
                self.assertEqual(status, 0, out)
                self.assertIn(f"offset found: 0,{found}", out)
                self.assertIn("pans: " + pans, out)
                self.assertIn(f"offset restored: 0,{found}", out)
                self.assertEqual(accepted_pans(log)[-1]["yoffset"], found)

    def test_an_offset_not_put_back_is_a_failure(self):
        # The pans return at once: 20 pans, then the 21st, the pan back.
        status, out, err, log = run(vsync="at-once", yoffset="96", fail_pan="21")
        self.assertEqual((status, err), (1, ""), out)
        self.assertEqual(out[-2], "offset restored: no: the pan back to 0,96 failed with "
                         "EINVAL (Invalid argument)")
        self.assertTrue(out[-1].startswith("verdict: not synced: "), out)
        self.assertNotEqual(accepted_pans(log)[-1]["yoffset"], "96")

    def test_a_signal_puts_the_offset_back_and_ends_the_tool(self):
        # On the real clock, each pan waits 100 ms: the signal comes in the
        # middle of the pans.
        with tempfile.TemporaryDirectory() as folder:
            for name in ("TERM", "INT", "HUP", "QUIT"):
                with self.subTest(name):
                    # A log of its own, so that the signal waits for this
                    # run's pans, not the last run's.
                    log_path = os.path.join(folder, name + ".log")
                    env = dict(os.environ, **DEVICE)
                    env.update(VIRTUAL_FB_CLOCK="real", VIRTUAL_FB_VSYNC="timeout",
                               VIRTUAL_FB_YOFFSET="96", VIRTUAL_FB_LOG=log_path)
                    # (SIGQUIT would leave a core file behind)
                    tool = subprocess.Popen([LAUNCHER, TOOL, "--no-crc"], env=env,
                                            stdout=subprocess.PIPE, text=True,
                                            preexec_fn=no_core_files)
                    try:
                        deadline = time.monotonic() + 30
                        while time.monotonic() < deadline:
                            if os.path.exists(log_path):
                                with open(log_path) as f:
                                    if len(accepted_pans(parse_log(f.read()))) >= 3:
                                        break
                            time.sleep(0.02)
                        tool.send_signal(getattr(signal, "SIG" + name))
                        tool.wait(timeout=10)
                    finally:
                        if tool.poll() is None:
                            tool.kill()
                            tool.wait()
                    tool.stdout.close()
                    self.assertEqual(tool.returncode, -getattr(signal, "SIG" + name))
                    with open(log_path) as f:
                        pans = accepted_pans(parse_log(f.read()))
                    self.assertTrue(4 <= len(pans) < 40, pans)
                    self.assertEqual(pans[-1]["yoffset"], "96")


class Refusals(unittest.TestCase):
    def test_a_device_that_cannot_be_timed(self):
        for what, settings, verdict in [
            ("no device", dict(fail_open="ENOENT"),
             "verdict: not timed: /dev/fb0 could not be opened read-write: "
             "ENOENT (No such file or directory)"),
            ("not a framebuffer", dict(not_framebuffer="1"),
             "verdict: not timed: /dev/fb0 answers no screen information query: "
             "ENOTTY (Inappropriate ioctl for device); it is not a framebuffer"),
        ]:
            with self.subTest(what):
                status, out, err, log = run(**settings)
                self.assertEqual((status, err), (1, ""))
                self.assertEqual(out, ["device: /dev/fb0", verdict])
                self.assertEqual(accepted_pans(log), [])

    def test_another_device(self):
        status, out, _, _ = run(["--no-crc", "--device", "/dev/fb1"], device="/dev/fb1",
                                vsync="at-once")
        self.assertEqual(status, 0, out)
        self.assertEqual(out[0], "device: /dev/fb1")
        status, out, _, _ = run(["--device=/dev/fb1", "--no-crc"], vsync="at-once")
        self.assertEqual(status, 1)
        self.assertTrue(out[-1].startswith("verdict: not timed: /dev/fb1 could not be opened"))

    def test_a_long_device_path_is_cut_where_it_is_quoted(self):
        # As the diagnosis cuts its lines: the device line keeps 400
        # characters, and the verdict quotes the path cut as it is there.
        whole = "/dev/" + "x" * 250 + "/" + "y" * 136
        no_such = "ENOENT (No such file or directory)"
        for path, quoted, error in [
            (whole, whole, no_such),
            (whole + "0", whole + " ... (1 more characters)", no_such),
            # A name of more than 255 bytes, in characters of two bytes each.
            ("/dev/" + "\u00e9" * 400,
             "/dev/" + "\u00e9" * 387 + " ... (13 more characters)",
             "ENAMETOOLONG (File name too long)"),
        ]:
            with self.subTest(length=len(path)):
                status, out, err, _ = run(["--device", path])
                self.assertEqual((status, err), (1, ""))
                self.assertEqual(out, ["device: " + quoted,
                                       f"verdict: not timed: {quoted} could not be "
                                       f"opened read-write: {error}"])
        self.assertEqual(len("device: " + whole), 400)

    def test_bad_arguments_are_refused_in_one_line(self):
        for args, named in [(["--bad"], "--bad"), (["extra"], "extra"),
                            (["--device"], "--device"), (["--device="], "--device"),
                            (["--deviceX"], "--deviceX"),
                            (["--device", "/dev/fb0", "-x"], "-x"),
                            (["--crc"], "--crc"), (["--crc="], "--crc"),
                            (["--crc", "/tmp", "--no-crc"], "--no-crc")]:
            with self.subTest(args=args):
                status, out, err, log = run(args)
                self.assertEqual((status, out), (2, []))
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertIn(named, err)
                self.assertNotIn("open", [line.get("call") for line in log])

    def test_help(self):
        status, out, err, _ = run(["--help"])
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(out[0], "Usage: fb_pan_timing [--device /dev/fbN] [--crc DIR | --no-crc]")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
