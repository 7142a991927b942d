"""The initial RAM file system and the root, program execution, kexec and
crash dumps, serial consoles and terminals, SysRq and restarts, and the
machine's devices, firmware and memory nodes.

Rows of the table of boots (tests/boot/boots.py, whose head gives the
format), read in its order; the names and constants of the files read
before this one are in scope."""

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

# An archive larger than the start-up root holds (tmpfs takes half the
# memory counted when it is mounted): the file that no longer fits is
# reported and removed, never left with zeros for the data that did not go
# in.
ktest_boot('initramfs_full_root_is_reported',
    qemu_arg=IN_VIRTUAL_TIME,
    memory='128M',
    initrd=ARCHIVES + '/full-root.cpio.gz',
    words='ktest=initramfs.full_root',
    expect=['Initramfs unpacking failed: write error\n'],
    timeout=120,
)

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

# The braille console: its cases on a recording display, then the 8250
# console of ttyS1 handed to it by a braille choice on the command line,
# every byte of its frames coming back from the line's far end; its sound
# switched on at boot.
ktest_boot('braille_console_on_ttyS1',
    serial2_echo=True,
    words='console=brl=display,ttyS1 braille_console.sound=1 ktest=braille_console,braille_console_line',
    expect=['ktest: PASS braille_console_line[.]the_brl_choice_hands_a_serial_console_to_the_display',
            ALL_PASSED],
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

# The hypervisor console core on a test back end: output and its refused
# and failed pushes, input, the far end's hangup, the console print path,
# the console SysRq prefix, the console slots, the interrupt-driven form,
# a failing first open, resizing and removal under an open tty.
ktest_boot('hvc_console', words='ktest=hvc', timeout=120)
# The hypervisor console chosen on the command line: its registration at
# start-up fails while its slot is empty, and filling the slot registers it
# again, now enabled; the serial console stays the preferred one.
boot('hvc_console_registers_when_its_slot_fills',
    append='console=hvc7 ' + CONSOLE + ' ktest=hvc.console_chosen_on_the_command_line_registers_when_its_slot_fills',
    ktest=True,
    expect=['console .hvc7. enabled', 'ktest: 1 passed, 0 failed, 0 skipped'],
    timeout=120)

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
    ('devs_power_off_q35', 'q35', 'ktest=reboot.power_off', ['ACPI: .supports S0 S3 S4 S5.', 'reboot: Power down']),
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
    ('every_pattern', '39M', ' memtest',
     ['early_memtest: # of tests: 17\n', 'pattern 5641524e4f726c7a\n', 'pattern eeeeeeeeeeeeeeee\n'],
     ['bad mem addr'], 170),
    ('20_passes_wrap', '39M', ' memtest=20', ['early_memtest: # of tests: 20\n', 'pattern 5555555555555555\n'],
     [], 170),
    ('absent_tests_nothing', '39M', '', [], ['early_memtest'], 60),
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
# "noaliencache" on the same machine: no node record gets an alien set, an
# object of the other node's slabs freed here goes straight back to its
# slab, and a second free of it is still caught; the cases that need alien
# arrays say why they skip.
ktest_boot('ktest_slab_two_nodes_noaliencache', memory='512M', smp=2, numa=2,
     words='noaliencache ktest=slab_numa',
     # The skips are pinned on purpose: only the three cases that need
     # alien arrays (full array, reaper, hotplug) may skip here; one more
     # skipping would hide a case that must run without alien sets.
     expect=['ktest: 6 passed, 0 failed, 3 skipped'],
     expect_not=['WARNING: '])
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

# ACPI memory devices: a module QEMU plugs at start-up (not in the
# firmware's memory map) is added by the namespace scan from QEMU's own
# memory device, bound to it, brought online, and ejected through the
# firmware, which takes it offline, removes it and unplugs it; devices of
# the test's own cover the merging of ranges and the refusals; boot
# memory is only bound. With acpi_no_memhotplug the handler claims the
# devices and does nothing.
ktest_boot('ktest_acpi_memory_device_with_a_module', memory='256M,slots=2,maxmem=1G',
     qemu_arg=['-object', 'memory-backend-ram,id=mem1,size=128M', '-device', 'pc-dimm,id=dimm1,memdev=mem1'],
     words='ktest=acpi_memhotplug',
     expect=['acpi_memhotplug ktest: firmware module plugged, onlined and ejected\n',
             'ktest: 6 passed, 0 failed, 0 skipped'],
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

# The AGP backend and the agpgart device over a stand-in AGP 3.5 bridge
# and AGP 3.0 card (QEMU has no AGP); "agp=off" refuses every bridge and
# keeps the banner quiet.
ktest_boot('ktest_agp', 'ktest=agp,agpgart', expect=['Varno agpgart interface v0.103\n', ALL_PASSED])
ktest_boot('ktest_agp_off', 'agp=off ktest=agp.bridge_refused_after_off_at_boot', expect=[ALL_PASSED],
           expect_not=['Varno agpgart interface'])

# The AMD64, VIA, SiS and Intel bridge drivers and the Intel graphics
# translation table over stand-in bridges and graphics devices (QEMU has
# none of them), and the GART IOMMU sharing the aperture with the AMD64
# driver; on q35 too, whose host bridge the Intel driver's table names.
AGP_CHIPSETS = 'ktest=agp_amd64,via_agp,sis_agp,intel_agp,intel_gtt,gart'
ktest_boot('ktest_agp_chipsets', AGP_CHIPSETS, expect=[ALL_PASSED])
ktest_boot('ktest_agp_chipsets_q35', 'ktest=intel_agp,intel_gtt', machine='q35', expect=[ALL_PASSED])
# Asked to try any bridge, the AMD64 driver finds no northbridge to
# translate for and gives up without the hint.
ktest_boot('ktest_agp_amd64_try_unsupported_without_northbridges',
           'amd64_agp.agp_try_unsupported=1 ktest=intel_agp.the_machines_own_host_bridge_is_left_alone',
           expect=[ALL_PASSED], expect_not=['agpgart: No supported AGP bridge found.'])

# "pnpacpi=off" registers no PnP ACPI protocol and makes no PnP devices of
# the namespace: its in-kernel tests skip, and the "pnp" bus stays.
ktest_boot('pnpacpi_off_registers_no_protocol', 'pnpacpi=off ktest=pnpacpi,pnp',
           expect=['pnp: PnP ACPI: disabled\n', 'skipped: the PnP ACPI protocol is off on this boot'],
           expect_not=['pnp: PnP ACPI init'], timeout=120)
# Without PnP devices of the namespace the keyboard controller's detection
# finds nothing of the machine's own, so every one of its tests runs.
ktest_boot('ktest_i8042_pnp_without_firmware_devices', 'pnpacpi=off ktest=i8042_pnp',
           expect=['i8042: PNP: No PS/2 controller found. Probing ports directly.\n', ALL_PASSED], timeout=120)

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
# The VGA arbiter on the machine's adapter, the boot device, and on
# stand-in functions; without an adapter there is no default device.
ktest_boot('vgaarb_ktests', 'ktest=vgaarb', timeout=300,
    expect=['vgaarb: setting as boot device: PCI:0000:00:02.0',
            'vgaarb: device added: PCI:0000:00:02.0,decodes=io[+]mem,owns=io[+]mem,locks=none',
            'vgaarb: loaded',
            'PASS vgaarb.the_file_protocol_locks_refuses_and_releases_at_close',
            'PASS vgaarb.the_boot_adapter_is_the_default_device'])
ktest_boot('vgaarb_ktests_without_a_card', 'ktest=vgaarb', qemu_arg=['-vga', 'none'], timeout=300,
    expect=['PASS vgaarb.without_an_adapter_there_is_no_default'],
    expect_not=['vgaarb: setting as boot device: PCI:0000:00'])
# The graphics switcheroo with stand-in adapters and handler.
ktest_boot('vga_switcheroo_ktests', 'ktest=vga_switcheroo', timeout=300,
    expect=['vga_switcheroo: setting delayed switch to client 1',
            'PASS vga_switcheroo.a_refused_delayed_switch_completes_when_processed',
            'PASS vga_switcheroo.a_handler_and_exactly_two_graphics_clients_enable_switching'])
