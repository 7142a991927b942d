/*
 * Layout of the kernel image.
 *
 * The image is linked at 0xffffffff81000000 for physical 0x1000000; the
 * entry code copes with any other 2 MiB-aligned load address. Everything
 * from __init_begin to __init_end is start-up code and data, freed once
 * start-up is over. The per-CPU template is linked at 0 and loaded inside
 * the start-up area.
 */
OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)
ENTRY(phys_startup_64)

__START_KERNEL_map = 0xffffffff80000000;
LOAD_PHYSICAL_ADDR = 0x1000000;

PHDRS {
	text PT_LOAD FLAGS(5);
	data PT_LOAD FLAGS(6);
	init PT_LOAD FLAGS(7);
	percpu PT_LOAD FLAGS(6);
	initrest PT_LOAD FLAGS(7);
	bss PT_LOAD FLAGS(6);
	note PT_NOTE FLAGS(4);
}

SECTIONS
{
	. = __START_KERNEL_map + LOAD_PHYSICAL_ADDR;
	phys_startup_64 = startup_64 - __START_KERNEL_map;

	.text : AT(ADDR(.text) - __START_KERNEL_map) {
		_text = .;
		KEEP(*(.head.text))
		_stext = .;
		*(.text.hot .text.hot.*)
		*(.text .text.*)
		. = ALIGN(8);
		__lock_text_start = .;
		*(.spinlock.text)
		__lock_text_end = .;
		. = ALIGN(8);
		__sched_text_start = .;
		*(.sched.text)
		__sched_text_end = .;
		. = ALIGN(8);
		__kprobes_text_start = .;
		*(.kprobes.text)
		__kprobes_text_end = .;
		. = ALIGN(8);
		__irqentry_text_start = .;
		*(.irqentry.text)
		__irqentry_text_end = .;
		. = ALIGN(8);
		__entry_text_start = .;
		*(.entry.text)
		__entry_text_end = .;
		*(.text.unlikely .text.unlikely.*)
		*(.fixup)
		_etext = .;
	} :text

	. = ALIGN(4096);
	.rodata : AT(ADDR(.rodata) - __START_KERNEL_map) {
		__start_rodata = .;
		*(.rodata .rodata.*)
		. = ALIGN(8);
		__start_ktest_cases = .;
		KEEP(*(.ktest_cases))
		__stop_ktest_cases = .;
		. = ALIGN(8);
		/* The PCI fix-up table: one run per phase, in this order. */
		__start_pci_fixups_early = .;
		KEEP(*(.pci_fixup_early))
		__end_pci_fixups_early = .;
		__start_pci_fixups_header = .;
		KEEP(*(.pci_fixup_header))
		__end_pci_fixups_header = .;
		__start_pci_fixups_final = .;
		KEEP(*(.pci_fixup_final))
		__end_pci_fixups_final = .;
		__start_pci_fixups_enable = .;
		KEEP(*(.pci_fixup_enable))
		__end_pci_fixups_enable = .;
		__start_pci_fixups_resume = .;
		KEEP(*(.pci_fixup_resume))
		__end_pci_fixups_resume = .;
		__start_pci_fixups_resume_early = .;
		KEEP(*(.pci_fixup_resume_early))
		__end_pci_fixups_resume_early = .;
		__start_pci_fixups_suspend = .;
		KEEP(*(.pci_fixup_suspend))
		__end_pci_fixups_suspend = .;
		__start_pci_fixups_suspend_late = .;
		KEEP(*(.pci_fixup_suspend_late))
		__end_pci_fixups_suspend_late = .;
		. = ALIGN(8);
		/* Functions kernel probes may not be placed in. */
		__start_kprobe_blacklist = .;
		KEEP(*(_kprobe_blacklist))
		__stop_kprobe_blacklist = .;
		. = ALIGN(8);
		/* The stand-in hypervisor's handler records. */
		__start_xen_standin_ops = .;
		KEEP(*(.xen_standin_ops))
		__stop_xen_standin_ops = .;
		. = ALIGN(8);
		__start___param = .;
		KEEP(*(__param))
		__stop___param = .;
		. = ALIGN(8);
		/* Version strings of built-in code, for /sys/module. */
		__start___modver = .;
		KEEP(*(__modver))
		__stop___modver = .;
	} :data

	. = ALIGN(16);
	__ex_table : AT(ADDR(__ex_table) - __START_KERNEL_map) {
		__start___ex_table = .;
		KEEP(*(__ex_table))
		__stop___ex_table = .;
	}

	. = ALIGN(8);
	__bug_table : AT(ADDR(__bug_table) - __START_KERNEL_map) {
		__start___bug_table = .;
		KEEP(*(__bug_table))
		__stop___bug_table = .;
	}

	. = ALIGN(8);
	__ksymtab : AT(ADDR(__ksymtab) - __START_KERNEL_map) {
		__start___ksymtab = .;
		KEEP(*(SORT(___ksymtab+*)))
		__stop___ksymtab = .;
	}
	__kcrctab : AT(ADDR(__kcrctab) - __START_KERNEL_map) {
		__start___kcrctab = .;
		KEEP(*(SORT(___kcrctab+*)))
		__stop___kcrctab = .;
	}
	__ksymtab_strings : AT(ADDR(__ksymtab_strings) - __START_KERNEL_map) {
		KEEP(*(__ksymtab_strings))
	}
	/* The image's ELF notes (its build ID), read back through /sys/kernel/notes. */
	. = ALIGN(4);
	.notes : AT(ADDR(.notes) - __START_KERNEL_map) {
		__start_notes = .;
		KEEP(*(.note.*))
		__stop_notes = .;
	} :data :note
	__end_rodata = .;

	. = ALIGN(4096);
	.data : AT(ADDR(.data) - __START_KERNEL_map) {
		_sdata = .;
		. = ALIGN(16384);
		KEEP(*(.data..init_task))
		. = ALIGN(4096);
		*(.data..page_aligned)
		/* Data no hibernation image holds: whole pages of their own. */
		. = ALIGN(4096);
		__nosave_begin = .;
		*(.data..nosave)
		. = ALIGN(4096);
		__nosave_end = .;
		*(.data .data.[!.]*)
		*(.data..read_mostly)
		*(.data..cacheline_aligned)
		/* Dynamic-debug print sites, one run per source file. */
		. = ALIGN(8);
		__start___verbose = .;
		KEEP(*(__verbose))
		__stop___verbose = .;
		/* The built-in trace events, one pointer each. */
		. = ALIGN(8);
		__start_ftrace_events = .;
		KEEP(*(_ftrace_events))
		__stop_ftrace_events = .;
		/* The built-in tracepoints, one pointer each. */
		. = ALIGN(8);
		__start___tracepoints_ptrs = .;
		KEEP(*(__tracepoints_ptrs))
		__stop___tracepoints_ptrs = .;
		/* Print formats and trace-point strings, one pointer each. */
		. = ALIGN(8);
		__start___trace_bprintk_fmt = .;
		KEEP(*(__trace_printk_fmt))
		__stop___trace_bprintk_fmt = .;
		__start___tracepoint_str = .;
		KEEP(*(__tracepoint_str))
		__stop___tracepoint_str = .;
		/* Jump-label sites, sorted by key at start-up. */
		. = ALIGN(8);
		__start___jump_table = .;
		KEEP(*(__jump_table))
		__stop___jump_table = .;
		_edata = .;
	} :data

	/* No global constructors: start-up order is the initcall order. */
	.init_array : AT(ADDR(.init_array) - __START_KERNEL_map) {
		*(.init_array .init_array.* .ctors .ctors.* .fini_array .fini_array.* .dtors .dtors.*)
	}
	ASSERT(SIZEOF(.init_array) == 0, "the image has global constructors or destructors")

	/*
	 * Where each recorded LOCK prefix is: kept, on pages of its own, while
	 * a lone processor may still be joined by another; freed otherwise.
	 */
	. = ALIGN(4096);
	.smp_locks : AT(ADDR(.smp_locks) - __START_KERNEL_map) {
		__smp_locks = .;
		KEEP(*(.smp_locks))
		. = ALIGN(4096);
		__smp_locks_end = .;
	}

	. = ALIGN(4096);
	__init_begin = .;
	.init.text : AT(ADDR(.init.text) - __START_KERNEL_map) {
		_sinittext = .;
		*(.init.text .init.text.*)
		_einittext = .;
		/* Replacement code, copied over the sites at start-up. */
		*(.altinstr_replacement)
	} :init
	.init.data : AT(ADDR(.init.data) - __START_KERNEL_map) {
		*(.init.data .init.data.*)
		*(.init.rodata .init.rodata.*)
		/* The IOMMU detection entries, sorted in place at start-up. */
		. = ALIGN(8);
		__iommu_table = .;
		KEEP(*(.iommu_table))
		__iommu_table_end = .;
		. = ALIGN(16);
		__setup_start = .;
		KEEP(*(.init.setup))
		__setup_end = .;
		__initcall_start = .;
		KEEP(*(.initcallearly.init))
		__initcall0_start = .;
		KEEP(*(.initcall0.init)) KEEP(*(.initcall0s.init))
		__initcall1_start = .;
		KEEP(*(.initcall1.init)) KEEP(*(.initcall1s.init))
		__initcall2_start = .;
		KEEP(*(.initcall2.init)) KEEP(*(.initcall2s.init))
		__initcall3_start = .;
		KEEP(*(.initcall3.init)) KEEP(*(.initcall3s.init))
		__initcall4_start = .;
		KEEP(*(.initcall4.init)) KEEP(*(.initcall4s.init))
		__initcall5_start = .;
		KEEP(*(.initcall5.init)) KEEP(*(.initcall5s.init))
		KEEP(*(.initcallrootfs.init))
		__initcall6_start = .;
		KEEP(*(.initcall6.init)) KEEP(*(.initcall6s.init))
		__initcall7_start = .;
		KEEP(*(.initcall7.init)) KEEP(*(.initcall7s.init))
		__initcall_end = .;
		__con_initcall_start = .;
		KEEP(*(SORT_BY_NAME(.con_initcall.init.*)))
		__con_initcall_end = .;
		/* The code-patching tables, applied once at start-up. */
		. = ALIGN(8);
		__alt_instructions = .;
		KEEP(*(.altinstructions))
		__alt_instructions_end = .;
		. = ALIGN(8);
		__parainstructions = .;
		KEEP(*(.parainstructions))
		__parainstructions_end = .;
		/* The traceable call sites, copied into records at start-up. */
		. = ALIGN(8);
		__start_mcount_loc = .;
		KEEP(*(__mcount_loc))
		__stop_mcount_loc = .;
		*(.exit.text .exit.data)
	}

	. = ALIGN(4096);
	__per_cpu_load = .;
	.data..percpu 0 : AT(__per_cpu_load - __START_KERNEL_map) {
		__per_cpu_start = .;
		KEEP(*(.data..percpu..first))
		. = ALIGN(4096);
		*(.data..percpu..page_aligned)
		*(.data..percpu..read_mostly)
		*(.data..percpu)
		*(.data..percpu..shared_aligned)
		__per_cpu_end = .;
	} :percpu
	. = __per_cpu_load + SIZEOF(.data..percpu);

	/* The boot processor runs on the template until its area exists. */
	init_per_cpu__irq_stack_union = irq_stack_union + __per_cpu_load;
	init_per_cpu__gdt_page = gdt_page + __per_cpu_load;

	. = ALIGN(4096);
	.init.end : AT(ADDR(.init.end) - __START_KERNEL_map) {
		*(.init.page_aligned)
		. = ALIGN(4096);
		__init_end = .;
	} :initrest

	.bss : AT(ADDR(.bss) - __START_KERNEL_map) {
		__bss_start = .;
		*(.bss..page_aligned)
		*(.bss .bss.*)
		*(COMMON)
		. = ALIGN(8);
		__bss_stop = .;
		/*
		 * The brk area: start-up memory handed out by extend_brk before
		 * the boot memory allocator works. Subsystems reserve their
		 * share with RESERVE_BRK; the slop absorbs alignment.
		 */
		. = ALIGN(4096);
		__brk_base = .;
		. += 64 * 1024;
		*(.brk_reservation)
		__brk_limit = .;
		/*
		 * The flat image carries this section zeroed and padded to
		 * the page, so its length is the image's footprint up to _end.
		 */
		. = ALIGN(4096);
	} :bss
	_end = .;

	/* Debugging information, not loaded. */
	.comment 0 : { *(.comment) }
	.debug_aranges 0 : { *(.debug_aranges) }
	.debug_info 0 : { *(.debug_info .gnu.linkonce.wi.*) }
	.debug_abbrev 0 : { *(.debug_abbrev) }
	.debug_line 0 : { *(.debug_line .debug_line.* .debug_line_end) }
	.debug_frame 0 : { *(.debug_frame) }
	.debug_str 0 : { *(.debug_str) }
	.debug_loc 0 : { *(.debug_loc) }
	.debug_macinfo 0 : { *(.debug_macinfo) }
	.debug_ranges 0 : { *(.debug_ranges) }
	.debug_addr 0 : { *(.debug_addr) }
	.debug_line_str 0 : { *(.debug_line_str) }
	.debug_loclists 0 : { *(.debug_loclists) }
	.debug_macro 0 : { *(.debug_macro) }
	.debug_names 0 : { *(.debug_names) }
	.debug_rnglists 0 : { *(.debug_rnglists) }
	.debug_str_offsets 0 : { *(.debug_str_offsets) }
	.symtab 0 : { *(.symtab) }
	.strtab 0 : { *(.strtab) }
	.shstrtab 0 : { *(.shstrtab) }

	/* A kernel linked without position independence has none of these. */
	.got : { *(.got) *(.igot.*) }
	.got.plt : { *(.got.plt) }
	.plt : { *(.plt) *(.plt.*) *(.iplt) }
	.rela.dyn : { *(.rela.*) }

	/DISCARD/ : {
		*(.eh_frame) *(.eh_frame_hdr) *(.discard) *(.discard.*)
	}
}

ASSERT(SIZEOF(.got) == 0 && SIZEOF(.got.plt) == 0 && SIZEOF(.plt) == 0 && SIZEOF(.rela.dyn) == 0,
       "the image needs a GOT, PLT or dynamic relocations")
ASSERT(irq_stack_union == 0, "irq_stack_union is not the first per-CPU variable")
ASSERT(_text == startup_64, "startup_64 is not the first byte of the image")
ASSERT(_end - __START_KERNEL_map <= 512 * 1024 * 1024, "the image does not fit its 512 MiB mapping")
