#!/usr/bin/env python3
"""Checks the dead kernel's core that a crash kernel read from /proc/vmcore.

Reads the serial log of the crash-dump boot: the crash kernel's /init
printed the core's ELF header, program headers and notes as
"vmcore-hex: OFFSET HEX" lines and the file's size as "vmcore: size N, read
N bytes". Checks that the core is an x86-64 ELF core file whose one note
segment holds a "CORE" NT_PRSTATUS note for each processor of the dead
kernel (as the loader counted them; one of them with the oops's registers)
and the "VMCOREINFO" note, and whose load
segments cover the dead kernel's RAM but not the crash region, laid out
after the notes, up to the size read.

Usage: check_vmcore.py LOG
"""
import re
import struct
import sys

PT_LOAD, PT_NOTE = 1, 4
ET_CORE, EM_X86_64 = 4, 62
NT_PRSTATUS = 1
PRSTATUS_SIZE = 336
PR_REG_OFFSET = 112
# pr_reg's order: r15 r14 r13 r12 rbp rbx r11 r10 r9 r8 rax rcx rdx rsi rdi
# orig_rax rip cs eflags rsp ss ...
REG_RIP, REG_CS, REG_RSP = 16, 17, 19
KERNEL_HALF = 0xffff800000000000
MIB = 1 << 20


def fail(why):
    print("FAIL:", why)
    sys.exit(1)


def align4(n):
    return (n + 3) & ~3


def notes(data):
    """The notes of a note segment: (name, type, descriptor)."""
    out = []
    at = 0
    while at + 12 <= len(data):
        namesz, descsz, ntype = struct.unpack_from("<III", data, at)
        if namesz == 0 and descsz == 0 and ntype == 0:
            break
        name_at = at + 12
        desc_at = name_at + align4(namesz)
        end = desc_at + align4(descsz)
        if end > len(data):
            fail("a note runs past its segment (at %#x)" % at)
        name = data[name_at:name_at + namesz].rstrip(b"\0").decode("ascii", "replace")
        out.append((name, ntype, data[desc_at:desc_at + descsz]))
        at = end
    return out


def main():
    if len(sys.argv) != 2:
        fail("usage: check_vmcore.py LOG")
    with open(sys.argv[1], errors="replace") as f:
        log = f.read()

    core = bytearray()
    for m in re.finditer(r"vmcore-hex: ([0-9a-f]+) ([0-9a-f]+)", log):
        if int(m.group(1), 16) != len(core):
            fail("the hexadecimal lines are not contiguous at %s" % m.group(1))
        core += bytes.fromhex(m.group(2))
    if not core:
        fail("no core header in the log")
    m = re.search(r"vmcore: size (\d+), read (\d+) bytes", log)
    if not m:
        fail("no size line in the log")
    size, read = int(m.group(1)), int(m.group(2))
    m = re.search(r"crash kernel loaded at 0x[0-9a-f]+ \((\d+) processors", log)
    if not m:
        fail("the loader's line with the processor count is missing")
    cpus = int(m.group(1))
    m = re.search(r"Reserving (\d+)MB of memory at (\d+)MB for crashkernel", log)
    if not m:
        fail("the crash region's line is missing")
    region = (int(m.group(2)) * MIB, (int(m.group(2)) + int(m.group(1))) * MIB)

    if core[:4] != b"\x7fELF" or core[4] != 2 or core[5] != 1:
        fail("not a 64-bit little-endian ELF file")
    e_type, e_machine = struct.unpack_from("<HH", core, 16)
    e_phoff, = struct.unpack_from("<Q", core, 32)
    e_phentsize, e_phnum = struct.unpack_from("<HH", core, 54)
    if (e_type, e_machine, e_phentsize) != (ET_CORE, EM_X86_64, 56):
        fail("type %d machine %d entry size %d: not an x86-64 core" % (e_type, e_machine, e_phentsize))
    phdrs = [struct.unpack_from("<IIQQQQQQ", core, e_phoff + 56 * i) for i in range(e_phnum)]
    note_segments = [p for p in phdrs if p[0] == PT_NOTE]
    loads = [p for p in phdrs if p[0] == PT_LOAD]
    if len(note_segments) != 1 or phdrs[0][0] != PT_NOTE:
        fail("%d note segments; the notes are merged into one, first" % len(note_segments))
    _, _, n_off, _, _, n_filesz, _, _ = note_segments[0]
    if n_off < e_phoff + 56 * e_phnum or n_off + n_filesz > len(core):
        fail("the note segment lies outside the printed bytes")

    found = notes(bytes(core[n_off:n_off + n_filesz]))
    prstatus = [d for name, t, d in found if name == "CORE" and t == NT_PRSTATUS]
    if len(prstatus) != cpus:
        fail("%d CORE notes for %d processors" % (len(prstatus), cpus))
    for i, desc in enumerate(prstatus):
        if len(desc) != PRSTATUS_SIZE:
            fail("CORE note %d has %d bytes, not %d" % (i, len(desc), PRSTATUS_SIZE))
        regs = struct.unpack_from("<27Q", desc, PR_REG_OFFSET)
        if regs[REG_RIP] < KERNEL_HALF or regs[REG_RSP] < KERNEL_HALF or regs[REG_CS] & 3:
            fail("CORE note %d: rip %#x rsp %#x cs %#x are not the kernel's"
                 % (i, regs[REG_RIP], regs[REG_RSP], regs[REG_CS]))
    # The oopsing processor's note holds the registers of the oops: its
    # rip is the faulting instruction the oops report named.
    m = re.search(r"RIP: [0-9a-f]{4}:\[<([0-9a-f]+)>\]", log)
    if not m:
        fail("no oops report with the faulting instruction in the log")
    oops_rip = int(m.group(1), 16)
    if not any(struct.unpack_from("<27Q", d, PR_REG_OFFSET)[REG_RIP] == oops_rip for d in prstatus):
        fail("no CORE note holds the oops's rip %#x" % oops_rip)
    info = [d for name, t, d in found if name == "VMCOREINFO" and t == 0]
    if len(info) != 1:
        fail("%d VMCOREINFO notes" % len(info))
    text = info[0].decode("ascii", "replace")
    for line in ("OSRELEASE=", "PAGESIZE=4096\n", "CRASHTIME="):
        if line not in text:
            fail("VMCOREINFO has no %r" % line)

    if not loads:
        fail("no load segments")
    at = n_off + n_filesz
    covered = 0
    for p in loads:
        _, _, off, vaddr, paddr, filesz, memsz, _ = p
        if off < at:
            fail("the load segment of %#x lies at %#x, over what comes before" % (paddr, off))
        if region[0] < paddr + memsz and paddr < region[1]:
            fail("the load segment [%#x, %#x) reaches into the crash region" % (paddr, paddr + memsz))
        at = off + filesz
        covered += filesz
    if at != size or read != size:
        fail("the segments end at %d; the file's size is %d, %d bytes were read" % (at, size, read))
    if covered < 400 * MIB:
        fail("the load segments cover only %d MiB of the dead kernel's 512 MiB" % (covered // MIB))
    print("ok: %d processors' notes, VMCOREINFO, %d load segments, %d MiB" % (cpus, len(loads), covered // MIB))
    return 0


if __name__ == "__main__":
    sys.exit(main())
