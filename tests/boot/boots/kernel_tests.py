"""In-kernel test boots: every test in one boot, and the suites that need a
boot, a machine or a command line of their own.

Rows of the table of boots (tests/boot/boots.py, whose head gives the
format), read in its order; the names and constants of the files read
before this one are in scope."""

# Every in-kernel test that does not stop the machine, with a second
# processor online, so that each case also meets another processor's
# wake-ups, moves and ticks (the run on q35 below has one processor, for
# the cases only a lone processor exercises). The run takes about two
# minutes on a busy host; the limit leaves room for a host whose cores are
# all busy, where emulation slows down several times. Start-up's conversion
# of the call sites must not fail: a failure kills function tracing, and
# the tracer's cases would then skip instead of failing.
ktest_boot('ktest_all', smp=2, words='ktest=all', timeout=400,
           expect_not=['freed on a writeback list', 'ftrace (failed|faulted) '])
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
    # purpose gives a block of 512 pages after compact_memory (in enough
    # memory beside the image that reclaim does not undo the fragmenting).
    ('compaction_in_96m', '96M', 2, 'ktest=migrate,page_isolation,compaction', 240),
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
# The Xen guest services' test mode with the Xen console and the virtual
# keyboard and pointer over it, and the early Xen console chosen on the
# command line (it writes only in a paravirtualised guest, so the serial
# console replaces it at once). The raw console write reaches port 0xE9
# where a stand-in CPUID shows Xen's leaves, and where the hypercall
# answers -ENOSYS in an HVM guest, and nowhere else (the machine's own
# CPUID shows no Xen): that port is recorded instead of the firmware's.
ktest_boot('ktest_xen_console_and_input',
    words='earlyprintk=xen ktest=xenbus,xen_kbdfront,hvc_xen',
    expect=['bootconsole [[]xenboot0[]] disabled'],
    firmware_port='0xe9',
    firmware_expect=['^hvc_xen: the raw write reached port 0xE9$',
                     '^hvc_xen: the hypercall fell back to port 0xE9$'],
    firmware_expect_not=["without Xen's leaves"],
    timeout=120)
# The Xen virtual framebuffer over the same test mode, and the firmware
# framebuffers over the machine's Bochs-compatible adapter, which the
# tests put into linear modes themselves.
ktest_boot('ktest_firmware_and_xen_framebuffers', words='ktest=efifb,vesafb,simplefb,firmware_fb_geometry,xen_fbfront', timeout=180)
# The Xen console, keyboard and framebuffer front ends over the stand-in
# hypervisor: their devices come from its store daemon's directories
# through the front-end bus, as a toolstack would announce them.
ktest_boot('ktest_xen_front_ends_over_the_stand_in',
    words='xen_standin ktest=xenbus,xenstore,xen_kbdfront,hvc_xen,xen_fbfront',
    timeout=240)
# The firmware framebuffers' options, given on the command line.
ktest_boot('ktest_firmware_framebuffer_options',
    words='video=efifb:stride:1440 video=vesafb:vtotal:8,vremap:5,mtrr:3,inverse video=simplefb:off '
          'ktest=firmware_fb_options.efifb_stride_counts_pixels_of_four_bytes,'
          'firmware_fb_options.vesafb_total_and_mapping_in_mib,'
          'firmware_fb_options.simplefb_switched_off_registers_nothing',
    expect=['ktest: 3 passed, 0 failed'],
    timeout=120)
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
# The display's lower layers in a boot of their own: deferred I/O over a
# framebuffer in system memory mapped by a borrowed address space, and the
# backlight class with its files, uevents, blanking and sleep.
ktest_boot('ktest_fb_defio_and_backlight', words='ktest=fb_defio,backlight', timeout=120,
           expect=['ktest: PASS fb_defio[.]fsync_hands_over_exactly_the_written_pages_in_order',
                   'ktest: PASS backlight[.]follows_the_blanking_of_its_framebuffers', ALL_PASSED])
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

# The framebuffer core over a framebuffer in system memory, with its
# colour maps and attribute files; and the "video=" option: a driver's own
# entry, a disabled driver and the global mode string for the others.
# QEMU's adapter is the default VGA device: the primary-display case must
# run on it, not skip.
ktest_boot('ktest_framebuffer_core', 'ktest=fbmem,fbcmap,fbsysfs,fbdev_primary', timeout=120,
    expect=[ALL_PASSED, 'PASS fbdev_primary[.]the_default_vga_device_is_the_primary_one_whatever_its_rom'])
ktest_boot('ktest_framebuffer_video_options', timeout=60,
    words='video=vesafb:off video=efifb:mode2 video=1024x768@60 '
          'ktest=fbmem.video_options_disable_drivers_and_hand_out_the_mode_string',
    expect=['ktest: 1 passed, 0 failed'])

# The framebuffer console over a test framebuffer in system memory: it
# takes the consoles over when the framebuffer registers and gives them
# back when it goes, draws glyphs in the cell colours, scrolls by each
# method, draws the cursor, loads fonts, blanks and loads the palette.
ktest_boot('ktest_framebuffer_console', 'ktest=fbcon', timeout=120, expect=[ALL_PASSED])
ktest_boot('ktest_framebuffer_console_range_option', timeout=60,
    words='fbcon=vc:2-6,rotate:7 fbcon=scrollback:64k,font:VGA8x16 '
          'ktest=fbcon.the_console_range_option_takes_over_only_those_consoles',
    expect=['ktest: 1 passed, 0 failed'])
# Video modes on framebuffers in kernel memory: mode lists, fb_find_mode
# through the driver's check, and a monitor's EDID as the mode list.
ktest_boot('ktest_video_modes', words='ktest=modedb', timeout=120)

# The framebuffer console's drawing back ends on a framebuffer in system
# memory: glyphs upright, in each rotation and as tiles, runs over the
# scratch buffer, bit-packed glyphs, moves, clears, borders, the cursor by
# the driver and in software, rotated fonts, attributes and panning.
ktest_boot('ktest_framebuffer_console_drawing', 'ktest=fbcon_draw', timeout=120, expect=[ALL_PASSED])

# The clock framework over test clocks: counting, orphans, rates and
# notifiers, reparenting, the unused sweep, debugfs, the basic types,
# lookups and managed clocks, with a second processor for the counting
# race; then a boot with "clk_ignore_unused", whose
# late sweep says it leaves every clock alone.
ktest_boot('ktest_clk', smp=2, words='ktest=clk,clk_basic,clkdev', timeout=120, expect=[ALL_PASSED])
ktest_boot('clk_ignore_unused_keeps_clocks', words='clk_ignore_unused ktest=clk_ignore_unused',
           expect=['clk: Not disabling unused clocks', ALL_PASSED], timeout=60)
# The performance and ondemand governors over a test frequency driver:
# the default governor and the list, the ondemand decision, sampling rates
# from the transition latency and the fallback for slow hardware, the
# tunable files global and per policy, limits, the reuse of the previous
# load after a long sleep and the power-save bias sub-sample.
ktest_boot('ktest_cpufreq_governors', 'ktest=cpufreq_governors', smp=2, timeout=120, expect=[ALL_PASSED])

