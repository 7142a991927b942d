#!/usr/bin/env python3
"""Refuses locks and interrupt switches taken by hand.

A lock or an interrupt switch taken with a bare call (spin_lock, raw_spin_lock,
read_lock, write_lock, mutex_lock, their try forms and variants, the
_raw_spin_lock family of entry points behind them, lock_sock,
local_irq_save/restore/disable/enable) has to be released on every way out of the function by
hand; a guard does it by construction. A call inside a macro counts as the
macro's (its FUNCTION is the macro's name). The sites that must hand a lock over, or
that implement the locks themselves, stand in an allow-list, each with the
reason, and are let through.

Usage:
  hand_lock_check.py [--allow FILE] [--count] [--stamp FILE] ROOT [PATH...]

ROOT is the source tree; PATHs (default: the kernel's source folders) are
files or folders below it. Each refused call is reported as "file:line:
function: call". --count prints the calls found per folder instead, allowed
or not, and always exits 0. --stamp touches FILE when the check passes and
writes FILE.d, naming every file and folder read, for the build to run the
check again only when one of them changed.

Allow-list lines: "PATH FUNCTION REASON...", where FUNCTION is the name of
the enclosing function or "*" for every function of the file. Blank lines
and lines starting with "#" are skipped. An entry that matches nothing is
reported too, so the list does not keep stale entries.
"""
import os
import re
import sys

from depstamp import write_stamp

KERNEL_DIRS = ["arch", "block", "crypto", "drivers", "fs", "include", "init", "ipc",
               "kernel", "lib", "mm", "net", "security"]
SUFFIXES = (".cpp", ".h", ".c")

CALL = re.compile(
    r"(?<![\w.>])("
    r"_?(?:raw_)?spin_(?:try)?lock(?:_bh|_irq|_irqsave|_nested)?"
    r"|_?(?:raw_)?(?:read|write)_(?:try)?lock(?:_bh|_irq|_irqsave)?"
    r"|(?:arch_)?local_irq_(?:save|restore|disable|enable)"
    r"|mutex_(?:try)?lock(?:_interruptible|_killable|_nested)?"
    r"|lock_sock(?:_nested)?"
    r")\s*\(")
# A macro definition: its name.
DEFINE = re.compile(r"^\s*#\s*define\s+(\w+)")

# A function header: its name is the identifier just before the first "("
# of the line. Control statements open blocks, not functions.
HEADER = re.compile(r"^[^;{}()=]*?(?<![\w~:])([A-Za-z_~][\w:~]*)\s*\(")
# An in-kernel test: named by its case, KTEST(suite, case).
KTEST = re.compile(r"^KTEST\(\s*\w+\s*,\s*(\w+)\s*\)")
# The name is being declared or defined, not called.
DECLARED = re.compile(r"\b(?:void|int|bool|long)\s+$")
NOT_FUNCTIONS = {"if", "for", "while", "switch", "return", "catch", "sizeof", "do",
                 "else", "requires", "decltype", "alignas", "static_assert"}


# What opens or closes a block or ends a statement.
BRACES = re.compile(r"[{};]")
# Where a comment or a literal may start.
SPECIAL = re.compile(r"//|/\*|[\"']")


def strip_comments_and_strings(text):
    """Blanks comments, string and character literals, keeping line breaks."""
    out = []
    i, n = 0, len(text)
    while i < n:
        m = SPECIAL.search(text, i)
        if not m:
            out.append(text[i:])
            break
        out.append(text[i:m.start()])
        i = m.start()
        c = m.group()
        if c == "//":
            j = text.find("\n", i)
            j = n if j < 0 else j
            i = j
        elif c == "/*":
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("\n" * text.count("\n", i, j))
            i = j
        else:
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(c + c)
            i = j + 1
    return "".join(out)


