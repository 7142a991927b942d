"""The boot tests: each boots the kernel under QEMU and judges its serial log.

This file is the table of boots. CMake reads the names from it (one ctest
test boot.NAME each) and scripts/qemu-test.py reads the rest of the row when
the test runs, so a boot is added, changed or removed here alone (CMake sees
a new or removed name on its next configure, which a change of this file
triggers).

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

BOOTS = []


def boot(name, **options):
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

SHIM_REFUSES = "varno boot shim: the image at the load address would"
# A refusal ends the run through the debug-exit device with a failure.
SHIM_REFUSAL_EXIT = 3

LONG_WORD = "y" * 3000
ENV_WORDS = "".join(f" e{i}=v" for i in range(32))
LOW_HOLES = ",".join(f"4K${1088 + 64 * n}K" for n in range(160))
HOLES = "".join(f"4K${n}M," for n in range(26, 285, 2))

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

# Every in-kernel test that does not stop the machine, with a second
# processor online, so that each case also meets another processor's
# wake-ups, moves and ticks (the run on q35 below has one processor, for
# the cases only a lone processor exercises). The run takes about two
# minutes on a busy host; the limit leaves room for a host whose cores are
# all busy, where emulation slows down several times.
ktest_boot('ktest_all', smp=2, words='ktest=all', timeout=400,
           expect_not=['freed on a writeback list'])
# Masking every IO-APIC pin and restoring a snapshot of them would undo
# changes other processors make meanwhile: that test runs alone.
ktest_boot('ktest_io_apic_mask_and_restore', smp=2,
    words='ktest=io_apic.masking_keeps_the_saved_copies_and_restore_unmasks_what_was_unmasked',
    expect=['ktest: 1 passed, 0 failed'],
    timeout=60)

# Every device of the machine through the system-sleep phases and back,
# in a boot of its own (the other boots never put their devices to
# sleep); the console must still print and the phase tests run after it.
# The serial console is stopped with its line and started again on resume:
# the report after the cycle reaches the console only then.
ktest_boot('device_sleep_cycle', smp=2,
    words='ktest=pm_sleep_system.every_registered_device_sleeps_and_wakes_in_place,pm_sleep',
    expect=['pm_sleep_system: [0-9]+ devices slept and woke; the console still writes',
            'ktest: PASS pm_sleep[.]a_full_cycle', ALL_PASSED],
    timeout=180)

# The kernel text's write switch, in a boot of its own: trying it splits
# the large pages of the image and of its direct-mapping alias, which the
# other cases expect whole. "dyndbg" shows both of its messages.
ktest_boot('kernel_text_write_switch',
    words='loglevel=8 dyndbg="module init_64 +p" ktest=kernel_text.opens_and_closes_once_write_protected',
    expect=[
        'Set kernel text: ffffffff[0-9a-f]+ - ffffffff[0-9a-f]+ for read only',
        'Set kernel text: ffffffff[0-9a-f]+ - ffffffff[0-9a-f]+ for read write',
    ],
    timeout=120,
)

# The KVM guest's options: each switches its feature off, and the boot
# goes on as before (no KVM host is emulated here).
ktest_boot('kvm_options_switch_features_off',
    words='no-kvmapf no-steal-acc no-kvmclock-vsyscall no-kvmclock ktest=kvm_options.switch_features_off',
    expect=['ktest: 1 passed, 0 failed'],
    timeout=60,
)

# IPv6 switched off on the command line: the stack says so once and
# registers nothing, so no IPv6 socket can be made.
ktest_boot('ipv6_disabled',
    words='ipv6.disable=1 ktest=ipv6_disabled',
    expect=['IPv6: Loaded, but administratively disabled, reboot required to enable'],
    timeout=120,
)

# The harness: an assertion reports its place and stops its case (a helper's
# stops the helper), a skip says why and counts apart, and a selection item
# that names no test fails the run instead of passing it by.
boot('ktest_assertions_skips_and_unknown_names',
    append=CONSOLE + ' ktest=ktest.assertion_stops_the_case,ktest.skip_says_why,no_such_suite',
    expect=[
        'ktest: ktest.assertion_stops_the_case: .*lib/ktest_ktest.cpp:[0-9]+: expected value == 2 .1 vs 2.',
        "ktest: the case goes on after a helper's assertion",
        'ktest: ktest.assertion_stops_the_case: .*lib/ktest_ktest.cpp:[0-9]+: expected 1 . 1 == 3',
        'ktest: ktest.skip_says_why: .*lib/ktest_ktest.cpp:[0-9]+: skipped: nothing to run here',
        'ktest: SKIP ktest.skip_says_why',
        'ktest: .no_such_suite. names no test',
        'ktest: 0 passed, 2 failed, 1 skipped',
    ],
    expect_not=['went on past its assertion'],
    expect_exit=3,
    timeout=60,
)

# In-kernel tests of memory management, each in a boot of its own with the
# memory the row gives (and a second processor where it names two).
for name, memory, smp, words, timeout in (
    # Page reclaim: page-cache pages beyond what is free are taken back by
    # kswapd0 and by direct reclaim (kswapd then sleeps again), and the
    # reverse-map walks, the scan's per-page outcomes and the refault of an
    # evicted page hold under the same pressure.
    ('reclaim_in_64m', '64M', 2, 'ktest=vmscan,rmap,workingset', 240),
    # Swap areas: a tblk area switched on and off, pages written out through
    # the swap cache and faulted back in, slot counts carried into
    # continuation pages, and swapoff bringing mapped pages back.
    ('swap_in_64m', '64M', 1, 'ktest=swap', 240),
    # Memory control groups switched on, with swap accounting: charging and
    # uncharging of anonymous, page-cache, tmpfs and swap pages, the
    # per-group LRU vectors, the hierarchy walk and migration of charges; a
    # group removed while one of its pages is off the LRU lists hands every
    # page to its parent.
    ('memcg_in_128m', '128M', 2, MEMCG + ' ktest=memcontrol,memcg_files', 240),
    # Reclaim and swap with memory control groups on: every page sits on its
    # group's vectors and the reclaim walk goes over the groups.
    ('reclaim_with_memcg_in_64m', '64M', 2, MEMCG + ' ktest=vmscan,rmap,workingset,swap', 300),
    # Migration and compaction: pages move while mapped and cached, an
    # emptied page block becomes one free block, and a zone fragmented on
    # purpose gives a block of 512 pages after compact_memory.
    ('compaction_in_64m', '64M', 2, 'ktest=migrate,page_isolation,compaction', 240),
    # Migration, page-block isolation and compaction with memory control
    # groups on, after the memory controller's own tests: moved pages take
    # their charge and their group's lists with them, and an emptied block
    # still becomes one free block.
    ('compaction_with_memcg_in_128m', '128M', 2, MEMCG + ' ktest=memcontrol,migrate,page_isolation,compaction', 300),
    # tblk devices on memory the boot options left out of the kernel's map:
    # refused where the range is not such memory, and keeping their data
    # without pages of the allocator where it is.
    ('tblk_phys_medium', '128M', 1, 'memmap=16M$96M ktest=tblk_phys tblk_phys_ktest.start=96M', 240),
):
    ktest_boot(name, memory=memory, words=words, timeout=timeout, **beyond_the_runner_machine(smp=smp))

# Again on the other machine with the richest processor model (no-execute,
# 1 GiB pages) and memory above 4 GiB.
ktest_boot('ktest_all_q35_max_4g',
    machine='q35',
    cpu='max',
    memory='4G',
    words='ktest=all',
    timeout=400,
)

# "iommu=memaper=7" forces an aperture made from RAM: its order is held to
# 1 GiB, allocated naturally aligned between 512 MiB and 4 GiB. The board
# has no northbridge to program, and the DMA back end stays direct.
ktest_boot('gart_fallback_aperture_of_1g',
    memory='3G',
    words='iommu=memaper=7 ktest=pci_dma',
    expect=[
        'AGP: Checking aperture...\n',
        "AGP: Your BIOS doesn't leave a aperture memory hole\n",
        'AGP: This costs you 1024MB of RAM\n',
        'AGP: Mapping aperture over RAM .mem 0x[0-9a-f]+-0x[0-9a-f]+. .1048576KB.\n',
    ],
    timeout=240,
)

# Code patching with a second processor to serialise, on the richest
# processor model (SMAP: stac and clac are written in); a static key
# decremented below zero warns and changes nothing.
ktest_boot('ktest_text_patching_smp2_max',
    cpu='max',
    smp=2,
    words='ktest=alternatives,jump_label,jump_label.negative_count_warns_and_changes_nothing',
    expect=['jump label: negative count!'],
    timeout=120,
)

# LOCK prefixes with a second processor kept offline at boot: switched off
# (the image's and a region's listed like a module's) until it comes up,
# then on for good, also after it goes down again; a region taken off the
# list is left alone. With "noreplace-smp" they are never switched.
ktest_boot('smp_lock_prefixes_follow_the_second_processor',
    smp=2,
    words='maxcpus=1 ktest=smp_alternatives,alternatives',
    expect=[
        'SMP alternatives: switching to SMP code\n',
        'ktest: PASS smp_alternatives.a_second_processor_locks_the_image_and_every_listed_region',
    ],
    timeout=120,
)
ktest_boot('smp_noreplace_keeps_the_lock_prefixes',
    smp=2,
    words='maxcpus=1 noreplace-smp ktest=smp_alternatives',
    expect=['ktest: PASS smp_alternatives.noreplace_smp_keeps_every_prefix'],
    expect_not=['SMP alternatives: switching'],
    timeout=120,
)

# In-kernel tests in boots of their own, each with its command line.
for name, words in (
    # Trace events named on the command line record from start-up.
    ('ktest_trace_event_option',
     'trace_event=sched:sched_switch,,sched:no_such_event ktest=trace_events.boot_option_enables_the_named_events'),
    # The stack tracer switched on at boot with a function filter.
    ('ktest_stack_tracer_option',
     'stacktrace_filter=stack_ktest_recurse ktest=trace_stack.boot_option_enables_with_its_filter'),
    # The function filters set at boot: the top-level set's filter and
    # notrace functions and the graph table.
    ('ktest_ftrace_boot_filters',
     'ftrace_filter=vfs_read,vfs_write ftrace_notrace=vfs_write ftrace_graph_filter=vfs_read'
     ' ktest=ftrace.boot_filters_fill_the_sets'),
    # Block request time-outs with each answer of the driver: they fire on
    # whole seconds, so they have a boot of their own.
    ('ktest_block_time_outs', 'ktest=block_timeout.each_answer'),
    ('ktest_tcp_loopback_echo',
     'ktest=tcp.loopback_echo,tcp.early_demux_takes_established_sockets_and_their_routes,'
     'security.tcp_handshake_goes_to_the_module'),
    ('ktest_tcp_output', 'ktest=tcp_output'),
):
    ktest_boot(name, words=words, timeout=120)
# The IPsec test pieces, with auditing on so that their records are written.
ktest_boot('ktest_xfrm_vtest_audit', words='audit=1 ktest=xfrm_vtest', timeout=180)
# Auditing switched on at boot: start-up says so and writes its first
# record with serial 1; a limit that is no number keeps the default.
ktest_boot('audit_enabled_at_boot',
    words='audit=1 audit_backlog_limit=12x ktest=audit_record',
    expect=[
        'audit: enabled [(]after initialization[)]',
        'audit: audit_backlog_limit: using default of 64, unable to parse 12x',
        'audit: initializing netlink subsys [(]enabled[)]',
        'audit: type=2000 audit[(][0-9]+[.][0-9]{3}:1[)]: initialized',
    ],
    timeout=120,
)
# Auditing switched off at boot stays off: start-up is skipped entirely.
ktest_boot('audit_disabled_until_reboot',
    words='audit=0 audit_backlog_limit=32 ktest=audit_classes',
    expect=['audit: disabled [(]until reboot[)]', 'audit: audit_backlog_limit: 32'],
    expect_not=['initializing netlink subsys', 'audit: type='],
    timeout=120,
)
# Send caches of page fragments and datagrams built from pages over lo.
ktest_boot('ktest_datagram_pages', words='ktest=page_frag,udp_cork,skbuff', timeout=120)
# elevator= on the command line picks the scheduler of queues that name none.
ktest_boot('ktest_block_elevator_deadline', timeout=120,
     words='elevator=deadline ktest=block_elevator.the_boot_choice_is_the_default',
     expect=['io scheduler deadline registered [(]default[)]'])
# In-kernel tests with more than one processor, each in a boot of its own:
# the processors, the words after the console, the runner's limit and the
# boot's other options.
for name, smp, words, timeout, options in (
    # The block layer with two processors: completions the device starts on
    # the other one come back to the submitter.
    ('ktest_block_smp2', 2, 'ktest=block', 120, {}),
    # Tickless idle: a local timer that keeps running in idle (ARAT) lets
    # the processors go one-shot; an idle one stops its tick, still runs the
    # timers queued on it and is kicked to balance by a busy one.
    ('ktest_nohz_idle_smp2', 2, 'ktest=nohz,timer,hrtimer,tick', 150, {'cpu': 'qemu64,+arat'}),
    # The broadcast device: a stand-in takes over the event of a processor
    # whose local timer stops in deep idle (QEMU's qemu64 has no ARAT),
    # wakes it and hands the event back, wakes one that left idle after its
    # event, and does not spin on a time the device refuses.
    ('ktest_tick_broadcast_smp2', 2,
     'ktest=tick_broadcast,tick_broadcast.a_processor_whose_timer_stops_is_woken_by_the_broadcast_device,'
     'tick_broadcast.a_processor_that_leaves_idle_after_its_event_is_woken_by_the_broadcast_device,'
     'tick_broadcast.a_device_that_refuses_its_event_does_not_hold_the_handler', 120, {}),
    # The emulated broadcast device of a machine without a global timer: a
    # high-resolution timer on the processor that stays awake wakes the
    # other.
    ('ktest_tick_broadcast_hrtimer_smp2', 2,
     'ktest=tick_broadcast,tick_broadcast.the_emulated_device_wakes_a_processor_whose_timer_stops', 120, {}),
    # The scheduler's own tests with a second processor online: tasks that
    # compete hold themselves to one processor, real-time ones run past
    # their budget with the limit lifted.
    ('ktest_sched_smp2', 2, 'ktest=sched,sched_smp,sched_group,sched_balance', 120, {}),
    # Load balancing over domains the tests build on three of four
    # processors: statistics of a crafted imbalance, a pinned task handed to
    # another processor of the destination's group.
    ('ktest_sched_balance_smp4', 4, 'ktest=sched_balance,sched_smp', 150, {'expect': [ALL_PASSED]}),
    # The same on two packages of two cores: each processor has a domain
    # above its last-level cache, whose busy count decides the no-tick
    # kicks.
    ('ktest_sched_balance_two_packages', 4, 'ktest=sched_balance,sched_packages', 150,
     {'qemu_arg': ['-smp', 'sockets=2,cores=2,threads=1'], 'expect': [ALL_PASSED]}),
    # The scheduling domains as administrators see them: the printout of
    # crafted faulty chains and of the real ones, and the sysctl tree across
    # a processor going down and coming back.
    ('ktest_sched_domain_debug_smp4', 4, 'ktest=sched_domain_debug', 150, {'expect': [ALL_PASSED]}),
):
    ktest_boot(name, smp=smp, words=words, timeout=timeout, **options)
# With "sched_debug" every chain is printed as it is attached (at debug
# level: the console shows it with loglevel=8), without errors; a lone
# processor's chain is pruned away entirely.
boot('sched_debug_prints_each_chain_smp2', **to_the_end(
    smp=2,
    append=CONSOLE + ' sched_debug loglevel=8',
    expect=[
        'CPU0 attaching sched-domain:',
        ' domain 0: span 0-1 level (SMT|MC|DIE)\n',
        '  groups: 0 1\n',
        'CPU1 attaching sched-domain:',
        ' domain 0: span 0-1 level (SMT|MC|DIE)\n',
        '  groups: 1 0\n',
    ],
    expect_not=['ERROR: ', 'attaching NULL sched-domain'],
    timeout=90,
))
boot('sched_debug_prints_a_lone_processor_without_domains', **to_the_end(
    append=CONSOLE + ' sched_debug loglevel=8',
    expect=['CPU0 attaching NULL sched-domain[.]\n'],
    expect_not=['attaching sched-domain:', 'ERROR: '],
    timeout=90,
))
# The freezer's and the control groups' in-kernel tests, in boots of their
# own.
for name, words in (
    # The system-wide freezer freezes every freezable task: its tests run
    # alone.
    ('ktest_system_freezer',
     'ktest=freezer.freezable_thread_freezes_and_a_freezable_sleeper_counts_as_done,'
     'freezer.a_refusing_thread_fails_the_freeze_or_a_wakeup_aborts_it,'
     'freezer.an_idle_freezable_kthread_worker_freezes,'
     'freezer.a_task_waiting_for_user_mode_helpers_freezes'),
    # Linking the running tasks on the first mount of any hierarchy happens
    # once a boot: its test runs alone, before anything else mounts one.
    # The other control-group cases run in ktest_all and ktest_cgroup.
    ('ktest_cgroup_first_mount',
     'ktest=cgroup.tasks_running_before_the_first_mount_are_listed_and_exiting_ones_are_not'),
    ('ktest_cgroup', 'ktest=cgroup'),
):
    ktest_boot(name, words=words, timeout=120)

# Memory types with PAT switched off: the option says so, the register is
# left alone, write-combining falls back to uncached-minus and nothing is
# reserved; the huge-page sizes the processor lacks are refused by name.
ktest_boot('ktest_memory_types_without_pat', timeout=120,
    words='nopat hugepagesz=4M hugepagesz=1G hugepagesz=2M ktest=pat,ioremap,pageattr',
    expect=['PAT support disabled.\n', 'hugepagesz: Unsupported page size 4 M\n',
            'hugepagesz: Unsupported page size 1024 M\n'],
    expect_not=['x86 PAT enabled', 'Unsupported page size 2 M'])

# The MTRR clean-up's options, some of them malformed, on firmware whose
# default type is write-back: the boot goes on, the clean-up and the
# trimmer stay off, and the registers keep working.
ktest_boot('ktest_mtrr_clean_up_options', timeout=120,
    words='enable_mtrr_cleanup mtrr_cleanup_debug mtrr_chunk_size=junk mtrr_gran_size=1x '
          'mtrr_spare_reg_nr=junk disable_mtrr_trim ktest=mtrr,pat',
    expect_not=['total RAM covered', "CPU MTRRs don't cover"])

# The banner, the command line and the early console; the boot ends in
# the panic that says no first program can run yet.
boot('banner_and_command_line', **to_the_end(
    append=EARLY_CONSOLE + ' hello=world',
    expect=[
        BANNER,
        'Command line: ' + EARLY_CONSOLE + ' hello=world',
        'Kernel command line: ' + EARLY_CONSOLE + ' hello=world',
    ],
    timeout=60,
))

# The least memory the README promises a boot in.
boot('boots_in_32m', **to_the_end(memory='32M', append=CONSOLE, expect=[BANNER], timeout=60))

# Boot memory reaches the page allocator; the start-up sections are freed
# and the text and read-only data are write-protected in both mappings
# before the first program would start (checked against the page tables).
boot('memory_handed_over_and_rodata_protected', **to_the_end(
    append=CONSOLE,
    expect=[
        'Memory: [0-9]+K/[0-9]+K available .[0-9]+K kernel code, [0-9]+K rwdata, [0-9]+K rodata, [0-9]+K init, [0-9]+K bss, [0-9]+K reserved',
        'Freeing unused kernel memory: [0-9]+K',
        'Write protecting the kernel read-only data: [0-9]+k',
    ],
    expect_not=['still writable'],
    timeout=60,
))
boot('rodata_protected_q35_max_4g', **to_the_end(
    machine='q35',
    cpu='max',
    memory='4G',
    append=CONSOLE,
    expect=['Write protecting the kernel read-only data: [0-9]+k'],
    expect_not=['still writable'],
    timeout=60,
))

# Odd command lines that the boot survives to its end: each boot's command
# line and what its log shows.
for name, append, expect in (
    # Console names nobody registers are kept as choices and harm nothing.
    ('unknown_console_names_are_harmless',
     'earlyprintk=serial,ttyS0,115200 console=nosuch0 console=ttyS7,9600n8 ' + CONSOLE, [BANNER]),
    # A command line longer than the kernel's 2,048 bytes is cut, not
    # overrun.
    ('over_long_command_line_is_cut', CONSOLE + ' long=' + LONG_WORD, [
        'varno boot shim: command line cut to its first 2047 bytes\n',
        'Kernel command line: ' + CONSOLE + ' long=y+\n',
    ]),
    # Malformed and absurd options get their messages or are ignored; the
    # boot goes on to its end.
    ('malformed_boot_options_are_harmless',
     EARLY_CONSOLE + ' log_buf_len=junk log_buf_len= boot_delay=-5 console=ttyS99999999999999999999 console=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA,opts console=,x earlyprintk=serial,0xzz earlyprintk=bogus oops= loglevel=99 "unbalanced=quote',
     [BANNER]),
    # A value a parameter refuses ends the parameter pass with a message;
    # each such word is tried alone so that every one of them is parsed.
    ('malformed_panic_value_is_harmless', CONSOLE + ' panic=notanumber', ['invalid for parameter', BANNER]),
    ('malformed_pause_on_oops_value_is_harmless', CONSOLE + ' pause_on_oops=x', ['invalid for parameter', BANNER]),
):
    boot(name, **to_the_end(append=append, expect=expect, timeout=60))

for name, machine, memory, load_addr, suites, expect in (
    # The same image loaded 2 MiB higher and much higher: phys_base is used.
    # The early-start-up tests run there too: translations go through
    # phys_base.
    ('load_at_18m', 'pc', '128M', '0x1200000', 'early_mapping,bootdata,ebda', [BANNER]),
    ('load_at_64m_q35', 'q35', '256M', '0x4000000', 'early_mapping,bootdata,ebda', [BANNER]),
    # The image in the last 2 MiB slot of the first GiB, and above 2 GiB.
    # (How the entry code's identity mapping wraps into the next GiB for a
    # larger image is checked on scratch tables by the early_mapping tests.)
    ('load_in_last_slot_of_a_gib', 'pc', '2G', '0x3fe00000', 'early_mapping,bootdata', []),
    ('load_above_2g', 'pc', '3G', '0x80000000', 'early_mapping,bootdata', []),
):
    ktest_boot(name, load_addr=load_addr, words='ktest=' + suites, expect=expect, timeout=60,
               **beyond_the_runner_machine(machine=machine, memory=memory))

# Loaded 1 MiB off a 2 MiB boundary, the entry code stops without a word.
boot('misaligned_load_is_silent',
    load_addr='0x1100000',
    append=CONSOLE,
    expect_hang=True,
    expect_not=['.'],
    timeout=8,
)

# The boot shim refuses, loudly, every load address at which the image would
# corrupt something the kernel still needs or would not be in RAM at all.
# A refusal ends the run through the debug-exit device with a failure.
def shim_refusal(name, expect, **options):
    """A boot the shim refuses before the kernel prints a line."""
    boot(name, append=CONSOLE, expect=expect, expect_not=['Varno'], expect_exit=SHIM_REFUSAL_EXIT, timeout=30,
         **options)


shim_refusal('shim_refuses_load_over_the_firmware_area',
    [SHIM_REFUSES + " overlap the firmware's area below 1 MiB"], load_addr='0x0')
shim_refusal('shim_refuses_load_over_itself', [SHIM_REFUSES + ' overlap the shim'], load_addr='0x100000')

# QEMU puts the RAM disk at the top of the 128 MiB: 124 MiB is inside it.
shim_refusal('shim_refuses_load_over_the_initrd',
    [SHIM_REFUSES + ' overlap the initial RAM disk'], initrd=ZERO_INITRD, load_addr='0x7c00000')
shim_refusal('shim_refuses_load_beyond_ram',
    ['varno boot shim: the image at the load address is not inside usable RAM'], load_addr='0x10000000')

# Less memory than the image needs: the shim, which runs in the first pages
# above 1 MiB whatever the image's size, says so with the ranges it needs
# and the least memory the boot needs.
for memory in ('4M', '8M', '9M'):
    shim_refusal(f'shim_refuses_{memory}_of_memory', [
        'varno boot shim: the image takes .mem 0x01000000-0x[0-9a-f]+., the shim .mem 0x00100000-0x[0-9a-f]+.\n',
        'varno boot shim: too little memory: the image needs at least [0-9]+ MiB',
    ], memory=memory)

# A load address too long for the shim's buffer is refused, not cut into
# another number.
shim_refusal('shim_refuses_over_long_load_address',
    ['varno boot shim: bad opt/varno/load_addr'], load_addr='0x000000000000000000000000000000001000000')

# A 32-bit processor is told so instead of faulting on the way to long mode.
shim_refusal('shim_refuses_a_processor_without_long_mode',
    ['varno boot shim: this processor has no 64-bit long mode'], cpu='qemu32')

# `make run` (scripts/run-qemu.py, on a terminal of its own) ends a refused
# boot with status 1 and a panic with 2, and gives the terminal back as it
# found it (settings and line wrapping).
boot('run_harness_refused_boot_exits_1',
    run_harness=True,
    cpu='qemu32',
    expect=['varno boot shim: this processor has no 64-bit long mode'],
    expect_exit=1,
    timeout=60,
)
boot('run_harness_panic_exits_2',
    run_harness=True,
    append='ktest=panic.message',
    expect=['Kernel panic - not syncing: ktest panic'],
    expect_exit=2,
    timeout=90,
)

# WARN prints its report between the cut-here and end-of-trace lines, taints
# the kernel "W" (the test checks the mask) and carries on. (In-kernel tests
# run in process 1.)
ktest_boot('warn_taints_and_continues',
    words='ktest=panic.warn_on_taints_and_returns',
    expect=[
        '------------. cut here .------------',
        'WARNING: CPU: 0 PID: 1 at .*panic_ktest.cpp',
        '---. end trace [0-9a-f]+ .---',
    ],
    timeout=60,
)

# A panic prints its message and stops the machine.
boot('panic_stops',
    append=CONSOLE + ' ktest=panic.message',
    expect=['Kernel panic - not syncing: ktest panic'],
    stop_on=PANIC_END,
    expect_not=['ktest: [0-9]+ passed'],
    timeout=60,
)

# panic=1 restarts the machine after a second; QEMU leaves on the reset.
boot('panic_timeout_reboots', append=CONSOLE + ' panic=1', expect=['Rebooting in 1 seconds'], timeout=60)

# An early page fault that cannot be mapped or fixed up is reported with
# its vector, address and a stack dump, and the processor halts.
boot('early_exception_report',
    append=EARLY_CONSOLE + ' ktest=early_exception.page_fault_outside_direct_mapping',
    expect=['PANIC: early exception 0e rip 10:ffffffff8[0-9a-f]+ error 0 cr2 ffffe8fffffff000', 'RIP '],
    expect_not=['the fault returned'],
    stop_on='RIP .*\\n',
    timeout=60,
)

# A fault on a page that the on-demand mapping has already made (here an
# instruction fetch from the no-execute direct mapping, error code 0x11) is
# reported, not mapped again and retried forever.
boot('early_exception_on_a_mapped_page_is_reported',
    append=EARLY_CONSOLE + ' ktest=early_exception.instruction_fetch_from_the_direct_mapping',
    expect=['PANIC: early exception 0e rip 10:ffff88[0-9a-f]+ error 11 cr2 ffff88[0-9a-f]+'],
    expect_not=['the fetch returned'],
    stop_on='RIP .*\n',
    timeout=60,
)

# A memory map that claims RAM where the machine has none: the early
# allocations land there and fault before the real exception handlers are
# in. The early report ends as a panic does, so `make run` (run-qemu.py)
# leaves with the panic's status instead of sitting on a halted machine.
EARLY_FAULT_ISLANDS = ' '.join('memmap=4K@%#x' % (0x100000000 + n * 0x2000) for n in range(64))
for name, memmap in (('below_4g', 'memmap=64M@0x10000000'),
                     ('at_4g', 'memmap=1G@4G'),
                     ('islands_above_4g', EARLY_FAULT_ISLANDS)):
    boot('early_exception_from_absent_ram_ends_make_run_' + name,
        run_harness=True,
        append='earlyprintk=serial ' + memmap,
        expect=[
            'PANIC: early exception 0e rip 10:ffffffff8[0-9a-f]+ error [0-9a-f]+ cr2 [0-9a-f]+\n',
            'RIP ',
            'Kernel panic - not syncing: early exception 0e\n',
            '---. end Kernel panic - not syncing: early exception 0e\n',
        ],
        expect_exit=2,
        timeout=90,
    )

# BUG() in process 1: the bug table gives the file and line of the report,
# then the invalid-opcode oops with registers and call trace ends the task,
# which stops the machine (process 1 may not die). The test announces the
# file and line the report must name.
boot('bug_reports_file_and_line_and_stops',
    append=CONSOLE + ' ktest=bug.fatal_bug_stops_start_up',
    expect=[
        LOG_STAMP + '------------. cut here .------------\\n' + LOG_STAMP + 'kernel BUG at [^\\n]*lib/bug_ktest\\.cpp:[0-9]+!\\n' + LOG_STAMP + 'invalid opcode: 0000 .#1. SMP',
        'RIP: 0010:.<ffffffff8[0-9a-f]+>. +.<ffffffff8[0-9a-f]+>. ktest_fn_bug_fatal_bug_stops_start_up',
        'Kernel panic - not syncing: Attempted to kill init!',
    ],
    expect_not=['ktest: PASS', 'ktest: [0-9]+ passed'],
    stop_on=PANIC_END,
    timeout=60,
)

# A trapping warning entry prints its report with the file and line of the
# site (announced by the test), and start-up goes on past the trap.
ktest_boot('bug_warning_entry_resumes',
    words='ktest=bug.warning_entry_resumes_after_the_trap',
    expect=[
        LOG_STAMP + '------------. cut here .------------\\n' + LOG_STAMP + 'WARNING: at [^\\n]*lib/bug_ktest\\.cpp:[0-9]+\\n',
        LOG_STAMP + '---. end trace [0-9a-f]+ .---$',
    ],
    timeout=60,
)

# An assertion instruction without a table entry is a fatal bug reported
# with its address alone.
ktest_boot('bug_without_entry_reports_the_address',
    words='ktest=bug.trap_without_entry_is_a_fatal_bug',
    expect=[
        LOG_STAMP + '------------. cut here .------------\\n' + LOG_STAMP + 'Kernel BUG at ffffffff8[0-9a-f]+ .verbose debug info unavailable.$',
    ],
    timeout=60,
)

# panic=-1 restarts at once: no "Rebooting" line and no end line.
boot('panic_negative_timeout_restarts_at_once',
    append=CONSOLE + ' panic=-1',
    expect=[NO_INIT],
    expect_not=['Rebooting in', PANIC_END],
    timeout=60,
)

# During the one-second wait of panic=1 the blink function (returning 0 ms)
# is called every 200 ms, five times, its state toggling from 1.
boot('panic_blinks_every_200ms',
    append=CONSOLE + ' panic=1 ktest=panic.blink_during_reboot_wait',
    expect=[
        'Rebooting in 1 seconds\\.\\.\\n' + LOG_STAMP + 'ktest: blink 1 state 1\\n' + LOG_STAMP + 'ktest: blink 2 state 0\\n' + LOG_STAMP + 'ktest: blink 3 state 1\\n' + LOG_STAMP + 'ktest: blink 4 state 0\\n' + LOG_STAMP + 'ktest: blink 5 state 1$',
    ],
    expect_not=['ktest: blink 6', PANIC_END],
    timeout=60,
)

# The panic and oops boot options: "oops" without a value is refused, and
# "panic" and "pause_on_oops" are parameters of the kernel: a value that is
# not a number in range is refused, ends the parameter pass there, and
# leaves the setting as the words before it made it.
ktest_boot('panic_and_oops_boot_options',
    words='oops oops=panic crash_kexec_post_notifiers pause_on_oops=3 panic=-2 ktest=panic.boot_options_set_the_settings panic=abc pause_on_oops=99999999999',
    expect=["Malformed early option 'oops'", "Booting kernel: `abc' invalid for parameter `panic'"],
    expect_not=["invalid for parameter `pause_on_oops'"],
    timeout=60,
)
ktest_boot('pause_on_oops_out_of_range_is_refused',
    words='oops=panic crash_kexec_post_notifiers pause_on_oops=3 panic=-2 ktest=panic.boot_options_set_the_settings pause_on_oops=99999999999',
    expect=["Booting kernel: `99999999999' invalid for parameter `pause_on_oops'"],
    timeout=60,
)

# pause_on_oops: the report brackets hold other reports back until the
# pause is counted out, then let them print again.
ktest_boot('pause_on_oops_counts_after_a_report',
    words='pause_on_oops=1 ktest=panic.pause_on_oops_holds_reports_back_until_the_count_ends',
    expect=['---. end trace [0-9a-f]+ .---'],
    timeout=60,
)

# printk.time: the lines printed after the parameters are parsed carry the
# time stamp or not as the parameter says.
boot('printk_time_on_stamps_lines', **to_the_end(
    append=CONSOLE + ' printk.time=1',
    expect=[LOG_STAMP + 'Memory: [0-9]+K/'],
    timeout=60,
))
boot('printk_time_off_leaves_lines_bare', **to_the_end(
    append=CONSOLE + ' printk.time=0',
    expect=['^Memory: [0-9]+K/'],
    expect_not=[LOG_STAMP + 'Memory: '],
    timeout=60,
))

# printk.ignore_loglevel: with the console level at 1 an informational
# line reaches the console only when the parameter is set.
boot('printk_ignore_loglevel_prints_suppressed_levels', **to_the_end(
    append=CONSOLE + ' loglevel=1 printk.ignore_loglevel=1',
    expect=['Memory: [0-9]+K/'],
    timeout=60,
))
boot('console_level_suppresses_without_ignore_loglevel', **to_the_end(
    append=CONSOLE + ' loglevel=1 printk.ignore_loglevel=0',
    expect_not=['Memory: [0-9]+K/'],
    timeout=60,
))

# The log's early options announce themselves; a larger log buffer comes
# from boot memory during the architecture set-up.
boot('log_early_options', **to_the_end(
    append=CONSOLE + ' ignore_loglevel keep_bootcon log_buf_len=1M',
    expect=[
        'debug: ignoring loglevel setting\\.',
        'debug: skip boot console de-registration\\.',
        'log_buf_len: 1048576\n',
        'early log buf free: ',
    ],
    expect_not=['bytes not available'],
    timeout=60,
))

# "vga" without a VGA text mode (no adapter) registers nothing; the serial
# keyword given twice finds its console already used. The value ends in a
# keyword: the scan stops there and does not read on into "console=ttyS0".
boot('earlyprintk_vga_without_text_mode_and_serial_twice',
    append='earlyprintk=vga,serial,ttyS0,115200,serial ' + CONSOLE,
    qemu_arg=['-vga', 'none'],
    expect=['bootconsole .earlyser0. enabled', 'ERROR: earlyprintk= earlyser already used'],
    expect_not=['(?s)already used.*already used', 'earlyvga'],
    stop_on=PANIC_END,
    timeout=60,
)

# "keep" registers the early console as an ordinary one.
boot('earlyprintk_keep',
    append='earlyprintk=serial,ttyS0,115200,keep ' + CONSOLE,
    expect=[LOG_STAMP + 'console .earlyser0. enabled'],
    expect_not=['bootconsole'],
    stop_on=PANIC_END,
    timeout=60,
)

# The rate limiter names the caller and the suppressed count when a window
# that refused messages ends.
ktest_boot('ratelimit_reports_suppressed_callbacks',
    words='ktest=ratelimit.suppressed_count_reported_when_window_ends',
    expect=[LOG_STAMP + 'ktest_ratelimit: 2 callbacks suppressed$'],
    expect_not=['ktest_ratelimit: 1 callbacks'],
    timeout=60,
)

# A function whose frame was overrun panics through the stack protector
# before it returns.
boot('stack_protector_catches_an_overrun',
    append=CONSOLE + ' ktest=stack_protector.smashed_frame_panics',
    expect=['Kernel panic - not syncing: stack-protector: Kernel stack is corrupted in: ffffffff8'],
    expect_not=['the smashed frame returned'],
    stop_on=PANIC_END,
    timeout=60,
)

# Architecture set-up on both machines and three memory sizes: the set-up
# steps run through to the end of start-up, the initial RAM disk QEMU
# placed is reserved in place, the memory map is published and the PCI gap
# is found. (The map's content is checked by the memory-map tests.)
for machine in ('pc', 'q35'):
    for memory in ('128M', '1G', '4G'):
        boot(f'setup_arch_{machine}_{memory}', **to_the_end(
            machine=machine,
            memory=memory,
            initrd=ZERO_INITRD,
            append=CONSOLE,
            expect=[
                'Command line: ' + CONSOLE,
                BIOS_MAP,
                'Booting paravirtualized kernel on bare hardware',
                'RAMDISK: .mem 0x[0-9a-f]{8}-0x[0-9a-f]{8}.\n',
                'e820: .mem 0x[0-9a-f]+-0x[0-9a-f]+. available for PCI devices',
            ],
            expect_not=['Allocated new RAMDISK', 'are not marked as E820_RAM'],
            timeout=90,
        ))

# The panic notifier reports where the image runs.
boot('kernel_offset_on_panic',
    append=CONSOLE,
    expect=[
        'Kernel Offset: 0x0 from 0xffffffff81000000 .relocation range: 0xffffffff80000000-0xffffffff9fffffff.',
    ],
    stop_on=PANIC_END,
    timeout=60,
)

# reservelow keeps at least a page and at most 640 KiB of low memory; the
# reservation shows in memblock's debug lines.
boot('reservelow_one_byte_keeps_a_page', **to_the_end(
    append=CONSOLE + ' memblock=debug reservelow=1',
    expect=['memblock_reserve: .0x0+-0x0*fff. '],
    timeout=60,
))
boot('reservelow_1m_keeps_640k', **to_the_end(
    append=CONSOLE + ' memblock=debug reservelow=1M',
    expect=['memblock_reserve: .0x0+-0x0*9ffff. '],
    timeout=60,
))
boot('reservelow_default_keeps_64k',
    append=CONSOLE + ' memblock=debug reservelow',
    expect=["Malformed early option 'reservelow'", 'memblock_reserve: .0x0+-0x0*ffff. '],
    stop_on=PANIC_END,
    timeout=60,
)

# An initial RAM disk of half the mapped memory or more stops the boot with
# the sizes in the message, not a crash.
boot('initrd_too_large_panics',
    memory='128M',
    initrd=HUGE_INITRD,
    append=EARLY_CONSOLE,
    expect_not=['RAMDISK: '],
    expect=[
        'Kernel panic - not syncing: initrd too large to handle, disabling initrd .73400320 needed, [0-9]+ available.',
    ],
    stop_on=PANIC_END,
    timeout=60,
)

# Crash-kernel reservations: placed low, refused with their messages, and
# a malformed value warns without reserving.
for name, option, line in (
    ('reserved_low', '64M', 'Reserving 64MB of memory at [0-9]+MB for crashkernel .System RAM: [0-9]+MB.'),
    ('fixed_base_in_use', '16M@16M', 'crashkernel reservation failed - memory is in use.'),
    ('too_large_for_low_memory', '900M-:880M', 'crashkernel reservation failed - No suitable area found.'),
):
    boot('crashkernel_' + name,
        memory='1G',
        append=CONSOLE + ' crashkernel=' + option,
        expect=[line],
        stop_on=PANIC_END,
        timeout=60,
    )
boot('crashkernel_malformed', **to_the_end(
    append=CONSOLE + ' crashkernel=256Mx',
    expect=['crashkernel: unrecognized char'],
    expect_not=['for crashkernel'],
    timeout=60,
))

# mem= cuts memory below the initial RAM disk QEMU placed near the top of
# 128 MiB: the disk now lies past the end of memory and is copied below it
# (through the early mapping, in 256 KiB pieces) and its old place freed.
boot('initrd_past_end_of_memory_is_moved', **to_the_end(
    memory='128M',
    initrd=ZERO_INITRD,
    append=CONSOLE + ' mem=64M',
    expect=[
        'RAMDISK: .mem 0x07[0-9a-f]{6}-0x07[0-9a-f]{6}.\n',
        'Allocated new RAMDISK: .mem 0x0[0-3][0-9a-f]{6}-0x0[0-3][0-9a-f]{6}.\n',
        'Move RAMDISK from .mem 0x07[0-9a-f]{6}-0x07[0-9a-f]{6}. to .mem 0x0[0-3][0-9a-f]{6}-0x0[0-3][0-9a-f]{6}.\n',
    ],
    timeout=60,
))

# The kernel's page tables and per-CPU areas: the direct mapping covers all
# RAM with the largest pages the processor allows (1 GiB pages with -cpu
# max, none with qemu64), fixmap slots map and unmap, and the boot
# processor runs on its own per-CPU copy. The debug lines show each piece.
for name, machine, memory, cpu, option, expect, expect_not in (
    ('pc_4g_max', 'pc', '4G', 'max', '', [
        'Using GB pages for direct mapping',
        'init_memory_mapping: .mem 0x00000000-0x000fffff.\n',
        ' .mem 0x00100000-0x001fffff. page 4k\n',
        ' .mem 0x40000000-0x7fffffff. page 1G\n',
        ' .mem 0x100000000-0x13bffffff. page 1G\n',
        'PERCPU: Embedded [0-9]+ pages/cpu @ffff88[0-9a-f]+ s[0-9]+ r8192 d[0-9]+ u2097152\n',
    ], []),
    ('pc_4g_qemu64', 'pc', '4G', 'qemu64', '',
     [' .mem 0x00200000-0xbfdfffff. page 2M\n', ' .mem 0x100000000-0x13bffffff. page 2M\n'],
     ['Using GB pages', 'page 1G']),
    ('q35_4g_max', 'q35', '4G', 'max', '', [
        'Using GB pages for direct mapping',
        ' .mem 0x100000000-0x17bffffff. page 1G\n',
        ' .mem 0x00200000-0x7fdfffff. page 2M\n',
    ], []),
    ('q35_1g_qemu64', 'q35', '1G', 'qemu64', '',
     ['init_memory_mapping: .mem 0x3fc00000-0x3fdfffff.\n', ' .mem 0x00200000-0x3bffffff. page 2M\n'],
     ['Using GB pages']),
    # "nogbpages" keeps 1 GiB pages out even where the processor has them.
    ('nogbpages', 'pc', '4G', 'max', 'nogbpages ', [], ['Using GB pages', 'page 1G']),
):
    ktest_boot('page_tables_' + name,
        machine=machine,
        memory=memory,
        cpu=cpu,
        words=option + PAGE_TABLE_KTESTS,
        expect=expect,
        expect_not=expect_not,
        timeout=120,
    )

# The page-by-page first chunk in vmalloc space; an unknown choice is
# reported and the default kept.
ktest_boot('percpu_page_first_chunk',
    memory='1G',
    words='percpu_alloc=page ' + PAGE_TABLE_KTESTS,
    expect=['PERCPU: [0-9]+ 4K pages/cpu @ffffc90000000000 s[0-9]+ r8192 d[0-9]+\n'],
    expect_not=['PERCPU: Embedded'],
    timeout=120,
)
ktest_boot('percpu_unknown_allocator_keeps_embedding',
    memory='1G',
    words='percpu_alloc=bogus ktest=percpu',
    expect=['PERCPU: unknown allocator bogus specified', 'PERCPU: Embedded [0-9]+ pages/cpu'],
    timeout=120,
)

# The command line reaches the first program: bare words become arguments,
# name=value words the environment (quotes removed, a dotted name dropped
# as a parameter of a module that is not built in), and every word after
# "--" an argument as it stands. initcall_blacklist= records each of its
# names, the empty one too, and still reaches the environment whole. The expectations are built-in parameters,
# so they do not reach the program themselves.
ktest_boot('boot_words_reach_init_argv_and_envp',
    words='ktest=init.argv_and_envp_from_the_command_line init_ktest.argv="init|single|emergency|after|c=d|e f" init_ktest.envp="HOME=/|TERM=varno|x=1|initcall_blacklist=no_such,,x|y=a b|z=c d" init_ktest.blacklist="x||no_such" single x=1 initcall_blacklist=no_such,,x "y=a b" mod.opt=3 z="c d" emergency -- after c=d "e f"',
    timeout=60,
)

# init= drops the words gathered before it; the named program is tried
# first and the defaults after it.
ktest_boot('init_option_drops_earlier_words',
    words='ktest=init.argv_and_envp_from_the_command_line init_ktest.argv="init|later" early1 early2 init=/bin/sh later',
    timeout=60,
)
# With the argument vector full, init= drops all 32 gathered words: none of
# them comes back behind the words given after it.
ktest_boot('init_option_drops_a_full_argument_vector',
    words='ktest=init.argv_and_envp_from_the_command_line init_ktest.argv="init|'
          + '|'.join(f'l{i}' for i in range(31)) + '"'
          + ''.join(f' w{i}' for i in range(32)) + ' init=/bin/sh'
          + ''.join(f' l{i}' for i in range(31)),
    timeout=60,
)
boot('init_option_program_is_tried_first', **to_the_end(
    append=CONSOLE + ' init=/sbin/mine',
    expect=['Failed to execute /sbin/mine .error -2.\\.  Attempting defaults\\.\\.\\.'],
    expect_not=['Starting init:'],
    timeout=60,
))

# initcall_debug reports each initcall before and after it runs; with
# "debug" the parser's and the blacklist's messages show too.
boot('initcall_debug_reports_each_initcall', **to_the_end(
    append=CONSOLE + ' initcall_debug debug initcall_blacklist=no_such',
    expect=[
        'handling initcall_debug with [0-9a-f]+\\n',
        "doing Booting kernel: debug='.null.'\\n",
        'blacklisting initcall no_such\\n',
        'calling  [A-Za-z_][A-Za-z0-9_:]*[+]0x0/0x[0-9a-f]+ @ 1\\n',
        'initcall [A-Za-z_][A-Za-z0-9_:]*[+]0x0/0x[0-9a-f]+ returned -22 after [0-9]+ usecs\\n',
    ],
    timeout=60,
))

# An initcall that returns with a preemption level taken and interrupts off
# is repaired, and reported with both faults.
ktest_boot('unbalanced_initcall_is_repaired_and_reported',
    words='ktest=init.unbalanced_initcall_is_repaired_and_reported',
    expect=[
        'initcall unbalanced_fn[+]0x0/0x[0-9a-f]+ returned with preemption imbalance disabled interrupts \\n',
    ],
    timeout=60,
)

# The 32nd distinct environment word overflows the first program's
# environment: start-up panics once the console is up, naming the word.
boot('too_many_boot_env_vars_panics',
    append=CONSOLE + ENV_WORDS,
    expect=["Kernel panic - not syncing: Too many boot env vars at `e31=v'"],
    expect_not=['No working init found'],
    stop_on=PANIC_END,
    timeout=60,
)

# Processor identification and per-processor state on three processor
# models: QEMU's AMD-flavoured default, its richest model (SMEP, SMAP,
# RDRAND, 1 GiB pages, 57-bit virtual addresses) and an Intel model with
# deterministic cache leaves. The description line and the TLB lines are
# the boot log's.
for name, cpu, expect, expect_not in (
    ('qemu64', 'qemu64', [
        'CPU0: AMD QEMU Virtual CPU version 2.5. .fam: 0f, model: 6b, stepping: 01.\n',
        'Last level iTLB entries: 4KB 512, 2MB 255, 4MB 127\n',
        'Last level dTLB entries: 4KB 512, 2MB 255, 4MB 127, 1GB 0\n',
        'tlb_flushall_shift: 6\n',
        'CPU-padded: Padded Brand .fam: 06, model: 3a.\n',
        'CPU-nobrand: FakeVendorID 586 .fam: 05, model: 00, stepping: 00.\n',
    ], []),
    ('max', 'max', [
        'CPU0: AMD QEMU TCG CPU version 2.5. .fam: 0f, model: 6b, stepping: 01.\n',
        'Last level iTLB entries: 4KB 512, 2MB 255, 4MB 127\n',
    ], []),
    ('skylake', 'Skylake-Client', [
        'CPU0: Intel Core Processor .Skylake. .fam: 06, model: 5e, stepping: 03.\n',
        'CPU: Physical Processor ID: 0\n',
        'Last level iTLB entries: 4KB 0, 2MB 0, 4MB 0\n',
    ], ['CPU: vendor_id']),
):
    ktest_boot('cpu_identify_' + name, cpu=cpu, words=CPU_KTESTS, expect=expect,
               expect_not=expect_not, timeout=60)

# The simulated PMU on an emulated Haswell: its own model first, then the
# performance-monitoring driver on it, and the user program of processor
# counters (run by a test of the suite from the user-test archive).
PMU_SIM_KTESTS = 'ktest=pmu_sim,perf_x86,perf_intel'
ktest_boot('pmu_sim_haswell',
    cpu='Haswell',
    smp=2,
    initrd=USER_TESTS_CPIO,
    words='pmu_sim=haswell ' + PMU_SIM_KTESTS,
    expect=['pmu_sim: simulated haswell PMU: version 3, 4 general counters of 48 bits, 3 fixed\n',
            'Performance Events: PEBS fmt2[+], 16-deep LBR, Haswell events, full-width counters, Intel PMU driver.\n',
            'NMI watchdog: enabled on all CPUs'],
    timeout=150,
)

# The Intel debug store and last-branch records per record format: PEBS
# format 1 with 16 LBR entries of format 3 on Nehalem, format 0 with 4
# entries on a Core 2 (model 23, which has no PEBS erratum); Haswell's
# format 2 runs above.
ktest_boot('pmu_sim_nehalem',
    cpu='Nehalem',
    smp=2,
    initrd=USER_TESTS_CPIO,
    words='pmu_sim=nehalem ' + PMU_SIM_KTESTS,
    expect=['Performance Events: PEBS fmt1[+], 16-deep LBR, Nehalem events, Intel PMU driver.\n'],
    timeout=150,
)
ktest_boot('pmu_sim_core2',
    cpu='qemu64,vendor=GenuineIntel,family=6,model=23',
    words='pmu_sim=core2 ' + PMU_SIM_KTESTS,
    expect=['Performance Events: PEBS fmt0[+], 4-deep LBR, Core2 events, Intel PMU driver.\n'],
    timeout=150,
)
# The other counter drivers, each on its simulated profile: the driver's
# line, then its in-kernel tables. The two-counter and NetBurst boots keep
# the hard-lockup detector off so that the tables own every counter.
for name, cpu, profile, extra, suites, line in (
    ('pmu_sim_amd', 'qemu64', 'amd', '', 'perf_amd',
     'Performance Events: AMD PMU driver.\n'),
    ('pmu_sim_amd_f15h', 'qemu64,family=21,model=1', 'amd-f15h', '', 'perf_amd,perf_ibs',
     'Performance Events: Fam15h core perfctr, AMD PMU driver.\n'),
    # Family 10h assigns the IBS interrupt offset through the north bridge.
    ('pmu_sim_amd_ibs_f10h', 'phenom', 'amd-ibs', '', 'perf_amd,perf_ibs',
     ['Performance Events: AMD PMU driver.\n', 'IBS: LVT offset 1 assigned\n',
      'perf: AMD IBS detected .0x00000007.\n']),
    ('pmu_sim_p6', 'qemu64,vendor=GenuineIntel,family=6,model=7', 'p6', ' nmi_watchdog=0', 'perf_p6',
     'Performance Events: p6 PMU driver.\n'),
    ('pmu_sim_pentium_pro', 'qemu64,vendor=GenuineIntel,family=6,model=1,stepping=8', 'p6', ' nmi_watchdog=0',
     'perf_p6', 'Userspace RDPMC support disabled due to a CPU erratum\n'),
    ('pmu_sim_knc', 'qemu64,vendor=GenuineIntel,family=11,model=1', 'knc', ' nmi_watchdog=0', 'perf_knc',
     'Performance Events: knc PMU driver.\n'),
    ('pmu_sim_netburst', 'qemu64,vendor=GenuineIntel,family=15,model=2', 'netburst', ' nmi_watchdog=0', 'perf_p4',
     'Performance Events: Netburst events, Netburst P4/Xeon PMU driver.\n'),
    ('pmu_sim_rapl_sandybridge', 'SandyBridge', 'sandybridge', '', 'perf_rapl',
     'RAPL PMU detected, hw unit 2\\^-16 Joules, API unit is 2\\^-32 Joules, 3 fixed counters 163840 ms ovfl timer\n'),
    ('pmu_sim_rapl_haswell', 'Haswell', 'haswell', '', 'perf_rapl',
     'RAPL PMU detected, hw unit 2\\^-16 Joules, API unit is 2\\^-32 Joules, 4 fixed counters 163840 ms ovfl timer\n'),
):
    ktest_boot(name,
        cpu=cpu,
        smp=2,
        initrd=USER_TESTS_CPIO,
        words='pmu_sim=' + profile + extra + ' ktest=' + suites,
        expect=line if isinstance(line, list) else [line],
        timeout=150,
    )
# The uncore PMUs on the simulated PMU, one boot per processor model
# (QEMU's own model, or qemu64 with the server's family and model; the
# hypervisor flag off, as the uncore stays off under a hypervisor), two
# cores of one package; then the AMD north-bridge, L2 and IOMMU counters.
# The in-kernel tables, and the user program of the units' files and
# refusals on the models whose boxes differ most.
UNCORE_SMP = ['-smp', '2,cores=2']
for name, cpu, profile in (
    ('nehalem', 'Nehalem,-hypervisor', 'nehalem'),
    ('sandybridge', 'SandyBridge,-hypervisor', 'sandybridge'),
    ('haswell', 'Haswell,-hypervisor', 'haswell'),
    ('sandybridge_ep', 'qemu64,vendor=GenuineIntel,family=6,model=45,-hypervisor', 'sandybridge'),
    ('ivybridge_ep', 'qemu64,vendor=GenuineIntel,family=6,model=62,-hypervisor', 'ivybridge'),
    ('nehalem_ex', 'qemu64,vendor=GenuineIntel,family=6,model=46,-hypervisor', 'nehalem'),
    ('westmere_ex', 'qemu64,vendor=GenuineIntel,family=6,model=47,-hypervisor', 'westmere'),
    ('amd_nb', 'qemu64,family=21,model=2', 'amd-nb'),
):
    ktest_boot('uncore_sim_' + name,
        cpu=cpu,
        qemu_arg=UNCORE_SMP,
        words='pmu_sim=' + profile + ' ktest=uncore,amd_uncore',
        expect_not=['WARNING: '],
        timeout=150,
    )
# The server PCI boxes on two packages: a UBOX bus per package, each
# package's boxes bound and reached from its own processor, and moved when
# that package's collecting processor goes down.
UNCORE_PCI_KTESTS = ','.join('uncore.' + t for t in (
    'pci_boxes_bound_per_model', 'pci_buses_map_to_packages', 'pci_box_controls_and_counts_with_wrap',
    'qpi_packet_match_goes_to_the_filter_device', 'pci_boxes_follow_the_collecting_processor'))
for name, cpu, profile in (
    ('sandybridge_ep', 'qemu64,vendor=GenuineIntel,family=6,model=45,-hypervisor', 'sandybridge'),
    ('ivybridge_ep', 'qemu64,vendor=GenuineIntel,family=6,model=62,-hypervisor', 'ivybridge'),
):
    ktest_boot('uncore_sim_pci_two_packages_' + name,
        cpu=cpu,
        qemu_arg=['-smp', '4,sockets=2,cores=2'],
        words='pmu_sim=' + profile + ' ktest=' + UNCORE_PCI_KTESTS,
        expect=['pmu_sim: uncore PCI functions of model [0-9]+ on 2 package'],
        expect_not=['WARNING: '],
        timeout=150,
    )
for name, cpu, profile in (
    ('sandybridge_ep', 'qemu64,vendor=GenuineIntel,family=6,model=45,-hypervisor', 'sandybridge'),
    ('sandybridge', 'SandyBridge,-hypervisor', 'sandybridge'),
    ('nehalem_ex', 'qemu64,vendor=GenuineIntel,family=6,model=46,-hypervisor', 'nehalem'),
    ('amd_nb', 'qemu64,family=21,model=2', 'amd-nb'),
):
    user_test_boot('uncore_sim_user_' + name,
        cpu=cpu,
        qemu_arg=UNCORE_SMP,
        words='pmu_sim=' + profile + ' only=perf_uncore',
        timeout=200,
    )

# Feature options: removed features stay off (SMEP and SMAP then stay off
# in CR4, which the tests check), refused ones change nothing.
ktest_boot('cpu_feature_options',
    cpu='max',
    words=CPU_KTESTS + ' nosmep nosmap clearcpuid=0x13f clearcpuid=320 clearcpuid=junk noxsave=1 show_msr=0 nordrand',
    expect_not=['CPU feature .* disabled'],
    timeout=60,
)

# "show_msr=" dumps the readable MSRs of the first processors; the ones
# that fault are skipped without a line.
ktest_boot('cpu_show_msr_dumps_readable_msrs',
    cpu='qemu64',
    words='ktest=cpu_identify show_msr=1',
    expect=[' MSR00000010: [0-9a-f]{16}\n', ' MSRc0000080: [0-9a-f]{16}\n'],
    timeout=90,
)

# The firmware memory map as printed: QEMU's map for each machine and size,
# then the end of RAM in pages (and below 4 GiB where there is more) and the
# PCI window: the largest gap below 4 GiB.
for machine, memory, last_pfn, pci_gap in (
    ('pc', '128M', '0x7fe0', '0x08000000-0xfffbffff'),
    ('pc', '1G', '0x3ffe0', '0x40000000-0xfffbffff'),
    ('pc', '4G', '0x140000 max_arch_pfn = 0x400000000\n.*e820: last_pfn = 0xbffe0', '0xc0000000-0xfffbffff'),
    ('q35', '128M', '0x7fdf', '0x08000000-0xafffffff'),
    ('q35', '1G', '0x3ffdf', '0x40000000-0xafffffff'),
    ('q35', '4G', '0x180000 max_arch_pfn = 0x400000000\n.*e820: last_pfn = 0x7ffdf', '0xc0000000-0xfed1bfff'),
):
    boot(f'e820_map_{machine}_{memory}', **to_the_end(
        machine=machine,
        memory=memory,
        append=CONSOLE,
        expect=[
            MAP[machine, memory],
            f'(?s)e820: last_pfn = {last_pfn} max_arch_pfn = 0x400000000\n',
            f'e820: .mem {pci_gap}. available for PCI devices\n',
        ],
        expect_not=['user-defined', 'cannot find a gap'],
        timeout=90,
    ))

# mem= removes the usable RAM above the size: on 128 MiB down to 64 MiB, on
# 4 GiB the RAM above 4 GiB goes.
boot('mem_64m_shrinks_memory', **to_the_end(
    memory='128M',
    append=CONSOLE + ' mem=64M',
    expect=[MAP["pc", "128M"], USER_64M, 'e820: last_pfn = 0x4000 max_arch_pfn = 0x400000000\n'],
    timeout=60,
))
boot('mem_4g_drops_ram_above_4g', **to_the_end(
    memory='4G',
    append=CONSOLE + ' mem=4G',
    expect=[
        'user: .mem 0x00000000bffe0000-0x00000000bfffffff. reserved\n',
        'e820: last_pfn = 0xbffe0 max_arch_pfn = 0x400000000\n',
    ],
    expect_not=['user: .mem 0x0000000100000000'],
    timeout=90,
))

# memmap=exactmap replaces the firmware's map with the one given, and the
# boot goes on with it.
boot('memmap_exactmap_replaces_the_map', **to_the_end(
    memory='128M',
    append=CONSOLE + ' memmap=exactmap,636K@0,64K$0xf0000 memmap=95M@1M',
    expect=[USER_EXACT, 'e820: last_pfn = 0x6000 max_arch_pfn = 0x400000000\n'],
    expect_not=['user: .mem 0x0000000007fe0000'],
    timeout=60,
))
boot('memmap_to_acpi_and_reserved',
    memory='128M',
    append=CONSOLE + ' memmap=1M#0x4000000,2M$0x5000000',
    expect=[
        'user: .mem 0x0000000004000000-0x00000000040fffff. ACPI data\n',
        'user: .mem 0x0000000005000000-0x00000000051fffff. reserved\n',
        'user: .mem 0x0000000005200000-0x0000000007fdffff. usable\n',
    ],
    stop_on=PANIC_END,
    timeout=60,
)

# A user map that cannot be normalised (empty, or a single entry) stops the
# boot with the message, on the early console and in the panic.
boot('memmap_exactmap_alone_panics',
    append=EARLY_CONSOLE + ' memmap=exactmap',
    expect=[
        'Invalid user supplied memory map\n',
        'Kernel panic - not syncing: Invalid user supplied memory map',
    ],
    stop_on=PANIC_END,
    timeout=60,
)
boot('memmap_exactmap_single_entry_panics',
    append=EARLY_CONSOLE + ' memmap=exactmap memmap=64M@0',
    expect=['Kernel panic - not syncing: Invalid user supplied memory map'],
    stop_on=PANIC_END,
    timeout=60,
)

# Values that make no sense are refused and change nothing.
boot('mem_and_memmap_nonsense_is_refused', **to_the_end(
    append=CONSOLE + ' mem=0 mem= mem=nopentium mem=64Mjunk mem=junk memmap=junk,1M@junk,1M@,0,@5M memmap=',
    expect=[
        "Malformed early option 'mem'",
        'mem=nopentium ignored! .only supported on x86_32.\n',
        MAP["pc", "128M"],
        'e820: last_pfn = 0x7fe0 ',
    ],
    expect_not=['user-defined'],
    timeout=60,
))

# Memory options the boot refuses with their messages, going on with the
# rest: the machine's memory, the words after the console, what the log
# shows and what it must not.
for name, memory, words, expect, expect_not in (
    # A limit or a reservation that would take the kernel image (at 16 MiB)
    # out of usable RAM is refused with the option's message, and the boot
    # goes on with the rest: here a reservation after the image.
    ('mem_and_memmap_over_the_image_are_refused', '128M',
     'mem=15M mem=17M memmap=16M$16M memmap=17M memmap=1M$0x3000000', [
        'mem=15M would cut out the kernel image .mem 0x01000000-0x[0-9a-f]+.. ignored\n',
        'mem=17M would cut out the kernel image',
        'memmap=16M.16M would take the kernel image .mem 0x01000000-0x[0-9a-f]+. out of usable RAM. ignored\n',
        'memmap=17M would cut out the kernel image',
        'user: .mem 0x0000000003000000-0x00000000030fffff. reserved\n',
        'e820: last_pfn = 0x7fe0 ',
     ], ['not marked as E820_RAM']),
    # 160 reservations below the image would normalise into more entries
    # than the map holds: those past its room are refused with the option's
    # message, the image's range stays usable and the boot goes on.
    ('memmap_past_the_map_is_refused_and_the_image_kept', '128M', 'memmap=' + LOW_HOLES, [
        'memmap=4K.[0-9]+K: too many entries in the memory map. ignored\n',
        "Malformed early option 'memmap'",
     ], ['too many entries. ignoring', 'not marked as E820_RAM']),
    # A fixed crash-kernel base past 64 bits is refused, not read as no
    # base.
    ('crashkernel_base_past_64_bits_is_refused', '1G', 'crashkernel=16M@18446744073726328832',
     ['crashkernel: memory value expected'], ['for crashkernel']),
    # Sizes and levels past what their type holds are refused with the
    # option's message, not wrapped (2^64 + 16 MiB once read as mem=16M,
    # 2^32 as loglevel 0): the firmware's map stands.
    ('wrapping_numbers_are_refused', '128M',
     'mem=18446744073726328832 memmap=18446744073726328832@0x1000000 memmap=16M$18446744073709551616 loglevel=4294967296 log_buf_len=18446744073710600192 crashkernel=18446744073726328832 boot_delay=4294967296', [
        "Malformed early option 'mem'",
        "Malformed early option 'loglevel'",
        "Malformed early option 'log_buf_len'",
        "Malformed early option 'boot_delay'",
        MAP["pc", "128M"],
        'crashkernel: memory value expected',
        'e820: last_pfn = 0x7fe0 ',
     ], ['user-defined', 'log_buf_len: ', 'for crashkernel']),
):
    boot(name, **to_the_end(
        memory=memory,
        append=CONSOLE + ' ' + words,
        expect=expect,
        expect_not=expect_not,
        timeout=60,
    ))

# memblock=debug dumps the boot memory map once the firmware's RAM is in.
boot('memblock_debug_dumps_the_map', **to_the_end(
    append=CONSOLE + ' memblock=debug',
    expect=[
        'MEMBLOCK configuration:\n',
        ' memory.cnt  = 0x2\n',
        ' memory.0x0.\t.0x00000000001000-0x0000000009efff., 0x9e000 bytes flags: 0x0\n',
        ' memory.0x1.\t.0x00000000100000-0x00000007fdffff., 0x7ee0000 bytes flags: 0x0\n',
    ],
    timeout=60,
))

# 130 holes punched into RAM above the image make more memory ranges than memblock's
# static array holds: it doubles in boot memory and the boot goes on.
boot('memblock_grows_past_its_static_arrays', **to_the_end(
    memory='512M',
    append=CONSOLE + ' memblock=debug memmap=' + HOLES + '4K$286M',
    expect=[
        'memblock: memory is doubled to 256 at .0x[0-9a-f]{8}-0x[0-9a-f]{8}.',
        ' memory.cnt  = 0x8[0-9a-f]\n',
    ],
    timeout=90,
))

def zones_boot(name, words='', **options):
    """A boot stopped once the zones are built and the policy zone is
    printed: WORDS is its command line after the console."""
    boot(name, append=CONSOLE + (' ' + words if words else ''), stop_on='Policy zone', timeout=60, **options)


# Zones sized from QEMU's memory maps: DMA up to 16 MiB, DMA32 up to 4 GiB,
# Normal above; RAM below 4 GiB stops at 3 GiB (pc) or 2 GiB (q35).
# Each log line starts with its time stamp.
ZONES_BUILT_DMA32 = 'Built 1 zonelists in Node order, mobility grouping on.  Total pages: [0-9]+\n. *[0-9]+.[0-9]+. Policy zone: DMA32\n'
for machine, memory, normal, low_end, policy in (
    ('pc', '128M', 'empty', '0x07fdffff', ZONES_BUILT_DMA32),
    ('pc', '1G', 'empty', '0x3ffdffff', 'Policy zone: DMA32\n'),
    ('pc', '4G', '.mem 0x100000000-0x13fffffff.', '0xbffdffff', 'Policy zone: Normal\n'),
    ('q35', '128M', 'empty', '0x07fdefff', ZONES_BUILT_DMA32),
    ('q35', '1G', 'empty', '0x3ffdefff', 'Policy zone: DMA32\n'),
    ('q35', '4G', '.mem 0x100000000-0x17fffffff.', '0x7ffdefff', 'Policy zone: Normal\n'),
):
    # Above 4 GiB the Normal zone's range is a second node range.
    high = '' if normal == 'empty' else '\n. *[0-9]+.[0-9]+.   node   0: ' + normal
    zones_boot(f'zones_{machine}_{memory}',
        machine=machine,
        memory=memory,
        expect=[
            ZONES_LOW + '  Normal   ' + normal + '\n. *[0-9]+.[0-9]+. ' + ZONES_MOVABLE_NONE
            + '  node   0: .mem 0x00100000-' + low_end + '.' + high + '\n',
            policy,
        ],
    )

# mem= cuts the map: 4 GiB of RAM used as 512 MiB leaves no Normal zone.
zones_boot('zones_mem_limit_shrinks_them',
    memory='4G',
    words='mem=512M',
    expect=[
        ZONES_LOW + '  Normal   empty\n. *[0-9]+.[0-9]+. ' + ZONES_MOVABLE_NONE + '  node   0: .mem 0x00100000-0x1fffffff.\n',
    ],
)

# movablecore= takes the Movable zone from the top of Normal memory.
zones_boot('zones_movablecore_carves_normal',
    machine='q35',
    memory='4G',
    words='movablecore=1G',
    expect=['Movable zone start for each node\n. *[0-9]+.[0-9]+.   Node 0: 0x140000000\n'],
)

# An order value that names no order is refused; the default choice stays.
zones_boot('zones_invalid_zonelist_order_is_refused',
    memory='1G',
    words='numa_zonelist_order=x',
    expect=[
        'Ignoring invalid numa_zonelist_order value:  x\n',
        "Malformed early option 'numa_zonelist_order'",
        'Built 1 zonelists in Node order, mobility grouping on',
    ],
)

# A valid order value, any case, overrides the default choice.
zones_boot('zones_zonelist_order_option_wins',
    memory='1G',
    words='numa_zonelist_order=Zone',
    expect=['Built 1 zonelists in Zone order, mobility grouping on'],
)

# With a RAM disk, unpacked and handed back before the in-kernel tests run:
# its frames are still listed as held by boot memory yet belong to the page
# allocator, which the memory-map check allows.
ktest_boot('ktest_zones_with_an_initrd_freed', initrd=ZERO_INITRD,
     words='ktest=zones', timeout=90)

# mminit_loglevel=4 prints the page-flags layout, each zone's map
# initialisation and the zone lists as seen from each zone.
zones_boot('zones_mminit_checks_are_printed',
    memory='1G',
    words='loglevel=8 mminit_loglevel=4',
    expect=[
        'mminit::pageflags_layout_widths Section 0 Node 6 Zone 2 Lastcpupid 17 Flags 25\n',
        'mminit::pageflags_layout_shifts Section 19 Node 6 Zone 2 Lastcpupid 17\n',
        'mminit::pageflags_layout_pgshifts Section 0 Node 58 Zone 56 Lastcpupid 39\n',
        'mminit::pageflags_layout_nodezoneid Node/Zone ID: 64 -> 56\n',
        'mminit::pageflags_layout_usage location: 64 -> 39 layout 39 -> 25 unused 25 -> 0 page-flags\n',
        'On node 0 totalpages: 262014\n',
        '  DMA zone: 56 pages used for memmap\n',
        'mminit::memmap_init Initialising map node 0 zone 0 pfns 1 -> 4096\n',
        'mminit::memmap_init Initialising map node 0 zone 1 pfns 4096 -> 262112\n',
        'mminit::zonelist general 0:DMA = 0:DMA \n',
        'mminit::zonelist thisnode 0:DMA32 = 0:DMA32 0:DMA \n',
    ],
)

# The memory map's pages and zone lists, checked in the kernel.
ktest_boot('zones_ktest_4G', memory='4G', words='ktest=zones', timeout=120)
ktest_boot('zones_ktest_q35_1G',
    machine='q35',
    memory='1G',
    words='ktest=zones',
    timeout=120,
)

# The crypto API's built-in algorithms pass their self-tests at boot; in
# FIPS mode ("fips=", any base) the approved ones pass and MD5 is refused.
boot('crypto_self_tests_at_boot', **to_the_end(
    append=CONSOLE,
    expect=[
        'alg: self-tests for md5-generic [(]md5[)] passed',
        'alg: self-tests for sha1-generic [(]sha1[)] passed',
        'alg: self-tests for sha512-generic [(]sha512[)] passed',
        'alg: self-tests for sha384-generic [(]sha384[)] passed',
        'alg: self-tests for aes-generic [(]aes[)] passed',
        'alg: self-tests for lzo-generic [(]lzo[)] passed',
        'alg: No test for stdrng [(]krng[)]',
    ],
    expect_not=['alg: .*failed'],
    timeout=60,
))
boot('crypto_fips_mode', **to_the_end(
    append=CONSOLE + ' fips=0x1',
    expect=[
        'fips mode: enabled',
        'alg: self-tests for sha1-generic [(]sha1[)] passed',
        'alg: self-tests for aes-generic [(]aes[)] passed',
    ],
    expect_not=['self-tests for md5-generic'],
    timeout=60,
))
boot('crypto_fips_mode_off', **to_the_end(
    append=CONSOLE + ' fips=0',
    expect=['fips mode: disabled', 'alg: self-tests for md5-generic [(]md5[)] passed'],
    timeout=60,
))
# FIPS mode takes no module that fails its signature check, signed or
# not: the module program's first such load stops the machine.
boot('module_unverified_in_fips_mode_panics',
    initrd=USER_TESTS_CPIO,
    append=CONSOLE + ' fips=1 only=module_loading',
    expect=['fips mode: enabled',
            'Kernel panic - not syncing: Module verification failed with error -[0-9]+ in FIPS mode'],
    stop_on=PANIC_END,
    timeout=300,
)

# Dynamic debug's boot options: the words after the console and what the
# log shows.
for name, words, expect in (
    # The tables are built from the image's sites, the "dyndbg" option's
    # query is applied to them (with the verbose traces on), a
    # module-prefixed option without a value enables all of its module's
    # sites, and a switched-on site prints with its prefixes.
    ('dynamic_debug_boot_options',
     'loglevel=8 dynamic_debug.verbose=1 dyndbg="module dynamic_debug_ktest +p" nosuchmodule.dyndbg ktest=dynamic_debug', [
        'dynamic_debug:dynamic_debug_init: [0-9]+ modules, [0-9]+ entries and [0-9]+ bytes in ddebug tables',
        'dynamic_debug:ddebug_exec_queries: processed 1 queries, with 1 matches, 0 errs',
        'dynamic_debug:ddebug_exec_queries: processed 1 queries, with 0 matches, 0 errs',
        'debug_site:[0-9]+: dynamic debug ktest site 7',
    ]),
    # The deprecated boot option still works, with its warning.
    ('dynamic_debug_query_option_is_deprecated', 'ddebug_query="module dynamic_debug_ktest +p" ktest=dynamic_debug',
     ['ddebug_query param name is deprecated, change it to dyndbg', '1 changes by ddebug_query']),
):
    ktest_boot(name, words=words, expect=expect, timeout=120)

# Kernel faults in a test's own threads: a divide error, an invalid
# opcode, a page fault on NULL and a general protection fault each print
# their oops report (banner, registers, stack, call trace naming the
# function, code bytes) and end only the faulting thread; the test goes on.
ktest_boot('kernel_faults_oops_and_the_test_goes_on',
    words='ktest=traps.kernel_faults_oops_and_the_test_goes_on',
    expect=[
        'divide error: 0000 .#1. SMP',
        'RIP: 0010:.<ffffffff8[0-9a-f]+>. +.<ffffffff8[0-9a-f]+>. oops_divide[+]0x',
        'Call Trace:\\n.*ret_from_fork',
        'Code: ([0-9a-f][0-9a-f] )+<f7>',
        'invalid opcode: 0000 .#2. SMP',
        'BUG: unable to handle kernel NULL pointer dereference at 0000000000000010',
        'IP: .<ffffffff8[0-9a-f]+>. oops_null_pointer',
        'Oops: 0000 .#3. SMP',
        'CR2: 0000000000000010',
        'general protection fault: 0000 .#4. SMP',
        'ktest: kernel faults survived',
    ],
    expect_not=['Kernel panic'],
    timeout=60,
)

# A die listener that stops the oops of a kernel-mode trap: the kernel
# goes on after the trap and the thread is sent no signal for it.
ktest_boot('kernel_trap_stopped_by_a_die_listener_sends_no_signal',
    words='ktest=traps.kernel_trap_stopped_by_a_die_listener_sends_no_signal',
    expect=['invalid opcode: 0000 .#1. SMP'],
    expect_not=['Kernel panic'],
    timeout=60,
)

# Firmware tables and interrupt controllers: the ACPI table list and the
# MADT lines, the IO-APIC and the timer check through it, on both machines;
# the MP table with acpi=off; the 8259 with noapic and nolapic. The timer
# interrupt, a vector without a handler and the spurious vector are
# checked in the kernel under each configuration. The timer check counts
# ticks over a calibrated delay: these boots run in virtual time
# (-icount), so that a busy host, which skews the calibration against
# the later delay, cannot make a working timer look dead.
for machine in ('pc', 'q35'):
    boot(f'acpi_madt_and_ioapic_{machine}', **to_the_end(
        machine=machine,
        qemu_arg=IN_VIRTUAL_TIME,
        append=CONSOLE + ' apic=verbose',
        expect=[
            'ACPI: RSDP 0x[0-9a-f]+ 000014 .v00 BOCHS .\n',
            'ACPI: RSDT 0x[0-9a-f]+ [0-9A-F]+ .v01 BOCHS  BXPC     00000001 BXPC 00000001.\n',
            'ACPI: FACP 0x',
            'ACPI: DSDT 0x',
            'ACPI: FACS 0x',
            'ACPI: APIC 0x',
            'ACPI: LAPIC .acpi_id.0x00. lapic_id.0x00. enabled.\n',
            'ACPI: IOAPIC .id.0x00. address.0xfec00000. gsi_base.0..\n',
            'ACPI: INT_SRC_OVR .bus 0 bus_irq 0 global_irq 2 dfl dfl.\n',
            'IOAPIC.0.: apic_id 0, version 32, address 0xfec00000, GSI 0-23\n',
            'Using ACPI .MADT. for SMP configuration information\n',
            'ACPI: PM-Timer IO Port: 0x',
            'ENABLING IO-APIC IRQs\n',
            '..TIMER: vector=0x30 apic1=0 pin1=2 apic2=-1 pin2=-1\n',
        ],
        expect_not=[NO_TIMER_FAILURE],
        timeout=60,
    ))
    ktest_boot(f'interrupts_ktest_{machine}', machine=machine, words='ktest=apic,acpi,irq',
        timeout=60)
    ktest_boot(f'interrupts_ktest_acpi_off_{machine}',
        machine=machine,
        qemu_arg=IN_VIRTUAL_TIME,
        words='acpi=off ktest=apic,acpi,irq',
        expect=[
            'Intel MultiProcessor Specification v1.4\n',
            'Processors: 1\n',
            '..TIMER: vector=0x30 apic1=0 pin1=2',
        ],
        expect_not=['ACPI: RSDP', NO_TIMER_FAILURE],
        timeout=120,
    )
    for option, line in (('noapic', "ACPI: Skipping IOAPIC probe due to 'noapic' option.\n"),
                         ('nolapic', 'smpboot: SMP disabled\n')):
        ktest_boot(f'interrupts_ktest_{option}_{machine}',
            machine=machine,
            words=f'{option} ktest=apic,acpi,irq',
            expect=[line],
            expect_not=['..TIMER:'],
            timeout=60,
        )

# acpi=rsdt reads the same tables through the RSDT.
boot('acpi_rsdt_option', **to_the_end(
    append=CONSOLE + ' acpi=rsdt',
    expect=['ACPI: RSDT 0x', 'Using ACPI .MADT. for SMP configuration information\n'],
    expect_not=['ACPI: XSDT'],
    timeout=60,
))

# Malformed controller options are refused and the boot goes on.
boot('malformed_controller_options_are_harmless', **to_the_end(
    append=CONSOLE + ' acpi=bogus acpi_sci=sideways apic=loud disable_cpu_apicid=x acpi_rsdp=zz acpi_apic_instance=q',
    expect=[
        'APIC Verbosity level loud not recognised use apic=verbose or apic=debug\n',
        'Using ACPI .MADT. for SMP configuration information\n',
    ],
    timeout=60,
))

# "kstack=0" leaves out the raw stack words but not the call trace;
# "code_bytes=0" prints an empty "Code: " line.
ktest_boot('oops_report_options',
    words='kstack=0 code_bytes=0 ktest=traps.kernel_faults_oops_and_the_test_goes_on',
    expect=[
        'Stack:\n' + LOG_STAMP + '\n' + LOG_STAMP + 'Call Trace:\n',
        'Code: \n',
        'ktest: kernel faults survived',
    ],
    timeout=60,
)

# An NMI no handler claims and the reason port does not explain is
# reported, and the system goes on.
ktest_boot('unknown_nmi_is_reported_and_survived',
    words='ktest=nmi.unknown_nmi_is_reported_and_survived',
    expect=[
        'Uhhuh. NMI received for unknown reason [0-9a-f][0-9a-f] on CPU 0.\\n.*Do you have a strange power saving mode enabled.\\n.*Dazed and confused, but trying to continue',
        'ktest: survived an unknown NMI',
    ],
    timeout=60,
)

# With unknown_nmi_panic the same NMI stops the machine.
boot('unknown_nmi_panic_stops',
    append=CONSOLE + ' unknown_nmi_panic ktest=nmi.unknown_nmi_is_reported_and_survived',
    expect=['Uhhuh. NMI received for unknown reason', 'Kernel panic - not syncing: NMI: Not continuing'],
    expect_not=['ktest: survived'],
    stop_on=PANIC_END,
    timeout=60,
)

# The symbol table names initcalls, so initcall_blacklist= matches them.
boot('initcall_blacklist_matches_a_name',
    append=CONSOLE + ' debug initcall_blacklist=check_early_ioremap_leak',
    expect=['initcall check_early_ioremap_leak blacklisted'],
    stop_on=PANIC_END,
    timeout=60,
)

# Wall time is read from the battery-backed clock at start-up: QEMU's
# "-rtc base=" shows as the wall clock.
ktest_boot('timekeeping_wall_time_from_rtc',
    qemu_arg=['-rtc', 'base=2030-01-02T03:04:05'],
    words='ktest=timekeeping.wall_time_comes_from_the_persistent_clock',
    expect=['timekeeping: wall clock 2030-01-02 03:0[4-7]:[0-5][0-9] UTC'],
    timeout=120,
)

# The CMOS clock, read as the persistent clock, holds QEMU's "-rtc base=".
ktest_boot('clocksource_cmos_reads_rtc_base',
    qemu_arg=['-rtc', 'base=2030-01-02T03:04:05'],
    words='ktest=cmos.reads_the_rtc_base_given_to_the_machine',
    timeout=120,
)

# "clocksource=" on the boot line picks a lower-rated source over the TSC.
boot('clocksource_override_on_the_boot_line', **to_the_end(
    append=CONSOLE + ' clocksource=acpi_pm',
    expect=['Switched to clocksource acpi_pm\\n'],
    expect_not=['Switched to clocksource tsc'],
    timeout=90,
))

# "pmtmr=0" takes the PM timer away: its clock source is never registered.
boot('clocksource_pmtmr_zero_keeps_acpi_pm_out', **to_the_end(
    append=CONSOLE + ' pmtmr=0 clocksource=acpi_pm',
    expect=['PMTMR IOPort override: 0x[0-9a-f]+ -> 0x0000\n'],
    expect_not=['Switched to clocksource acpi_pm'],
    timeout=90,
))

# A "pmtmr=" value that is no 16-bit port is not taken: the port the
# firmware gave stays, and the PM timer still works.
boot('clocksource_pmtmr_beyond_the_port_range_is_ignored', **to_the_end(
    append=CONSOLE + ' pmtmr=10000 clocksource=acpi_pm',
    expect=['Switched to clocksource acpi_pm\n'],
    expect_not=['PMTMR IOPort override'],
    timeout=90,
))

# Without the HPET the PIT drives the tick and calibrates the TSC against
# the PM timer; the tick still follows the reference clock.
ktest_boot('clocksource_pit_ticks_without_hpet',
    words='nohpet ktest=tsc,delay,sched_clock',
    expect=['tsc: Detected [0-9]+[.][0-9]+ MHz processor'],
    timeout=120,
)

# "hpet=disable" keeps the platform's block from the HPET device although
# the table parse found its address: the device's tests skip the block
# instead of registering it with no registers mapped.
ktest_boot('hpet_device_without_the_platform_block',
    words='hpet=disable ktest=hpet',
    expect=['skipped: the platform registered no HPET block'],
    expect_not=['hpet0: at MMIO'],
    timeout=120,
)

# "notsc" keeps the TSC out of the scheduler clock and the clock sources.
boot('clocksource_notsc_keeps_the_tsc_out', **to_the_end(
    append=CONSOLE + ' notsc',
    expect=[
        'tsc: Kernel compiled with CONFIG_X86_TSC, cannot disable TSC completely',
        'Switched to clocksource hpet\\n',
    ],
    expect_not=['Switched to clocksource tsc'],
    timeout=90,
))

# The IO-APIC timer check waits on the machine's own clock, not on the
# delay loop: a delay loop calibrated far too short (as one taken while the
# host was busy is) must not make a working timer seem dead. One boot for
# each clock the check can go by: the HPET's counter, the PM timer, PIT
# channel 2.
TIMER_CHECK = '[.][.]TIMER: vector=0x[0-9A-F]+ apic1=0 pin1=2 apic2=-1 pin2=-1\n'
TIMER_FALLBACK = ['MP-BIOS bug', 'trying to set up timer', 'IO-APIC [+] timer']
for name, machine, extra in (('hpet', 'pc', ''),
                             ('pm_timer', 'pc,hpet=off', ''),
                             ('pit', 'pc,hpet=off', ' acpi=off')):
    boot('timer_check_waits_on_the_' + name + '_not_the_delay_loop', **to_the_end(
        machine=machine,
        append=CONSOLE + ' notsc lpj=1000' + extra,
        expect=['Calibrating delay loop .skipped. preset value[.][.] 0[.]50 BogoMIPS .lpj=1000.\n', TIMER_CHECK],
        expect_not=TIMER_FALLBACK,
        timeout=90,
    ))

# A timer that does not arrive through its IO-APIC pin (the firmware's
# override of IRQ 0 to pin 2 skipped, so the check tries pin 0, where
# nothing is wired): the check says so, tries the 8259A and then the
# virtual wire, which works.
boot('timer_check_falls_back_to_the_virtual_wire', **to_the_end(
    append=CONSOLE + ' acpi_skip_timer_override',
    expect=[
        '[.][.]TIMER: vector=0x[0-9A-F]+ apic1=0 pin1=0 apic2=-1 pin2=-1\n',
        TS + '[.][.]MP-BIOS bug: 8254 timer not connected to IO-APIC\n',
        TS + '[.][.][.]trying to set up timer [(]IRQ0[)] through the 8259A [.][.][.]\n',
        TS + '[.][.][.][.][.] [(]found apic 0 pin 0[)] [.][.][.]\n',
        TS + '[.][.][.][.][.][.][.] failed[.]\n',
        TS + '[.][.][.]trying to set up timer as Virtual Wire IRQ[.][.][.]\n',
        TS + '[.][.][.][.][.] works[.]\n',
    ],
    expect_not=['IO-APIC [+] timer'],
    timeout=90,
))

# A machine with neither PIT nor HPET: no timer ever fires, every way is
# tried and the check ends in its panic rather than waiting for ever.
boot('timer_check_panics_when_no_timer_fires',
    machine='pc,pit=off,hpet=off',
    append=CONSOLE,
    expect=[
        '[.][.]MP-BIOS bug: 8254 timer not connected to IO-APIC\n',
        TS + '[.][.][.]trying to set up timer [(]IRQ0[)] through the 8259A [.][.][.]\n',
        TS + '[.][.][.][.][.] [(]found apic 0 pin 2[)] [.][.][.]\n',
        TS + '[.][.][.][.][.][.][.] failed[.]\n',
        TS + '[.][.][.]trying to set up timer as Virtual Wire IRQ[.][.][.]\n',
        TS + '[.][.][.][.][.] failed[.]\n',
        TS + '[.][.][.]trying to set up timer as ExtINT IRQ[.][.][.]\n',
        TS + '[.][.][.][.][.] failed :[(][.]\n',
        "Kernel panic - not syncing: IO-APIC [+] timer doesn't work!  Boot with apic=debug and send a report.  Then try booting with the 'noapic' option.\n",
    ],
    stop_on=PANIC_END,
    timeout=90,
)

# "lpj=" skips the delay-loop measurement and shows the given value.
boot('clocksource_lpj_preset_skips_calibration', **to_the_end(
    append=CONSOLE + ' lpj=4980736',
    expect=['Calibrating delay loop .skipped. preset value[.][.] 2490[.]36 BogoMIPS .lpj=4980736.\\n'],
    timeout=90,
))

# The initcall durations are measured. The TSC's one-second refinement runs
# from a work item and holds up no initcall: some other one shows a
# duration of a millisecond or more.
boot('clocksource_initcall_durations_are_measured', **to_the_end(
    append=CONSOLE + ' initcall_debug debug',
    expect=[
        'initcall init_tsc_clocksource[+]0x0/0x[0-9a-f]+ returned 0 after [0-9]+ usecs\\n',
        'initcall [a-z0-9_]+[+]0x0/0x[0-9a-f]+ returned 0 after [1-9][0-9][0-9][0-9]+ usecs\\n',
    ],
    timeout=90,
))

# The clocks' and the tick's in-kernel tests: the words after the console
# and the boot's other options.
for name, words, options in (
    # Writing the CMOS clock keeps to the two-digit year's window (to
    # 2069).
    ('clocksource_cmos_write_year_window', 'ktest=cmos.write_keeps_to_the_year_window', {'expect': [
        'mach_set_rtc_mmss: RTC write failed with error -22',
        'mach_set_rtc_mmss: Invalid RTC value: write of ffffffffffffffff to RTC failed',
    ]}),
    # Clock event devices, the tick, timer-wheel and high-resolution timers
    # on the running kernel: the local APIC timer calibrated and driving
    # the tick, timers firing no earlier than asked and in order, the tick
    # rate against the clock source.
    ('tick_timers_ktests', 'ktest=timer,hrtimer,clockevents,tick,lapic_timer', {}),
    # The alarm clocks with a stand-in wake-capable RTC, which stays chosen
    # for the rest of its boot; and with none. Without ACPI the CMOS clock
    # is not marked as able to wake the machine, so the alarm timers take
    # no RTC of their own.
    ('alarmtimer_with_an_rtc', 'ktest=alarmtimer.posix_clocks_with_a_wake_capable_rtc',
     {'qemu_arg': ['-machine', 'acpi=off']}),
    ('alarmtimer_without_an_rtc', 'ktest=alarmtimer.posix_clocks_without_an_rtc',
     {'qemu_arg': ['-machine', 'acpi=off'], 'expect': ['PASS alarmtimer.posix_clocks_without_an_rtc']}),
    # Without the APIC timer the HPET's legacy timer keeps ticking.
    ('tick_without_apic_timer', 'noapictimer ktest=timer,tick,lapic_timer', {'expect': ['Disabling APIC timer']}),
):
    ktest_boot(name, words=words, timeout=120, **options)

# In virtual time (-icount) no tick is lost to a busy host: the tick rate
# matches the clock source within 2 %.
ktest_boot('tick_rate_exact_in_virtual_time',
    words='ktest=tick.rate_is_exact_in_virtual_time',
    qemu_arg=IN_VIRTUAL_TIME,
    timeout=170,
)

# FPU switching in the two modes the processors do not choose by
# themselves: eager with FXSAVE, lazy with XSAVE (which gives up the
# components that need eager switching, and says so).
ktest_boot('fpu_eager_switching_with_fxsave', words='eagerfpu=on ktest=fpu', timeout=60)
ktest_boot('fpu_lazy_switching_with_xsave',
    machine='q35',
    cpu='max',
    words='eagerfpu=off ktest=fpu',
    expect=[
        'xsave: eagerfpu not present, disabling some xstate features: 0x18',
        'xsave: enabled xstate_bv 0x7, cntxt size 0x',
    ],
    timeout=60,
)

# Every processor QEMU gives starts through the real-mode trampoline with
# INIT and STARTUP; cross-processor calls reach each of them.
for machine in ('pc', 'q35'):
    for cpus in (2, 4, 8):
        ktest_boot(f'smp_{cpus}_processors_come_up_{machine}',
            smp=cpus,
            machine=machine,
            words='ktest=smp,stop_machine,sched_smp',
            # The real-time and deadline placement cases need four
            # processor numbers.
            expect=[
                'x86: Booting SMP configuration:',
                f'x86: Booted up 1 node, {cpus} CPUs',
                f'smpboot: Total of {cpus} processors activated',
                f'ktest: [0-9]+ passed, 0 failed, {0 if cpus >= 4 else 2} skipped',
            ],
            timeout=150,
        )
# Logical flat addressing names at most eight processors: with eight the
# flat driver stays, with nine the probe switches to physical flat, and
# the IPIs of either reach every processor.
ktest_boot('apic_flat_routing_stays_with_eight_processors',
    smp=8,
    words='ktest=apic_ipi,apic_driver,smp,smp_ipi',
    expect=['x86: Booted up 1 node, 8 CPUs', 'ktest: [0-9]+ passed, 0 failed'],
    expect_not=['Switched APIC routing'],
    timeout=150,
)
ktest_boot('apic_physical_flat_routing_with_nine_processors',
    smp=9,
    words='ktest=apic_ipi,apic_driver,smp,smp_ipi',
    expect=['Switched APIC routing to physical flat\\.', 'x86: Booted up 1 node, 9 CPUs',
            'ktest: [0-9]+ passed, 0 failed'],
    timeout=150,
)
# Secondary processors taken down and brought back repeatedly under
# queued timers, work and RCU callbacks, a pinned task moved off, and the
# cpusets' scheduling domains following.
for machine in ('pc', 'q35'):
    ktest_boot(f'smp_4_processors_go_down_and_up_{machine}',
        smp=4,
        machine=machine,
        words='ktest=hotplug,stop_machine,sched_smp,relay,cpuset',
        expect=[ALL_PASSED],
        timeout=200,
    )
# The same with tickless idle on: a local timer that keeps running in idle
# (ARAT) lets each processor stop its tick, and one brought back up stops
# it again from a clean record.
ktest_boot('smp_4_processors_go_down_and_up_tickless',
    smp=4,
    cpu='qemu64,+arat',
    words='ktest=hotplug,stop_machine,sched_smp,nohz',
    expect=[ALL_PASSED],
    timeout=200,
)

# The processor-count options, good and bad values: their messages, their
# clamps, and the processors that come up.
ALLOWING_2 = 'smpboot: Allowing 2 CPUs, 0 hotplug CPUs'
BOOTED_2 = 'x86: Booted up 1 node, 2 CPUs'
for name, smp, options, expect in (
    ('nosmp_keeps_the_boot_processor_alone', 2, 'nosmp', [
        'smpboot: 2 Processors exceeds max_cpus limit of 0',
        'smpboot: SMP mode deactivated',
        'x86: Booted up 1 node, 1 CPUs',
    ]),
    ('maxcpus_limits_the_processors_started', 4, 'maxcpus=2', ['smpboot: Allowing 4 CPUs, 0 hotplug CPUs', BOOTED_2]),
    ('nr_cpus_limits_the_processor_numbers', 4, 'nr_cpus=2',
        ['ACPI: NR_CPUS/possible_cpus limit of 2 reached', ALLOWING_2, BOOTED_2]),
    ('possible_cpus_adds_hotplug_processors', 2, 'possible_cpus=4',
        ['smpboot: Allowing 4 CPUs, 2 hotplug CPUs', BOOTED_2]),
    ('possible_cpus_over_the_limit_is_clamped', 2, 'nr_cpus=2 possible_cpus=3',
        ['smpboot: 3 Processors exceeds NR_CPUS limit of 2', ALLOWING_2, BOOTED_2]),
    ('junk_and_negative_counts_are_ignored', 2, 'maxcpus=junk maxcpus=-3 nr_cpus=-1 possible_cpus=-5',
        [ALLOWING_2, BOOTED_2]),
):
    boot('smp_' + name, **to_the_end(smp=smp, append=CONSOLE + ' ' + options, expect=expect, timeout=90))

# The TSC check at each bring-up. With "tsc=reliable" no processor is
# measured and the skip is said once, for the last processor. On an Intel
# processor (whose counters are taken to agree) each new processor is
# measured against the one that started it; the verdict is printed either
# way, a pass as a debug message.
boot('tsc_sync_is_skipped_once_when_the_tsc_is_reliable', **to_the_end(
    smp=3,
    append=CONSOLE + ' tsc=reliable',
    expect=['Skipped synchronization checks as TSC is reliable\\.', 'x86: Booted up 1 node, 3 CPUs'],
    expect_not=['Skipped synchronization checks(.|\n)*Skipped synchronization checks'],
    timeout=90))
boot('tsc_sync_measures_each_new_processor', **to_the_end(
    smp=3,
    cpu='qemu64,vendor=GenuineIntel,family=6,model=23',
    append=CONSOLE + ' loglevel=8 dyndbg="module tsc_sync +p"',
    expect=['TSC synchronization \\[CPU#0 -> CPU#1\\]:', 'TSC synchronization \\[CPU#0 -> CPU#2\\]:',
            'x86: Booted up 1 node, 3 CPUs'],
    expect_not=['Skipped synchronization checks'],
    timeout=90))

# A second processor kept offline at boot ("maxcpus=1"): its bring-up
# refused by a notifier or failed at the platform step (after the idle
# task and per-CPU threads were made) sends up-canceled to the notifiers
# that heard up-prepare; one that never answers its wake-up is reported.
ktest_boot('hotplug_second_processor_stays_offline',
    smp=2,
    words='maxcpus=1 ktest=cpu,smpboot,kthread,notifier,softirq',
    expect=[
        '_cpu_up: attempt to bring up CPU 1 failed',
        "can't online cpu 2 because it is not configured as may-hotadd at boot time",
        'smpboot: CPU1: Not responding',
    ],
    timeout=90,
)

# Root domains follow the active processors: the run queues of a partition
# share one, a processor going down leaves for the default one, real-time
# budget is lent only inside one, and admitted deadline bandwidth survives
# a rebuild and keeps a processor it needs from going down.
ROOT_DOMAIN_CASES = [
    'sched_topology.each_run_queues_root_domain_follows_hotplug',
    'sched_topology.real_time_budget_is_borrowed_only_within_the_root_domain',
    'sched_topology.admitted_deadline_bandwidth_survives_rebuilds_and_holds_processors_up',
]
ktest_boot('sched_root_domains_follow_hotplug',
    smp=2,
    words='ktest=sched_topology',
    expect=['ktest: PASS ' + case for case in ROOT_DOMAIN_CASES],
    timeout=150,
)
# A processor that never started is in no partition: the one online
# borrows no real-time budget from it. A relax level that does not parse
# is reported and changes nothing.
ktest_boot('sched_root_domain_leaves_unstarted_processors_out',
    smp=2,
    words='maxcpus=1 relax_domain_level=junk ktest=sched_topology',
    expect=[
        'Unable to set relax_domain_level',
        'ktest: PASS sched_topology.real_time_budget_is_borrowed_only_within_the_root_domain',
    ],
    timeout=120,
)
# Isolated processors stay out of every partition through hotplug and the
# cpusets' rebuilds, and the first task keeps off them; the boot relax
# level shapes the domains of the others.
ktest_boot('sched_isolated_processors_stay_out_of_the_domains',
    smp=4,
    words='isolcpus=2-3 relax_domain_level=0 ktest=sched_topology',
    expect=['ktest: PASS ' + case for case in ROOT_DOMAIN_CASES + [
        'sched_topology.isolated_processors_have_no_domain_and_the_first_task_avoids_them',
        'sched_topology.the_boot_relax_level_shapes_partitions_without_their_own',
    ]],
    timeout=150,
)

# In-kernel tests whose boots must show what they print: the words after
# the console, the lines the log shows in order, the runner's limit and
# the boot's other options.
for name, words, expect, timeout, options in (
    # Scheduling with preemption disabled and a sleeping call in atomic
    # context are reported, taint the kernel, and the tasks go on.
    ('sched_sleeping_in_atomic_context_is_reported',
     'ktest=sched.sleeping_call_in_atomic_context_is_reported,sched.scheduling_while_atomic_is_reported', [
        'BUG: sleeping function called from invalid context at .*/kernel/sched/core_ktest.cpp:[0-9]+',
        'in_atomic..: 1, irqs_disabled..: 0, pid: 1, name: ',
        'ktest: sleeping call in atomic context survived',
        'BUG: scheduling while atomic: .*/1/0x00000001',
        'ktest: scheduling while atomic survived',
    ], 60, {}),
    # Releases of a mutex, reader-writer semaphore or rt-mutex by a task
    # that does not hold it are reported and refused; the rt-mutex chain
    # walk stops at the depth limit and says so once; a self-deadlock
    # without detection is reported and parks only its task.
    ('sync_bad_releases_and_deadlocks_are_reported',
     'ktest=mutex.release_by_a_task_that_does_not_hold_it_is_refused,rwsem.bad_releases_are_refused,rt_mutex.release_by_a_non_owner_is_refused,rt_mutex.chain_longer_than_the_depth_limit,rt_mutex.undetected_self_deadlock_parks_the_task', [
        'mutex_unlock: .*/1 releases the mutex [0-9a-f]+ held by nobody',
        'mutex_unlock: .*/1 releases the mutex [0-9a-f]+ held by ',
        'up_read: .*/1 releases the rw_semaphore [0-9a-f]+ it does not hold for reading',
        'up_write: .*/1 releases the rw_semaphore [0-9a-f]+ it does not hold for writing',
        'rt_mutex_unlock: .*/1 releases the rt_mutex [0-9a-f]+ it does not hold',
        'Maximum lock depth 1 reached task: .* [(][0-9]+[)]',
        'rtmutex deadlock detected',
        'ktest: 5 passed, 0 failed, 0 skipped',
    ], 60, {}),
    # A processor that spins with preemption and bottom halves off through
    # a grace period that waits for it is reported by its own tick once the
    # (shortest) stall timeout passes, with a backtrace.
    ('rcu_stall_warning_names_the_spinning_processor',
     'rcupdate.rcu_cpu_stall_timeout=3 ktest=rcu.stall_warning_names_the_spinning_processor', [
        'INFO: rcu_sched self-detected stall on CPU . 0.  .t=[0-9]+ jiffies g=-?[0-9]+ c=-?[0-9]+ q=[0-9]+.',
        'ktest: 1 passed, 0 failed, 0 skipped',
    ], 90, {}),
    # A leaf fan-out below 16 is refused with a warning and the compiled
    # node tree stays; with a second processor that never comes online,
    # waits on the expedited path and SRCU domains work as on one; a wait
    # inside a read-side section is reported.
    ('rcu_refused_fanout_and_expedited_waits_with_two_processors',
     'maxcpus=1 rcutree.rcu_fanout_leaf=8 rcupdate.rcu_expedited=1 ktest=rcu,srcu', [
        'Boot-time adjustment of leaf fanout to 8',
        'RCU: Adjusting geometry for rcu_fanout_leaf=8, nr_cpu_ids=2',
        'WARNING: CPU: 0 PID: 0 at .*kernel/rcu/tree.cpp:[0-9]+ rcu_init',
        'BUG: sleeping function called from invalid context at .*kernel/rcu/update.cpp',
        # Only the stress case across two processors has just one here.
        'rcu.callbacks_queued_on_two_processors_wait_for_readers_and_their_grace_period: .*skipped: needs a second online processor',
        'ktest: [0-9]+ passed, 0 failed, 1 skipped',
    ], 90, {'smp': 2}),
    # The x32 system calls: refused by default (the in-kernel tests),
    # reachable with syscall.x32=1, which start-up reports.
    ('arch_syscall_x32_enabled', 'syscall.x32=1 ktest=syscall_x32,syscall_entry',
     ['Enabled x32 syscalls', 'ktest: PASS syscall_x32.x32_numbers_reach_their_slots_when_enabled'], 60, {}),
    # print-fatal-signals=1: a user program killed by a core-dump signal it
    # does not handle is reported with its registers.
    ('sig_print_fatal_signals', 'print-fatal-signals=1 ktest=signal_user.bad_frames_give_sigsegv',
     ['potentially unexpected fatal signal 11[.]', 'ktest: PASS signal_user.bad_frames_give_sigsegv'], 60, {}),
    # The inode and name caches and inode writeback, on a bare test
    # superblock and on a ramfs mount that unmounts with nothing left in
    # use; the hash sizes asked for at boot.
    ('fs_dcache_inode_writeback_ktests',
     'ktest=inode,dcache,writeback,dcache_ramfs dhash_entries=0x4000 ihash_entries=4096',
     ['Dentry cache hash table entries: 16384 ', 'Inode-cache hash table entries: 4096 '], 150,
     {'expect_not': ['still in use']}),
    # File-system types, superblocks, the mount calls on ramfs, character
    # devices and the sync calls; the mount hash sizes asked for at boot;
    # the emergency sync and remount work items.
    ('fs_mount_ktests',
     'ktest=fs_types,fs_super,fs_struct,mount_calls,chrdev,sync_calls mhash_entries=0x100 mphash_entries=64', [
        'Mount-cache hash table entries: 256 ',
        'Mountpoint-cache hash table entries: 64 ',
        'Emergency Sync complete',
        'Emergency Remount complete',
    ], 150, {}),
):
    ktest_boot(name, words=words, expect=expect, timeout=timeout, **options)

# The initial RAM file system: the boot loader's archive, plain and in each
# compressed form, and concatenated pieces, is unpacked into rootfs (the
# archives are the host tests' fixtures, made by cpio and the compressors).
# In virtual time, so that a busy host cannot fail the boot's timer check.
for suffix in ('', '.gz', '.bz2', '.lzma', '.xz', '.lzo', '.lz4'):
    ktest_boot('initramfs_unpacks_cpio' + suffix.replace('.', '_'),
        qemu_arg=IN_VIRTUAL_TIME,
        initrd=ARCHIVES + '/tree.cpio' + suffix,
        words='ktest=initramfs.archive_tree',
        expect=['Unpacking initramfs...'],
        expect_not=['Initramfs unpacking failed'],
        timeout=120,
    )
ktest_boot('initramfs_unpacks_concatenated_pieces',
    qemu_arg=IN_VIRTUAL_TIME,
    initrd=ARCHIVES + '/concat.cpio',
    words='ktest=initramfs.archive_tree',
    expect_not=['Initramfs unpacking failed'],
    timeout=120,
)

# The start-up root's type follows rootfstype= (tmpfs only when it names
# tmpfs); the test knows the rule from the command line.
ktest_boot('rootfs_type_with_rootfstype_ramfs',
    qemu_arg=IN_VIRTUAL_TIME,
    words='rootfstype=ramfs ktest=ramfs.startup_archive_tree',
    timeout=120,
)
ktest_boot('rootfs_type_with_rootfstype_ext2_tmpfs',
    qemu_arg=IN_VIRTUAL_TIME,
    words='rootfstype=ext2,tmpfs ktest=ramfs.startup_archive_tree',
    timeout=120,
)

# A broken archive is reported and start-up goes on with what was made.
boot('initramfs_failure_is_reported', **to_the_end(
    qemu_arg=IN_VIRTUAL_TIME,
    initrd=ARCHIVES + '/tree-odc.cpio',
    append=CONSOLE,
    expect=['Initramfs unpacking failed: incorrect cpio method used: use -H newc option'],
    timeout=60,
))

# rdinit= naming a file the archive lacks: the root is prepared instead,
# which with no root= device keeps rootfs; a root= device that cannot be
# mounted ends the boot in the root-mounting panic.
boot('initramfs_missing_rdinit_keeps_rootfs', **to_the_end(
    qemu_arg=IN_VIRTUAL_TIME,
    initrd=ARCHIVES + '/tree.cpio',
    append=CONSOLE + ' rdinit=/no/such/init',
    expect=['VFS: no root device to mount: staying on rootfs'],
    timeout=60,
))
# rootdelay= waits that many seconds before the root is prepared; a value
# beyond the largest int reads as negative and is no wait at all (it once
# slept for weeks).
boot('root_delay_waits_before_the_root_is_prepared', **to_the_end(
    qemu_arg=IN_VIRTUAL_TIME,
    append=CONSOLE + ' rootdelay=1',
    expect=['Waiting 1 sec before mounting root device[.][.][.]\n',
            'VFS: no root device to mount: staying on rootfs'],
    timeout=60,
))
boot('root_delay_beyond_int_is_no_wait', **to_the_end(
    qemu_arg=IN_VIRTUAL_TIME,
    append=CONSOLE + ' rootdelay=4294967295',
    expect=['VFS: no root device to mount: staying on rootfs'],
    expect_not=['Waiting -?[0-9]+ sec'],
    timeout=60,
))
# A root= naming no disk: the disk file system's attempt cannot open it.
boot('root_device_that_cannot_be_mounted',
    qemu_arg=IN_VIRTUAL_TIME,
    append=CONSOLE + ' root=/dev/sda1',
    expect=[
        'VFS: Cannot open root device "sda1" or unknown-block[(]0,0[)]: error -6',
        'Kernel panic - not syncing: VFS: Unable to mount root fs on unknown-block[(]0,0[)]',
    ],
    stop_on=PANIC_END,
    timeout=60,
)
# root= naming the RAM test disk finds it by name: the disk (no file
# system on it) is listed with its number and size, and the panic names
# its number, not 0,0.
boot('root_names_a_disk_by_its_name',
    qemu_arg=IN_VIRTUAL_TIME,
    append=CONSOLE + ' root=/dev/tblk0',
    expect=[
        'List of all partitions:',
        '[0-9a-f]{4} +16384 tblk0 +[(]driver[?][)]',
        'No filesystem could mount root, tried:',
        'Kernel panic - not syncing: VFS: Unable to mount root fs on unknown-block[(][1-9][0-9]*,0[)]',
    ],
    stop_on=PANIC_END,
    timeout=60,
)

# rootfstype= names the types to try, in its order: the test disk holds no
# qtestfs image, so the next type (ramfs, which needs no device) mounts it.
# ro and rw set the root's mode (the boot loader's read-only flag, clear
# under this runner, sets the default).
boot('root_types_from_rootfstype_are_tried_in_order', **to_the_end(
    qemu_arg=IN_VIRTUAL_TIME,
    append=CONSOLE + ' root=/dev/tblk0 rootfstype=qtestfs,ramfs ro',
    expect=['VFS: Mounted root [(]ramfs filesystem[)] readonly on device [0-9]+:[0-9]+[.]\n'],
    timeout=60,
))
boot('root_mounted_writable_with_rw', **to_the_end(
    qemu_arg=IN_VIRTUAL_TIME,
    append=CONSOLE + ' root=/dev/tblk0 rootfstype=ramfs rw',
    expect=['VFS: Mounted root [(]ramfs filesystem[)] on device [0-9]+:[0-9]+[.]\n'],
    timeout=60,
))
# An unknown type in the list is an error other than "not this type": the
# search ends there, before the types after it.
boot('root_type_list_stops_at_an_unknown_type',
    qemu_arg=IN_VIRTUAL_TIME,
    append=CONSOLE + ' root=/dev/tblk0 rootfstype=nosuchfs,ramfs',
    expect=['VFS: Cannot open root device "tblk0" or unknown-block[(][0-9]+,0[)]: error -19\n',
            'Kernel panic - not syncing: VFS: Unable to mount root fs on unknown-block'],
    expect_not=['VFS: Mounted root'],
    stop_on=PANIC_END,
    timeout=60,
)

# Program execution: an initial RAM file system whose /init is the exec
# tests' small ELF program. It runs as process 1 with the command line's
# extra word as argv[1], writes its strings there and exits with argc (2),
# which ends the boot in the panic of a dying init.
boot('exec_initramfs_init_runs',
    initrd=EXEC_INIT_CPIO,
    append=CONSOLE + ' /init_out',
    expect=['Attempted to kill init! exitcode=0x00000200', 'Comm: init '],
    stop_on=PANIC_END,
    timeout=90,
)

# kexec: the loader as /init loads this build's own image and reboots into
# it without the firmware; the second kernel's command line carries the
# loader's marker and its /init (the exec test's program) runs.
boot('kexec_starts_the_loaded_kernel',
    initrd="${build}/tests/boot/kexec-init.cpio",
    append=CONSOLE,
    expect=['kexec_loader: image loaded', 'Starting new kernel', BANNER,
        'Command line: console=ttyS0 kexec_loader=second-kernel /init_out',
        'Attempted to kill init! exitcode=0x00000200'],
    stop_on=PANIC_END,
    timeout=120,
)

# The crash hand-over: the loader puts a crash image (a stub that prints a
# line) into the region "crashkernel=" reserved and exits; the panic of the
# dying init stops the other processor, saves the crash notes and the crash
# time into the VMCOREINFO note, and enters the image, which prints the
# note's last line from memory.
boot('kexec_crash_enters_the_crash_image',
    initrd="${build}/tests/boot/kexec-init.cpio",
    append=CONSOLE + ' crashkernel=64M kexec_loader=crash',
    memory='512M',
    expect=['Reserving 64MB of memory at [0-9]+MB for crashkernel',
        'kexec_loader: crash image loaded at 0x[0-9a-f]+, kexec_crash_loaded 1',
        'Kernel panic - not syncing: Attempted to kill init',
        'kexec crash image entered\r?\nCRASHTIME=[0-9]+\r?\n'],
    expect_not=['end Kernel panic'],
    stop_on='CRASHTIME=[0-9]+\r?\n',
    timeout=120,
)

# The crash dump: the loader loads this build's kernel as a crash kernel,
# with an ELF core header of the running kernel, into the crashkernel=64M
# region, sets panic_on_oops and has a child load the module that oopses.
# The oops, on the boot processor, stops the other processor and saves both
# processors' notes. (Started from the other processor, the crash kernel
# boots but its device interrupts go to the stopped processor, so its /init
# waits for ever on its first console write.) The
# crash kernel boots inside the region with elfcorehdr= and its /init
# reads /proc/vmcore whole; the headers and notes it prints are checked on
# the host by boot.kexec_crash_vmcore_is_the_old_kernels_core.
boot('kexec_crash_dumps_the_old_kernel',
    initrd="${build}/tests/boot/kexec-crash-init.cpio",
    append=CONSOLE + ' crashkernel=64M kexec_loader=crash-kernel',
    memory='512M',
    smp=2,
    expect=['Reserving 64MB of memory at [0-9]+MB for crashkernel',
        'kexec_loader: crash kernel loaded at 0x[0-9a-f]+',
        'BUG: unable to handle kernel',
        BANNER,
        'Command line: console=ttyS0 nr_cpus=1 elfcorehdr=[0-9]+K@0x[0-9a-f]+ kexec_loader=vmcore',
        'vmcore: size [0-9]+, read [0-9]+ bytes',
        'vmcore: read past the end gives 0',
        'vmcore: mmap of [0-9]+ bytes at 0x[0-9a-f]+ matches read',
        'vmcore: done'],
    expect_not=['Kernel panic - not syncing: Fatal exception'],
    stop_on='vmcore: done',
    timeout=240,
)

# The same /init from the archive in each compressed form.
for suffix in ('.gz', '.bz2', '.lzma', '.xz', '.lzo', '.lz4'):
    boot('exec_initramfs_init_runs_from_' + suffix[1:],
        initrd=EXEC_INIT_CPIO + suffix,
        append=CONSOLE + ' /init_out',
        expect=['Unpacking initramfs...', 'Attempted to kill init! exitcode=0x00000200'],
        stop_on=PANIC_END,
        timeout=90,
    )

# The serial consoles, each boot's command line and what its log shows.
for name, append, expect in (
    # The 8250 console: with console=ttyS0 alone the whole boot log reaches
    # the serial line, the records kept from before the console registered
    # first.
    ('serial_console_prints_the_whole_boot_log', CONSOLE, [
        BANNER,
        'Command line: ' + CONSOLE,
        'console .ttyS0. enabled',
        'Serial: 8250/16550 driver, 4 ports, IRQ sharing enabled',
        'ttyS0 at I/O 0x3f8 .irq = 4, base_baud = 115200. is a 16550A',
    ]),
    # The early console of earlycon= prints from the first moments of boot
    # and hands over to the 8250 console of its line.
    ('serial_earlycon_hands_over_to_the_8250_console', 'earlycon=uart8250,io,0x3f8,115200 ' + CONSOLE, [
        "Early serial console at I/O port 0x3f8 .options '115200'.",
        'bootconsole .uart0. enabled',
        'console .ttyS0. enabled',
        'bootconsole .uart0. disabled',
        BANNER,
    ]),
    # console= naming the early UART: the 8250 console continues on the
    # ttyS line of the same hardware with the speed the firmware set.
    ('serial_early_uart_console_continues_on_ttyS0', 'console=uart,io,0x3f8', [
        'Early serial console at I/O port 0x3f8',
        'console .ttyS0. enabled',
        'bootconsole .uart0. disabled',
    ]),
):
    boot(name, **to_the_end(append=append, expect=expect, timeout=60))

# A boot that stops before any console registers is still seen through
# the early console of earlycon=.
boot('serial_earlycon_prints_an_early_panic',
    append='earlycon=uart8250,io,0x3f8,115200 ' + CONSOLE + ' memmap=exactmap',
    expect=['Kernel panic - not syncing: Invalid user supplied memory map'],
    stop_on=PANIC_END,
    timeout=60,
)

# Slots beyond the driver's 32 are not used.
boot('serial_nr_uarts_is_capped_at_32', **to_the_end(
    append=CONSOLE + ' 8250.nr_uarts=40',
    expect=['Serial: 8250/16550 driver, 32 ports, IRQ sharing enabled'],
    timeout=60,
))

# Bytes both ways through ttyS1, whose far end echoes them, at several
# speeds and parities.
ktest_boot('serial_ttyS1_bytes_both_ways',
    serial2_echo=True,
    words='ktest=serial8250_line',
    timeout=150,
)

# A PCI serial board, QEMU's two-port one known by its class alone: its
# ports are found and registered where the board guess places them, bound
# again through a table row that repeats the guess, put to sleep and woken,
# and taken through bus-error recovery.
ktest_boot('serial_pci_board_ports',
    words='ktest=serial_pci',
    qemu_arg=['-device', 'pci-serial-2x'],
    expect=['ttyS[1-3] at I/O 0x[0-9a-f]+ .irq = [0-9]+, base_baud = 115200. is a 16550A',
        # The redundant-row case binds through a row the guess would find.
        'Redundant entry in serial pci_table.'],
    timeout=150,
)

# Bytes written to the board's first port come back through it, its far
# end echoing them, read by a program on the new line (which, booted alone,
# fails when it finds no such port).
user_test_boot('serial_pci_board_carries_data', 'only=serial_pci',
    serial2_echo=True,
    serial2_echo_device='pci-serial-2x,chardev1={}',
    expect=['ttyS[1-3] at I/O 0x[0-9a-f]+ .irq = [0-9]+, base_baud = 115200. is a 16550A'],
    timeout=150,
)

# Terminal settings requests, line disciplines with their semaphore, and
# tty ports, on the in-kernel test driver; with the discipline switch that
# waits five seconds for a reader that stays.
ktest_boot('tty_termios_ldisc_port',
    words='ktest=ldsem,tty_termios,tty_ldisc,tty_port,tty_ldisc.switch_gives_up_on_a_reader_that_stays',
    timeout=150,
)

# The tty core on the loopback test driver: drivers and line names, open,
# release and reference counts, hangup, the generic requests, controlling
# terminals and background groups, the console devices.
ktest_boot('tty_core', words='ktest=tty', timeout=120)

# The virtual consoles: allocation, resizing, scrolling, the soft cursor,
# switching, blanking, display-driver take-over, the kernel-message console
# and the console lines with their requests; on the VGA text console, and
# on the dummy display of a machine without a card, whose own checks
# (attributes built by the console layer, fonts, its size) run there.
ktest_boot('virtual_consoles', words='ktest=vt', timeout=120)
ktest_boot('virtual_consoles_without_a_card', words='ktest=vt', qemu_arg=['-vga', 'none'], timeout=120)
# A negative blanking interval disables blanking.
ktest_boot('virtual_consoles_negative_blank_interval', words='consoleblank=-5 ktest=vt.blank_interval_is_never_negative',
           timeout=60)

# The console character maps: shared and counted Unicode maps, private
# copies, short reads, inverse tables, the user table, the designated sets
# on the screen and the map requests.
ktest_boot('console_maps', words='ktest=consolemap', timeout=120)
ktest_boot('console_maps_without_a_card', words='ktest=consolemap', qemu_arg=['-vga', 'none'], timeout=120)

# The flip buffers and N_TTY: memory cap, line limit, VMIN/VTIME reads.
ktest_boot('tty_n_tty', words='ktest=n_tty', timeout=120)

# Boots that end QEMU themselves, with status 0: the machine, the words
# after the console, and what the log shows first.
for name, machine, words, expect in (
    # Power-off through the firmware's soft-off state on both machines: the
    # reboot notifiers run, the line is printed, and QEMU ends (a failed
    # power-off halts, and the run times out).
    ('devs_power_off_pc', 'pc', 'ktest=reboot.power_off',
     ['reboot notifier: event 3 command .none.', 'reboot: Power down']),
    # A forced orderly power-off without its program: the line, then the
    # power-off itself.
    ('devs_forced_orderly_power_off_without_its_program', 'pc', 'ktest=reboot.forced_orderly_power_off',
     ['reboot: Failed to start orderly shutdown: forcing the issue',
      'reboot notifier: event 3 command .none.', 'reboot: Power down']),
    ('devs_power_off_q35', 'q35', 'ktest=reboot.power_off', ['ACPI: .supports S0 S5.', 'reboot: Power down']),
    # A restart with a command: QEMU leaves on the reset (-no-reboot).
    ('devs_restart_with_command', 'pc', 'reboot=k ktest=reboot.restart',
     ['reboot notifier: event 1 command ktest', "reboot: Restarting system with command 'ktest'"]),
):
    boot(name,
        **beyond_the_runner_machine(machine=machine),
        append=CONSOLE + ' ' + words,
        expect=expect,
        expect_exit=0,
        timeout=90,
    )

# SysRq: the key table, its dispatcher and the enable mask, and the
# keyboard filter; with the boot option sysrq_always_enabled, every action
# whatever the mask.
ktest_boot('sysrq_keys', words='ktest=sysrq,sysrq_kbd', timeout=120)
ktest_boot('sysrq_always_enabled',
    words='sysrq_always_enabled ktest=sysrq.always_enabled_option_allows_every_action',
    expect=['sysrq: sysrq always enabled.'], timeout=120)
# The reset key sequence set whole from the boot line.
ktest_boot('sysrq_reset_sequence_boot_option',
    words='sysrq.reset_seq=0x1d,111 ktest=sysrq_kbd.boot_option_sets_the_whole_reset_sequence', timeout=120)

# The SysRq reboot key restarts at once (QEMU leaves on the reset, with
# no restart line of the orderly path); the crash key's oops panics.
boot('sysrq_reboot_key_restarts_at_once',
    append=CONSOLE + ' ktest=sysrq.reboot_key_restarts_at_once',
    expect=['SysRq : Resetting'],
    expect_not=['reboot: Restarting system', 'the restart returned'],
    expect_exit=0,
    timeout=90,
)
# A held reset key sequence syncs and restarts the machine in order.
boot('sysrq_reset_sequence_restarts',
    append=CONSOLE + ' ktest=sysrq_kbd.held_reset_sequence_restarts_the_machine',
    expect=['reboot: Restarting system'],
    expect_not=['the reset sequence returned'],
    expect_exit=0,
    timeout=90,
)
boot('sysrq_crash_key_panics',
    append=CONSOLE + ' ktest=sysrq.crash_key_panics',
    expect=['SysRq : Trigger a crash', 'Kernel panic - not syncing: Fatal exception'],
    expect_not=['the crash returned'],
    stop_on=PANIC_END,
    timeout=90,
)

# Each restart method ends QEMU (-no-reboot): the ACPI reset register (or
# the keyboard after it), the keyboard controller, the chipset's port 0xCF9
# and a triple fault.
for method in ('a', 'k', 'p', 't'):
    boot(f'devs_restart_method_{method}',
        append=CONSOLE + f' reboot={method} ktest=reboot.restart',
        expect=['reboot: machine restart'],
        expect_exit=0,
        timeout=90,
    )

# "reboot=s<N>" moves the restart onto processor N before the others are
# stopped: the log dump that follows the restart line runs there. A
# processor that is not online gives the first online one instead.
for name, option, cpu in (('on_processor_2', 'k,s2', 2), ('on_an_offline_processor_uses_the_first', 'k,s9', 0)):
    boot(f'devs_restart_{name}',
        smp=4,
        append=CONSOLE + f' reboot={option} ktest=reboot.restart',
        expect=['reboot: Restarting system with command', f'ktest: log dump for reason 4 on processor {cpu}\n',
                'reboot: machine restart'],
        expect_exit=0,
        timeout=90,
    )

# The BIOS reset leaves for real mode through the trampoline area and
# enters the firmware at its reset vector with the CMOS shutdown status 0,
# which the firmware's own log shows before it resets the machine.
for smp in (1, 2):
    boot(f'devs_restart_method_b_smp{smp}',
        smp=smp,
        append=CONSOLE + ' reboot=b ktest=reboot.restart',
        expect=['reboot: machine restart'],
        firmware_expect=['In resume .status=0.', 'Attempting a hard reboot'],
        expect_exit=0,
        timeout=90,
    )

# A halt stays halted: the line is printed and the machine stops there.
boot('devs_halt_stays_halted',
    append=CONSOLE + ' ktest=reboot.halt',
    expect=['reboot notifier: event 2 command .none.', 'reboot: System halted'],
    expect_not=['the halt returned'],
    stop_on='reboot: System halted',
    timeout=90,
)

# The device model, the device-number map, the log readers and the reboot
# call's checks.
ktest_boot('devs_device_model_and_log_readers',
    words='ktest=device,platform,kobj_map,chrdev,kmsg,syslog,kmsg_dump,reboot',
    timeout=120,
)

# Kernel profiling: timer ticks into 4-byte buckets and calls of schedule
# into 8-byte ones, each read and reset through /proc/profile; shifts that
# would leave no whole bucket of text are refused and profiling stays off.
ktest_boot('profile_ticks_in_4_byte_buckets',
    words='profile=2 ktest=profile',
    expect=['kernel profiling enabled .shift: 2.', 'ktest: PASS profile\\.'],
    timeout=60,
)
ktest_boot('profile_schedule_calls_in_8_byte_buckets',
    words='profile=schedule,3 ktest=profile',
    expect=['kernel schedule profiling enabled .shift: 3.', 'ktest: PASS profile\\.'],
    timeout=60,
)
for shift in (-1, 64, 40):
    ktest_boot(f'profile_shift_{shift}_is_refused',
        words=f'profile={shift} ktest=profile',
        expect=[
            f'kernel profiling: shift {shift} leaves no whole bucket of text: profiling stays off',
            'ktest: SKIP profile\\.',
        ],
        timeout=60,
    )

# The boot memory test: "memtest=1" runs one pass with pattern 0 over the
# free memory; "memtest" alone all 17 patterns, "memtest=20" wraps round
# them (the byte-swapped "VARNOrlz" pattern is among them); without the
# option nothing is tested.
for name, memory, option, expect, expect_not, timeout in (
    ('one_pass', '64M', ' memtest=1',
     ['early_memtest: # of tests: 1\n', '  [0-9a-f]{10} - [0-9a-f]{10} pattern 0000000000000000\n'],
     ['pattern ffffffffffffffff', 'bad mem addr'], 120),
    ('every_pattern', '32M', ' memtest',
     ['early_memtest: # of tests: 17\n', 'pattern 5641524e4f726c7a\n', 'pattern eeeeeeeeeeeeeeee\n'],
     ['bad mem addr'], 170),
    ('20_passes_wrap', '32M', ' memtest=20', ['early_memtest: # of tests: 20\n', 'pattern 5555555555555555\n'],
     [], 170),
    ('absent_tests_nothing', '32M', '', [], ['early_memtest'], 60),
):
    boot('memtest_' + name, **to_the_end(
        memory=memory,
        append=EARLY_CONSOLE + option,
        expect=expect,
        expect_not=expect_not,
        timeout=timeout,
    ))

# The lock-up detector starts at boot and says once that the hard
# (NMI) half has no counter to use; "nowatchdog" leaves it all off.
boot('watchdog_starts_without_the_nmi_half', **to_the_end(
    append=CONSOLE,
    expect=['NMI watchdog: disabled .cpu0.: hardware events not enabled\n'],
    timeout=60,
))
boot('nowatchdog_starts_no_detector', **to_the_end(
    append=CONSOLE + ' nowatchdog',
    expect_not=['NMI watchdog'],
    timeout=60,
))

for name, suites in (
    # The IPv4 receive path and ICMP, driven through a test pair, and the
    # tunnel helpers sending through it.
    ('ipv4_receive_icmp_ktests', 'ip_input,icmp,ip_tunnel'),
    # Receive aggregation through the IPv4, UDP and GRE handlers, fed as
    # the engine that holds packets would feed them.
    ('ipv4_receive_offload_ktests', 'gro'),
    # IPv4 reassembly through ip_defrag, and the fragment-queue framework.
    ('ipv4_reassembly_ktests', 'ip_defrag,inet_frag'),
):
    ktest_boot(name, words='ktest=' + suites, timeout=120)

# zswap on from the boot command line, asked for a compressor that does not
# exist: it falls back to lzo, and its backend stores, loads, replaces and
# refuses pages, and writes its oldest pages to a swap area when the pool
# is full, as the in-kernel cases check (beside zbud and zsmalloc, and
# tmpfs pages going to swap through zswap).
ktest_boot('zswap_enabled_falls_back_to_lzo',
    words='zswap.enabled=1 zswap.compressor=nosuch ktest=zswap,frontswap,zbud,zsmalloc,shmem_swap',
    expect=[
        'zswap: loading zswap\n',
        'zswap: nosuch compressor not available\n',
        'zswap: using lzo compressor\n',
        'ktest: PASS zswap.store_load_duplicate_and_invalidate',
    ],
    timeout=120,
)

# Huge-page boot options on a processor without 1 GiB pages: the 1 GiB size
# is refused, so "hugepages=" sizes the default 2 MiB pool, filled at
# start-up; the second "hugepages=" without a "hugepagesz=" between is
# ignored.
boot('hugepages_sized_at_boot', **to_the_end(
    append=CONSOLE + ' hugepagesz=1G hugepages=2 hugepages=3',
    expect=[
        'hugepagesz: Unsupported page size 1024 M\n',
        'hugepages= specified twice without interleaving hugepagesz=, ignoring\n',
        'HugeTLB registered 2 MB page size, pre-allocated 2 pages\n',
    ],
    expect_not=['HugeTLB registered 1 GB'],
    timeout=60,
))

# The persistent store across a warm reset: the test archive's pstore
# program loads the RAM test back end over a region the boot line
# reserves; the back end finds the region empty and oopses, the oops and
# the panic that follows are saved, and panic=1 resets the machine, which
# QEMU is told to do rather than to stop. RAM survives the reset, so on
# the second boot the same program finds the oops as a dmesg file and
# erases it. The region lies well above the kernel image and well below
# the initial RAM disk, which QEMU loads again on the reset at the top of
# RAM.
PSTORE_REGION = '0x6000000'
user_test_boot('pstore_across_a_warm_reset',
    memory='256M',
    words='memmap=1M$' + PSTORE_REGION + ' pstore_region=' + PSTORE_REGION
           + ' oops=panic panic=1 only=pstore',
    qemu_arg=['-action', 'reboot=reset'],
    expect=[
        'pstore: Registered ramtest as persistent store backend\n',
        'kmt_pstore_ram: oopsing on request\n',
        'Kernel panic - not syncing: ',
        BANNER,
        'pstore: Registered ramtest as persistent store backend\n',
        'user-test: PASS pstore',
        'user-test: 1 passed, 0 failed',
    ],
    expect_exit=0,
    timeout=300,
)

# A persistent-store back end of the in-kernel test's own, which stays
# registered for the rest of the boot: only the back end pstore.backend
# names may register, a second one is busy, and a dump writes numbered,
# compressed parts.
ktest_boot('pstore_backend_registers_once', 
    words='pstore.backend=ktestbuf ktest=pstore_backend.registers_once_and_dumps_numbered_parts',
    expect=['pstore: Registered ktestbuf as persistent store backend\n'],
    timeout=120)

# Two memory nodes from QEMU's SRAT and SLIT: processor 0 and the first
# 256 MiB on node 0, processor 1 and the rest on node 1, 21 apart (one
# node per package). The discovery's lines name both nodes, and the node
# devices show each node's processors, memory and distances.
# Memory policies put the pages of a task and of a bound range on the
# nodes they name.
user_test_boot('numa_two_nodes',
    memory='512M',
    smp=2,
    numa=2,
    words='only=numa_nodes,mempolicy_calls,page_moves',
    expect=[
        'SRAT: PXM 0 -> APIC 0x00 -> Node 0\n',
        'SRAT: PXM 1 -> APIC 0x01 -> Node 1\n',
        'SRAT: Node 1 PXM 1 \\[mem 0x10000000-0x1fffffff\\]\n',
        'Initmem setup node 0 \\[mem 0x00000000-0x0fffffff\\]\n',
        'Initmem setup node 1 \\[mem 0x10000000-',
        'x86: Booted up 2 nodes, 2 CPUs',
    ],
    expect_not=['WARNING: '])
# The same machine's nodes from inside: node records, allocations on each
# node, distances, the processor masks and the node devices; memory
# policies' text form and rebinding.
ktest_boot('ktest_numa_two_nodes', memory='512M', smp=2, numa=2,
     words='ktest=numa,node_devices,mempolicy,numa_migrate,slab_numa,oom_numa,vmscan_numa',
     expect=[ALL_PASSED])
# Work queues on two nodes: unbound queues get a pool workqueue per node,
# and the node whose only processor goes down falls back to the default
# one until the processor is back.
ktest_boot('ktest_workqueue_two_nodes', memory='512M', smp=2, numa=2,
     words='ktest=workqueue', expect=[ALL_PASSED])
# workqueue.disable_numa=1 on the same machine: said at start-up, and the
# queues work with their default pool workqueues only.
ktest_boot('ktest_workqueue_two_nodes_numa_disabled', memory='512M', smp=2, numa=2,
     words='workqueue.disable_numa=1 ktest=workqueue',
     expect=['workqueue: NUMA affinity support disabled\n', ALL_PASSED])
# Shared policies of a tmpfs file hold across processes, and with NUMA
# balancing switched on a task's pages follow it to the node it runs on.
# Start-up leaves balancing off on two nodes and says so.
user_test_boot('numa_balancing_two_nodes',
    memory='512M',
    smp=2,
    numa=2,
    words='only=numa_balancing',
    expect=['mempolicy: Disabling automatic NUMA balancing. Configure with numa_balancing= or the '
            'kernel.numa_balancing sysctl'],
    expect_not=['WARNING: '])
# The shared-policy tree and the placement check, from inside.
ktest_boot('ktest_mempolicy_shared_two_nodes', memory='512M', smp=2, numa=2,
     words='ktest=mempolicy_shared',
     expect=['ktest: 3 passed, 0 failed, 0 skipped'])
# The scheduling domains of two nodes of two processors: one NUMA level
# over both nodes with overlapping groups, and a task moved to its memory.
ktest_boot('ktest_sched_numa_two_nodes', memory='1G', smp=4, numa=2,
     words='ktest=sched_numa,sched_topology',
     expect=['ktest: 15 passed, 0 failed, 2 skipped'],
     expect_not=['WARNING: '])
# The boot option switches balancing on even on one node.
ktest_boot('numa_balancing_boot_option', 
     words='numa_balancing=enable ktest=mempolicy_shared',
     expect=['ktest: 2 passed, 0 failed, 1 skipped'],
     expect_not=['Disabling automatic NUMA balancing', 'Unable to parse numa_balancing='])

# Node emulation carves one node into more: by count (interleaved over the
# physical nodes, 32 MiB grains) and by size; every emulated node gets its
# record and its device, linked to its processors.
for fake, last_node in (('4', 3), ('2', 1), ('64M', 14)):
    ktest_boot('numa_fake_' + fake.lower(), memory='1G',
         words='numa=fake=' + fake + ' ktest=node_devices,workqueue.every_node_of_an_unbound_queue_has_cpus',
         expect=['Faking node %d at \\[mem ' % last_node,
                 'Initmem setup node %d \\[mem ' % last_node,
                 'ktest: 3 passed, 0 failed, 0 skipped'],
         expect_not=['NUMA emulation disabled', 'disabling emulation'])

# Memory hot-plug from inside: ranges refused up front, the online
# callback, a Movable block (movablecore=) offlined, onlined and kept
# online by a pinned page; balloon pages moved by migration and compaction.
# A memory module plugged through QEMU's monitor: the test asks for it in
# the kernel's log, reads its address from the monitor's answer on the
# second serial line, adds it through debugfs memory_hotplug/add, and
# brings its block online and offline through the block's "state" file.
PLUG = 'memory_blocks: plug a module now'
user_test_boot('memory_hotadd_through_the_monitor',
    memory='256M,slots=2,maxmem=1G',
    serial2_echo=True,
    words='only=memory_blocks memory_hotadd',
    monitor_after=[(PLUG, 'object_add memory-backend-ram,id=mem1,size=128M'),
                   (PLUG, 'device_add pc-dimm,id=dimm1,memdev=mem1,node=0'),
                   (PLUG, 'info memory-devices')],
    monitor_expect=['hotplugged: true'],
    expect=['init_memory_mapping: \\[mem 0x100000000-0x107ffffff\\]\n', 'Offlined Pages 32768\n'],
    expect_not=['WARNING: ', 'BUG'])

# ACPI memory devices on devices of the test's own: a module QEMU plugs
# at start-up (not in the firmware's memory map) is added from the
# device's ranges, bound to it, brought online, and ejected, which takes
# it offline and removes it; boot memory is only bound. With
# acpi_no_memhotplug the handler claims the devices and does nothing.
ktest_boot('ktest_acpi_memory_device_with_a_module', memory='256M,slots=2,maxmem=1G',
     qemu_arg=['-object', 'memory-backend-ram,id=mem1,size=128M', '-device', 'pc-dimm,id=dimm1,memdev=mem1'],
     words='ktest=acpi_memhotplug',
     expect=['acpi_memhotplug ktest: module plugged, onlined and ejected\n', 'ktest: 5 passed, 0 failed, 0 skipped'],
     expect_not=['WARNING: ', 'BUG'])
ktest_boot('ktest_acpi_no_memhotplug', 
     words='acpi_no_memhotplug ktest=acpi_memhotplug.handler_claims_memory_devices',
     expect=['ktest: 1 passed, 0 failed, 0 skipped'])

# One balloon case puts back a page that left its balloon, which warns by
# design; any other warning fails the boot.
ktest_boot('ktest_memory_hotplug', memory='1G',
     words='movablecore=256M ktest=memory_hotplug,balloon',
     expect=['ktest: 9 passed, 0 failed, 0 skipped', 'Offlined Pages 32768\n',
             'memory offlining \\[mem 0x[0-9a-f]+-0x[0-9a-f]+\\] failed\n'],
     expect_not=['WARNING: (?![^\n]* at [^\n]*/mm/balloon_compaction\\.cpp:[0-9]+ balloon_page_putback)'])

# The firmware's SMBIOS structures read as a user reads them, with an
# OEM-strings structure QEMU adds so that an entry of known text is there;
# and the in-kernel cases over the same tables.
user_test_boot('dmi_entries_with_oem_strings', 'only=dmi_entries dmi_oem=varno-oem-text',
               qemu_arg=['-smbios', 'type=11,value=varno-oem-text'])
ktest_boot('ktest_dmi_sysfs_with_oem_strings', 'ktest=dmi,dmi_sysfs',
           qemu_arg=['-smbios', 'type=11,value=varno-oem-text'])

# SFI on stand-in tables: a SYST candidate with a bad checksum and one
# crossing a page are reported and passed over, one of 4097 bytes is
# skipped without its header printed, and a listed table past 1 MiB is
# refused by its length.
ktest_boot('ktest_sfi_stand_in_tables', 'ktest=sfi',
           expect=['SFI: Checksum B5 should be 5B\n', 'SFI: SYST 0x[0-9a-f]+ \\+ 0x20 crosses page\n',
                   'SFI: Invalid table length 0x100001\n', 'SFI: SFI sysfs interfaces init success\n'],
           expect_not=['SFI: SYST [0-9A-F]+, 1001 '])

# The microcode loader where a driver takes the processor: AMD family 0x10
# and Intel family 6 (the emulated processor loads no update, so each
# apply is refused), its files from user space, and the loader disabled
# from the command line.
ktest_boot('ktest_microcode_amd_family_10h', 'ktest=microcode', cpu='qemu64,family=16', smp=2,
           expect=['microcode: CPU1: patch_level=0x[0-9a-f]+\n', 'microcode: Microcode Update Driver: v2.00'])
ktest_boot('ktest_microcode_intel_family_6', 'ktest=microcode', smp=2,
           cpu='qemu64,vendor=GenuineIntel,family=6,model=58,stepping=9',
           expect=['microcode: CPU1 sig=0x306a9, pf=0x[0-9a-f]+, revision=0x[0-9a-f]+\n',
                   'microcode: Microcode Update Driver: v2.00'])
user_test_boot('microcode_files_amd_family_10h', 'only=microcode', cpu='qemu64,family=16',
               expect=['microcode: too much data \\(max [0-9]+ pages\\)\n'])
user_test_boot('microcode_files_intel_family_6', 'only=microcode', smp=2,
               cpu='qemu64,vendor=GenuineIntel,family=6,model=58,stepping=9')
user_test_boot('microcode_disabled', 'dis_ucode_ldr only=microcode', cpu='qemu64,family=16',
               expect_not=['Microcode Update Driver'])
# The early loaders over built update files in the initial RAM disk: the
# AMD container of this processor is found, its patch tried and refused on
# every processor, and handed to the cache (whose parse reports the
# chipset-specific patch); the Intel updates are scanned, kept, tried and
# moved into kernel memory. Each boot requires its early test to pass, not
# to skip.
MICROCODE_EARLY_CPIO = "${build}/tests/user/microcode-early.cpio"
ktest_boot('ktest_microcode_early_amd', 'ktest=microcode_early', cpu='qemu64,family=16', smp=2,
           initrd=MICROCODE_EARLY_CPIO,
           expect=['microcode: Patch-ID 0x0f000020: chipset-specific code unsupported.\n',
                   'microcode: CPU1: patch_level=0x01000065\n',
                   'ktest: PASS microcode_early.amd_container_in_the_initrd_reaches_the_cache\n'],
           expect_not=['updated early to new patch_level'])
ktest_boot('ktest_microcode_early_intel', 'ktest=microcode,microcode_early', smp=2,
           cpu='qemu64,vendor=GenuineIntel,family=6,model=58,stepping=9', initrd=MICROCODE_EARLY_CPIO,
           expect=['ktest: PASS microcode_early.intel_updates_in_the_initrd_are_kept_for_later_processors\n'],
           expect_not=['microcode updated early', 'Cannot save microcode'])

# The HPET device's comparator 2 with interrupt routes above the legacy
# inputs (QEMU's PC machine offers it only IRQ 2 unless told otherwise):
# its reads sleep until the comparator's interrupts come.
HPET_INTCAP = ['-global', 'hpet.hpet-intcap=0xff0104']
ktest_boot('ktest_hpet_interrupts', 'ktest=hpet', qemu_arg=HPET_INTCAP, expect=[ALL_PASSED])

# "pnpacpi=off" registers no PnP ACPI protocol and makes no PnP devices of
# the namespace: its in-kernel tests skip, and the "pnp" bus stays.
ktest_boot('pnpacpi_off_registers_no_protocol', 'pnpacpi=off ktest=pnpacpi,pnp',
           expect=['pnp: PnP ACPI: disabled\n', 'skipped: the PnP ACPI protocol is off on this boot'],
           expect_not=['pnp: PnP ACPI init'], timeout=120)

# The VGA text console: the adapter QEMU's standard card shows from the boot
# on; with no card the dummy console stays; "no-scroll" leaves scrolling to
# the console layer; "nomodeset" is reported to display drivers.
boot('vga_text_console_starts_the_consoles', **to_the_end(
    append=CONSOLE,
    expect=['Console: colour VGA[+] 80x25'],
    expect_not=['dummy device'],
    timeout=60,
))
boot('no_vga_card_keeps_the_dummy_console', **to_the_end(
    append=CONSOLE,
    qemu_arg=['-vga', 'none'],
    expect=['Console: colour dummy device 80x25'],
    expect_not=['VGA[+]'],
    timeout=60,
))
ktest_boot('vgacon_ktests', 'ktest=vgacon', timeout=300,
    expect=['PASS vgacon.the_consoles_share_one_unicode_map',
            'PASS vgacon.a_screen_outside_video_memory_is_never_hardware_scrolled',
            'PASS vgacon.the_boot_adapter_is_a_colour_vga'])
ktest_boot('vgacon_no_scroll_and_nomodeset', 'no-scroll nomodeset ktest=vgacon', timeout=300,
    expect=['PASS vgacon.no_scroll_leaves_scrolling_to_the_console_layer',
            'PASS vgacon.nomodeset_is_reported_to_display_drivers'])
ktest_boot('vgacon_ktests_without_a_card', 'ktest=vgacon', qemu_arg=['-vga', 'none'], timeout=300,
    expect=['PASS vgacon.without_a_card_the_dummy_console_is_the_display'])
