#!/usr/bin/env python3
"""Checks the ELF notes a Xen domain builder reads from the kernel image.

The image must carry, in this order, the notes of owner "Xen" that name
the guest, the hypervisor interface, the virtual base, the entry point
(startup_xen), the hypercall page, the features, the PAE mode, the loader,
the valid level-1 entry, suspend cancellation, the hypervisor's lowest
address and the physical offset. The entry and hypercall-page notes must
hold the addresses of those symbols in the image.

Usage: xen_elf_notes_check.py IMAGE
"""
import struct
import sys

FEATURES = (b"!writable_page_tables|pae_pgdir_above_4gb|writable_descriptor_tables|"
            b"auto_translated_physmap|supervisor_mode_kernel\0")


def sections(data):
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3a)
    out = []
    for i in range(shnum):
        name, kind, _flags, _addr, offset, size, link, _info, _align, entsize = struct.unpack_from(
            "<IIQQQQIIQQ", data, shoff + i * shentsize)
        out.append({"name": name, "type": kind, "offset": offset, "size": size, "link": link,
                    "entsize": entsize})
    strtab = out[shstrndx]
    for s in out:
        start = strtab["offset"] + s["name"]
        s["name"] = data[start:data.index(b"\0", start)].decode()
    return out


def notes(data, secs):
    found = []
    for s in secs:
        if s["type"] != 7:  # SHT_NOTE
            continue
        pos, end = s["offset"], s["offset"] + s["size"]
        while pos + 12 <= end:
            namesz, descsz, kind = struct.unpack_from("<III", data, pos)
            pos += 12
            name = data[pos:pos + namesz].rstrip(b"\0").decode()
            pos += (namesz + 3) & ~3
            desc = data[pos:pos + descsz]
            pos += (descsz + 3) & ~3
            found.append((name, kind, desc))
    return found


def symbols(data, secs):
    syms = {}
    for s in secs:
        if s["type"] != 2:  # SHT_SYMTAB
            continue
        strtab = secs[s["link"]]
        for i in range(s["size"] // s["entsize"]):
            name, _info, _other, _shndx, value, _size = struct.unpack_from(
                "<IBBHQQ", data, s["offset"] + i * s["entsize"])
            start = strtab["offset"] + name
            syms[data[start:data.index(b"\0", start)].decode()] = value
    return syms


def main():
    data = open(sys.argv[1], "rb").read()
    secs = sections(data)
    syms = symbols(data, secs)
    want = [
        (6, b"varno\0"),
        (7, b"2.6\0"),
        (5, b"xen-3.0\0"),
        (3, struct.pack("<Q", 0xffffffff80000000)),
        (1, struct.pack("<Q", syms.get("startup_xen", 0))),
        (2, struct.pack("<Q", syms.get("hypercall_page", 0))),
        (10, FEATURES),
        (17, struct.pack("<I", 0x0000090d)),
        (9, b"yes\0"),
        (8, b"generic\0"),
        (13, struct.pack("<QQ", 1, 1)),
        (14, struct.pack("<I", 1)),
        (12, struct.pack("<Q", 0xffff800000000000)),
        (4, struct.pack("<Q", 0)),
    ]
    status = 0
    for name in ("startup_xen", "hypercall_page"):
        if not syms.get(name):
            print(f"FAIL: the image has no symbol {name}")
            status = 1
    got = [(kind, desc) for owner, kind, desc in notes(data, secs) if owner == "Xen"]
    # The PVH entry of the boot shim's loader is a note of the same owner
    # that a domain builder of paravirtual guests does not read.
    got = [(kind, desc) for kind, desc in got if kind != 18]
    if got != want:
        print("FAIL: the Xen notes differ")
        for i in range(max(len(got), len(want))):
            g = got[i] if i < len(got) else None
            w = want[i] if i < len(want) else None
            if g != w:
                print(f"  note {i}: image {g!r}, expected {w!r}")
        status = 1
    if status == 0:
        print("ok")
    return status


if __name__ == "__main__":
    sys.exit(main())
