// First C++ code of the boot processor: early exceptions, the on-demand
// direct mapping, the copy of the boot-parameter block and the hand-over to
// the generic start-up.
#include <asm/bootparam.h>
#include <asm/desc.h>
#include <asm/microcode.h>
#include <asm/page.h>
#include <asm/processor.h>
#include <asm/setup.h>
#include <varno/boot_phases.h>
#include <varno/bug.h>
#include <varno/dump_stack.h>
#include <varno/extable.h>
#include <varno/init.h>
#include <varno/memblock.h>
#include <varno/printk.h>
#include <varno/start_kernel.h>
#include <varno/string.h>
#include <varno/types.h>

extern "C" {
extern pgd_t early_level4_pgt[PTRS_PER_PGD];
extern pgd_t init_level4_pgt[PTRS_PER_PGD];
extern pmd_t early_dynamic_pgts[][PTRS_PER_PMD];
extern pmdval_t early_pmd_flags;
extern const char early_idt_handlers[NUM_EXCEPTION_VECTORS][9];
extern int early_recursion_flag;
}

static constexpr unsigned int EARLY_DYNAMIC_PAGE_TABLES = 64;

// Next free page of the on-demand pool; pages 0 and 1 held the entry code's
// identity mapping.
static unsigned int next_early_pgt __initdata = 2;

// The physical address of an image object.
template <typename T>
static unsigned long image_phys(T *p)
{
	return reinterpret_cast<unsigned long>(p) - __START_KERNEL_map + phys_base;
}

extern "C" void __init reset_early_page_tables(void)
{
	for (unsigned int i = 0; i < PTRS_PER_PGD - 1; i++)
		early_level4_pgt[i].pgd = 0;
	next_early_pgt = 0;
	native_write_cr3(image_phys(early_level4_pgt));
}

// Takes the next pool page for a table entry that is empty, recycling the
// whole pool when it runs out. Returns null when the mapping was reset and
// the walk must start over.
static unsigned long *__init early_table_for(unsigned long *entry)
{
	if (*entry)
		return reinterpret_cast<unsigned long *>((*entry & PAGE_MASK & ~_PAGE_NX) -
							 phys_base + __START_KERNEL_map);
	if (next_early_pgt >= EARLY_DYNAMIC_PAGE_TABLES) {
		reset_early_page_tables();
		return nullptr;
	}
	unsigned long *table = reinterpret_cast<unsigned long *>(early_dynamic_pgts[next_early_pgt++]);
	for (unsigned int i = 0; i < PTRS_PER_PMD; i++)
		table[i] = 0;
	*entry = image_phys(table) + _KERNPG_TABLE;
	return table;
}

// Maps the 2 MiB page holding a direct-mapping address.
extern "C" int __init early_make_pgtable(unsigned long address)
{
	unsigned long physaddr = address - __PAGE_OFFSET;

	if (physaddr >= (1UL << MAX_PHYSMEM_BITS) || address < __PAGE_OFFSET)
		return -1;
	if (native_read_cr3() != image_phys(early_level4_pgt))
		return -1;

	for (;;) {
		unsigned long *pud = early_table_for(
			&early_level4_pgt[(address >> PGDIR_SHIFT) & (PTRS_PER_PGD - 1)].pgd);
		if (!pud)
			continue;
		unsigned long *pmd = early_table_for(&pud[(address >> PUD_SHIFT) & (PTRS_PER_PUD - 1)]);
		if (!pmd)
			continue;
		unsigned long *slot = &pmd[(address >> PMD_SHIFT) & (PTRS_PER_PMD - 1)];
		unsigned long entry = (physaddr & PMD_MASK) + early_pmd_flags;
		// Already mapped: the fault was not for a missing page (say, an
		// instruction fetch from the no-execute direct mapping), and
		// writing the same entry again would only fault again forever.
		if (*slot == entry)
			return -1;
		*slot = entry;
		return 0;
	}
}

// An invalid opcode at an assertion site: report_bug() prints the report
// from the bug table. A warning resumes after the two-byte ud2; a fatal bug
// (or a ud2 the table does not know) goes on to the early exception report
// and halts, as there is no task to kill yet.
extern "C" int __init early_fixup_bug(unsigned long *ip)
{
	constexpr unsigned long ud2_length = 2;

	if (report_bug(*ip, nullptr) != BUG_TRAP_TYPE_WARN)
		return 0;
	*ip += ud2_length;
	return 1;
}

