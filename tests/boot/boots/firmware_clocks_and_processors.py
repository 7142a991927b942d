"""Firmware tables and interrupt controllers, clocks and timers, FPU
switching, secondary processors and their partitions, and in-kernel tests
whose boots must show what they print.

Rows of the table of boots (tests/boot/boots.py, whose head gives the
format), read in its order; the names and constants of the files read
before this one are in scope."""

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

# ACPI: the interpreter
# Definition blocks the tests build: every family of operators, fields,
# results in the caller's buffer, and malformed blocks and methods, each
# refused with its status.
ktest_boot('acpi_aml_interpreter', words='ktest=acpi_aml', timeout=120)
# QEMU's own DSDT and SSDTs loaded into the namespace, on both machines.
for machine in ('pc', 'q35'):
    ktest_boot(f'acpi_aml_qemu_namespace_{machine}', machine=machine, words='ktest=acpi_qemu_namespace',
        timeout=90)


# ACPI: platform error interfaces
# The action-table base, the error source table, generic error sources,
# the serialisation store and the extended error log, against tables,
# registers and status blocks the tests build, on both machines. The
# boot options turn the error source table and the store off, and the
# generic source driver then stays away.
for machine in ('pc', 'q35'):
    ktest_boot(f'acpi_apei_ktest_{machine}', machine=machine, words='ktest=apei,hest,ghes,erst,extlog',
        timeout=120)
boot('acpi_apei_tables_turned_off_by_boot_options', **to_the_end(
    append=CONSOLE + ' hest_disable erst_disable',
    expect=[
        'ERST: Error Record Serialization Table .ERST. support is disabled.\n',
        'GHES: HEST is not enabled!\n',
    ],
    expect_not=['GHES: APEI firmware first mode'],
    timeout=60,
))

# ACPI: the OS services layer
# The layer's services on both machines: shared mappings, the
# interpreter's accesses, the SCI rules, the work queues and the _OSI
# list; platform devices, the CMOS region and the boot logo directory.
# At start-up the feature strings this system supports are added.
for machine in ('pc', 'q35'):
    ktest_boot(f'ktest_acpi_osl_{machine}', machine=machine, words='ktest=acpi_osl,acpi_platform',
        expect=['ACPI: Added _OSI.Module Device.\n', 'ACPI: Added _OSI.Processor Aggregator Device.\n'],
        timeout=120)
# "acpi_osi=" choices: "!" disables the vendor strings at start-up and a
# later value adds one back; "!" before a string the kit knows deletes it.
boot('acpi_osi_vendor_strings_off_and_one_back', **to_the_end(
    append=CONSOLE + ' acpi_osi=! acpi_osi="Windows 2009" acpi_osi="!Windows 2006"',
    expect=['ACPI: Disabled all _OSI OS vendors\n', 'ACPI: Added _OSI.Windows 2009.\n',
            'ACPI: Deleted _OSI.Windows 2006.\n'],
    timeout=60,
))
# An empty "acpi_osi=" disables _OSI: later values change nothing.
boot('acpi_osi_empty_disables_osi', **to_the_end(
    append=CONSOLE + ' acpi_osi= acpi_osi="Windows 2009"',
    expect=['ACPI: _OSI method disabled\n'],
    expect_not=['ACPI: Added _OSI.Windows 2009.'],
    timeout=60,
))
# The options that set flags of the interpreter say so.
boot('acpi_interpreter_flag_options', **to_the_end(
    append=CONSOLE + ' acpica_no_return_repair acpi_no_static_ssdt acpi_no_auto_serialize',
    expect=['ACPI: static SSDT installation disabled\n',
            'ACPI: ACPI: Predefined validation mechanism disabled\n',
            'ACPI: auto-serialization disabled\n'],
    timeout=60,
))
# Replacement tables from the initial RAM disk: the good one is taken and
# each bad one refused with its reason, in the archive's order.
boot('acpi_initrd_table_override_checks', **to_the_end(
    initrd="${build}/tests/boot/acpi-override.cpio",
    append=CONSOLE,
    expect=['WAET ACPI table found in initrd .kernel/firmware/acpi/good.dat..0x28.\n',
            'ACPI OVERRIDE: Table smaller than ACPI header .kernel/firmware/acpi/short.dat.\n',
            'ACPI OVERRIDE: Unknown signature .kernel/firmware/acpi/unknown.dat.\n',
            'ACPI OVERRIDE: File length does not match table length .kernel/firmware/acpi/badlen.dat.\n',
            'ACPI OVERRIDE: Bad table checksum .kernel/firmware/acpi/badsum.dat.\n'],
    timeout=60,
))


# ACPI: device power, companions, resources and docks
# Power resources and device power states, companion binding, "_CRS"
# conversion, docking stations and containers, on definition blocks the
# tests load and on QEMU's own devices, on both machines.
for machine in ('pc', 'q35'):
    ktest_boot(f'ktest_acpi_device_power_{machine}', machine=machine,
        words='ktest=acpi_device_power,acpi_glue,acpi_resources,acpi_dock,acpi_container',
        expect=[ALL_PASSED], expect_not=['WARNING: ', 'BUG'], timeout=120)

# ACPI: PCI root bridges, interrupt routing and PnP
# On both machines the host bridge is attached from the namespace and its
# bus scanned through it, PCI interrupts are routed by "_PRT" and the
# interrupt links, and the ISA devices become PnP devices. "pci=noacpi"
# and "acpi=noirq" keep the BIOS table's routing (the first also the
# legacy scan); the tests that need ACPI routing skip there.
for machine in ('pc', 'q35'):
    ktest_boot(f'acpi_pci_root_irq_link_pnp_{machine}', machine=machine,
        words='ktest=acpi_pci_root,acpi_pci_irq,acpi_pci_link,pnpacpi',
        expect=[
            'ACPI: PCI Root Bridge .PCI0. .domain 0000 .bus 00-ff..\n',
            'PCI: Using ACPI for IRQ routing\n',
            'pnp: PnP ACPI: found [1-9][0-9]* devices\n',
        ],
        expect_not=['ktest: SKIP acpi_pci', 'ktest: SKIP pnpacpi', 'can.t derive routing'],
        timeout=120)
