#!/usr/bin/env python3
"""Writes an initial RAM file system archive in the "newc" cpio format.

No root is needed: device nodes, owners and modes are written into the
archive's headers, not made on the host. Entries:

  --dir PATH                 a directory (mode 0755)
  --file PATH=SOURCE         a regular file copied from SOURCE (mode 0755)
  --symlink PATH=TARGET      a symbolic link
  --char PATH=MAJOR:MINOR    a character device node (mode 0600)
  --standard-devices         /dev with the nodes a test boot uses
  --gzip                     compress the archive (the kernel unpacks it)

Parent directories are added on their own. Every entry belongs to root;
times are zero, so the same inputs make the same archive.
"""
import argparse
import gzip
import os
import stat
import sys

# The nodes every test boot's /dev holds: (name, major, minor, mode).
STANDARD_DEVICES = [
    ("console", 5, 1, 0o600),
    ("tty", 5, 0, 0o666),
    ("ptmx", 5, 2, 0o666),
    ("ttyS0", 4, 64, 0o660),
    ("ttyS1", 4, 65, 0o660),
    ("null", 1, 3, 0o666),
    ("zero", 1, 5, 0o666),
    ("full", 1, 7, 0o666),
    ("random", 1, 8, 0o666),
    ("urandom", 1, 9, 0o666),
    ("kmsg", 1, 11, 0o644),
]


class Archive:
    def __init__(self):
        self.entries = {}  # path -> (mode, rdev major, minor, data)

    def add(self, path, mode, data=b"", rdev=(0, 0)):
        path = path.strip("/")
        if not path:
            raise ValueError("an entry needs a name")
        parts = path.split("/")
        for i in range(1, len(parts)):
            parent = "/".join(parts[:i])
            if parent not in self.entries:
                self.entries[parent] = (stat.S_IFDIR | 0o755, 0, 0, b"")
        self.entries[path] = (mode, rdev[0], rdev[1], data)

    def write(self, out):
        ino = 1
        # Parents sort before their children.
        for path in sorted(self.entries):
            mode, major, minor, data = self.entries[path]
            self._entry(out, path, mode, ino, major, minor, data)
            ino += 1
        self._entry(out, "TRAILER!!!", 0, 0, 0, 0, b"")
        # Pad to a whole 512-byte block, as cpio does.
        pad = (-out.tell()) % 512
        out.write(b"\0" * pad)

    @staticmethod
    def _entry(out, name, mode, ino, major, minor, data):
        name_bytes = name.encode() + b"\0"
        nlink = 2 if stat.S_ISDIR(mode) else 1
        fields = [ino, mode, 0, 0, nlink, 0, len(data), 0, 0, major, minor,
                  len(name_bytes), 0]
        header = b"070701" + b"".join(b"%08X" % f for f in fields)
        out.write(header + name_bytes)
        out.write(b"\0" * ((-(len(header) + len(name_bytes))) % 4))
        out.write(data)
        out.write(b"\0" * ((-len(data)) % 4))


def split_pair(text, what):
    if "=" not in text:
        sys.exit("mkinitramfs: %s wants PATH=VALUE, not %r" % (what, text))
    return text.split("=", 1)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("-o", "--output", required=True)
    ap.add_argument("--dir", action="append", default=[])
    ap.add_argument("--file", action="append", default=[])
    ap.add_argument("--symlink", action="append", default=[])
    ap.add_argument("--char", action="append", default=[])
    ap.add_argument("--standard-devices", action="store_true")
    # A compressed archive: the kernel keeps the packed copy while it
    # unpacks, so a small machine has room for a large archive.
    ap.add_argument("--gzip", action="store_true")
    # DEST=DIR: every file under DIR, at the same place under DEST.
    ap.add_argument("--tree", action="append", default=[])
    args = ap.parse_args()

    archive = Archive()
    if args.standard_devices:
        for name, major, minor, mode in STANDARD_DEVICES:
            archive.add("dev/" + name, stat.S_IFCHR | mode, rdev=(major, minor))
    for path in args.dir:
        archive.add(path, stat.S_IFDIR | 0o755)
    for item in args.file:
        path, source = split_pair(item, "--file")
        with open(source, "rb") as f:
            archive.add(path, stat.S_IFREG | 0o755, f.read())
    for item in args.tree:
        dest, top = split_pair(item, "--tree")
        for root, dirs, files in sorted(os.walk(top)):
            dirs.sort()
            for name in sorted(files):
                source = os.path.join(root, name)
                rel = os.path.relpath(source, top)
                with open(source, "rb") as f:
                    prefix = dest.strip("/")
                    archive.add(prefix + "/" + rel if prefix else rel, stat.S_IFREG | 0o644, f.read())
    for item in args.symlink:
        path, target = split_pair(item, "--symlink")
        archive.add(path, stat.S_IFLNK | 0o777, target.encode())
    for item in args.char:
        path, numbers = split_pair(item, "--char")
        major, minor = (int(n) for n in numbers.split(":"))
        archive.add(path, stat.S_IFCHR | 0o600, rdev=(major, minor))

    tmp = args.output + ".tmp"
    with open(tmp, "wb") as out:
        if args.gzip:
            with gzip.GzipFile(fileobj=out, mode="wb", compresslevel=6, mtime=0) as packed:
                archive.write(packed)
        else:
            archive.write(out)
    os.replace(tmp, args.output)
    return 0


if __name__ == "__main__":
    sys.exit(main())
