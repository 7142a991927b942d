"""Start-up: the banner and command line, the boot shim's refusals, warnings,
bugs, panics and early faults, the log's options, architecture set-up,
boot memory and the first program's command line.

Rows of the table of boots (tests/boot/boots.py, whose head gives the
format), read in its order; the names and constants of the files read
before this one are in scope."""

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

# A boot at the least memory the shim names (make bench prints it): the
# image, loaded at 16 MiB, ends past 38 MiB since the Xen guest came in,
# so the least is 39 MiB; the row fails once the image grows past 39 MiB.
boot('boots_in_39m', **to_the_end(memory='39M', append=CONSOLE, expect=[BANNER], timeout=60))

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
