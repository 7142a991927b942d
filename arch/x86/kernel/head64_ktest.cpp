// Tests of the early start-up: the on-demand direct mapping, the copy of
// the boot-parameter block and the BIOS-area reservation.
#include <asm/bootparam.h>
#include <asm/desc.h>
#include <asm/irqflags.h>
#include <asm/page.h>
#include <asm/processor.h>
#include <asm/setup.h>
#include <varno/compiler.h>
#include <varno/init.h>
#include <varno/ktest.h>
#include <varno/memblock.h>
#include <varno/string.h>

#include "fixed_up_faults_ktest.h"

extern "C" {
extern pgd_t early_level4_pgt[];
}

// Whether [base, base + size) lies inside one reserved range.
static bool reserved_covers(phys_addr_t base, phys_addr_t size)
{
	for (unsigned long i = 0; i < memblock.reserved.cnt; i++) {
		const memblock_region &r = memblock.reserved.regions[i];
		if (r.base <= base && base + size <= r.base + r.size)
			return true;
	}
	return false;
}

// Walks the page tables in force to the physical address of a virtual one.
static unsigned long walk_to_phys(unsigned long virt)
{
	unsigned long table = native_read_cr3() & PAGE_MASK;
	static constexpr int shifts[] = {PGDIR_SHIFT, PUD_SHIFT, PMD_SHIFT, PAGE_SHIFT};
	for (int level = 0; level < 4; level++) {
		auto *entries = static_cast<const unsigned long *>(__va(table));
		unsigned long e = entries[(virt >> shifts[level]) & 511];
		if (!(e & _PAGE_PRESENT))
			return ~0UL;
		unsigned long addr = e & PAGE_MASK & ~_PAGE_NX & ((1UL << MAX_PHYSMEM_BITS) - 1);
		if (level > 0 && level < 3 && (e & _PAGE_PSE))
			return (addr & ~((1UL << shifts[level]) - 1)) + (virt & ((1UL << shifts[level]) - 1));
		table = addr;
	}
	return table + (virt & (PAGE_SIZE - 1));
}

// Whether the early tables are still in force. Once the direct mapping is
// built they are not, and the early handler must leave every fault alone.
static bool early_tables_in_force()
{
	return native_read_cr3() == __pa_symbol(early_level4_pgt);
}

// Touching more 1 GiB regions than the pool has pages recycles the pool:
// the first region's mapping is dropped, and mappings come back on the next
// fault with the same contents.
KTEST(early_mapping, survives_pool_exhaustion)
{
	if (!early_tables_in_force()) {
		KT_EXPECT_EQ(early_make_pgtable(reinterpret_cast<unsigned long>(__va(1UL << 30))), -1);
		return;
	}
	auto *low = static_cast<volatile unsigned long *>(__va(0x7000));
	unsigned long before = *low;
	for (unsigned long gib = 1; gib <= 80; gib++)
		(void)*static_cast<volatile unsigned char *>(__va(gib << 30));
	unsigned long first = reinterpret_cast<unsigned long>(__va(1UL << 30));
	KT_EXPECT_EQ(walk_to_phys(first), ~0UL);
	KT_EXPECT_EQ(*low, before);
	(void)*reinterpret_cast<volatile unsigned char *>(first);
	KT_EXPECT_EQ(walk_to_phys(first), 1UL << 30);
}

KTEST(early_mapping, refuses_addresses_outside_the_direct_mapping)
{
	KT_EXPECT_EQ(early_make_pgtable(0xffffffff90000000UL), -1);
	KT_EXPECT_EQ(early_make_pgtable(0x1000), -1);
	KT_EXPECT_EQ(early_make_pgtable(__PAGE_OFFSET + (1UL << MAX_PHYSMEM_BITS)), -1);
}

// A fault on a page that is mapped already is not a missing mapping: it
// is refused, so the handler reports it instead of faulting forever.
KTEST(early_mapping, maps_once_then_refuses_the_same_page)
{
	unsigned long untouched = __PAGE_OFFSET + (5UL << 30) + 0x200000;
	if (!early_tables_in_force()) {
		KT_EXPECT_EQ(early_make_pgtable(untouched), -1);
		return;
	}
	KT_EXPECT_EQ(early_make_pgtable(untouched), 0);
	KT_EXPECT_EQ(walk_to_phys(untouched + 0x1234), (5UL << 30) + 0x201234);
	KT_EXPECT_EQ(early_make_pgtable(untouched + 0x1000), -1);
}

extern "C" void ktest_ident_map_image(unsigned long start, unsigned long end, unsigned long *l4,
				      unsigned long *pud, unsigned long *pmd);

