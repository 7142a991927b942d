#!/usr/bin/env python3
"""The judge of a user-space test boot reads each runner line whole however
a kernel message cut it: the message is put into the line at every
position, inside the "user-test: " prefix too, and the line must come back
whole; a program's own output line keeps the time stamps it printed."""
import importlib.util
import os
import sys

# The script's own modules sit beside it.
sys.path.insert(0, os.path.dirname(os.path.abspath(sys.argv[1])))
spec = importlib.util.spec_from_file_location("qemu_test", sys.argv[1])
qemu_test = importlib.util.module_from_spec(spec)
spec.loader.exec_module(qemu_test)

MESSAGE = "[   12.345678] random: crng init done"
failures = []
for runner in ("user-test: 209 passed, 0 failed", "user-test: PASS sockets"):
    for cut in range(len(runner) + 1):
        # The message ends with its own newline, so the rest of the
        # runner's line follows on the next one.
        log = "before\n" + runner[:cut] + MESSAGE + "\n" + runner[cut:] + "\nafter\n"
        if cut in (0, len(runner)):
            log = "before\n" + (MESSAGE + runner if cut == 0 else runner + "\n" + MESSAGE) + "\nafter\n"
        if runner not in qemu_test.user_lines(log):
            failures.append("%r cut at %d: %r" % (runner, cut, qemu_test.user_lines(log)))
    if not qemu_test.USER_SUMMARY.search("\n".join(qemu_test.user_lines(
            "user-tes" + MESSAGE + "\nt: 3 passed, 0 failed\n"))):
        failures.append("a summary cut in its prefix is not found")
output = "user-test: | " + MESSAGE + " printed by the program"
if qemu_test.user_lines(output + "\nuser-test: PASS dmesg\n") != [output, "user-test: PASS dmesg"]:
    failures.append("a program's output line was joined with the next")
for f in failures:
    print("FAIL:", f)
sys.exit(1 if failures else 0)
