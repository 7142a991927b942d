"""The section table of an ELF64 file, for the build's image tools."""

import struct


def sections(data):
    """(name, type, address, file offset, size) of every section of an ELF64 file."""
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3A)
    headers = []
    for i in range(shnum):
        off = shoff + i * shentsize
        name, sh_type, _flags, addr, offset, size = struct.unpack_from("<IIQQQQ", data, off)
        headers.append((name, sh_type, addr, offset, size))
    strtab = headers[shstrndx]
    out = []
    for name, sh_type, addr, offset, size in headers:
        start = strtab[3] + name
        end = data.index(b"\0", start)
        out.append((data[start:end].decode(), sh_type, addr, offset, size))
    return out
