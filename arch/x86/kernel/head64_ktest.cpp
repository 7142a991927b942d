// Tests of the early start-up: the on-demand direct mapping, the copy of
// the boot-parameter block and the BIOS-area reservation.
#include <asm/bootparam.h>
#include <asm/page.h>
#include <asm/processor.h>
#include <asm/setup.h>
#include <varno/init.h>
#include <varno/ktest.h>
#include <varno/memblock.h>
#include <varno/string.h>

extern "C" {
int early_make_pgtable(unsigned long address);
void copy_bootdata(char *real_mode_data);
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

// Touching more 1 GiB regions than the pool has pages recycles the pool;
// earlier mappings come back on the next fault with the same contents.
KTEST(early_mapping, survives_pool_exhaustion)
{
	auto *low = static_cast<volatile unsigned long *>(__va(0x7000));
	unsigned long before = *low;
	for (unsigned long gib = 1; gib <= 80; gib++)
		(void)*static_cast<volatile unsigned char *>(__va(gib << 30));
	KT_EXPECT_EQ(*low, before);
}

KTEST(early_mapping, refuses_addresses_outside_the_direct_mapping)
{
	KT_EXPECT_EQ(early_make_pgtable(0xffffffff90000000UL), -1);
	KT_EXPECT_EQ(early_make_pgtable(0x1000), -1);
	KT_EXPECT_EQ(early_make_pgtable(__PAGE_OFFSET + (1UL << MAX_PHYSMEM_BITS)), -1);
	KT_EXPECT_EQ(early_make_pgtable(__PAGE_OFFSET + 0x200000), 0);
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

static char test_block[4096] __aligned(4096);
static char test_cmdline[COMMAND_LINE_SIZE] __aligned(16);

// copy_bootdata on a block whose boot loader left the sentinel set: the
// 64-bit halves of the RAM disk and command-line addresses are stale and
// cleared, so only the 32-bit addresses count.
KTEST(bootdata, sentinel_clears_stale_fields)
{
	static struct boot_params saved;
	static char saved_cmdline[COMMAND_LINE_SIZE];
	memcpy(&saved, &boot_params, sizeof(saved));
	memcpy(saved_cmdline, boot_command_line, sizeof(saved_cmdline));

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

	memcpy(&boot_params, &saved, sizeof(saved));
	memcpy(boot_command_line, saved_cmdline, sizeof(saved_cmdline));
}

// A command line without a terminator within its 2,048 bytes is cut at the
// last byte.
KTEST(bootdata, unterminated_command_line_is_terminated)
{
	static struct boot_params saved;
	static char saved_cmdline[COMMAND_LINE_SIZE];
	memcpy(&saved, &boot_params, sizeof(saved));
	memcpy(saved_cmdline, boot_command_line, sizeof(saved_cmdline));

	auto *bp = reinterpret_cast<struct boot_params *>(test_block);
	memset(test_block, 0, sizeof(test_block));
	memset(test_cmdline, 'x', sizeof(test_cmdline));
	bp->hdr.cmd_line_ptr = static_cast<u32>(__pa_symbol(test_cmdline));

	copy_bootdata(static_cast<char *>(__va(__pa_symbol(test_block))));
	size_t len = strnlen(boot_command_line, COMMAND_LINE_SIZE);

	memcpy(&boot_params, &saved, sizeof(saved));
	memcpy(boot_command_line, saved_cmdline, sizeof(saved_cmdline));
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

// A fault outside the direct mapping with no fix-up stops the machine with
// the early exception report (vector 0e). Stops the machine: run by name.
KTEST_MANUAL(early_exception, page_fault_outside_direct_mapping)
{
	(void)*reinterpret_cast<volatile unsigned long *>(0xffffc90000000000UL);
	KT_EXPECT(!"the fault returned");
}