def calls_in(path, rel):
    """Yields (line, function, call) for every hand-taken lock of a file.

    The function is the outermost function around the call (a lambda's
    calls count as its enclosing function's), or "<file>" outside any.
    """
    with open(path, encoding="utf-8", errors="replace") as f:
        lines = strip_comments_and_strings(f.read()).split("\n")
    stack = []      # per open brace: the function it opens, or None
    pending = None  # the header seen since the last ; { or }
    macro = None    # the macro whose continued definition this line is
    for number, line in enumerate(lines, 1):
        if macro is None and line.lstrip().startswith("#"):
            d = DEFINE.match(line)
            macro = d.group(1) if d else ""
            line = line[d.end():] if d else ""
        if macro is not None:
            # A directive, and a macro's body with its continuation lines,
            # stand outside the code around them.
            for m in CALL.finditer(line):
                yield number, macro, m.group(1)
            if not line.rstrip().endswith("\\"):
                macro = None
            continue
        m = HEADER.match(line)
        if m and pending is None:
            name = m.group(1).split("::")[-1]
            pending = None if name in NOT_FUNCTIONS else name
            k = KTEST.match(line)
            if k:
                pending = k.group(1)
        events = [(m.start(), m.group(1)) for m in CALL.finditer(line)
                  if not DECLARED.search(line, 0, m.start())]
        events += [(b.start(), b.group()) for b in BRACES.finditer(line)]
        for _, what in sorted(events):
            if what == "{":
                stack.append(pending)
                pending = None
            elif what == "}":
                if stack:
                    stack.pop()
                pending = None
            elif what == ";":
                pending = None
            else:
                yield number, next((f for f in stack if f), "<file>"), what


def read_allow(path):
    entries = {}
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            parts = line.split(None, 2)
            if len(parts) < 3:
                sys.exit(f"{path}:{number}: an entry needs a path, a function and a reason")
            entries[(parts[0], parts[1])] = [f"{path}:{number}", 0]
    return entries


def sources(root, paths, folders=None):
    """Yields the source files below the paths; adds each folder walked to
    `folders` (a list) when one is given."""
    for p in paths:
        full = os.path.join(root, p)
        if os.path.isfile(full):
            yield p
            continue
        for dirpath, dirnames, filenames in os.walk(full):
            dirnames.sort()
            if folders is not None:
                folders.append(dirpath)
            for name in sorted(filenames):
                if name.endswith(SUFFIXES):
                    yield os.path.relpath(os.path.join(dirpath, name), root)


def main(argv):
    allow_path = None
    count = False
    stamp = None
    args = []
    it = iter(argv)
    for a in it:
        if a == "--allow":
            allow_path = next(it)
        elif a == "--count":
            count = True
        elif a == "--stamp":
            stamp = next(it)
        else:
            args.append(a)
    if not args:
        sys.exit(__doc__)
    root, paths = args[0], args[1:] or [d for d in KERNEL_DIRS if os.path.isdir(os.path.join(args[0], d))]
    allow = read_allow(allow_path) if allow_path else {}

    per_dir = {}
    refused = []
    read = []
    folders = []
    for rel in sources(root, paths, folders):
        read.append(os.path.join(root, rel))
        rel = rel.replace(os.sep, "/")
        for number, function, call in calls_in(os.path.join(root, rel), rel):
            folder = os.path.dirname(rel)
            per_dir[folder] = per_dir.get(folder, 0) + 1
            entry = allow.get((rel, function)) or allow.get((rel, "*"))
            if entry:
                entry[1] += 1
            else:
                refused.append(f"{rel}:{number}: {function}: {call} taken by hand")

    if count:
        for folder in sorted(per_dir):
            print(f"{per_dir[folder]:5d} {folder}")
        print(f"{sum(per_dir.values()):5d} total")
        return 0
    stale = [f"{where}: allow-list entry {p} {fn} matches no call"
             for (p, fn), (where, used) in sorted(allow.items()) if not used]
    for line in refused + stale:
        print(line)
    if refused:
        print(f"FAIL: {len(refused)} lock(s) or interrupt switch(es) taken by hand; "
              "use a guard (include/varno/spinlock.h, mutex.h, irqflags.h), "
              "or add the site with its reason to the allow-list")
    if refused or stale:
        return 1
    print("ok: no lock is taken by hand outside the allow-list")
    if stamp:
        write_stamp(stamp, read + folders + ([allow_path] if allow_path else []))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