// Prints the early exception and stops. The frame holds the vector, error
// code, RIP and CS as the stubs and the processor pushed them.
//
// The report ends with the two lines a panic starts and ends with: there is
// no task to kill and nothing to go on with, so the machine is as dead as
// after a panic, and whoever watches the console for the end of a panic
// (make run, the boot tests) sees this one end too rather than waiting on a
// halted processor forever.
extern "C" void __init early_exception_report(unsigned long *frame)
{
	const unsigned long vector = frame[0];
	early_printk("PANIC: early exception %02lx rip %lx:%lx error %lx cr2 %lx\n", vector,
		     frame[3], frame[2], frame[1], native_read_cr2());
	if (early_recursion_flag < 2) {
		dump_stack();
		early_printk("RIP %pS\n", reinterpret_cast<void *>(frame[2]));
	}
	early_printk("Kernel panic - not syncing: early exception %02lx\n", vector);
	early_printk("---[ end Kernel panic - not syncing: early exception %02lx\n", vector);
	halt_forever();
}

// Zeroes the fields a careless boot loader may leave stale.
static void __init sanitize_boot_params(struct boot_params *bp)
{
	if (!bp->sentinel)
		return;
	auto *raw = reinterpret_cast<unsigned char *>(bp);
	memset(raw + 0x0c0, 0, 0x1c0 - 0x0c0);
	memset(raw + 0x1eb, 0, 0x1f1 - 0x1eb);
	memset(raw + 0x268, 0, 0x290 - 0x268);
	memset(raw + 0xcd0, 0, 0xd00 - 0xcd0);
	memset(raw + 0xeec, 0, 0x1000 - 0xeec);
}

extern "C" void __init copy_bootdata(char *real_mode_data)
{
	memcpy(&boot_params, real_mode_data, sizeof(boot_params));
	sanitize_boot_params(&boot_params);
	unsigned long cmd_line_ptr = boot_params.hdr.cmd_line_ptr |
				     (static_cast<unsigned long>(boot_params.ext_cmd_line_ptr) << 32);
	if (cmd_line_ptr) {
		const char *command_line = static_cast<const char *>(__va(cmd_line_ptr));
		memcpy(boot_command_line, command_line, COMMAND_LINE_SIZE);
		// A boot loader that left the line unterminated must not make
		// every later reader run off its end.
		boot_command_line[COMMAND_LINE_SIZE - 1] = '\0';
	}
}

extern "C" void __init x86_64_start_kernel(char *real_mode_data)
{
	const u64 entry_cycles = get_cycles();
	reset_early_page_tables();

	// The boot shim does not carry the uninitialised data: it is zeroed
	// here, once.
	memset(__bss_start, 0, static_cast<size_t>(__bss_stop - __bss_start));
	boot_entry_cycles = entry_cycles;

	for (unsigned int i = 0; i < NUM_EXCEPTION_VECTORS; i++) {
		idt_table[i] = make_intr_gate(early_idt_handlers[i], __KERNEL_CS);
		trace_idt_table[i] = idt_table[i];
	}
	idt_descr.address = reinterpret_cast<unsigned long>(idt_table);
	native_load_idt(&idt_descr);

	copy_bootdata(static_cast<char *>(__va(reinterpret_cast<unsigned long>(real_mode_data))));

	load_ucode_bsp();

	if (console_loglevel >= 10)
		early_printk("Kernel alive\n");

	for (unsigned int i = 0; i < PTRS_PER_PGD; i++)
		init_level4_pgt[i].pgd = 0;
	init_level4_pgt[PTRS_PER_PGD - 1] = early_level4_pgt[PTRS_PER_PGD - 1];

	x86_64_start_reservations(real_mode_data);
}

extern "C" void __init x86_64_start_reservations(char *real_mode_data)
{
	if (!boot_params.hdr.version)
		copy_bootdata(static_cast<char *>(__va(reinterpret_cast<unsigned long>(real_mode_data))));

	reserve_ebda_region();

	start_kernel();
}