# The Intel P-state driver refuses the emulated processors (AMD family 15
# for qemu64; an Intel model without the performance counters for
# SandyBridge), and "intel_pstate" without a value is a malformed option.
ktest_boot('ktest_intel_pstate_refused', 'intel_pstate ktest=intel_pstate', timeout=60,
    expect=["Malformed early option 'intel_pstate'", ALL_PASSED], expect_not=['Intel P-state driver initializing'])
ktest_boot('ktest_intel_pstate_refused_on_an_intel_model', 'ktest=intel_pstate', cpu='SandyBridge', timeout=60,
    expect=[ALL_PASSED], expect_not=['Intel P-state driver initializing'])
# Over a stand-in for the P-state registers the driver loads and runs its
# controller: climbing under load, falling when idle, the limits of its
# files and of the policy, turbo refused by the firmware, a processor
# going down and coming back; "intel_pstate=disable" keeps it from loading.
ktest_boot('ktest_intel_pstate_stand_in', 'ktest=intel_pstate.runs_its_controller_over_stand_in_registers',
    smp=2, timeout=120, expect=['ktest: 1 passed, 0 failed'])
ktest_boot('ktest_intel_pstate_disabled', 'intel_pstate=disable ktest=intel_pstate.the_boot_option_keeps_the_driver_from_loading',
    timeout=60, expect=['ktest: 1 passed, 0 failed'])

# Processor frequency scaling with a stand-in driver over a fake table and
# a recording governor, with a second processor to take offline and back.
ktest_boot('ktest_cpufreq', smp=2, words='ktest=cpufreq,freq_table', timeout=120,
    expect=['ktest: [0-9]+ passed, 0 failed'])
# The pin-control core, the GPIO library and its ACPI binding over test
# controllers, test chips and a namespace of the tests' own: claims,
# directions, values, ranges, lookups, events, the operation region and
# the debug files.
ktest_boot('ktest_pin_control_and_gpio', 'ktest=pinctrl,gpiolib,gpio_acpi', timeout=120, expect=[ALL_PASSED])
# Register maps over a test bus backed by a memory array: wire bytes at
# each width and byte order, paged windows, raw, bulk, multi-register and
# asynchronous I/O, fields and trace records; the rbtree, compressed and
# flat caches with sync, bypass, cache-only mode and drops; and the debug
# files under debugfs "regmap".
ktest_boot('ktest_regmap', 'ktest=regmap,regcache,regmap_debugfs', timeout=120, expect=[ALL_PASSED])
# The cases that need another boot option skip.
NONE_FAILED = 'ktest: [0-9]+ passed, 0 failed'
# The processor-idle framework on a test driver whose states are plain
# halts, on both processors: the core, its sysfs files, the ladder and
# menu governors; and the Intel idle driver refusing QEMU's AMD model,
# with its tables, state filtering, entry and start on stand-ins.
ktest_boot('ktest_cpuidle', smp=2, timeout=120,
    words='ktest=cpuidle,cpuidle_sysfs,cpuidle_ladder,cpuidle_menu,intel_idle',
    expect=['PASS cpuidle[.]every_online_processor_idles_in_the_driver_states', NONE_FAILED])
# The governor switch in sysfs, given at boot.
ktest_boot('ktest_cpuidle_sysfs_switch', smp=2, timeout=120,
    words='cpuidle_sysfs_switch ktest=cpuidle_sysfs,cpuidle_ladder',
    expect=['PASS cpuidle_sysfs[.]current_governor_switches_by_exact_name', NONE_FAILED])
# The framework switched off: nothing registers, the idle loops halt by
# the default means.
ktest_boot('ktest_cpuidle_off', smp=2, timeout=120,
    words='cpuidle.off=1 ktest=cpuidle,cpuidle_sysfs',
    expect=['PASS cpuidle[.]off_refuses_drivers_governors_and_selection', NONE_FAILED],
    expect_not=['cpuidle: using governor'])
# An Intel model the driver knows, with MWAIT: QEMU's MWAIT leaf reports
# no sub-states, so the driver refuses it; with "intel_idle.max_cstate"
# 2 the start on stand-ins keeps two states and says where it stopped,
# and with 0 the driver is refused as disabled.
ktest_boot('ktest_intel_idle_nehalem', smp=2, cpu='Nehalem,+monitor', timeout=120,
    words='intel_idle.max_cstate=2 ktest=intel_idle',
    expect=['intel_idle_ktest: vendor 0 family 6 model 0x1a mwait 1', NONE_FAILED])
ktest_boot('ktest_intel_idle_max_cstate_0', smp=2, cpu='Nehalem,+monitor', timeout=60,
    words='intel_idle.max_cstate=0 ktest=intel_idle.refuses_cleanly_unless_the_processor_qualifies',
    expect=['PASS intel_idle[.]refuses_cleanly_unless_the_processor_qualifies', NONE_FAILED])
# USB host controllers taken from the firmware at start-up, on each kind
# QEMU emulates: the UHCI the firmware left unconfigured is reset, every
# controller is left stopped and quiet, an EHCI firmware that never lets
# go is overruled after a second, an xHCI controller without a legacy
# capability is halted; the AMD chipset questions over stand-in devices.
USB_HOST_CONTROLLERS = ['-device', 'piix3-usb-uhci', '-device', 'pci-ohci', '-device', 'usb-ehci',
                        '-device', 'qemu-xhci', '-device', 'nec-usb-xhci']
ktest_boot('ktest_usb_handoff', 'loglevel=8 ktest=usb_handoff,usb_amd', timeout=180,
    qemu_arg=USB_HOST_CONTROLLERS,
    expect=['pci 0000:00:0[0-9a-f][.]0: uhci_check_and_reset_hc: cmd = 0x0000',
            'pci 0000:00:0[0-9a-f][.]0: Performing full reset', ALL_PASSED])
# The same on the q35 machine with its own Intel controllers (no OHCI).
ktest_boot('ktest_usb_handoff_q35', 'ktest=usb_handoff', machine='q35', timeout=180,
    qemu_arg=['-device', 'ich9-usb-uhci1', '-device', 'ich9-usb-ehci1', '-device', 'qemu-xhci'],
    expect=['ktest: [0-9]+ passed, 0 failed'])
# The power-capping class with a test control type and zones (names,
# files by operation, reads, writes and their refusals, registration
# errors, release); the EDAC reporting switch and its subsystem's users.
ktest_boot('ktest_powercap_and_edac', 'ktest=powercap,edac', timeout=120, expect=[ALL_PASSED])
# "edac_report=" on the command line: the last word decides.
ktest_boot('ktest_edac_report_option', 'edac_report=on edac_report=forced ktest=edac', timeout=60,
    expect=[ALL_PASSED])
# The O2Micro SD host set-up over a configuration space in memory: each
# branch's values under the write-protect lock, the short 0x8520 set-up
# left unlocked, failed reads, resume and the slot registers.
ktest_boot('ktest_sdhci_o2micro', 'ktest=sdhci_o2', timeout=60, expect=[ALL_PASSED])

# The platform frameworks over test stand-ins: the SPI core with a loopback
# test master and SPI chips enumerated from a test ACPI namespace,
# test GPIO chip selects and a test driver; LEDs and their
# triggers; power supplies with their files, uevents and LED triggers;
# hardware monitors; generic PHYs; the I2C board-information list.
ktest_boot('ktest_spi_leds_power_hwmon_phy', 'ktest=spi,spi_acpi,leds,power_supply,hwmon,phy,i2c_boardinfo', timeout=120,
           expect=[ALL_PASSED])

