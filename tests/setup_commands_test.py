#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""scripts/test and scripts/install-deps as a user meets them, with apt-get,
sudo, dpkg, cmake and ctest replaced by stand-ins that only note how they
were called, so that nothing is installed or built.

    setup_commands_test.py SOURCE_DIR

Checks scripts/test's usage text, that a bad option or preset is refused in
one line naming it with status 2 before anything is installed or built, that
a preset gets only its own packages while no preset gets them all; and
install-deps as a user who is not root: one line and no install without
sudo, through sudo with it, nothing at all when nothing is missing; and
install-deps armel where the release's armel packages cannot be fetched:
one line, then Debian 12's through a private apt configuration; and
install-deps lava where the release has no lava-dispatcher or lava-server
(Debian 13): one line, then the release's backports through a private apt
configuration, and one more line where those have no lava-server.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile

# A stand-in for a command: notes its name and arguments, one line a call.
NOTE = """#!/bin/sh
echo "$(basename "$0") $*" >> "$STUB_CALLS"
"""
# dpkg-query -W -f='${Status}' PACKAGE: installed or not, as STUB_INSTALLED
# says.
DPKG_QUERY = """#!/bin/sh
echo "dpkg-query $*" >> "$STUB_CALLS"
[ "$STUB_INSTALLED" = 1 ] && printf 'install ok installed'
"""
# ctest as it ends when every test passed.
CTEST = NOTE + 'echo "100% tests passed, 0 tests failed out of 1"\n'


class Failure(Exception):
    pass


def make_stubs(folder, names, real=()):
    """A folder of stand-ins (names: script text) and links to the real
    commands named in real."""
    os.makedirs(folder)
    for name, text in names.items():
        path = os.path.join(folder, name)
        with open(path, "w") as script:
            script.write(text)
        os.chmod(path, 0o755)
    for name in real:
        os.symlink(shutil.which(name), os.path.join(folder, name))
    return folder


def run(command, env, calls, as_user=False):
    """(status, stdout, stderr, the stand-ins' calls) of command."""
    with open(calls, "w"):
        pass
    os.chmod(calls, 0o666)
    if as_user and os.geteuid() == 0:
        command = [shutil.which("setpriv"), "--reuid=65534", "--regid=65534",
                   "--clear-groups", *command]
    done = subprocess.run(command, env=env, capture_output=True, text=True,
                          timeout=60)
    with open(calls) as text:
        return done.returncode, done.stdout, done.stderr, text.read()


def installed_packages(calls):
    """The packages apt-get install was asked for."""
    for line in calls.splitlines():
        if line.startswith("apt-get install"):
            return {word for word in line.split()[2:]
                    if not word.startswith("-")}
    return set()


# scripts/test ARGUMENTS refused: the words the one line must hold.
REFUSED = [
    (["-x"], "test: unknown option -x"),
    (["--jobs=4"], "test: unknown option --jobs=4"),
    (["nosuch"], "test: unknown preset nosuch"),
    (["default", "armhf-package"], "test: unknown preset armhf-package"),
]


