// Early remapping windows on the running kernel: a mapping shows the same
// bytes as the direct mapping, writes land in the memory, and unmapping
// clears the window.
#include <asm/early_ioremap.h>
#include <asm/fixmap.h>
#include <asm/page.h>
#include <asm/processor.h>
#include <varno/compiler.h>
#include <varno/ktest.h>

// Two pages, so that a mapping can cross the boundary between them.
static u8 ktest_window_buf[2 * PAGE_SIZE] __aligned(PAGE_SIZE);

// The page-table entry that maps a virtual address now, or 0.
static unsigned long entry_of(unsigned long virt)
{
	unsigned long table = native_read_cr3() & PAGE_MASK;
	static constexpr int shifts[] = {PGDIR_SHIFT, PUD_SHIFT, PMD_SHIFT, PAGE_SHIFT};
	for (int level = 0; level < 4; level++) {
		unsigned long e = static_cast<const unsigned long *>(__va(table))[(virt >> shifts[level]) & 511];
		if (!(e & _PAGE_PRESENT))
			return 0;
		if (level == 3 || (level > 0 && (e & _PAGE_PSE)))
			return e;
		table = e & PAGE_MASK & ((1UL << MAX_PHYSMEM_BITS) - 1);
	}
	return 0;
}

KTEST(early_ioremap, mapping_across_a_page_boundary_reads_and_writes_the_memory)
{
	for (unsigned i = 0; i < sizeof(ktest_window_buf); i++)
		ktest_window_buf[i] = static_cast<u8>(i * 7);

	phys_addr_t phys = __pa_symbol(ktest_window_buf) + PAGE_SIZE - 8;
	auto *p = static_cast<volatile u8 *>(early_memremap(phys, 16));
	KT_ASSERT(p != nullptr);
	unsigned long virt = reinterpret_cast<unsigned long>(p);
	KT_EXPECT_EQ(virt & ~PAGE_MASK, PAGE_SIZE - 8);
	KT_EXPECT(virt >= __fix_to_virt(FIX_BTMAP_BEGIN) && virt < __fix_to_virt(FIX_BTMAP_END) + PAGE_SIZE);
	for (unsigned i = 0; i < 16; i++)
		KT_EXPECT_EQ(p[i], ktest_window_buf[PAGE_SIZE - 8 + i]);

	p[9] = 0xa5;
	KT_EXPECT_EQ(READ_ONCE(ktest_window_buf[PAGE_SIZE + 1]), 0xa5);

	unsigned long second_page = (virt & PAGE_MASK) + PAGE_SIZE;
	KT_EXPECT(entry_of(second_page) != 0);
	early_memunmap(const_cast<u8 *>(p), 16);
	KT_EXPECT_EQ(entry_of(virt & PAGE_MASK), 0UL);
	KT_EXPECT_EQ(entry_of(second_page), 0UL);
}

KTEST(early_ioremap, firmware_area_reads_as_through_the_direct_mapping)
{
	// The BIOS area below 1 MiB, mapped as a device would be.
	auto *p = static_cast<const volatile u32 *>(early_ioremap(0xf0000, 4096));
	KT_ASSERT(p != nullptr);
	const auto *direct = static_cast<const volatile u32 *>(__va(0xf0000));
	for (unsigned i = 0; i < 1024; i++)
		KT_EXPECT_EQ(p[i], direct[i]);
	early_iounmap(const_cast<u32 *>(p), 4096);
	KT_EXPECT_EQ(check_early_ioremap_leak(), 0);
}