# PCI resource assignment on q35 with root ports, a PCIe-to-PCI bridge, a
# conventional bridge and endpoints behind them: every BAR inside its
# bridge's window and the windows nested, a BAR released and assigned
# again, allocation from a root window of the test's own, the
# "resource_alignment" file's bound.
PCI_RES_DEVICES = ['-device', 'pcie-root-port,id=rp1,chassis=1,slot=1', '-device', 'e1000e,bus=rp1',
                   '-device', 'pcie-root-port,id=rp2,chassis=2,slot=2', '-device', 'pcie-pci-bridge,id=br1,bus=rp2',
                   '-device', 'edu,bus=br1,addr=1', '-device', 'pci-bridge,chassis_nr=3,id=pb1',
                   '-device', 'pci-testdev,bus=pb1,addr=2']
ktest_boot('ktest_pci_res_q35', 'ktest=pci_res', machine='q35', timeout=120, qemu_arg=PCI_RES_DEVICES,
           expect=[ALL_PASSED])
# VT-d DMA remapping on q35 with QEMU's unit and the edu device as the DMA
# engine that proves translation end to end: mapped DMA lands, unmapped
# DMA faults and lands nowhere, unmaps wait for the batched flush (at the
# 251st, or the timer, also with two processors unmapping at once),
# context entries, flush masks and super pages, the
# IOMMU interface and its groups, the LPC bridge's identity map, suspend
# and resume. A USB controller stands beside an RMRR-locked device.
VTD_EDU = ['-device', 'intel-iommu', '-device', 'edu', '-device', 'qemu-xhci']
ktest_boot('ktest_iommu_vtd',
           'intel_iommu=on ktest=vtd_tables,vtd_dma,vtd_api,vtd_init,vtd_init.quickdata_with_a_foreign_unit_is_never_remapped',
           machine='q35', smp=2,
           timeout=180, qemu_arg=VTD_EDU,
           expect=['IOMMU 0 0x[0-9a-f]+: using Queued invalidation', 'IOMMU: Prepare 0-16MiB unity mapping for LPC',
                   'PCI-DMA: Intel.R. Virtualization Technology for Directed I/O',
                   'ktest: [0-9]+ passed, 0 failed, 5 skipped'])
# The same with caching mode (new entries invalidated, batches flushed
# range by range, on two processors) and two edu devices behind a PCI
# Express-to-PCI bridge, which share the bridge's identity, domain and
# group, and keep it when one of them is unbound.
ktest_boot('ktest_iommu_vtd_caching_mode_bridge', 'intel_iommu=on ktest=vtd_tables,vtd_dma,vtd_api', machine='q35',
           smp=2, timeout=180,
           qemu_arg=['-device', 'intel-iommu,caching-mode=on', '-device', 'pcie-root-port,id=rp1,chassis=1,slot=1',
                     '-device', 'pcie-pci-bridge,id=br1,bus=rp1', '-device', 'edu,bus=br1,addr=1',
                     '-device', 'edu,bus=br1,addr=2', '-device', 'qemu-xhci'],
           expect=['PASS vtd_tables.devices_behind_an_express_to_pci_bridge_share_its_identity',
                   'PASS vtd_api.devices_behind_a_bridge_or_a_port_without_acs_share_its_group',
                   'ktest: [0-9]+ passed, 0 failed, 2 skipped'])
# A four-level unit (which also walks three) with two edu devices: one
# user's domain walked by units of different depths keeps the tables each
# walks.
ktest_boot('ktest_iommu_vtd_wide_unit', 'intel_iommu=on ktest=vtd_api,vtd_tables,vtd_dma', machine='q35',
           timeout=180,
           qemu_arg=['-device', 'intel-iommu,aw-bits=48', '-device', 'edu', '-device', 'edu', '-device', 'qemu-xhci'],
           expect=['PASS vtd_api.units_of_different_depths_walk_one_domain_with_its_own_tables',
                   'ktest: [0-9]+ passed, 0 failed'])
# A unit with device IOTLBs and a device with ATS below a root port: its
# context entry lets it cache translations, ATS is turned on in process
# context (on either processor), and unbinding turns it off.
ktest_boot('ktest_iommu_vtd_device_iotlb', 'intel_iommu=on ktest=vtd_tables,vtd_dma', machine='q35', smp=2, timeout=180,
           qemu_arg=['-device', 'intel-iommu,device-iotlb=on', '-device', 'pcie-root-port,id=rp1,chassis=1,slot=1',
                     '-device', 'virtio-rng-pci,bus=rp1,ats=on,disable-legacy=on', '-device', 'edu'],
           expect=['PASS vtd_tables.a_device_with_ats_gets_its_device_iotlb_from_process_context',
                   'ktest: [0-9]+ passed, 0 failed, 2 skipped'])
# "iommu=pt": every device in the hardware identity domain; a device whose
# mask stops short of memory is moved out on its next mapping and back in
# when its mask covers memory again.
ktest_boot('ktest_iommu_vtd_pass_through',
           'iommu=pt intel_iommu=on ktest=vtd_init,vtd_init.pass_through_devices_move_by_their_dma_mask,vtd_api',
           machine='q35', timeout=180, qemu_arg=VTD_EDU,
           expect=['IOMMU: hardware identity mapping for device 0000:00:02.0',
                   'Ignoring identity map for HW passthrough device 0000:00:1f.0 .0x0 - 0xffffff.',
                   'ktest: [0-9]+ passed, 0 failed, 3 skipped'])
# A unit without pass-through: the identity domain maps all memory itself
# and follows memory going offline and online.
ktest_boot('ktest_iommu_vtd_software_identity',
           'iommu=pt intel_iommu=on ktest=vtd_init,vtd_init.memory_offline_and_online_follow_the_identity_domain,'
           'vtd_init.pass_through_devices_move_by_their_dma_mask',
           machine='q35', timeout=180, qemu_arg=['-device', 'intel-iommu,pt=off', '-device', 'edu'],
           expect=['IOMMU: software identity mapping for device 0000:00:02.0', ALL_PASSED])
# The items of "intel_iommu=", each with its message.
ktest_boot('ktest_iommu_vtd_options',
           'intel_iommu=on,,strict,bogus,sp_off,forcedac,igfx_off ktest=vtd_init.option_items_set_their_switches,vtd_dma',
           machine='q35', timeout=180, qemu_arg=['-device', 'intel-iommu', '-device', 'edu'],
           expect=['Intel-IOMMU: enabled', 'Intel-IOMMU: disable batched IOTLB flush',
                   'Intel-IOMMU: disable supported super page', 'Intel-IOMMU: Forcing DAC for PCI devices',
                   'Intel-IOMMU: disable GFX device mapping', 'ktest: [0-9]+ passed, 0 failed, [0-9]+ skipped'])
# Without "intel_iommu=on" DMA remapping stays off: start-up stops after
# the device scopes and gives everything back.
ktest_boot('ktest_iommu_vtd_off', 'ktest=vtd_init.remapping_stays_off_without_the_option', machine='q35',
           timeout=120, qemu_arg=['-device', 'intel-iommu'], expect=[ALL_PASSED],
           expect_not=['PCI-DMA: Intel.R. Virtualization', 'DMAR: No RMRR found'])