def test_command(source_dir, folder):
    calls = os.path.join(folder, "test-calls")
    stubs = make_stubs(os.path.join(folder, "test-stubs"), {
        "apt-get": NOTE, "apt-cache": NOTE, "sudo": NOTE + 'exec "$@"\n',
        "dpkg": NOTE, "dpkg-query": DPKG_QUERY, "cmake": NOTE, "ctest": CTEST})
    # armel's libpng as unpacked already (install-deps armel_libraries).
    cache = os.path.join(folder, "cache")
    os.makedirs(os.path.join(cache, "fb-multiple-buffering-example", "armel-libraries"))
    open(os.path.join(cache, "fb-multiple-buffering-example", "armel-libraries",
                      ".unpacked"), "w").close()
    env = dict(os.environ, PATH=stubs + os.pathsep + os.environ["PATH"],
               STUB_CALLS=calls, STUB_INSTALLED="0", XDG_CACHE_HOME=cache)
    test = os.path.join(source_dir, "scripts", "test")

    status, out, err, noted = run([test, "--help"], env, calls)
    if status != 0 or not out.startswith("usage: scripts/test [PRESET...]") \
            or "fuzz" not in out or err or noted:
        raise Failure(f"--help: status {status}, output:\n{out}{err}"
                      f"calls: {noted!r}")
    for arguments, line in REFUSED:
        status, out, err, noted = run([test, *arguments], env, calls)
        if status != 2 or out or not err.startswith(line) \
                or err.count("\n") != 1 or noted:
            raise Failure(f"{' '.join(arguments)}: status {status}, not 2 "
                          f"with one line {line!r}; output:\n{out}{err}"
                          f"calls: {noted!r}")

    # Each preset alone installs its own packages; no preset, all of them.
    alone = {}
    for preset in ("default", "sanitize", "armhf", "arm64", "armel", "fuzz"):
        status, out, err, noted = run([test, preset], env, calls)
        alone[preset] = installed_packages(noted)
        if status != 0 or f"{preset}: passed (1 tests)" not in out or \
                f"cmake --preset {preset}" not in noted:
            raise Failure(f"test {preset}: status {status}, output:\n{out}"
                          f"{err}calls:\n{noted}")
    status, out, err, noted = run([test], env, calls)
    everything = installed_packages(noted)
    for preset, packages in alone.items():
        if not packages or packages - everything:
            raise Failure(f"scripts/test without a preset does not install "
                          f"{sorted(packages - everything)} of {preset}'s")
    for preset, lacks in (("default", "qemu-system-arm"),
                          ("default", "g++-arm-linux-gnueabihf"),
                          ("default", "clang"), ("sanitize", "lintian"),
                          ("armhf", "g++-aarch64-linux-gnu"),
                          ("armel", "g++-arm-linux-gnueabihf"),
                          ("arm64", "clang")):
        if lacks in alone[preset]:
            raise Failure(f"test {preset} installs {lacks}, which it does "
                          f"not need")

    # armel's libpng, not unpacked yet: the armel package lists, then
    # apt-get download of the four packages (apt-cache, knowing none,
    # leaves their names as on Debian 12), which the stand-in gives none
    # of, which is said, and armel alone fails, before its build.
    # The other presets named are still built and tested.
    empty = dict(env, XDG_CACHE_HOME=os.path.join(folder, "no-cache"))
    status, out, err, noted = run([test, "default", "armel"], empty, calls)
    downloads = [line.split()[-1] for line in noted.splitlines()
                 if line.startswith("apt-get download -q -o APT::Sandbox::User=")]
    if status != 1 or "dpkg --add-architecture armel" not in noted or \
            downloads[:4] != ["libpng-dev:armel", "libpng16-16:armel",
                              "zlib1g-dev:armel", "zlib1g:armel"] or \
            "apt-get download gave 0 of armel's" not in err or \
            "default: passed (1 tests)\narmel: FAILED (install)\n" not in out or \
            "cmake --preset armel" in noted:
        raise Failure(f"test armel with nothing unpacked: status {status}, "
                      f"output:\n{out}{err}calls:\n{noted}")


# install-deps default as someone who is not root: whether sudo is there
# and whether the packages are installed, then the status, the whole of what
# it says (a pattern), and the call that must have been made, if any.
INSTALL_DEPS = [
    (False, "0", 1, r"install-deps: missing: g\+\+ cmake make libpng-dev .*"
     r"; run this as root, or install sudo\n", None),
    (True, "0", 0, r"installing for default: g\+\+ cmake .*\n",
     "sudo apt-get update -q"),
    (False, "1", 0, "", None),
]


def install_deps_without_root(source_dir, folder):
    # A copy anyone can read, and a PATH of stand-ins and the few real
    # commands it needs: no sudo unless the case has one.
    os.makedirs(folder)
    script = os.path.join(folder, "install-deps")
    shutil.copy(os.path.join(source_dir, "scripts", "install-deps"), script)
    os.chmod(script, 0o755)
    calls = os.path.join(folder, "calls")
    for number, (has_sudo, installed, expected, says, call) in \
            enumerate(INSTALL_DEPS):
        case = (f"{'with' if has_sudo else 'without'} sudo, "
                f"{'nothing' if installed == '1' else 'everything'} missing")
        stubs = make_stubs(
            os.path.join(folder, f"stubs-{number}"),
            {"apt-get": NOTE, "dpkg": NOTE, "dpkg-query": DPKG_QUERY,
             **({"sudo": NOTE} if has_sudo else {})},
            real=("grep", "id", "basename"))
        env = dict(os.environ, PATH=stubs, STUB_CALLS=calls,
                   STUB_INSTALLED=installed)
        status, out, err, noted = run([script, "default"], env, calls,
                                      as_user=True)
        if status != expected or not re.fullmatch(says, out + err):
            raise Failure(f"{case}: status {status}, not {expected}, and "
                          f"it says:\n{out}{err}")
        installs = [line for line in noted.splitlines() if "apt-get" in line]
        if (call is None and installs) or (call is not None and not any(
                line.startswith(call) for line in installs)):
            raise Failure(f"{case}: {call or 'no apt-get'} expected; the "
                          f"calls: {installs}")


