# SPDX-License-Identifier: MIT
"""board-test's parts: the boards and cases (boards), the kernels and their
modules (kernel), the initramfs (initramfs), QEMU (qemu), screens and colours
(screens), the serial log's parsed lines (parser), the checks of a case
(checks), the timeline (timeline) and a whole case's run (run). The board's
own shell is in init.sh, probe.sh and trace.sh."""


class Failure(Exception):
    """A case that fails, with its one line."""