# "pci=realloc": reallocation is the user's choice and everything is
# assigned, bridges' windows included.
ktest_boot('ktest_pci_realloc', 'pci=realloc ktest=pci_res,pci_realloc', machine='q35', timeout=120,
           qemu_arg=PCI_RES_DEVICES, expect=['ktest: [0-9]+ passed, 0 failed', 'PASS pci_realloc.realloc_keyword_enables_reallocation'])
# "pci=resource_alignment=12@00:03.0": the 16-byte memory BAR of the
# watchdog at 00:03.0 is released, rounded up to 4 KiB and placed on 4 KiB.
ktest_boot('ktest_pci_resource_alignment', 'pci=resource_alignment=12@00:03.0 ktest=pci_realloc', timeout=120,
           qemu_arg=['-device', 'i6300esb,addr=03.0'],
           expect=['ktest: [0-9]+ passed, 0 failed', 'PASS pci_realloc.resource_alignment_keyword_realigns_the_function',
                   'Rounding up size of resource #0 to 0x1000'])
# Configuration access on q35: the MCFG window found, checked against the
# firmware map and used for every register (extended space of a PCI
# Express root port included), windows added and removed at run time;
# the accessors, the access block and VPD over a stand-in function; the
# e1000e's option ROM and the display's shadowed video ROM.
PCI_CONFIG_Q35_DEVICES = ['-device', 'pcie-root-port,id=rp1,chassis=1,slot=1', '-device', 'e1000e,bus=rp1']
ktest_boot('ktest_pci_config_q35',
    'ktest=pci_access,pci_mmcfg.mcfg_window_serves_segment_zero,pci_mmcfg.extended_space_is_reachable,'
    'pci_mmcfg.windows_added_and_removed_at_run_time,pci_mmcfg.motherboard_devices_found_by_hardware_id,'
    'pci_rom,pci_proc,pci',
    machine='q35', timeout=120, qemu_arg=PCI_CONFIG_Q35_DEVICES,
    expect=['PCI: MMCONFIG for domain 0000 \\[bus 00-ff\\] at \\[mem 0xb0000000-0xbfffffff\\] \\(base 0xb0000000\\)',
            'PCI: MMCONFIG at \\[mem 0xb0000000-0xbfffffff\\] reserved in E820',
            'PCI: Using configuration type 1 for base access',
            'MMCONFIG at \\[mem 0xe0000000-0xe00fffff\\] reserved in ACPI motherboard resources',
            ALL_PASSED])
# The same on pc: type 1 alone, extended registers refused; the sanity
# check of old firmware and the early dump of every function.
ktest_boot('ktest_pci_config_pc',
    'ktest=pci_access,pci_mmcfg.type_one_only_refuses_extended_registers,pci_rom,pci_proc,pci_direct',
    timeout=120, qemu_arg=['-device', 'e1000e'],
    expect=['PCI: Using configuration type 1 for base access',
            'pci 0000:00:00.0 config space:\\s+00: 86 80 37 12',
            ALL_PASSED],
    # No MMCONFIG window is found or used (the host bridge only says its
    # extended registers are out of reach).
    expect_not=['MMCONFIG at', 'MMCONFIG for'])

# MSI and MSI-X, ATS and HyperTransport interrupts. On pc: the edu
# device's interrupt through MSI, the stand-in cases.
ktest_boot('ktest_pci_msi_pc', 'ktest=pci_msi,pci_irq,pci_ats,pci_htirq', smp=2, timeout=120,
    qemu_arg=['-device', 'edu'],
    expect=['ktest: PASS pci_msi.edu_interrupt_arrives_through_msi',
            'ktest: [0-9]+ passed, 0 failed'])
# BIOS interrupt routing, read when ACPI does not route ("pci=noacpi"):
# the "$PIR" table SeaBIOS builds and the PIIX3 router.
ktest_boot('ktest_pci_irq_bios_table_pc', 'pci=noacpi ktest=pci_irq', timeout=120,
    qemu_arg=['-device', 'edu'],
    expect=['ktest: PASS pci_irq.seabios_table_is_found_with_its_router',
            'ktest: PASS pci_irq.router_links_give_the_irq_each_function_sees',
            'ktest: [0-9]+ passed, 0 failed'])
# On q35: MSI-X on an e1000e behind a PCIe root port, and an endpoint with
# ATS behind another.
PCI_MSI_Q35_DEVICES = ['-device', 'pcie-root-port,id=rp1,chassis=1,slot=1', '-device', 'e1000e,bus=rp1',
                       '-device', 'pcie-root-port,id=rp2,chassis=2,slot=2',
                       '-device', 'virtio-rng-pci,ats=on,disable-legacy=on,bus=rp2', '-device', 'edu']
ktest_boot('ktest_pci_msi_q35', 'ktest=pci_msi,pci_ats', machine='q35', smp=2, timeout=120,
    qemu_arg=PCI_MSI_Q35_DEVICES,
    expect=['ktest: PASS pci_ats.virtio_endpoint_with_ats',
            'ktest: PASS pci_msi.e1000e_msix_table_is_programmed_and_masked',
            'ktest: PASS pci_msi.edu_interrupt_arrives_through_msi',
            'ktest: [0-9]+ passed, 0 failed'])
# The IOMMU core, the IOVA allocator and the interrupt-remapping core
# against stand-in drivers of their own; again on q35 with a VT-d unit
# whose driver turns remapping on, where the two cases that need the
# native tables in place skip and the rest run against the real hooks.
ktest_boot('ktest_iommu_core', 'ktest=iommu,iova,irq_remapping', smp=2, timeout=120, expect=[ALL_PASSED])
ktest_boot('ktest_iommu_core_q35_vtd', 'ktest=iommu,iova,irq_remapping', machine='q35', smp=2, timeout=120,
    qemu_arg=['-device', 'intel-iommu', '-device', 'edu'],
    expect=['skipped: remapping is really on', 'ktest: [0-9]+ passed, 0 failed, 2 skipped'])
# The AMD IOMMU's domains on q35 with QEMU's AMD IOMMU and an edu device:
# edu's DMA through mappings of the DMA API and of the IOMMU API, the
# aperture, domain ids, devices sharing an alias (two edu devices), guest
# translation and PASID binding (stand-in functions with ATS, PRI and
# PASID on free ids of bus 0); lazily flushed by default,
# flushed on every unmap with "amd_iommu=fullflush", untranslated with
# "iommu=pt". The pass-through case skips in the translated boots, the
# translated ones in the pass-through boot.
AMD_IOMMU_EDU = ['-device', 'amd-iommu', '-device', 'edu', '-device', 'edu']
AMD_IOMMU_SOME_SKIPPED = 'ktest: [0-9]+ passed, 0 failed, [0-9]+ skipped'
ktest_boot('ktest_amd_iommu_domains', 'ktest=amd_iommu_domains', machine='q35', memory='512M', smp=2, timeout=180,
    qemu_arg=AMD_IOMMU_EDU,
    expect=['AMD-Vi: Lazy IO/TLB flushing enabled', 'ktest: PASS amd_iommu_domains.edu_dma_lands_through_a_mapping',
            AMD_IOMMU_SOME_SKIPPED])
ktest_boot('ktest_amd_iommu_domains_fullflush', 'amd_iommu=fullflush ktest=amd_iommu_domains', machine='q35',
    memory='512M', timeout=180, qemu_arg=AMD_IOMMU_EDU,
    expect=['AMD-Vi: IO/TLB flush on unmap enabled', 'ktest: PASS amd_iommu_domains.edu_dma_lands_through_a_mapping',
            AMD_IOMMU_SOME_SKIPPED])
