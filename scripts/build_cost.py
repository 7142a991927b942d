#!/usr/bin/env python3
"""Where a build's time went, by family of targets.

Usage: build_cost.py [build dir] [--top N]

Reads the build directory's .ninja_log (each edge's start and end, in
milliseconds) and prints, for each family (the image's objects, the host
tests' kernel and test sources, the user programs, the modules, the
third-party libraries, the links and tables of the image, ...), the number
of edges and the sum of their times, largest first; with --top N, the N
longest edges as well. An edge with several outputs is counted once.

The times are each edge's wall time: on a machine that other work shares
they include the waits for a processor, so compare families by their
shares, or measure on a quiet machine. Only the last run of each edge is
kept, so a clean build gives the whole picture.
"""
import argparse
import collections
import os
import signal
import sys

# (family, test on the output path relative to the build directory), the
# first that matches wins.
FAMILIES = [
    ("image objects", lambda o: o.startswith("CMakeFiles/kernel_objs.dir/")),
    ("host: library tests (hdep, deps_test)", lambda o: o.startswith("tests/host/deps/")),
    ("host: kernel sources", lambda o: o.startswith("tests/host/") and "/hostk_" in o),
    ("host: test sources", lambda o: o.startswith("tests/host/") and "/hostt_" in o),
    ("host: precompiled header", lambda o: o.startswith("tests/host/") and o.endswith(".gch")),
    ("host: combined kernel objects", lambda o: o.startswith("tests/host/") and o.endswith("_kernel.o")),
    ("host: links and the rest", lambda o: o.startswith("tests/host/")),
    ("user programs: compiles", lambda o: o.startswith("tests/user/obj/")),
    ("user programs: links", lambda o: o.startswith("tests/user/bin/")),
    ("user archives and the rest", lambda o: o.startswith("tests/user/")),
    ("modules", lambda o: o.startswith("tests/modules/")),
    ("boot fixtures", lambda o: o.startswith("tests/boot/")),
    ("third-party libraries", lambda o: o.startswith("third_party/")),
    ("image links, tables and boot shim",
     lambda o: o.startswith(("varno_kernel", "kallsyms", "mcount", "CMakeFiles/varno"))
     or o == "varno.elf"),
    ("build checks", lambda o: o.endswith("_check.stamp")),
]


def family_of(output):
    for name, test in FAMILIES:
        if test(output):
            return name
    return "other: " + output.split("/")[0]


def read_log(path, build_dir):
    """The seconds of the last run of each edge: {output: seconds}."""
    # The log is appended to run after run, and each run's times start
    # again at 0: an output's last line in the file is its last run.
    runs = {}
    prefix = os.path.abspath(build_dir) + os.sep
    with open(path) as log:
        for line in log:
            if line.startswith("#"):
                continue
            fields = line.rstrip("\n").split("\t")
            if len(fields) != 5:
                continue
            start, end, _mtime, output, digest = fields
            if output.startswith(prefix):
                output = output[len(prefix):]
            runs[output] = (int(start), int(end), digest)
    # One edge, several outputs (the same start, end and command in one
    # run): counted once, under a relative name where it has one.
    edges = {}
    for output, key in runs.items():
        if key not in edges or edges[key].startswith("/"):
            edges[key] = output
    return {output: (end - start) / 1000.0 for (start, end, _digest), output in edges.items()}


def main():
    # Quietly cut short when read through head.
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build_dir", nargs="?", default="build")
    parser.add_argument("--top", type=int, default=0)
    args = parser.parse_args()
    log = os.path.join(args.build_dir, ".ninja_log")
    if not os.path.exists(log):
        sys.exit(f"build_cost: no {log}: build first")
    times = read_log(log, args.build_dir)
    families = collections.defaultdict(lambda: [0, 0.0])
    for output, seconds in times.items():
        entry = families[family_of(output)]
        entry[0] += 1
        entry[1] += seconds
    total = sum(seconds for _, seconds in families.values()) or 1.0
    for name, (count, seconds) in sorted(families.items(), key=lambda f: -f[1][1]):
        print(f"{name:40} {count:5} edges {seconds:8.1f} s {100 * seconds / total:5.1f}%")
    print(f"{'all':40} {len(times):5} edges {total:8.1f} s")
    if args.top:
        print()
        for output, seconds in sorted(times.items(), key=lambda t: -t[1])[:args.top]:
            print(f"{seconds:8.1f} s  {output}")


if __name__ == "__main__":
    main()