static unsigned long ident_l4[512] __aligned(4096);
static unsigned long ident_pud[512] __aligned(4096);
static unsigned long ident_pmd[512] __aligned(4096);

// Walks the scratch tables as the processor would: the address mapped at
// addr, or ~0 when nothing is.
static unsigned long ident_lookup(unsigned long addr)
{
	unsigned long e = ident_l4[(addr >> PGDIR_SHIFT) & 511];
	if (!(e & _PAGE_PRESENT))
		return ~0UL;
	e = reinterpret_cast<const unsigned long *>(e & PAGE_MASK)[(addr >> PUD_SHIFT) & 511];
	if (!(e & _PAGE_PRESENT))
		return ~0UL;
	e = reinterpret_cast<const unsigned long *>(e & PAGE_MASK)[(addr >> PMD_SHIFT) & 511];
	if (!(e & _PAGE_PRESENT) || !(e & _PAGE_PSE))
		return ~0UL;
	return (e & PMD_MASK) + (addr & ~PMD_MASK);
}

// The entry code's identity mapping covers every 2 MiB of the image and
// nothing next to it, wherever the image straddles a table boundary; the
// entries carry 0x63 (tables) and 0xe3 (large pages, not global).
KTEST(early_mapping, identity_map_of_the_image_across_table_boundaries)
{
	static constexpr struct {
		unsigned long start, size;
	} cases[] = {
		{0x1000000, 0x9b000},                     // the usual 16 MiB
		{0x1000000, 0x400000},                    // ends on a 2 MiB boundary
		{0x3fe00000, 0x400000},                   // last slot of a GiB: wraps to index 0
		{0x7fe00000, 0x40000000},                 // a whole GiB from the last slot
		{(512UL << 30) - 0x200000, 0x600000},     // across 512 GiB
		{(1UL << 46) - 0x200000, 0x200000},       // the last slot below 64 TiB
	};
	for (const auto &c : cases) {
		memset(ident_l4, 0, sizeof(ident_l4));
		memset(ident_pud, 0, sizeof(ident_pud));
		memset(ident_pmd, 0, sizeof(ident_pmd));
		unsigned long end = c.start + c.size;
		ktest_ident_map_image(c.start, end, ident_l4, ident_pud, ident_pmd);

		unsigned long missing = 0;
		for (unsigned long a = c.start; a < end; a += PMD_SIZE)
			if (ident_lookup(a) != a || ident_lookup(a + PMD_SIZE - 1) != a + PMD_SIZE - 1)
				missing++;
		KT_EXPECT_EQ(missing, 0UL);
		if (c.size < (1UL << PUD_SHIFT)) {
			KT_EXPECT_EQ(ident_lookup(c.start - PMD_SIZE), ~0UL);
			KT_EXPECT_EQ(ident_lookup(((end + PMD_SIZE - 1) & PMD_MASK)), ~0UL);
		}

		unsigned long bad_flags = 0, large = 0;
		for (unsigned int i = 0; i < 512; i++) {
			if (ident_l4[i] && (ident_l4[i] & ~PAGE_MASK) != 0x63)
				bad_flags++;
			if (ident_pud[i] && (ident_pud[i] & ~PAGE_MASK) != 0x63)
				bad_flags++;
			if (ident_pmd[i]) {
				large++;
				if ((ident_pmd[i] & ~PAGE_MASK) != 0xe3)
					bad_flags++;
			}
		}
		KT_EXPECT_EQ(bad_flags, 0UL);
		KT_EXPECT_EQ(large, ((end - 1) >> PMD_SHIFT) - (c.start >> PMD_SHIFT) + 1);
	}
}

// Wherever the image was loaded, image addresses translate through
// phys_base to where the page tables really map them.
KTEST(early_mapping, image_translation_matches_the_page_tables)
{
	extern char _text[], _edata[];
	KT_EXPECT_EQ(phys_base & (PMD_SIZE - 1), 0UL);
	KT_EXPECT_EQ(__pa_symbol(_text), __PHYSICAL_START + phys_base);
	KT_EXPECT_EQ(walk_to_phys(reinterpret_cast<unsigned long>(_text)), __pa_symbol(_text));
	KT_EXPECT_EQ(walk_to_phys(reinterpret_cast<unsigned long>(_edata)), __pa_symbol(_edata));
}

