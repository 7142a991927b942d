// Device-memory mappings on QEMU's own devices: the HPET's registers read
// through a mapping, the I/O APIC window mapped more than once with one
// type, RAM, wrapping and empty requests refused, the ISA window through
// the direct mapping, and nothing left reserved after iounmap.
#include <asm/ioremap.h>
#include <asm/page.h>
#include <asm/pat.h>
#include <asm/pgtable.h>
#include <asm/processor.h>
#include <varno/gfp.h>
#include <varno/ktest.h>
#include <varno/ktest_bench.h>
#include <varno/mm.h>
#include <varno/printk.h>

namespace {

constexpr resource_size_t HPET_BASE = 0xfed00000;
constexpr resource_size_t IOAPIC_BASE = 0xfec00000;

unsigned long pte_type(const volatile void __iomem *addr)
{
	unsigned int level;
	pte_t *pte = lookup_address(reinterpret_cast<unsigned long>(addr), &level);
	if (!pte || level != PG_LEVEL_4K)
		return ~0UL;
	return pte->pte & _PAGE_CACHE_MASK;
}

// No reservation is left on [start, start + size): a type no earlier
// mapping could have had is granted as asked.
bool nothing_reserved(u64 start, unsigned long size)
{
	if (!pat_enabled)
		return true;
	if (reserve_memtype(start, start + size, _PAGE_CACHE_WB, nullptr))
		return false;
	free_memtype(start, start + size);
	return true;
}

} // namespace

KTEST(ioremap, hpet_capabilities_read_through_the_mapping)
{
	auto *caps = static_cast<volatile u32 *>(ioremap_nocache(HPET_BASE, 1024));
	KT_ASSERT(caps != nullptr);
	// Revision nonzero; the counter period (femtoseconds) at most 100 ns.
	KT_EXPECT((caps[0] & 0xff) != 0);
	KT_EXPECT(caps[1] != 0 && caps[1] <= 100000000u);
	KT_EXPECT_EQ(pte_type(caps), _PAGE_CACHE_UC_MINUS);
	// An unaligned request maps the page and returns the offset into it.
	auto *hi = static_cast<volatile u32 *>(ioremap_nocache(HPET_BASE + 4, 8));
	KT_ASSERT(hi != nullptr);
	KT_EXPECT_EQ(reinterpret_cast<unsigned long>(hi) & ~PAGE_MASK, 4UL);
	KT_EXPECT_EQ(*hi, caps[1]);
	iounmap(hi);
	iounmap(caps);
	KT_EXPECT(nothing_reserved(HPET_BASE, PAGE_SIZE));
}

KTEST(ioremap, ioapic_window_maps_again_with_the_type_it_has)
{
	void __iomem *a = ioremap_nocache(IOAPIC_BASE, PAGE_SIZE);
	void __iomem *b = ioremap_nocache(IOAPIC_BASE, PAGE_SIZE);
	KT_ASSERT(a != nullptr && b != nullptr);
	KT_EXPECT(a != b);
	// Write-combining over an uncached-minus reservation is mapped
	// uncached-minus.
	void __iomem *wc = ioremap_wc(IOAPIC_BASE, PAGE_SIZE);
	KT_ASSERT(wc != nullptr);
	KT_EXPECT_EQ(pte_type(wc), _PAGE_CACHE_UC_MINUS);
	iounmap(wc);
	iounmap(b);
	iounmap(a);
	KT_EXPECT(nothing_reserved(IOAPIC_BASE, PAGE_SIZE));
}

KTEST(ioremap, ram_wraps_and_empty_requests_are_refused)
{
	const unsigned long page = __get_free_page(GFP_KERNEL);
	KT_ASSERT(page != 0);
	const resource_size_t ram = __pa(page);
	KT_EXPECT(ioremap_nocache(ram, PAGE_SIZE) == nullptr);
	KT_EXPECT(ioremap_cache(ram + 16, 16) == nullptr);
	KT_EXPECT(ioremap_wc(ram, PAGE_SIZE) == nullptr);
	free_page(page);
	KT_EXPECT(ioremap_nocache(HPET_BASE, 0) == nullptr);
	KT_EXPECT(ioremap_nocache(~static_cast<resource_size_t>(0) - 0xfff, 0x2000) == nullptr);
	KT_EXPECT(nothing_reserved(HPET_BASE, PAGE_SIZE));
}

KTEST(ioremap, ranges_past_the_physical_address_width_are_refused)
{
	const resource_size_t top = static_cast<resource_size_t>(1) << boot_cpu_data.x86_phys_bits;
	const struct {
		resource_size_t phys;
		unsigned long size;
	} cases[] = {
		// The last page is the first one beyond the width.
		{top - PAGE_SIZE, 2 * PAGE_SIZE},
		// Up to the last byte of the address space: rounding up wraps.
		{top - PAGE_SIZE, static_cast<unsigned long>(-(top - PAGE_SIZE))},
		{top, PAGE_SIZE},
	};
	for (const auto &c : cases) {
		void __iomem *p = ioremap_nocache(c.phys, c.size);
		KT_EXPECT(p == nullptr);
		if (p)
			iounmap(p);
	}
	// The last page inside the width still maps.
	void __iomem *last = ioremap_nocache(top - PAGE_SIZE, PAGE_SIZE);
	KT_EXPECT(last != nullptr);
	if (last)
		iounmap(last);
}

KTEST(ioremap, isa_window_is_the_direct_mapping)
{
	void __iomem *vga = ioremap_nocache(0xb8000, 4000);
	KT_EXPECT_EQ(reinterpret_cast<unsigned long>(vga), 0xffff8800000b8000UL);
	iounmap(vga); // nothing to undo
	KT_EXPECT_EQ(reinterpret_cast<unsigned long>(ioremap_nocache(0xb8000, 4000)), 0xffff8800000b8000UL);
}

KTEST_MANUAL(ioremap_bench, map_and_unmap_a_page)
{
	bool mapped = true;
	const unsigned long long cost = ktest_bench_cost(
		[&] {
			void __iomem *p = ioremap_nocache(HPET_BASE, PAGE_SIZE);
			mapped = mapped && p != nullptr;
			iounmap(p);
		},
		2000);
	printk("bench: ioremap_nocache and iounmap of one device page: %llu instructions\n", cost);
	KT_EXPECT(mapped);
}
