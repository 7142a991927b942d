// The I/O page-table builder on the kernel's real tables: a page of RAM
// mapped a second time in an unused part of the kernel's address space
// reads and writes the same bytes; and port cookies reach real ports.
#include <varno/iomap.h>
#include <varno/ktest.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/pgtable_64.h>

KTEST(ioremap, page_range_maps_physical_pages)
{
	auto *page = static_cast<unsigned char *>(kmalloc(2 * PAGE_SIZE, GFP_KERNEL));
	KT_ASSERT(page != nullptr);
	// One whole page inside the allocation.
	unsigned char *aligned = reinterpret_cast<unsigned char *>(
		(reinterpret_cast<unsigned long>(page) + PAGE_SIZE - 1) & PAGE_MASK);
	memset(aligned, 0x3c, PAGE_SIZE);

	// A spot deep in the vmalloc area that nothing uses yet, across a
	// 2 MiB boundary so that two lowest-level tables are filled.
	const unsigned long va = VMALLOC_START + (123UL << 30) + PMD_SIZE - PAGE_SIZE;
	KT_EXPECT_EQ(ioremap_page_range(va, va + PAGE_SIZE, __pa(aligned), PAGE_KERNEL_IO), 0);
	auto *alias = reinterpret_cast<volatile unsigned char *>(va);
	KT_EXPECT_EQ(alias[0], 0x3c);
	alias[100] = 0xa5;
	KT_EXPECT_EQ(aligned[100], 0xa5);
	KT_EXPECT(check_signature(alias + 100, reinterpret_cast<const unsigned char *>("\xa5\x3c"), 2));

	const unsigned long va2 = va + PAGE_SIZE;
	KT_EXPECT_EQ(ioremap_page_range(va2, va2 + PAGE_SIZE, __pa(aligned), PAGE_KERNEL_IO), 0);
	KT_EXPECT_EQ(reinterpret_cast<volatile unsigned char *>(va2)[100], 0xa5);
	// The aliases stay: nothing takes them down, and the memory is the
	// kmalloc pool's for good.
}

KTEST(iomap, port_cookie_reaches_the_serial_scratch_register)
{
	// The serial port's scratch register (base + 7) keeps what is written.
	void __iomem *uart = ioport_map(0x3f8, 8);
	KT_EXPECT_EQ(reinterpret_cast<unsigned long>(uart), 0x103f8UL);
	void __iomem *scratch = reinterpret_cast<char __iomem *>(uart) + 7;
	unsigned int saved = ioread8(scratch);
	iowrite8(0x5a, scratch);
	KT_EXPECT_EQ(ioread8(scratch), 0x5aU);
	iowrite8(static_cast<u8>(saved), scratch);
	ioport_unmap(uart);
}