ktest_boot('ktest_amd_iommu_domains_passthrough', 'iommu=pt ktest=amd_iommu_domains', machine='q35', memory='512M',
    timeout=180, qemu_arg=AMD_IOMMU_EDU,
    expect=['AMD-Vi: Initialized for Passthrough Mode',
            'ktest: PASS amd_iommu_domains.pass_through_devices_reach_memory_untranslated', AMD_IOMMU_SOME_SKIPPED],
    expect_not=['AMD-Vi: Lazy IO/TLB flushing enabled'])
# "amd_iommu=off": no domains, no DMA-mapping operations of the driver.
ktest_boot('ktest_amd_iommu_domains_off', 'amd_iommu=off ktest=amd_iommu_domains', machine='q35', timeout=120,
    qemu_arg=AMD_IOMMU_EDU, expect=['ktest: 0 passed, 0 failed, [0-9]+ skipped'],
    expect_not=['AMD-Vi: (Lazy IO/TLB|IO/TLB flush on unmap|Initialized for Passthrough)'])
# The interrupt-remapping boot options, one command line each.
for name, words in (('ktest_iommu_intremap_off_nosid', 'intremap=off,nosid ktest=irq_remapping_options.off_and_nosid'),
                    ('ktest_iommu_intremap_on_after_nointremap',
                     'nointremap intremap=on ktest=irq_remapping_options.on_after_nointremap'),
                    ('ktest_iommu_intremap_commas_then_nosid',
                     'intremap=,,nosid ktest=irq_remapping_options.commas_then_nosid')):
    ktest_boot(name, words, timeout=60, expect=['ktest: 1 passed, 0 failed, 0 skipped'])
# "intremap" without a value is refused and changes nothing.
ktest_boot('ktest_iommu_intremap_without_value', 'intremap ktest=irq_remapping_options.on_after_nointremap',
    timeout=60, expect=["Malformed early option 'intremap'", 'ktest: 1 passed, 0 failed, 0 skipped'])
# VT-d units and interrupt remapping on QEMU's intel-iommu: the DMAR table
# and its unit's registers, queued invalidation and fault interrupt (a DMA
# fault of an edu device), tables of the tests' own for what QEMU's cannot
# show; the timer's and serial port's IO-APIC pins, MSI of an edu on the
# root bus and of one behind a PCIe-to-PCI bridge, and an e1000e's MSI-X
# block delivered through remapped entries. The unit must come first, so
# that the devices' DMA goes through it.
VTD_DEVICES = ['-device', 'intel-iommu,intremap=on', '-device', 'edu,addr=05.0',
               '-device', 'pcie-root-port,id=rp1,chassis=1,slot=1', '-device', 'pcie-pci-bridge,id=br1,bus=rp1',
               '-device', 'edu,bus=br1,addr=1', '-device', 'pcie-root-port,id=rp2,chassis=2,slot=2',
               '-device', 'e1000e,bus=rp2']
VTD_KTESTS = 'ktest=dmar,dmar_table,intel_irq_remap'
ktest_boot('ktest_iommu_vtd_intremap', VTD_KTESTS, machine='q35', smp=2, timeout=240, qemu_arg=VTD_DEVICES,
    expect=['IOAPIC id 0 under DRHD base  0xfed90000 IOMMU 0', 'Enabled IRQ remapping in xapic mode',
            'ktest: PASS intel_irq_remap.edu_msi_arrives_through_its_entry_with_its_requester',
            'ktest: PASS intel_irq_remap.ioapic_pins_are_remapped_entries',
            'ktest: PASS dmar.dma_fault_arrives_through_the_fault_interrupt',
            'ktest: PASS dmar.queued_invalidation_and_a_refused_descriptor',
            'ktest: PASS dmar.two_processors_share_the_invalidation_ring',
            'ktest: PASS dmar_table.short_table_or_structure_is_refused_unread',
            'ktest: PASS dmar_table.fault_index_beyond_the_last_record_starts_at_record_0',
            'ktest: [0-9]+ passed, 0 failed'])
# "intremap=off" and "nointremap": the table is read, remapping stays off
# and the end of boot gives the unit back; the tests then take it again
# for register-based invalidation and the fault interrupt.
ktest_boot('ktest_iommu_vtd_intremap_off', 'intremap=off ' + VTD_KTESTS, machine='q35', smp=2, timeout=240,
    qemu_arg=VTD_DEVICES,
    expect=['dmar: IOMMU 0: reg_base_addr fed90000',
            'ktest: PASS dmar.unused_units_are_given_back_at_the_end_of_boot',
            'ktest: PASS dmar.register_based_invalidation_completes',
            'ktest: PASS dmar.dma_fault_arrives_through_the_fault_interrupt',
            'ktest: PASS intel_irq_remap.off_when_asked', 'ktest: [0-9]+ passed, 0 failed'],
    expect_not=['Enabled IRQ remapping'])
ktest_boot('ktest_iommu_vtd_nointremap', 'nointremap ktest=dmar.unused_units_are_given_back_at_the_end_of_boot,'
           'intel_irq_remap.off_when_asked', machine='q35', timeout=180, qemu_arg=VTD_DEVICES,
    expect=[ALL_PASSED], expect_not=['Enabled IRQ remapping'])

# The AMD IOMMU of QEMU's q35 with edu: start-up, commands, the logs,
# translation, and interrupts remapped end to end; then without
# remapping ("nointremap"), where the same cases run on translation alone.
AMD_IOMMU_QEMU = ['-device', 'amd-iommu', '-device', 'edu']
ktest_boot('ktest_amd_iommu', 'ktest=amd_iommu', machine='q35', smp=2, timeout=120, qemu_arg=AMD_IOMMU_QEMU,
    expect=[ALL_PASSED, 'AMD-Vi: Found IOMMU at 0000:00:02.0 cap 0x40\n',
            'AMD-Vi:  Extended features:  PreF PPR GT IA GA HE\n', 'AMD-Vi: Interrupt remapping enabled\n'],
    expect_not=['BUG: ', 'Completion-Wait loop timed out'])
ktest_boot('ktest_amd_iommu_nointremap',
    'nointremap ktest=amd_iommu,amd_iommu_options.translation_without_interrupt_remapping', machine='q35', smp=2,
    timeout=120, qemu_arg=AMD_IOMMU_QEMU, expect=['ktest: [0-9]+ passed, 0 failed', 'AMD-Vi: Found IOMMU at '],
    expect_not=['AMD-Vi: Interrupt remapping enabled'])
# "amd_iommu_dump" prints the IVRS as the driver reads it.
ktest_boot('ktest_amd_iommu_dump', 'amd_iommu_dump ktest=amd_iommu.start_up_enables_every_iommu_and_binds_the_devices',
    machine='q35', timeout=90, qemu_arg=AMD_IOMMU_QEMU,
    expect=[ALL_PASSED, 'AMD-Vi: device: 00:02.0 cap: 0040 seg: 0 flags: [0-9a-f]+ info 0000\n',
            'AMD-Vi:        mmio-addr: 00000000fed80000\n', 'AMD-Vi:   DEV_SELECT\t\t\t devid: 00:03.0 flags: 00\n',
            'AMD-Vi:   DEV_SPECIAL\\(IOAPIC\\[0\\]\\)\t\tdevid: 00:14.0\n'])
