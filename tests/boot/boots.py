"""The boot tests: each boots the kernel under QEMU and judges its serial log.

This file is the table of boots: its head (the format, the common
expressions and constants) and, read at its end, the rows by theme in the
files of boots/. CMake reads the names from it (one ctest test boot.NAME
each) and scripts/qemu-test.py reads the rest of the row when the test
runs, so a boot is added, changed or removed in the table alone (CMake sees
a new or removed name on its next configure, which a change of any of its
files triggers).

Format: one row a boot, a call

    boot(NAME, option=value, ...)

in the order the tests are listed. NAME is the test's name after "boot.".
Each option is an option of scripts/qemu-test.py with its dashes written as
underscores (qemu-test.py --help lists them all); the ones most used:

    append="..."      the kernel command line
    expect=[...]      regular expressions the log must match, in order
    expect_not=[...]  regular expressions it must not match
    stop_on="..."     end QEMU once the log matches this expression
    ktest=True        judge the in-kernel tests' summary (a switch)
    machine, memory, cpu, smp, initrd, load_addr, qemu_arg=[...]
    expect_exit=N     QEMU's exit status the boot must end with
    timeout=SECONDS   the runner's own limit (ctest's is set a little above
                      what the runner may take on it)

A switch is True; a repeatable option takes a list (type_after a list of
pairs). "${build}" in a value stands for the build directory. The
expressions are Python regular expressions searched in the serial log; a
Python string's "\\n" is a line break. Constants and the few generated
values (long command lines, memory maps) are defined before the rows and
are ordinary Python.
"""

import os

BOOTS = []


def boot(name, **options):
    # The user-test archive unpacks into a root that may fill half of the
    # memory start-up counts, before the archive's own pages are given
    # back: a boot of it that names no memory gets enough for the whole
    # archive.
    if options.get("initrd") == USER_TESTS_CPIO and "memory" not in options:
        options["memory"] = USER_TESTS_MEMORY
    BOOTS.append((name, options))


# The common expressions.
BANNER = "Varno version [0-9.]+ [(]"
NO_INIT = "Kernel panic - not syncing: No working init found"
PANIC_END = "---. end Kernel panic - not syncing: "
# The 8250 console on the first serial line prints the whole boot log.
# Tests that name earlyprintk= keep the early serial console as an option.
CONSOLE = "console=ttyS0"
# Boots that stop before the console registers print through the early
# serial console.
EARLY_CONSOLE = "earlyprintk=serial,ttyS0,115200 console=ttyS0"
# The time stamp that starts every log line (its brackets matched as any
# character).
LOG_STAMP = "^. +[0-9]+\\.[0-9]+. "
# The same, matched from the end of the line before.
TS = "\n. *[0-9]+.[0-9]+. "
# The in-kernel tests' summary when every case passed.
ALL_PASSED = "ktest: [0-9]+ passed, 0 failed, 0 skipped"


def to_the_end(**options):
    """A boot that runs through start-up to the common end of a boot today,
    the panic that finds no first program, and is stopped there."""
    options["expect"] = options.get("expect", []) + [NO_INIT]
    options["stop_on"] = PANIC_END
    return options


def ktest_boot(name, words, **options):
    """A boot whose in-kernel tests are judged by their summary: WORDS is
    its command line after the console, the tests' selection among them."""
    boot(name, ktest=True, append=CONSOLE + ' ' + words, **options)


# The machine the runner starts when a boot names none.
RUNNER_MACHINE = {'machine': 'pc', 'memory': '128M', 'cpu': 'qemu64', 'smp': 1}


def beyond_the_runner_machine(**options):
    """OPTIONS without the ones that name what the runner starts anyway, so
    that a row of a table of boots says only what its boot changes."""
    return {key: value for key, value in options.items() if RUNNER_MACHINE.get(key) != value}


def user_test_boot(name, words, **options):
    """A boot of the user-test archive whose programs must all pass: WORDS
    is its command line after the console, "only=" choosing the programs."""
    boot(name, initrd=USER_TESTS_CPIO, append=CONSOLE + ' ' + words, user_tests=True, user_tests_all_pass=True,
         **options)


# Files the boots load, made by the build (tests/boot/CMakeLists.txt and
# tests/host for the archives).
ARCHIVES = "${build}/tests/host/archive_fixtures"
ZERO_INITRD = "${build}/tests/boot/zero-4m.initrd"
HUGE_INITRD = "${build}/tests/boot/zero-70m.initrd"
EXEC_INIT_CPIO = "${build}/tests/boot/exec-init.cpio"
USER_TESTS_CPIO = "${build}/tests/user/user-tests.cpio"
USER_TESTS_MEMORY = "192M"

SHIM_REFUSES = "varno boot shim: the image at the load address would"
# A refusal ends the run through the debug-exit device with a failure.
SHIM_REFUSAL_EXIT = 3

LONG_WORD = "y" * 3000
ENV_WORDS = "".join(f" e{i}=v" for i in range(32))
LOW_HOLES = ",".join(f"4K${1088 + 64 * n}K" for n in range(160))
HOLES = "".join(f"4K${n}M," for n in range(40, 299, 2))

