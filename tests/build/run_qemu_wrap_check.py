#!/usr/bin/env python3
"""`make run` gives the terminal's line wrapping back after output that
switched it off, however the reads cut that output: each switch sequence is
fed split at every position, alone and after the other switch."""
import importlib.util
import os
import sys

# The script's own modules sit beside it.
sys.path.insert(0, os.path.dirname(os.path.abspath(sys.argv[1])))
spec = importlib.util.spec_from_file_location("run_qemu", sys.argv[1])
run_qemu = importlib.util.module_from_spec(spec)
spec.loader.exec_module(run_qemu)
OFF, ON = run_qemu.WRAP_OFF, run_qemu.WRAP_ON

cases = [
    (b"SeaBIOS " + OFF + b" booting", True),
    (b"x" + OFF + b"y" + ON + b"z", False),
    (ON + b"then" + OFF, True),
    (b"plain output, no switch", False),
]
failures = []
for stream, left_off in cases:
    for cut in range(len(stream) + 1):
        for pieces in ([stream[:cut], stream[cut:]],
                       [stream[i:i + 1] for i in range(len(stream))]):
            wrap = run_qemu.WrapTracker()
            for piece in pieces:
                wrap.feed(piece)
            if wrap.off != left_off:
                failures.append("%r cut as %r: off=%s" % (stream, pieces[:3], wrap.off))
        if failures:
            break
for f in failures:
    print("FAIL:", f)
sys.exit(1 if failures else 0)
