#!/usr/bin/env python3
"""Prints the archive entries a dynamic program needs to run: its loader
and the shared libraries it loads, each at the path the loader looks for
it, as mkinitramfs.py --file arguments, one per line.

Usage: dynamic_closure.py PROGRAM

The host's loader lists them (ldd); the files are the host's own, taken
through their symbolic links.
"""
import os
import re
import subprocess
import sys


def main():
    program = sys.argv[1]
    out = subprocess.run(["ldd", program], check=True, capture_output=True, text=True).stdout
    entries = []
    for line in out.splitlines():
        line = line.strip()
        # "libc.so.6 => /lib/x86_64-linux-gnu/libc.so.6 (0x...)"
        m = re.match(r"\S+ => (/\S+) \(0x[0-9a-f]+\)$", line)
        if m:
            entries.append(m.group(1))
            continue
        # The loader itself: "/lib64/ld-linux-x86-64.so.2 (0x...)"
        m = re.match(r"(/\S+) \(0x[0-9a-f]+\)$", line)
        if m:
            entries.append(m.group(1))
    for path in entries:
        print("--file\n%s=%s" % (path.lstrip("/"), os.path.realpath(path)))


if __name__ == "__main__":
    main()
