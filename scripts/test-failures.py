#!/usr/bin/env python3
"""Prints, after a failed ctest run, what each failed test said against it.

ctest's own --output-on-failure prints a failed test's whole output where the
test ended, among the other tests' lines; a long run's log is often cut in
the middle, and the reason with it. This digest goes last: for every failed
test of LastTest.log, its failure lines, the in-kernel and user-space test
failures, the oops and panic lines, and the tail of what it printed, with the
passing lines left out.

    test-failures.py BUILD/Testing/Temporary/LastTest.log
"""
import re
import sys

# Lines that say why a test failed, wherever they stand in its output.
REASON = re.compile(r"^FAIL|ktest: FAIL|ktest: \S+: \S+:\d+: |user-test: FAIL|Kernel panic|BUG:|Oops|"
                    r"WARNING:|general protection|\[  FAILED  \]|Failure$|timed out")
# Lines that say nothing about a failure: the passes and skips echoed one
# per line.
NOISE = re.compile(r"ktest: (PASS|SKIP) |user-test: PASS |\[       OK \]|\[ RUN      \]")
TAIL = 40


def failed_blocks(text):
    """(name, output lines) of each test of the log that did not pass."""
    blocks = re.split(r"^(?=\d+/\d+ Testing: )", text, flags=re.M)
    for block in blocks:
        m = re.match(r"\d+/\d+ Testing: (\S+)", block)
        if not m or "\nTest Passed." in block:
            continue
        out = re.search(r"^Output:\n-+\n(.*?)^<end of output>", block, re.M | re.S)
        yield m.group(1), (out.group(1).splitlines() if out else [])


def digest(lines):
    reasons = [l for l in lines if REASON.search(l)]
    quiet = [l for l in lines if not NOISE.search(l)]
    return reasons, quiet[-TAIL:]


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip().splitlines()[-1].strip(), file=sys.stderr)
        return 2
    try:
        with open(sys.argv[1], errors="replace") as f:
            text = f.read()
    except OSError as e:
        print("no test log to digest: %s" % e)
        return 1
    failed = list(failed_blocks(text))
    if not failed:
        return 0
    print()
    print("==== why the %d failed test%s failed ====" % (len(failed), "" if len(failed) == 1 else "s"))
    for name, lines in failed:
        reasons, tail = digest(lines)
        print("---- %s ----" % name)
        for l in reasons[:60]:
            print(l)
        print("  .. the last lines it printed, passes left out:")
        for l in tail:
            print("  " + l)
    return 0


if __name__ == "__main__":
    sys.exit(main())