// Puts the boot data back as the entry code left it when a test that
// replaced it ends.
class BootDataRestorer {
public:
	BootDataRestorer()
	{
		memcpy(&saved_params, &boot_params, sizeof(saved_params));
		memcpy(saved_cmdline, boot_command_line, sizeof(saved_cmdline));
	}
	~BootDataRestorer()
	{
		memcpy(&boot_params, &saved_params, sizeof(saved_params));
		memcpy(boot_command_line, saved_cmdline, sizeof(saved_cmdline));
	}
	BootDataRestorer(const BootDataRestorer &) = delete;
	BootDataRestorer &operator=(const BootDataRestorer &) = delete;

private:
	static inline struct boot_params saved_params;
	static inline char saved_cmdline[COMMAND_LINE_SIZE];
};

static char test_block[4096] __aligned(4096);
static char test_cmdline[COMMAND_LINE_SIZE] __aligned(16);

// copy_bootdata on a block whose boot loader left the sentinel set: the
// 64-bit halves of the RAM disk and command-line addresses are stale and
// cleared, so only the 32-bit addresses count.
KTEST(bootdata, sentinel_clears_stale_fields)
{
	BootDataRestorer restore;

	auto *bp = reinterpret_cast<struct boot_params *>(test_block);
	memset(test_block, 0, sizeof(test_block));
	strlcpy(test_cmdline, "from the test block", sizeof(test_cmdline));
	unsigned long cmdline_phys = __pa_symbol(test_cmdline);
	bp->sentinel = 1;
	bp->hdr.cmd_line_ptr = static_cast<u32>(cmdline_phys);
	bp->ext_cmd_line_ptr = 0x1234; // stale: would point far away
	bp->ext_ramdisk_image = 0x5678;
	bp->ext_ramdisk_size = 0x9abc;
	bp->hdr.ramdisk_image = 0x2000000;
	bp->kbd_status = 0x55;
	test_block[0xeec] = 0x77;

	copy_bootdata(static_cast<char *>(__va(__pa_symbol(test_block))));

	KT_EXPECT_EQ(boot_params.ext_ramdisk_image, 0u);
	KT_EXPECT_EQ(boot_params.ext_ramdisk_size, 0u);
	KT_EXPECT_EQ(boot_params.ext_cmd_line_ptr, 0u);
	KT_EXPECT_EQ(boot_params.kbd_status, 0);
	KT_EXPECT_EQ(boot_params.sentinel, 0);
	KT_EXPECT_EQ(reinterpret_cast<unsigned char *>(&boot_params)[0xeec], 0);
	KT_EXPECT_EQ(boot_params.hdr.ramdisk_image, 0x2000000u);
	KT_EXPECT_STREQ(boot_command_line, "from the test block");
}

// A command line without a terminator within its 2,048 bytes is cut at the
// last byte.
KTEST(bootdata, unterminated_command_line_is_terminated)
{
	BootDataRestorer restore;

	auto *bp = reinterpret_cast<struct boot_params *>(test_block);
	memset(test_block, 0, sizeof(test_block));
	memset(test_cmdline, 'x', sizeof(test_cmdline));
	bp->hdr.cmd_line_ptr = static_cast<u32>(__pa_symbol(test_cmdline));

	copy_bootdata(static_cast<char *>(__va(__pa_symbol(test_block))));
	size_t len = strnlen(boot_command_line, COMMAND_LINE_SIZE);
	KT_EXPECT_EQ(len, static_cast<size_t>(COMMAND_LINE_SIZE - 1));
}

KTEST(bootdata, loader_filled_the_block)
{
	KT_EXPECT(boot_params.hdr.version != 0);
	KT_EXPECT(boot_params.hdr.type_of_loader != 0);
	KT_EXPECT(boot_params.e820_entries > 0);
	KT_EXPECT(strstr(boot_command_line, "ktest=") != nullptr);
}

// With no base-memory size and no EBDA in the BIOS data area, everything
// from 0x9f000 to 1 MiB is reserved.
KTEST(ebda, insane_bios_values_reserve_from_0x9f000)
{
	auto *lowmem = static_cast<volatile u16 *>(__va(0x413));
	auto *ebda = static_cast<volatile u16 *>(__va(0x40e));
	u16 saved_lowmem = *lowmem, saved_ebda = *ebda;
	*lowmem = 0;
	*ebda = 0;
	reserve_ebda_region();
	*lowmem = saved_lowmem;
	*ebda = saved_ebda;
	KT_EXPECT(reserved_covers(0x9f000, 0x100000 - 0x9f000));
}

KTEST(ebda, firmware_area_is_reserved_at_boot)
{
	// SeaBIOS reports 639 KiB of base memory with its EBDA just above.
	KT_EXPECT(reserved_covers(0x9fc00, 0x100000 - 0x9fc00));
}

extern "C" const char early_idt_handlers[NUM_EXCEPTION_VECTORS][9];

