# shellcheck shell=sh
# SPDX-License-Identifier: MIT
# Sourced by build-vexpress.sh and build-simpledrm.sh: a driver that
# Debian's kernel leaves out, built from linux-source of exactly that
# kernel's version against its headers, from the packages
# fetch-board-packages unpacked into $dir (kernel/, headers/, source/). The
# script that sources it sets dir (the folder), out (where what it builds
# goes), cross (the cross compiler's prefix) and me (its name, for its
# messages) first.
# shellcheck disable=SC2154 # dir, out, cross and me: the sourcing script's
jobs=${FB_JOBS:-$(nproc)}
say() { echo "$me: $*" >&2; }

# module_sources FLAVOUR [FILE...]: the kernel headers of the flavour, the
# common headers and the source tarball, in $headers, $common and $tarball;
# exits naming the first of them, or of the FILEs, that is missing.
module_sources() {
  headers=$(echo "$dir"/headers/usr/src/linux-headers-*-"$1")
  common=$(echo "$dir"/headers/usr/src/linux-headers-*-common)
  tarball=$(echo "$dir"/source/usr/src/linux-source-*.tar.xz)
  shift
  for f in "$headers/.config" "$common/Makefile" "$tarball" "$@"; do
    [ -f "$f" ] || {
      say "$f is missing; remove $dir and fetch again"
      exit 1
    }
  done
}

# start_work: $out and the work folder $work, with $work/module for the
# driver, empty; run's log in $work.
start_work() {
  work=$dir/build
  rm -rf "$work" "$out"
  mkdir -p "$work/module" "$out"
  log=$work/build.log
}

run() { # the command's output goes to the log, shown if it fails
  "$@" >>"$log" 2>&1 || {
    tail -n 20 "$log" >&2
    say "failed: $* (the whole output is in $log)"
    exit 1
  }
}

# build_module NAME [MAKE ARGUMENT...]: $work/module (its sources and
# Kbuild) built against the headers into NAME.ko, stripped of its debug
# symbols into $out, its vermagic checked against the kernel's drm module,
# and put in the kernel's lib/modules/VERSION/extra/,
# with the module dependencies worked out again. The headers' Makefile
# includes the common headers by their installed path, /usr/src/…; here
# they are unpacked elsewhere. Debian's variables name the cross compiler
# of its own build (gcc-12); the machine's one is used.
build_module() {
  name=$1
  shift
  sed -i "s|^include /usr/src/.*|include $common/Makefile|" "$headers/Makefile"
  say "building $name.ko against ${headers##*/}"
  run make -C "$headers" M="$work/module" CROSS_COMPILE="$cross" \
    CC="${cross}gcc" "$@" -j"$jobs" modules
  run "${cross}strip" --strip-debug -o "$out/$name.ko" "$work/module/$name.ko"
  modules=$(echo "$dir"/kernel/lib/modules/*)
  # The kernel loads a module whose vermagic is its own: that of its drm.
  drm=$(echo "$modules"/kernel/drivers/gpu/drm/drm.ko*)
  want=$(modinfo -F vermagic "$drm")
  got=$(modinfo -F vermagic "$out/$name.ko")
  if [ "$got" != "$want" ]; then
    say "$name.ko's vermagic is '$got', not the kernel's '$want'"
    exit 1
  fi
  mkdir -p "$modules/extra"
  cp "$out/$name.ko" "$modules/extra/"
  run depmod -b "$dir/kernel" "${modules##*/}"
}

# finish_work: the work folder removed, and $out marked as made.
finish_work() {
  rm -rf "$work"
  touch "$out/.unpacked"
}
