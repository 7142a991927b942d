#!/usr/bin/env python3
"""Writes the early microcode files of the microcode boots: an AMD file of
two containers (the second for the emulated family-0x10 processor, with
one patch and one chipset-specific patch) and an Intel file of updates
for the emulated family-6 model-0x3a processor, a sibling stepping and
another model. No processor takes them: they exercise the loaders' scans,
choices and hand-over, not an update.

Usage: mkmicrocode.py OUTDIR
"""
import os
import struct
import sys

AMD_MAGIC = 0x00414D44
AMD_SIG = 0x00160FB1     # qemu64,family=16
AMD_EQUIV = 0x1061
AMD_PATCH = 0x0F000010
AMD_CHIPSET_PATCH = 0x0F000020
INTEL_SIG = 0x000306A9   # qemu64,vendor=GenuineIntel,family=6,model=58,stepping=9


def amd_patch(equiv, patch_id, nb_dev_id=0, size=256):
    header = struct.pack("<IIHBBIIIHBBB3x8I", 0, patch_id, 0, 0, 0, 0, nb_dev_id, 0, equiv, 0, 0, 0,
                         *([0] * 8))
    assert len(header) == 64
    body = header + bytes((i * 5) & 0xFF for i in range(size - 64))
    return struct.pack("<II", 1, len(body)) + body


def amd_container(entries, patches):
    table = b"".join(struct.pack("<IIIHH", sig, 0, 0, equiv, 0) for sig, equiv in entries)
    table += bytes(16)
    return struct.pack("<III", AMD_MAGIC, 0, len(table)) + table + b"".join(patches)


def intel_update(sig, pf, rev, data_size=64):
    data = bytes((i * 3 + 1) & 0xFF for i in range(data_size))
    fields = [1, rev, 0x01012021, sig, 0, 1, pf, data_size, 48 + data_size, 0, 0, 0]
    words = sum(fields) + sum(struct.unpack("<%dI" % (data_size // 4), data))
    fields[4] = (-words) & 0xFFFFFFFF
    return struct.pack("<12I", *fields) + data


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    amd = amd_container([(0x00600F12, 0x6012)], [amd_patch(0x6012, 0x06000822)])
    amd += amd_container([(AMD_SIG, AMD_EQUIV)],
                         [amd_patch(AMD_EQUIV, AMD_PATCH), amd_patch(AMD_EQUIV, AMD_CHIPSET_PATCH, 0x1022)])
    with open(os.path.join(out, "AuthenticAMD.bin"), "wb") as f:
        f.write(amd)
    intel = (intel_update(INTEL_SIG, 0xFF, 5) + intel_update(0x000306A8, 0xFF, 9) +
             intel_update(INTEL_SIG, 0xFF, 7) + intel_update(0x000206A7, 0xFF, 3))
    with open(os.path.join(out, "GenuineIntel.bin"), "wb") as f:
        f.write(intel)


if __name__ == "__main__":
    main()
