#!/bin/sh
# SPDX-License-Identifier: MIT
# kernel_abi (debian-archive.sh): linux-source's version to the ABI in the
# names of the kernel packages fetch-board-packages asks for, one case a line.
set -eu
# shellcheck source=SCRIPTDIR/../debian-archive.sh
. "$(dirname "$0")/../debian-archive.sh"
failed=0
while read -r version expected; do
  got=$(kernel_abi "$version")
  if [ "$got" != "${expected:-}" ]; then
    echo "kernel_abi $version: '$got', not '${expected:-}'"
    failed=1
  fi
done <<'CASES'
6.12.121-1~deb12u1 6.12.121+deb12
6.12.122-1~deb12u1 6.12.122+deb12
6.12.95-1~bpo12+1 6.12.95+deb12
6.1.158-1 
6.12.38-1 
6.12.95-1~bpo12 
6.12.95-1~debxu1 
CASES
exit $failed