# apt-get for the fallback to Debian 12's armel packages: download fails
# with the machine's own configuration and gives a file with a private one,
# whose sources list update notes.
FALLBACK_APT_GET = NOTE + """case $1 in
update)
  if [ -n "${APT_CONFIG:-}" ]; then
    sed -n 's/^Dir::Etc::SourceList "\\(.*\\)";/\\1/p' "$APT_CONFIG" |
      xargs cat >> "$STUB_CALLS"
  fi ;;
download)
  [ -n "${APT_CONFIG:-}" ] || exit 100
  for package; do :; done
  touch "${package%%:*}_1_armel.deb" ;;
esac
"""
# apt-config shell, pointing apt's sources at the folder in STUB_APT.
APT_CONFIG = """#!/bin/sh
echo "list='$STUB_APT/sources.list' parts='$STUB_APT/sources.list.d/'"
"""
SOURCES = """deb http://mirror.invalid/debian trixie main
deb http://mirror.invalid/debian-security trixie-security main
"""


def armel_fallback(source_dir, folder):
    """install-deps armel where the release's armel files cannot be fetched:
    one line says so, and Debian 12's come from the machine's mirror through
    a private apt configuration, then are unpacked."""
    calls = os.path.join(folder, "calls")
    stubs = make_stubs(os.path.join(folder, "stubs"), {
        "apt-get": FALLBACK_APT_GET, "apt-cache": NOTE,
        "apt-config": APT_CONFIG, "sudo": NOTE + 'exec "$@"\n', "dpkg": NOTE,
        "dpkg-query": DPKG_QUERY, "dpkg-deb": NOTE})
    apt = os.path.join(folder, "apt")
    os.makedirs(os.path.join(apt, "sources.list.d"))
    with open(os.path.join(apt, "sources.list"), "w") as sources:
        sources.write(SOURCES)
    cache = os.path.join(folder, "cache")
    env = dict(os.environ, PATH=stubs + os.pathsep + os.environ["PATH"],
               STUB_CALLS=calls, STUB_INSTALLED="1", STUB_APT=apt,
               XDG_CACHE_HOME=cache)
    env.pop("APT_CONFIG", None)
    status, out, err, noted = run(
        [os.path.join(source_dir, "scripts", "install-deps"), "armel"],
        env, calls)
    libraries = os.path.join(cache, "fb-multiple-buffering-example",
                             "armel-libraries")
    unpacked = [line.split()[2] for line in noted.splitlines()
                if line.startswith("dpkg-deb -x")]
    if status != 0 or err != (
            "install-deps: apt-get download could not fetch libpng-dev:armel "
            "of this machine's release; taking Debian 12's armel libpng and "
            "zlib from http://mirror.invalid/debian instead\n") or \
            "deb [arch=armel signed-by=/usr/share/keyrings/" \
            "debian-archive-keyring.gpg] http://mirror.invalid/debian " \
            "bookworm main\n" not in noted or \
            sorted(os.path.basename(deb) for deb in unpacked) != [
                "libpng-dev_1_armel.deb", "libpng16-16_1_armel.deb",
                "zlib1g-dev_1_armel.deb", "zlib1g_1_armel.deb"] or \
            not os.path.exists(os.path.join(libraries, ".unpacked")) or \
            {"debs", "apt"} & set(os.listdir(libraries)):
        raise Failure(f"status {status}, output:\n{out}{err}calls:\n{noted}"
                      f"in {libraries}: "
                      f"{os.listdir(libraries) if os.path.isdir(libraries) else 'nothing'}")


# apt-get for lava-dispatcher from backports: notes the sources list of a
# private configuration as it updates; an install from backports fails
# where STUB_BACKPORTS_FAIL=1, their lists' update where it is "update".
BACKPORTS_APT_GET = NOTE + """if [ "$1" = update ] && [ -n "${APT_CONFIG:-}" ]; then
  sed -n 's/^Dir::Etc::SourceList "\\(.*\\)";/\\1/p' "$APT_CONFIG" |
    xargs cat >> "$STUB_CALLS"
fi
case " $* " in *" -t "*) [ "$STUB_BACKPORTS_FAIL" != 1 ] || exit 100 ;; esac
if [ "$1" = update ] && [ -n "${APT_CONFIG:-}" ] && [ "$STUB_BACKPORTS_FAIL" = update ]; then
  exit 100
fi
"""


# apt-cache policy: a candidate in the machine's own lists where
# STUB_MAIN=1 (Debian 12), and lava-server's in the private configuration's
# (the backports) where STUB_BACKPORTS_SERVER=1.
BACKPORTS_APT_CACHE = NOTE + """if [ -z "${APT_CONFIG:-}" ] && [ "$STUB_MAIN" = 1 ]; then
  echo '  Candidate: 2023.01-2'
elif [ -n "${APT_CONFIG:-}" ] && [ "$STUB_BACKPORTS_SERVER" = 1 ]; then
  echo '  Candidate: 2025.02-1~bpo13+1'
fi
"""


