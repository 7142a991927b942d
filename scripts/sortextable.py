#!/usr/bin/env python3
"""Sorts the exception table of a linked kernel image in place, and clears
the image's main_extable_sort_needed, so that start-up has nothing to sort.

Each 8-byte entry holds two signed 32-bit offsets, each from its own
field's address. The entries are made relative to the table's start,
ordered by the very heap sort and comparison the kernel applies at start-up
(so that even entries that compare equal end where the kernel would put
them), and made self-relative again at their new places.

Usage: sortextable.py IMAGE
"""

import struct
import subprocess
import sys

from elf_sections import sections


def file_offset(secs, addr, length):
    """Where the bytes at virtual address addr lie in the file."""
    SHT_NOBITS = 8
    for _name, sh_type, start, offset, size in secs:
        if sh_type != SHT_NOBITS and start and start <= addr and addr + length <= start + size:
            return offset + addr - start
    sys.exit("sortextable: address %#x is in no section with contents" % addr)


def heap_sort(items, cmp):
    """The kernel's sort(): the same heapify and sift-down, element by element."""
    n = len(items)
    if n < 2:
        return

    def sift(r, end):
        while 2 * r + 1 < end:
            c = 2 * r + 1
            if c < end - 1 and cmp(items[c], items[c + 1]) < 0:
                c += 1
            if cmp(items[r], items[c]) >= 0:
                break
            items[r], items[c] = items[c], items[r]
            r = c

    for i in range(n // 2 - 1, -1, -1):
        sift(i, n)
    for i in range(n - 1, 0, -1):
        items[0], items[i] = items[i], items[0]
        sift(0, i)


def to_s32(v):
    v &= 0xFFFFFFFF
    return v - (1 << 32) if v & 0x80000000 else v


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    image = sys.argv[1]
    data = bytearray(open(image, "rb").read())
    secs = sections(data)
    table = [s for s in secs if s[0] == "__ex_table"]
    if not table:
        sys.exit("sortextable: no __ex_table in " + image)
    _, _, _, offset, size = table[0]
    if size % 8:
        sys.exit("sortextable: __ex_table is %d bytes, not whole entries" % size)

    # Rebased to the table's start, as sort_extable does before sorting.
    entries = []
    for i in range(size // 8):
        insn, fixup = struct.unpack_from("<ii", data, offset + 8 * i)
        entries.append(((insn + 8 * i) & 0xFFFFFFFF, (fixup + 8 * i + 4) & 0xFFFFFFFF))

    def cmp_ex(a, b):
        return to_s32(a[0] - b[0])

    heap_sort(entries, cmp_ex)
    for i, (insn, fixup) in enumerate(entries):
        struct.pack_into("<ii", data, offset + 8 * i, to_s32(insn - 8 * i), to_s32(fixup - 8 * i - 4))

    listing = subprocess.run(["nm", "--defined-only", image], check=True, capture_output=True,
                             text=True).stdout
    flag = None
    for line in listing.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[2] == "main_extable_sort_needed":
            flag = int(parts[0], 16)
    if flag is None:
        sys.exit("sortextable: no main_extable_sort_needed in " + image)
    struct.pack_into("<I", data, file_offset(secs, flag, 4), 0)

    with open(image, "r+b") as f:
        f.write(data)


if __name__ == "__main__":
    main()
