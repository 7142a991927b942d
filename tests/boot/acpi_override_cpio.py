#!/usr/bin/env python3
"""Writes an initial RAM file system (newc cpio) whose files under
kernel/firmware/acpi/ are replacement ACPI tables: one good one and one of
each kind the kernel refuses, in this order.

Usage: acpi_override_cpio.py OUTPUT"""
import struct
import sys


def table(sig, length, oem_table_id=b'VRNTEST ', fix=True, length_field=None):
    body = bytearray(length)
    body[0:4] = sig
    struct.pack_into('<I', body, 4, length if length_field is None else length_field)
    body[8] = 2
    body[10:16] = b'VARNO '
    body[16:24] = oem_table_id
    if fix:
        body[9] = (-sum(body)) & 0xff
    else:
        body[9] = (1 - sum(body)) & 0xff
    return bytes(body)


FILES = [
    ('good.dat', table(b'WAET', 40)),
    ('short.dat', table(b'SSDT', 36)[:20]),
    ('unknown.dat', table(b'ABCD', 36)),
    ('badlen.dat', table(b'SSDT', 40, length_field=48)),
    ('badsum.dat', table(b'SSDT', 40, fix=False)),
]


def entry(ino, name, data, mode):
    name_bytes = name.encode() + b'\0'
    head = b'070701' + b''.join(b'%08X' % v for v in (
        ino, mode, 0, 0, 1, 0, len(data), 0, 0, 0, 0, len(name_bytes), 0))
    out = head + name_bytes
    out += b'\0' * (-len(out) % 4)
    out += data
    out += b'\0' * (-len(out) % 4)
    return out


def main():
    archive = b''
    ino = 1
    for d in ('kernel', 'kernel/firmware', 'kernel/firmware/acpi'):
        archive += entry(ino, d, b'', 0o040755)
        ino += 1
    for name, data in FILES:
        archive += entry(ino, 'kernel/firmware/acpi/' + name, data, 0o100644)
        ino += 1
    archive += entry(0, 'TRAILER!!!', b'', 0)
    archive += b'\0' * (-len(archive) % 512)
    with open(sys.argv[1], 'wb') as f:
        f.write(archive)


if __name__ == '__main__':
    main()