# "amd_iommu=": its words anywhere in the value, "off" inside a longer one.
ktest_boot('ktest_amd_iommu_fullflush_force_isolation',
    'amd_iommu=fullflush,force_isolation ktest=amd_iommu_options.fullflush_and_force_isolation', machine='q35',
    timeout=90, qemu_arg=AMD_IOMMU_QEMU, expect=[ALL_PASSED])
ktest_boot('ktest_amd_iommu_off_inside_a_word', 'amd_iommu=takeoffnow ktest=amd_iommu_options.off_inside_a_longer_word',
    machine='q35', timeout=90, qemu_arg=AMD_IOMMU_QEMU, expect=[ALL_PASSED], expect_not=['AMD-Vi: Found IOMMU'])
# "ivrs_ioapic": a command-line entry wins over the table's; one naming
# another device leaves no southbridge IO-APIC and remapping off (no
# firmware blamed); a fifth is dropped; a malformed one is refused.
ktest_boot('ktest_amd_iommu_ivrs_ioapic_override', 'ivrs_ioapic[0]=00:14.0 ktest=amd_iommu', machine='q35', smp=2,
    timeout=120, qemu_arg=AMD_IOMMU_QEMU,
    expect=[ALL_PASSED, 'AMD-Vi: Command-line override present for IOAPIC id 0 - ignoring\n',
            'AMD-Vi: Interrupt remapping enabled\n'])
ktest_boot('ktest_amd_iommu_ivrs_ioapic_elsewhere',
    'ivrs_ioapic[0]=00:15.0 ktest=amd_iommu_options.translation_without_interrupt_remapping', machine='q35',
    timeout=90, qemu_arg=AMD_IOMMU_QEMU,
    expect=[ALL_PASSED, '\\] AMD-Vi: No southbridge IOAPIC found\n', 'AMD-Vi: Disabling interrupt remapping\n'])
ktest_boot('ktest_amd_iommu_ivrs_ioapic_overflow',
    ' '.join('ivrs_ioapic[%d]=00:14.0' % i for i in range(1, 6)) + ' ivrs_ioapic=junk ktest=amd_iommu.start_up_enables_every_iommu_and_binds_the_devices',
    machine='q35', timeout=90, qemu_arg=AMD_IOMMU_QEMU,
    expect=[ALL_PASSED, 'AMD-Vi: Early IOAPIC map overflow - ignoring ivrs_ioapic\\[5\\]=00:14.0\n',
            'AMD-Vi: Invalid command line: ivrs_ioapic=junk\n'])
# The IOMMU counters over their test stand-in (the simulated PMU's
# "amd-nb" profile; QEMU's IOMMU has no counter window).
ktest_boot('ktest_amd_iommu_counters', 'pmu_sim=amd-nb ktest=amd_iommu_pc', cpu='qemu64,family=21,model=2',
    timeout=90, expect=[ALL_PASSED])
# Without the IO-APIC (and with "pci=noacpi", so that ACPI does not route)
# the BIOS table routes every pin, and the synthetic table's choices are
# tried.
ktest_boot('ktest_pci_irq_noapic', 'noapic pci=noacpi ktest=pci_irq,pci_msi', timeout=120,
    qemu_arg=['-device', 'edu'],
    expect=['PIIX/ICH IRQ router \\[8086:7000\\]',
            'ktest: PASS pci_irq.noapic_lookup_routes_each_function',
            'ktest: PASS pci_irq.synthetic_table_choices',
            'ktest: [0-9]+ passed, 0 failed'])
# The MP table's PCI entries (read with acpi=off) route a function three
# bridges down through the first bridge they list, the pin swizzled on the
# way; the bridge at the top shares its slot with a function whose pin
# puts that slot in the table.
ktest_boot('ktest_pci_irq_mp_bridges', 'acpi=off ktest=pci_irq,pci_msi', timeout=120,
    qemu_arg=['-device', 'pci-bridge,chassis_nr=1,id=b1,addr=6.0,multifunction=on', '-device', 'edu,addr=6.1',
              '-device', 'pci-bridge,chassis_nr=2,bus=b1,id=b2,addr=4',
              '-device', 'pci-bridge,chassis_nr=3,bus=b2,id=b3,addr=4', '-device', 'edu,bus=b3,addr=4'],
    expect=['using bridge 0000:00:06.0 INT A to get IRQ',
            'ktest: PASS pci_irq.io_apic_routing_asks_the_bridges_above',
            'ktest: [0-9]+ passed, 0 failed'])
# The PCI quirks: every family of hooks over stand-in functions whose
# configuration space is memory, the device-specific reset, DMA-source and
# ACS tables, the x86 fix-ups, and the machine's own chipset quirks; the
# quirks that write device memory use an ivshmem-plain window as the BAR.
PCI_QUIRKS_WINDOW = ['-object', 'memory-backend-ram,id=quirkshm,size=1M', '-device', 'ivshmem-plain,memdev=quirkshm']
ktest_boot('ktest_pci_quirks', 'ktest=pci_quirks,pci_quirks_machine,pci_quirks_ht,pci_fixup', timeout=120,
           qemu_arg=PCI_QUIRKS_WINDOW, expect=['ktest: [0-9]+ passed, 0 failed'])
# The same on q35, whose ICH9 LPC bridge gets the ICH7-family region quirk.
# Each machine skips the cases for the other's chipset.
ktest_boot('ktest_pci_quirks_q35', 'ktest=pci_quirks,pci_quirks_machine,pci_quirks_ht,pci_fixup', machine='q35', timeout=120,
           qemu_arg=PCI_QUIRKS_WINDOW, expect=['ktest: [0-9]+ passed, 0 failed'])
# On a board whose SMBIOS vendor is "Apple Inc.": the Thunderbolt
# controller's power is cut through its firmware methods on late suspend.
ktest_boot('ktest_pci_quirks_apple', 'ktest=pci_quirks_ht', timeout=60,
           qemu_arg=['-smbios', 'type=2,manufacturer=Apple Inc.'], expect=['ktest: [0-9]+ passed, 0 failed'],
           expect_not=['SKIP pci_quirks_ht.apple_thunderbolt'])
# The PCI bus scan on the PCI Express machine: an e1000e behind a root
# port, one behind a switch (upstream and downstream port) and a test
# device behind a conventional bridge, each on the bus its bridge names,
# with windows read; removal and rescan; the scan over a configuration
# space in memory (retry status, headers, BARs, two-pass numbering,
# CardBus, walking, searching, DMA aliases).
PCI_TOPOLOGY = ['-device', 'pcie-root-port,id=rp1,chassis=1,slot=1', '-device', 'e1000e,bus=rp1',
                '-device', 'pcie-root-port,id=rp2,chassis=2,slot=2', '-device', 'x3130-upstream,id=up1,bus=rp2',
                '-device', 'xio3130-downstream,id=dn1,bus=up1,chassis=3,slot=1', '-device', 'e1000e,bus=dn1',
                '-device', 'pci-bridge,id=pb1,chassis_nr=4', '-device', 'pci-testdev,bus=pb1,addr=0x1']