PAGE_TABLE_KTESTS = "loglevel=8 ktest=direct_mapping,fixmap,percpu,stack_protector,virt_addr_valid"
CPU_KTESTS = "ktest=cpu_identify,cpu_state,msr,paravirt"
# Virtual time at 8 ns an instruction (shift=3), near the emulator's own
# speed: at 1 ns an instruction the calibrations' busy waits of a fixed
# time cost eight times the instructions, and a boot several seconds.
IN_VIRTUAL_TIME = ["-icount", "shift=3,sleep=off"]
# Memory control groups on, with swap accounting.
MEMCG = "cgroup_enable=memory swapaccount=1"
NO_TIMER_FAILURE = "timer doesn't work|MP-BIOS bug|trying to set up timer"


def e820_lines(header, label, *entries):
    """The expression of a memory map as the boot log prints it, line by
    line ("START-END type"; the brackets are matched as any character)."""
    p = header + "\\n"
    for entry in entries:
        entry = entry.replace(" ", ". ").replace("-", "-0x")
        p += f"{LOG_STAMP}{label}: .mem 0x{entry}\\n"
    return p


E820_LOW = ["0000000000000000-000000000009fbff usable", "000000000009fc00-000000000009ffff reserved",
            "00000000000f0000-00000000000fffff reserved"]
E820_PC_TOP = ["00000000fffc0000-00000000ffffffff reserved", "000000fd00000000-000000ffffffffff reserved"]
E820_Q35_HOLES = ["00000000b0000000-00000000bfffffff reserved", "00000000fed1c000-00000000fed1ffff reserved",
                  "00000000fffc0000-00000000ffffffff reserved"]
E820_Q35_TOP = ["000000fd00000000-000000ffffffffff reserved"]
BIOS_MAP = "e820: BIOS-provided physical RAM map:"
# QEMU's map for each machine and size. Above 3 GiB of RAM the pc machine
# continues at 4 GiB, above 2 GiB the q35 machine does.
MAP = {
    ("pc", "128M"): e820_lines(BIOS_MAP, "BIOS-e820", *E820_LOW, "0000000000100000-0000000007fdffff usable",
                               "0000000007fe0000-0000000007ffffff reserved", *E820_PC_TOP),
    ("pc", "1G"): e820_lines(BIOS_MAP, "BIOS-e820", *E820_LOW, "0000000000100000-000000003ffdffff usable",
                             "000000003ffe0000-000000003fffffff reserved", *E820_PC_TOP),
    ("pc", "4G"): e820_lines(BIOS_MAP, "BIOS-e820", *E820_LOW, "0000000000100000-00000000bffdffff usable",
                             "00000000bffe0000-00000000bfffffff reserved", "00000000fffc0000-00000000ffffffff reserved",
                             "0000000100000000-000000013fffffff usable", "000000fd00000000-000000ffffffffff reserved"),
    ("q35", "128M"): e820_lines(BIOS_MAP, "BIOS-e820", *E820_LOW, "0000000000100000-0000000007fdefff usable",
                                "0000000007fdf000-0000000007ffffff reserved", *E820_Q35_HOLES, *E820_Q35_TOP),
    ("q35", "1G"): e820_lines(BIOS_MAP, "BIOS-e820", *E820_LOW, "0000000000100000-000000003ffdefff usable",
                              "000000003ffdf000-000000003fffffff reserved", *E820_Q35_HOLES, *E820_Q35_TOP),
    ("q35", "4G"): e820_lines(BIOS_MAP, "BIOS-e820", *E820_LOW, "0000000000100000-000000007ffdefff usable",
                              "000000007ffdf000-000000007fffffff reserved", *E820_Q35_HOLES,
                              "0000000100000000-000000017fffffff usable", *E820_Q35_TOP),
}
USER_64M = e820_lines("e820: user-defined physical RAM map:", "user", *E820_LOW,
                      "0000000000100000-0000000003ffffff usable", "0000000007fe0000-0000000007ffffff reserved",
                      *E820_PC_TOP)
USER_EXACT = e820_lines("e820: user-defined physical RAM map:", "user", "0000000000000000-000000000009efff usable",
                        "00000000000f0000-00000000000fffff reserved", "0000000000100000-0000000005ffffff usable")
ZONES_LOW = f"Zone ranges:{TS}  DMA      .mem 0x00001000-0x00ffffff.{TS}  DMA32    .mem 0x01000000-0xffffffff.{TS}"
ZONES_MOVABLE_NONE = (f"Movable zone start for each node{TS}Early memory node ranges{TS}"
                      f"  node   0: .mem 0x00001000-0x0009efff.{TS}")

# The rows, by theme, in this order (each file sees the names defined here
# and in the files before it).
ROW_FILES = [
    "kernel_tests.py",
    "startup.py",
    "processors_and_memory.py",
    "firmware_clocks_and_processors.py",
    "files_devices_and_machines.py",
    "security_modules.py",
    "power_states.py",
    "firmware_efi.py",
    "xen_core.py",
    "xen_start.py",
    "xen_memory.py",
    "xen_cpu.py",
    "xen_mmu.py",
    "xen_events.py",
    "xen_grant.py",
    "xen_store.py",
]
for row_file in ROW_FILES:
    row_path = os.path.join(os.path.dirname(__file__), "boots", row_file)
    with open(row_path) as rows:
        exec(compile(rows.read(), row_path, "exec"))