def lava_from_backports(source_dir, folder):
    """install-deps lava: on Debian 12, all from main at once; where apt
    knows no lava-dispatcher or lava-server (Debian 13): cpio, git,
    postgresql and lavacli as usual, then one line, and both from the
    release's backports of the machine's mirror, through a private
    configuration; where the backports have no lava-server either, one more
    line says that its test skips, and lava-dispatcher is installed alone;
    where the backports' lists or install fail, install-deps fails."""
    backports = ("install-deps: not in Debian RELEASE's main: lava-dispatcher "
                 "lava-server; taking them from RELEASE-backports at "
                 "http://mirror.invalid/debian\n")
    usual = "apt-get install -y -q --no-install-recommends "
    table = [
        # what, STUB_MAIN, STUB_BACKPORTS_SERVER, STUB_BACKPORTS_FAIL,
        # status, standard error, installs
        ("in main", "1", "0", "0", 0, "",
         [usual + "lava-dispatcher cpio git lava-server postgresql lavacli "
                 "ipxe-qemu"]),
        ("from backports", "0", "1", "0", 0, backports,
         [usual + "cpio git postgresql lavacli ipxe-qemu",
          usual + "-t RELEASE-backports lava-dispatcher lava-server"]),
        ("no lava-server in backports", "0", "0", "0", 0, backports +
         "install-deps: lava-server is in neither Debian RELEASE's main nor "
         "its backports: lava.server skips\n",
         [usual + "cpio git postgresql lavacli ipxe-qemu",
          usual + "-t RELEASE-backports lava-dispatcher"]),
        ("a failed install from backports", "0", "1", "1", 100, backports,
         [usual + "cpio git postgresql lavacli ipxe-qemu",
          usual + "-t RELEASE-backports lava-dispatcher lava-server"]),
        ("the backports lists not read", "0", "1", "update", 100, backports,
         [usual + "cpio git postgresql lavacli ipxe-qemu"]),
    ]
    for what, main, server, fail, want_status, want_err, want_installs in \
            table:
        here = os.path.join(folder, re.sub(r"[^a-z0-9]+", "-", what))
        calls = os.path.join(here, "calls")
        stubs = make_stubs(os.path.join(here, "stubs"), {
            "apt-get": BACKPORTS_APT_GET, "apt-cache": BACKPORTS_APT_CACHE,
            "apt-config": APT_CONFIG, "sudo": NOTE + 'exec "$@"\n',
            "dpkg": NOTE, "dpkg-query": DPKG_QUERY})
        apt = os.path.join(here, "apt")
        os.makedirs(os.path.join(apt, "sources.list.d"))
        with open(os.path.join(apt, "sources.list"), "w") as sources:
            sources.write(SOURCES)
        env = dict(os.environ, PATH=stubs + os.pathsep + os.environ["PATH"],
                   STUB_CALLS=calls, STUB_INSTALLED="0", STUB_APT=apt,
                   STUB_MAIN=main, STUB_BACKPORTS_SERVER=server,
                   STUB_BACKPORTS_FAIL=fail)
        env.pop("APT_CONFIG", None)
        status, out, err, noted = run(
            [os.path.join(source_dir, "scripts", "install-deps"), "lava"],
            env, calls)
        installs = [line for line in noted.splitlines()
                    if line.startswith("apt-get install")]
        release = (re.match(r"install-deps: not in Debian ([a-z]+)'s", err)
                   or ["", "RELEASE"])[1]
        sources_line = ("deb [signed-by=/usr/share/keyrings/debian-archive-"
                        f"keyring.gpg] http://mirror.invalid/debian {release}"
                        "-backports main\n")
        if status != want_status or \
                err != want_err.replace("RELEASE", release) or \
                installs != [i.replace("RELEASE", release)
                             for i in want_installs] or \
                (sources_line in noted) != (main == "0"):
            raise Failure(f"{what}: status {status}, output:\n{out}{err}"
                          f"calls:\n{noted}")


def main():
    source_dir = sys.argv[1]
    failures = 0
    with tempfile.TemporaryDirectory(prefix="setup-commands-") as folder:
        os.chmod(folder, 0o755)  # for the user who is not root
        for name, case in (("scripts/test", test_command),
                           ("install-deps without root",
                            install_deps_without_root),
                           ("armel libraries from Debian 12", armel_fallback),
                           ("lava-dispatcher and lava-server from backports",
                            lava_from_backports)):
            try:
                case(source_dir, os.path.join(folder, name.split()[0]
                                              .replace("/", "-")))
                print(f"ok: {name}")
            except Failure as failure:
                print(f"FAILED: {name}: {failure}")
                failures += 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