// The start-up exception handlers are replaced by the full ones at trap
// set-up; a test of the start-up path puts them back in a table of its
// own for its duration, with interrupts off (the table has no interrupt
// gates).
class EarlyTrapsGuard {
public:
	[[nodiscard]] EarlyTrapsGuard()
	{
		local_irq_save(flags_);
		for (unsigned int i = 0; i < NUM_EXCEPTION_VECTORS; i++)
			table_[i] = make_intr_gate(early_idt_handlers[i], __KERNEL_CS);
		struct desc_ptr d = {sizeof(table_) - 1, reinterpret_cast<unsigned long>(table_)};
		native_load_idt(&d);
	}
	~EarlyTrapsGuard()
	{
		load_current_idt();
		local_irq_restore(flags_);
	}
	EarlyTrapsGuard(const EarlyTrapsGuard &) = delete;
	EarlyTrapsGuard &operator=(const EarlyTrapsGuard &) = delete;

private:
	unsigned long flags_;
	gate_desc table_[NUM_EXCEPTION_VECTORS] __aligned(16);
};

// A fault outside the direct mapping with no fix-up stops the machine with
// the early exception report (vector 0e). Stops the machine: run by name.
KTEST_MANUAL(early_exception, page_fault_outside_direct_mapping)
{
	EarlyTrapsGuard early;
	(void)*reinterpret_cast<volatile unsigned long *>(vmalloc_hole_address);
	KT_EXPECT(!"the fault returned");
}

// Faults covered by the exception table resume at their fix-up, whether
// the processor pushed an error code (vectors 11, 12, 13, 14) or the stub
// did (vectors 0 and 6): the frame the handler returns through is right
// either way. Each fix-up skips the instruction that clears `resumed`.
KTEST(early_exception, fixed_up_faults_resume_with_and_without_error_code)
{
	EarlyTrapsGuard early;
	KT_EXPECT_EQ(fault_divide(), 1);
	KT_EXPECT_EQ(fault_invalid_opcode(), 1);
	KT_EXPECT_EQ(fault_general_protection(), 1);
	KT_EXPECT_EQ(fault_vmalloc_hole(), 1);

	// A not-present data segment in a spare GDT slot: loading it into FS
	// raises a segment-not-present fault, into SS a stack fault, each
	// with the selector as error code.
	struct desc_ptr gdtr;
	asm volatile("sgdt %0" : "=m"(gdtr));
	auto *gdt = reinterpret_cast<u64 *>(gdtr.address);
	constexpr unsigned int spare = GDT_ENTRIES - 1;
	constexpr u16 selector = spare * 8;
	u64 saved = gdt[spare];
	gdt[spare] = 0x00cf13000000ffffULL;

	int resumed = 1;
	asm volatile("1: movw %w[sel], %%fs\n\tmovl $0, %[r]\n2:\n" EX_TABLE_1_TO_2
		     : [r] "+r"(resumed)
		     : [sel] "r"(selector));
	KT_EXPECT_EQ(resumed, 1);

	resumed = 1;
	asm volatile("1: movw %w[sel], %%ss\n\tmovl $0, %[r]\n2:\n" EX_TABLE_1_TO_2
		     : [r] "+r"(resumed)
		     : [sel] "r"(selector));
	KT_EXPECT_EQ(resumed, 1);

	gdt[spare] = saved;
	asm volatile("movw %w0, %%fs\n\tmovw %w0, %%ss" : : "r"(0));
}

static noinline void ktest_direct_mapping_target(void)
{
	barrier();
}

// A call into the direct mapping's alias of kernel code: the page is
// mapped but not executable, and the fault is reported (error code 0x11,
// an instruction fetch from a present page) instead of being retried
// forever. Needs a processor with no-execute. Stops the machine: run by name.
KTEST_MANUAL(early_exception, instruction_fetch_from_the_direct_mapping)
{
	auto *alias = reinterpret_cast<void (*)(void)>(
		__va(__pa_symbol(&ktest_direct_mapping_target)));
	EarlyTrapsGuard early;
	alias();
	KT_EXPECT(!"the fetch returned");
}

// The architecture set-up keeps the image and the boot loader's initial RAM
// disk out of boot memory.
KTEST(setup, image_and_initrd_are_reserved)
{
	extern char _text[], __bss_stop[];
	KT_EXPECT(reserved_covers(__pa_symbol(_text), static_cast<phys_addr_t>(__bss_stop - _text)));
	u64 image = boot_params.hdr.ramdisk_image | (static_cast<u64>(boot_params.ext_ramdisk_image) << 32);
	u64 size = boot_params.hdr.ramdisk_size | (static_cast<u64>(boot_params.ext_ramdisk_size) << 32);
	if (image && size)
		KT_EXPECT(reserved_covers(image, size));
}