ktest_boot('ktest_pci_scan_q35', 'ktest=pci_topology,pci_scan', machine='q35', timeout=120,
    qemu_arg=PCI_TOPOLOGY, expect=['ktest: [0-9]+ passed, 0 failed, 0 skipped'])

# The PCI device and bus files over the pc machine's own functions and
# QEMU's PCI test device (named by an SMBIOS onboard-device record), slots
# on bus 0, labels from a test ACPI node's _DSM, and SR-IOV over a
# stand-in physical function on a root bus of its own.
ktest_boot('ktest_pci_files_slots_sriov', 'ktest=pci_sysfs,pci_slot,pci_label,pci_iov,pci_driver', timeout=150,
    qemu_arg=['-device', 'pci-testdev,id=td',
              '-smbios', 'type=41,designation=Onboard LAN,kind=ethernet,instance=3,pcidev=td'],
    expect=[ALL_PASSED])
# The same on q35, where functions have 4096 bytes of configuration space.
ktest_boot('ktest_pci_files_q35', 'ktest=pci_sysfs,pci_slot,pci_iov', machine='q35', timeout=150,
    expect=['ktest: [0-9]+ passed, 0 failed'])
# The device files as user space sees them, and QEMU's PCI test device
# removed through its "remove" file and found again by a rescan.
user_test_boot('pci_device_files_remove_and_rescan', 'only=pci_device_files', timeout=150,
    qemu_arg=['-device', 'pci-testdev'])
# "pci=nomsi": MSI is switched off for every function, edu's included.
ktest_boot('ktest_pci_nomsi', 'pci=nomsi ktest=pci_msi', timeout=120,
    qemu_arg=['-device', 'edu'],
    expect=['ktest: PASS pci_msi.switched_off_globally', 'ktest: [0-9]+ passed, 0 failed'])

# The PCI core's enabling, power states, wake-up, saved state and resets
# over a fake bridge and bus whose registers the tests choose, with ACPI
# companions for the platform power path.
ktest_boot('ktest_pci_pm', 'ktest=pci_enable,pci_pm,pci_reset', timeout=120, expect=[ALL_PASSED])
# The same services on QEMU's PCI Express devices: an e1000e behind a root
# port (D3hot and back, a secondary bus reset through the port, the port's
# saved PCI Express state) and a modern virtio function behind another
# (a function-level reset).
ktest_boot('ktest_pci_pm_q35', 'ktest=pci_pm_q35', machine='q35', timeout=120,
    qemu_arg=['-device', 'pcie-root-port,id=rp1,chassis=1,slot=1', '-device', 'e1000e,bus=rp1',
              '-device', 'pcie-root-port,id=rp2,chassis=2,slot=2',
              '-device', 'virtio-rng-pci,disable-legacy=on,bus=rp2'],
    expect=[ALL_PASSED])
# A chipset whose MSI is broken switches MSI off for the rest of the run.
ktest_boot('ktest_pci_quirks_msi_off', 'ktest=pci_quirks_msi_off.broken_chipset_switches_msi_off_system_wide', timeout=60,
           expect=['ktest: PASS pci_quirks_msi_off.broken_chipset_switches_msi_off_system_wide',
                   'ktest: [0-9]+ passed, 0 failed'])
# The corrections chosen by DMI, on a Toshiba PS5 laptop and on an MSI
# K8T Neo2-FIR with an ASUS P5N32-SLI board name; each row also checks that
# the other's corrections stay off.
ktest_boot('ktest_pci_quirks_dmi_toshiba', 'ktest=pci_quirks_dmi', timeout=60,
           qemu_arg=['-smbios', 'type=1,manufacturer=TOSHIBA,version=PS5'],
           expect=['ktest: [0-9]+ passed, 0 failed, 0 skipped'])
ktest_boot('ktest_pci_quirks_dmi_msi', 'ktest=pci_quirks_dmi', timeout=60,
           qemu_arg=['-smbios', 'type=1,manufacturer=MSI,product=MS-6702E',
                     '-smbios', 'type=2,product=P5N32-SLI PREMIUM'],
           expect=['ktest: [0-9]+ passed, 0 failed, 0 skipped'])

# The PCIe port services on q35 with a root port and an e1000e behind it:
# the port driver's service devices and their drivers, the PME service,
# AER recovery through a test driver's handlers, firmware records and the
# firmware-first decision, the "aer_event" records; ASPM's link record and
# policy parameter. "native" takes the services without a firmware grant;
# the hot-plug driver is kept to slots the firmware calls ejectable (QEMU's
# are not), so that the tests' own driver can take the hot-plug services.
PCIE_ROOT_PORT_AND_ENDPOINT = ['-device', 'pcie-root-port,id=rp1,chassis=1,slot=1', '-device', 'e1000e,bus=rp1']
# A second root port with a PCIe-to-PCI bridge, a third with a switch.
PCIE_BRIDGE_AND_SWITCH = ['-device', 'pcie-root-port,id=rp2,chassis=2,slot=2', '-device', 'pcie-pci-bridge,bus=rp2',
                          '-device', 'pcie-root-port,id=rp3,chassis=3,slot=3', '-device', 'x3130-upstream,id=up1,bus=rp3',
                          '-device', 'xio3130-downstream,id=dn1,bus=up1,chassis=4,slot=4', '-device', 'e1000e,bus=dn1']
ktest_boot('ktest_pcie_services', 'pcie_ports=native pciehp.pciehp_detect_mode=acpi ktest=pcie_port,pcie_aspm,pcie_standin', machine='q35', timeout=120,
           qemu_arg=PCIE_ROOT_PORT_AND_ENDPOINT + PCIE_BRIDGE_AND_SWITCH, expect=[ALL_PASSED])
# Ports bound without services: "compat", and "auto" with no firmware grant.
ktest_boot('ktest_pcie_ports_compat', 'pcie_ports=compat ktest=pcie_port_no_services', machine='q35', timeout=120,
           qemu_arg=PCIE_ROOT_PORT_AND_ENDPOINT, expect=[ALL_PASSED])
# Without MSI the host bridge asks the firmware for no control, so in
# "auto" mode the port is bound without service devices; with QEMU's
# grant the port carries only what was granted.
ktest_boot('ktest_pcie_ports_auto', 'pci=nomsi ktest=pcie_port_no_services', machine='q35', timeout=120,
           qemu_arg=PCIE_ROOT_PORT_AND_ENDPOINT,
           expect=['_OSC: not requesting OS control; OS requires \\[ExtendedConfig ASPM ClockPM MSI\\]', ALL_PASSED])
ktest_boot('ktest_pcie_ports_auto_granted', 'ktest=pcie_port_no_services', machine='q35', timeout=120,
           qemu_arg=PCIE_ROOT_PORT_AND_ENDPOINT, expect=['_OSC: OS now controls', ALL_PASSED])
# No MSI for a port with PME or a hot-plug slot when asked: INTx.
ktest_boot('ktest_pcie_pme_nomsi', 'pcie_ports=native pcie_pme=nomsi ktest=pcie_port_nomsi', machine='q35',
           timeout=120, qemu_arg=PCIE_ROOT_PORT_AND_ENDPOINT, expect=[ALL_PASSED])
ktest_boot('ktest_pcie_hp_nomsi', 'pcie_ports=native pcie_hp=nomsi ktest=pcie_port_nomsi', machine='q35',
           timeout=120, qemu_arg=PCIE_ROOT_PORT_AND_ENDPOINT, expect=[ALL_PASSED])
