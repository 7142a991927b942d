"""Processors and memory: identification and per-processor state, the
performance counters, the firmware memory map and its options, zones, the
memory map's pages, the crypto self-tests, dynamic debug and kernel faults.

Rows of the table of boots (tests/boot/boots.py, whose head gives the
format), read in its order; the names and constants of the files read
before this one are in scope."""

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
    append=CONSOLE + ' memblock=debug memmap=' + HOLES + '4K$300M',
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
# Two nodes that meet inside a section: each node's pages are set up over
# its own frames, run by run, and none is left out. (The fall-back list
# case assumes one node and is not run here.)
ktest_boot('zones_ktest_two_nodes_in_one_section', memory='384M', smp=2, numa=2,
    words='ktest=zones.every_ram_frame_has_an_initialised_page_in_its_zone,'
          'zones.pfn_to_page_round_trip,zones.page_blocks_in_zones_start_movable',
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