for words, machine in (('pci=noacpi', 'pc'), ('acpi=noirq', 'pc'), ('pci=noacpi', 'q35')):
    ktest_boot(f'acpi_pci_legacy_road_{words.replace("=", "_")}_{machine}', machine=machine,
        words=f'{words} ktest=acpi_pci_irq,pci_irq',
        expect=['skipped: ACPI does not route PCI interrupts on this boot'],
        expect_not=['PCI: Using ACPI for IRQ routing'],
        timeout=120)
# The CMOS clock on both roads: the PnP device of the namespace's
# PNP0B00, and with "pnpacpi=off" the platform device, each with its
# ports claimed by the driver.
for words in ('', 'pnpacpi=off'):
    ktest_boot('acpi_pnp_cmos_clock' + ('_pnpacpi_off' if words else ''),
        words=f'{words} ktest=cmos.clock_is_registered_as_a_platform_device'.strip(),
        expect=['ktest: PASS cmos.clock_is_registered_as_a_platform_device'],
        timeout=120)
    # Its device files, battery-backed memory sized by the ports it decodes.
    user_test_boot('acpi_pnp_cmos_clock_files' + ('_pnpacpi_off' if words else ''),
        f'{words} only=rtc'.strip(), timeout=150)
# With "noapic" ACPI still routes, through the 8259 model: the links keep
# the IRQs the firmware set (no balancing).
ktest_boot('acpi_pci_irq_noapic_pc', words='noapic ktest=acpi_pci_irq,acpi_pci_link',
    expect=['PCI: Using ACPI for IRQ routing\n', 'ktest: [0-9]+ passed, 0 failed'],
    expect_not=['ktest: SKIP acpi_pci'],
    timeout=120)

# ACPI: sleep states, sysfs files and events, embedded controller, video
# and LPSS
# On both machines: the sleep states QEMU's tables offer (S3 and S4
# unless disabled, S5), suspend to RAM stopping where no wake-up code is
# set up, the table files and counters, the netlink family and
# /proc/acpi/wakeup, the embedded controller against an emulated one, and
# video and LPSS devices of tables the tests load.
for machine in ('pc', 'q35'):
    ktest_boot(f'acpi_sleep_sysfs_ec_video_lpss_{machine}', machine=machine,
        words='ktest=acpi_sleep,acpi_sysfs,acpi_ec,acpi_video,acpi_lpss',
        expect=['ACPI: .supports S0 S3 S4 S5.\n', 'ktest: [0-9]+ passed, 0 failed'],
        expect_not=['WARNING: ', 'BUG'], timeout=120)
# "acpi_sleep=old_ordering" prepares the firmware at begin, where suspend
# to RAM stops for want of wake-up code.
ktest_boot('acpi_sleep_old_ordering_pc', words='acpi_sleep=old_ordering ktest=acpi_sleep',
    expect=['ktest: PASS acpi_sleep.old_ordering_prepares_the_firmware_at_begin',
            'ktest: [0-9]+ passed, 0 failed'], timeout=120)
# A firmware without _S3 offers S0 S4 S5, and suspend to RAM is not valid.
ktest_boot('acpi_sleep_without_s3_pc', words='ktest=acpi_sleep',
    qemu_arg=['-global', 'PIIX4_PM.disable_s3=1'],
    expect=['ACPI: .supports S0 S4 S5.\n', 'ktest: [0-9]+ passed, 0 failed'], timeout=120)
# The system-suspend sequence with a platform of the test's own, on two
# processors: the second is taken down for the entry and comes back (the
# console is suspended meanwhile, so the test itself counts the processors).
ktest_boot('ktest_suspend_sequence', smp=2,
    words='ktest=suspend.the_platform_enters_on_the_boot_processor_alone_with_interrupts_off',
    expect=['ktest: [0-9]+ passed, 0 failed'],
    expect_not=['WARNING: ', 'BUG'], timeout=120)



# ACPI: the kit's resources, hardware and events
# Resource templates of blocks the tests load and of QEMU's devices,
# "_SRS" and "_PRT"; the PM timer, ACPI mode and the sleep type values of
# QEMU's FADT and DSDT; the PM timer's fixed event through the SCI, the
# GPE blocks and their calls, the global lock, notifications and region
# handlers; on both machines.
for machine in ('pc', 'q35'):
    ktest_boot(f'acpi_kit_{machine}', machine=machine,
        words='ktest=acpi_kit_resources,acpi_kit_hardware,acpi_kit_events',
        expect=['ktest: [0-9]+ passed, 0 failed'], expect_not=['WARNING: ', 'BUG'], timeout=120)

# ACPI: bus and scan
# On both machines: device objects made from QEMU's namespace (the root,
# the system bus, the host bridge, the fixed power button), and from
# definition blocks the tests load: identifiers, bus ids, power and
# wake-up data, sysfs files, hot-plug events and eject with their "_OST"
# reports, notifications, deleted nodes; the generic "_OSC" call and the
# evaluation helpers; processor objects attached to their CPUs.
for machine in ('pc', 'q35'):
    ktest_boot(f'acpi_bus_scan_processors_{machine}', machine=machine,
        words='ktest=acpi_scan,acpi_bus,acpi_utils,acpi_processor',
        expect=[ALL_PASSED], expect_not=['WARNING: ', 'BUG'], timeout=120)