# "pcie_aspm=off": no link records, the policy cannot change.
ktest_boot('ktest_pcie_aspm_off', 'pcie_aspm=off ktest=pcie_aspm_off', machine='q35', timeout=120,
           qemu_arg=PCIE_ROOT_PORT_AND_ENDPOINT, expect=[ALL_PASSED])
# On the system the port driver's DMI table lists, PME never arrives as
# MSI: the root port's services use INTx.
ktest_boot('ktest_pcie_pme_dmi_nomsi', 'pcie_ports=native ktest=pcie_port_nomsi', machine='q35', timeout=120,
           qemu_arg=PCIE_ROOT_PORT_AND_ENDPOINT + ['-smbios', 'type=1,manufacturer=MICRO-STAR INTERNATIONAL CO.,, LTD,product=U-100'],
           expect=['MSI Wind U-100 detected: will not use MSI for PCIe PME signaling', ALL_PASSED])
# ASPM control taken away after the links were recorded: a driver's
# request only warns, the platform's clearing still forbids every state.
ktest_boot('ktest_pcie_aspm_no_control', 'ktest=pcie_aspm_no_control.disable_warns_while_clear_still_forbids',
           machine='q35', timeout=120, qemu_arg=PCIE_ROOT_PORT_AND_ENDPOINT, expect=[ALL_PASSED])
# Native PCIe hotplug on QEMU's root port: an edu card plugged into the
# empty slot through the monitor is powered, scanned, given its window and
# bound; QEMU's unplug presses the attention button, the slot powers off
# after the button delay and QEMU takes the card away. QEMU's q35 signals
# hotplug on root ports through ACPI unless told to leave it native.
PCIEHP_SLOT = ['-global', 'ICH9-LPC.acpi-pci-hotplug-with-bridge-support=off',
               '-device', 'pcie-root-port,id=rp1,chassis=1,slot=1']
ktest_boot('ktest_pciehp_qemu_hotplug', 'pcie_ports=native ktest=pciehp_qemu', machine='q35', timeout=400,
           qemu_arg=PCIEHP_SLOT,
           monitor_after=[('pciehp_qemu: ready for hot-add', 'device_add edu,bus=rp1,id=hp1'),
                          ('pciehp_qemu: ready for removal', 'device_del hp1')],
           expect=['Slot #1 AttnBtn[+] AttnInd[+] PwrInd[+] PwrCtrl[+] MRL- ', 'Card present on Slot[(]1[)]',
                   'PCI slot #1 - powering off due to button press', 'Card not present on Slot[(]1[)]',
                   ALL_PASSED])
# The hotplug core with a driver of the test's own, and the native driver
# over a stand-in port: what QEMU's root port never does (commands that
# never complete, an MRL sensor, power faults, surprise removal, the
# button's cancel, link events during a power change, polling).
ktest_boot('ktest_pci_hotplug_core_and_standin', 'ktest=pci_hotplug,pciehp_standin', timeout=200,
           expect=[ALL_PASSED])
# Slot detection: "acpi" serves only ports with an ejectable firmware slot
# (QEMU's have none); a word that is none of the three is refused, and
# "pciehp_force" enables an occupied slot at probe (already on here).
ktest_boot('ktest_pciehp_detect_acpi', 'pcie_ports=native pciehp.pciehp_detect_mode=acpi ktest=pciehp_detect',
           machine='q35', timeout=120, qemu_arg=PCIEHP_SLOT + ['-device', 'e1000e,bus=rp1'],
           expect=['pciehp: Using ACPI for slot detection[.]', ALL_PASSED])
boot('pciehp_detect_mode_refused_and_forced',
     append=CONSOLE + ' pcie_ports=native pciehp.pciehp_detect_mode=pcie2 pciehp.pciehp_force=1', machine='q35',
     timeout=120, qemu_arg=PCIEHP_SLOT + ['-device', 'e1000e,bus=rp1'],
     **to_the_end(expect=["pciehp: bad specifier 'pcie2' for pciehp_detect_mode. Use default",
                          'Bypassing BIOS check for pciehp use on 0000:00:02.0',
                          'Already enabled on slot[(]1[)]']))
# ACPI PCI hotplug over namespace nodes and a configuration space of the
# tests' own (bus and device checks, ejects, bridges in slots, stale
# functions, a bridge going away, attention providers, the platform's
# _HPX/_HPP parameters and firmware control, the scan's status and
# power reading and the "_OSC" call beneath them), and the CompactPCI core
# with a stand-in chassis polled and interrupt-driven. The start-up names
# the ACPI hotplug driver.
ktest_boot('ktest_pci_hotplug_acpi_and_cpci', 'ktest=acpiphp,acpi_pcihp,acpi_scan_hp,cpci', timeout=180,
           expect=['acpiphp: ACPI Hot Plug PCI Controller Driver version: 0.5\n', ALL_PASSED])
# "acpiphp.disable": the start-up says so, and no bus gets a bridge record.
ktest_boot('ktest_acpiphp_disabled', 'acpiphp.disable=1 ktest=acpiphp_disabled.no_bridges_are_built', timeout=60,
           expect=['acpiphp: ACPI Hot Plug PCI Controller Driver version: 0.5, disabled by user; please report a bug',
                   ALL_PASSED])
# The slots' files on q35: slot 1 holds an e1000e, slot 2 is empty.
user_test_boot('pci_hotplug_slots_q35', 'pcie_ports=native only=pci_hotplug_slots', machine='q35', timeout=150,
               qemu_arg=PCIEHP_SLOT + ['-device', 'e1000e,bus=rp1', '-device', 'pcie-root-port,id=rp2,chassis=2,slot=2'])
# The port services' files on q35, where the root port carries service
# devices named after it and bound to the PME and AER drivers. The host
# bridge's "_OSC" leaves ASPM to the system, so the policy changes.
user_test_boot('pcie_port_files_q35', 'pcie_ports=native only=pcie_port_files', machine='q35', timeout=150,
               qemu_arg=PCIE_ROOT_PORT_AND_ENDPOINT,
               expect=['_OSC: OS now controls'], expect_not=['disabling ASPM'])
# "pci=off": no configuration mechanism; the subsystem start says so and
# still runs its last step, which says it again at warning level.
ktest_boot('ktest_pci_off', 'pci=off ktest=pci_res.resource_alignment_file_keeps_2047_bytes', timeout=60,
           expect=['PCI: System does not support PCI' + TS + 'PCI: System does not support PCI', ALL_PASSED])

# "pci=conf1,earlydump" on q35: type 1 alone, without MMCONFIG although
# the firmware offers it; the set-up dumps every function before the PCI
# core starts, a function 1 whose function 0 is absent included.
ktest_boot('ktest_pci_config_conf1',
           'pci=conf1,earlydump ktest=pci_direct.sanity_check_on_old_firmware,'
           'pci_mmcfg.type_one_only_refuses_extended_registers',
           machine='q35', timeout=120, qemu_arg=['-device', 'pci-testdev,addr=05.1'],
           expect=['pci 0000:00:05.1 config space:', '  00: 36 1b 05 00 ',
                   'PCI: Using configuration type 1 for base access',
                   ALL_PASSED],
           expect_not=['MMCONFIG at', 'MMCONFIG for', 'pci 0000:00:05.0 config space'])
