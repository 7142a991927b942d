// The GART IOMMU over the stand-in northbridges (QEMU has none): both
// nodes show a 32 MiB aperture at 0xd0000000, which is no RAM here, and
// the memory steps of the start (direct mapping, hiding the area, cache
// write-back, the uncached table) are recorded instead of made. Every
// global the start changes comes back when a test ends.
#include "amd_nb_stand_in.h"
#include "pci-gart_64_internal.h"
#include "pci-gart_64_ktest.h"
#include <asm/gart.h>
#include <asm/iommu.h>
#include <asm/page.h>
#include <asm/setup.h>
#include <asm/x86_init.h>
#include <varno/bitops.h>
#include <varno/device.h>
#include <varno/dma-mapping.h>
#include <varno/gfp.h>
#include <varno/ktest.h>
#include <varno/mm.h>
#include <varno/scatterlist.h>
#include <varno/scope_exit.h>
#include <varno/syscore_ops.h>

using namespace amd_nb_stand_in;
using namespace gart_ktest;
using namespace gart_rules;

namespace {

// Starts the GART over the stand-in and checks that it took the
// platform's DMA operations and shutdown step; both go back at once, so
// another driver's mapping could meet the stand-in aperture only between
// the start's last step and this return, not while the test calls
// gart_dma_ops itself.
bool started(GartScope &scope)
{
	if (!stand_in_gart(0, APER_BASE_WORD, 0, APER_BASE_WORD) || gart_iommu_init() != 0)
		return false;
	const bool took = dma_ops == &gart_dma_ops && x86_platform.iommu_shutdown == gart_iommu_shutdown;
	dma_ops = scope.dma_ops_;
	x86_platform.iommu_shutdown = scope.shutdown_;
	return took;
}

// A device that reaches 32 bits, and one with no DMA mask at all.
u64 mask32 = DMA_BIT_MASK(32);
struct device reaching_dev = [] {
	struct device d = {};
	d.init_name = "gart-test";
	d.numa_node = -1;
	return d;
}();

struct device *dev32()
{
	reaching_dev.dma_mask = &mask32;
	return &reaching_dev;
}
struct device *dev_without_mask()
{
	reaching_dev.dma_mask = nullptr;
	return &reaching_dev;
}

bool bit(unsigned long n) { return test_bit(static_cast<int>(n), iommu_gart_bitmap); }

int flushes() { return nodes[0].flushes + nodes[1].flushes; }

unsigned long area_page(dma_addr_t bus) { return (bus - iommu_bus_base) >> PAGE_SHIFT; }

// Pages for a test, freed when it ends.
struct Pages {
	struct page *p[4] = {};
	Pages()
	{
		// Below 4 GiB, so that a 32-bit device reaches them untranslated
		// on a machine with memory above it too.
		for (struct page *&q : p)
			q = alloc_page(static_cast<gfp_t>(GFP_KERNEL) | GFP_DMA32);
	}
	~Pages()
	{
		for (struct page *q : p)
			if (q)
				__free_pages(q, 0);
	}
	bool ok() const { return p[0] && p[1] && p[2] && p[3]; }
};

// The GART started over the stand-in, and pages to map, for one case.
struct StartedGart {
	GartScope scope;
	bool started_ = started(scope);
	Pages pages;
	bool ok() const { return started_ && pages.ok(); }
};

} // namespace

KTEST(gart, start_programs_the_northbridges_and_takes_the_dma_ops)
{
	KT_ASSERT(stand_in_bus_ready());
	GartScope scope;
	const unsigned long long seq = ktest_log_seq();
	KT_ASSERT(started(scope));

	KT_EXPECT_EQ(swiotlb, 0);
	KT_EXPECT_EQ(iommu_size, APER_SIZE);
	KT_EXPECT_EQ(iommu_pages, APER_SIZE >> PAGE_SHIFT);
	KT_EXPECT_EQ(iommu_bus_base, APER_BASE);
	KT_EXPECT_EQ(bad_dma_addr, APER_BASE);
	KT_EXPECT(iommu_gatt_base == agp_gatt_table);
	KT_EXPECT_EQ(agp_memory_reserved, static_cast<int>(APER_SIZE));

	// The emergency pages are taken and keep empty entries; every other
	// entry points at the scratch page.
	for (unsigned long i = 0; i < EMERGENCY_PAGES; i++) {
		KT_EXPECT(bit(i));
		KT_EXPECT_EQ(iommu_gatt_base[i], 0u);
	}
	KT_EXPECT(!bit(EMERGENCY_PAGES));
	KT_EXPECT((gart_unmapped_entry & (GPTE_VALID | GPTE_COHERENT)) == (GPTE_VALID | GPTE_COHERENT));
	for (unsigned long i = EMERGENCY_PAGES; i < iommu_pages; i++)
		if (iommu_gatt_base[i] != gart_unmapped_entry)
			KT_ASSERT_EQ(iommu_gatt_base[i], gart_unmapped_entry);

	for (const StandInNode &n : nodes) {
		KT_EXPECT_EQ(n.misc[AMD64_GARTTABLEBASE / 4], gatt_base_word(__pa(agp_gatt_table)));
		KT_EXPECT_EQ(n.misc[AMD64_GARTAPERTURECTL / 4], GARTEN | DISTLBWALKPRB);
		KT_EXPECT(n.flushes >= 1);
	}
	KT_EXPECT_EQ(calls.map, 1);
	KT_EXPECT_EQ(calls.map_start, APER_BASE);
	KT_EXPECT_EQ(calls.map_end, APER_BASE + APER_SIZE);
	KT_EXPECT_EQ(calls.hide, 1);
	KT_EXPECT_EQ(calls.hide_pages, static_cast<int>(iommu_pages));
	KT_EXPECT_EQ(calls.write_back, 1);
	KT_EXPECT_EQ(calls.uncached_pages, 8); // 32 KiB of entries

	KT_EXPECT_EQ(ktest_log_records_since(seq, "PCI-DMA: Disabling AGP."), 1);
	KT_EXPECT_EQ(ktest_log_records_since(seq, "PCI-DMA: aperture base @ d0000000 size 32768 KB"), 1);
	KT_EXPECT_EQ(ktest_log_records_since(seq, "PCI-DMA: using GART IOMMU."), 1);
	KT_EXPECT_EQ(ktest_log_records_since(seq, "PCI-DMA: Warning: Small IOMMU 32MB."), 1);
	KT_EXPECT_EQ(ktest_log_records_since(seq, "PCI-DMA: Reserving 32MB of IOMMU area"), 1);
}

KTEST(gart, a_page_is_translated_and_its_entries_restored_on_unmap)
{
	KT_ASSERT(stand_in_bus_ready());
	StartedGart gart;
	KT_ASSERT(gart.ok());
	const u64 phys = page_to_phys(gart.pages.p[0]);

	// 5000 bytes from offset 0x10 touch two pages.
	const dma_addr_t bus = gart_dma_ops.map_page(dev32(), gart.pages.p[0], 0x10, 5000, DMA_TO_DEVICE, nullptr);
	KT_ASSERT_EQ(bus, iommu_bus_base + EMERGENCY_BYTES + 0x10);
	KT_EXPECT_EQ(gart_dma_ops.mapping_error(dev32(), bus), 0);
	const unsigned long first = area_page(bus);
	KT_EXPECT_EQ(iommu_gatt_base[first], gart_entry(phys));
	KT_EXPECT_EQ(iommu_gatt_base[first + 1], gart_entry(phys + PAGE_SIZE));
	KT_EXPECT(bit(first) && bit(first + 1) && !bit(first + 2));
	KT_EXPECT_EQ(gart_internal::alloc_state.next_bit, first + 2);

	gart_dma_ops.unmap_page(dev32(), bus, 5000, DMA_TO_DEVICE, nullptr);
	KT_EXPECT_EQ(iommu_gatt_base[first], gart_unmapped_entry);
	KT_EXPECT_EQ(iommu_gatt_base[first + 1], gart_unmapped_entry);
	KT_EXPECT(!bit(first) && !bit(first + 1));

	// A buffer the device reaches is its own address unless forced.
	force_iommu = 0;
	KT_EXPECT_EQ(gart_dma_ops.map_page(dev32(), gart.pages.p[0], 0x10, 100, DMA_TO_DEVICE, nullptr), phys + 0x10);
	KT_EXPECT(!bit(first));
	// A device without a mask is translated all the same.
	const dma_addr_t b2 = gart_dma_ops.map_page(dev_without_mask(), gart.pages.p[0], 0, 100, DMA_TO_DEVICE, nullptr);
	KT_EXPECT(b2 >= iommu_bus_base + EMERGENCY_BYTES && b2 < iommu_bus_base + iommu_size);
	gart_dma_ops.unmap_page(dev_without_mask(), b2, 100, DMA_TO_DEVICE, nullptr);
	KT_EXPECT(!bit(area_page(b2)));
}

KTEST(gart, flush_for_every_mapping_or_only_when_the_search_starts_over)
{
	KT_ASSERT(stand_in_bus_ready());
	StartedGart gart;
	KT_ASSERT(gart.ok());

	int before = flushes();
	dma_addr_t bus = gart_dma_ops.map_page(dev32(), gart.pages.p[0], 0, 100, DMA_TO_DEVICE, nullptr);
	KT_EXPECT_EQ(flushes(), before + NODES);
	gart_dma_ops.unmap_page(dev32(), bus, 100, DMA_TO_DEVICE, nullptr);

	iommu_fullflush = 0;
	gart_internal::alloc_state = {iommu_pages - 3, false};
	before = flushes();
	bus = gart_dma_ops.map_page(dev32(), gart.pages.p[0], 0, 100, DMA_TO_DEVICE, nullptr);
	KT_EXPECT_EQ(area_page(bus), iommu_pages - 3);
	KT_EXPECT_EQ(flushes(), before); // lazy: nothing owed yet
	// No room from the search position on: the search starts over from
	// 0, and the entries freed behind it are flushed first.
	const dma_addr_t again = gart_dma_ops.map_page(dev32(), gart.pages.p[1], 0, 3 * PAGE_SIZE, DMA_TO_DEVICE, nullptr);
	KT_EXPECT_EQ(area_page(again), EMERGENCY_PAGES);
	KT_EXPECT_EQ(flushes(), before + NODES);
	KT_EXPECT(!gart_internal::alloc_state.need_flush);
	gart_dma_ops.unmap_page(dev32(), bus, 100, DMA_TO_DEVICE, nullptr);
	gart_dma_ops.unmap_page(dev32(), again, 3 * PAGE_SIZE, DMA_TO_DEVICE, nullptr);
}

KTEST(gart, aligned_pages_that_need_translation_merge_into_one_segment)
{
	KT_ASSERT(stand_in_bus_ready());
	StartedGart gart;
	KT_ASSERT(gart.ok());
	struct scatterlist sg[4];

	KT_EXPECT_EQ(gart_dma_ops.map_sg(dev32(), sg, 0, DMA_TO_DEVICE, nullptr), 0);

	sg_init_table(sg, 4);
	for (int i = 0; i < 3; i++)
		sg_set_page(&sg[i], gart.pages.p[i], PAGE_SIZE, 0);
	KT_ASSERT_EQ(gart_dma_ops.map_sg(dev32(), sg, 3, DMA_TO_DEVICE, nullptr), 1);
	KT_EXPECT_EQ(sg[0].dma_address, iommu_bus_base + EMERGENCY_BYTES);
	KT_EXPECT_EQ(sg[0].dma_length, 3 * PAGE_SIZE);
	KT_EXPECT_EQ(sg[1].dma_length, 0u);
	for (int i = 0; i < 3; i++)
		KT_EXPECT_EQ(iommu_gatt_base[EMERGENCY_PAGES + i], gart_entry(page_to_phys(gart.pages.p[i])));
	gart_dma_ops.unmap_sg(dev32(), sg, 3, DMA_TO_DEVICE, nullptr);
	for (int i = 0; i < 3; i++)
		KT_EXPECT(!bit(EMERGENCY_PAGES + i));

	// An element with an offset starts a new segment, and so does the one
	// after an element that ends inside its page.
	sg_init_table(sg, 4);
	sg_set_page(&sg[0], gart.pages.p[0], PAGE_SIZE, 0);
	sg_set_page(&sg[1], gart.pages.p[1], 100, 0x100);
	sg_set_page(&sg[2], gart.pages.p[2], PAGE_SIZE, 0);
	KT_ASSERT_EQ(gart_dma_ops.map_sg(dev32(), sg, 3, DMA_TO_DEVICE, nullptr), 3);
	KT_EXPECT_EQ(sg[1].dma_address & (PAGE_SIZE - 1), 0x100u);
	KT_EXPECT_EQ(sg[1].dma_length, 100u);
	KT_EXPECT_EQ(sg[3].dma_length, 0u);
	gart_dma_ops.unmap_sg(dev32(), sg, 3, DMA_TO_DEVICE, nullptr);

	// Merging off: one segment per element.
	iommu_merge = 0;
	sg_init_table(sg, 4);
	for (int i = 0; i < 2; i++)
		sg_set_page(&sg[i], gart.pages.p[i], PAGE_SIZE, 0);
	KT_EXPECT_EQ(gart_dma_ops.map_sg(dev32(), sg, 2, DMA_TO_DEVICE, nullptr), 2);
	gart_dma_ops.unmap_sg(dev32(), sg, 2, DMA_TO_DEVICE, nullptr);

	// Elements the device reaches are used directly when not forced.
	force_iommu = 0;
	iommu_merge = 1;
	sg_init_table(sg, 4);
	for (int i = 0; i < 2; i++)
		sg_set_page(&sg[i], gart.pages.p[i], PAGE_SIZE, 0);
	KT_ASSERT_EQ(gart_dma_ops.map_sg(dev32(), sg, 2, DMA_TO_DEVICE, nullptr), 2);
	KT_EXPECT_EQ(sg[0].dma_address, page_to_phys(gart.pages.p[0]));
	KT_EXPECT_EQ(sg[1].dma_address, page_to_phys(gart.pages.p[1]));
	KT_EXPECT(!bit(EMERGENCY_PAGES));
}

KTEST(gart, a_full_area_gives_the_error_address_or_the_reachable_one)
{
	KT_ASSERT(stand_in_bus_ready());
	StartedGart gart;
	KT_ASSERT(gart.ok());

	// Take every page the allocator hands out (it keeps the map's last).
	const size_t all = (iommu_pages - EMERGENCY_PAGES - 1) * PAGE_SIZE;
	const dma_addr_t filler = gart_dma_ops.map_page(dev32(), gart.pages.p[0], 0, all, DMA_TO_DEVICE, nullptr);
	KT_ASSERT_EQ(filler, iommu_bus_base + EMERGENCY_BYTES);

	const int reports = ktest_log_count("PCI-DMA: Out of IOMMU space for 65536 bytes");
	const dma_addr_t bus = gart_dma_ops.map_page(dev_without_mask(), gart.pages.p[1], 0, 64 << 10, DMA_FROM_DEVICE, nullptr);
	KT_EXPECT_EQ(bus, bad_dma_addr);
	KT_EXPECT_EQ(gart_dma_ops.mapping_error(dev_without_mask(), bus), 1);
	KT_EXPECT_EQ(ktest_log_count("PCI-DMA: Out of IOMMU space for 65536 bytes"), reports + 1);

	// A device that reaches the buffer gets it directly.
	KT_EXPECT_EQ(gart_dma_ops.map_page(dev32(), gart.pages.p[1], 0, 100, DMA_TO_DEVICE, nullptr),
		     page_to_phys(gart.pages.p[1]));

	// A scatter list that cannot be placed: 0, every element at the error
	// address.
	struct scatterlist sg[2];
	sg_init_table(sg, 2);
	sg_set_page(&sg[0], gart.pages.p[1], PAGE_SIZE, 0);
	sg_set_page(&sg[1], gart.pages.p[2], PAGE_SIZE, 0);
	KT_EXPECT_EQ(gart_dma_ops.map_sg(dev_without_mask(), sg, 2, DMA_TO_DEVICE, nullptr), 0);
	KT_EXPECT_EQ(sg[0].dma_address, bad_dma_addr);
	KT_EXPECT_EQ(sg[1].dma_address, bad_dma_addr);
	// The same list for a device that reaches it falls back to direct
	// addresses element by element.
	sg_init_table(sg, 2);
	sg_set_page(&sg[0], gart.pages.p[1], PAGE_SIZE, 0);
	sg_set_page(&sg[1], gart.pages.p[2], PAGE_SIZE, 0);
	KT_EXPECT_EQ(gart_dma_ops.map_sg(dev32(), sg, 2, DMA_TO_DEVICE, nullptr), 2);
	KT_EXPECT_EQ(sg[0].dma_address, page_to_phys(gart.pages.p[1]));

	gart_dma_ops.unmap_page(dev32(), filler, all, DMA_TO_DEVICE, nullptr);
	KT_EXPECT(!bit(EMERGENCY_PAGES) && !bit(iommu_pages - 2));
}

KTEST(gart, unmapping_outside_the_area_or_in_the_emergency_pages_does_nothing)
{
	KT_ASSERT(stand_in_bus_ready());
	StartedGart gart;
	KT_ASSERT(gart.ok());
	const dma_addr_t bus = gart_dma_ops.map_page(dev32(), gart.pages.p[0], 0, 100, DMA_TO_DEVICE, nullptr);
	const u32 entry = iommu_gatt_base[area_page(bus)];

	const dma_addr_t foreign[] = {bad_dma_addr, bad_dma_addr + EMERGENCY_BYTES - 1,
				      iommu_bus_base + iommu_size, page_to_phys(gart.pages.p[1]), 0};
	for (dma_addr_t f : foreign)
		gart_dma_ops.unmap_page(dev32(), f, PAGE_SIZE, DMA_TO_DEVICE, nullptr);
	for (unsigned long i = 0; i < EMERGENCY_PAGES; i++)
		KT_EXPECT(bit(i));
	KT_EXPECT(bit(area_page(bus)));
	KT_EXPECT_EQ(iommu_gatt_base[area_page(bus)], entry);

	// A size that runs past the area's end frees only the area's pages.
	const unsigned long last = iommu_pages - 2;
	gart_internal::alloc_state.next_bit = last;
	const dma_addr_t tail = gart_dma_ops.map_page(dev32(), gart.pages.p[1], 0, 100, DMA_TO_DEVICE, nullptr);
	KT_ASSERT_EQ(area_page(tail), last);
	gart_dma_ops.unmap_page(dev32(), tail, 64 * PAGE_SIZE, DMA_TO_DEVICE, nullptr);
	KT_EXPECT(!bit(last));
	KT_EXPECT_EQ(iommu_gatt_base[last], gart_unmapped_entry);
	gart_dma_ops.unmap_page(dev32(), bus, 100, DMA_TO_DEVICE, nullptr);
}

KTEST(gart, coherent_memory_is_mapped_aligned_to_its_order)
{
	KT_ASSERT(stand_in_bus_ready());
	StartedGart gart;
	KT_ASSERT(gart.ok());
	// One page taken first, so the alignment has to skip ahead.
	const dma_addr_t one = gart_dma_ops.map_page(dev32(), gart.pages.p[0], 0, 100, DMA_TO_DEVICE, nullptr);

	dma_addr_t bus = 0;
	void *vaddr = gart_dma_ops.alloc(dev32(), 3 * PAGE_SIZE, &bus, GFP_KERNEL, nullptr);
	KT_ASSERT(vaddr != nullptr);
	const unsigned long first = area_page(bus);
	KT_EXPECT_EQ(first % 4, 0ul); // order 2
	KT_EXPECT(first > area_page(one));
	KT_EXPECT_EQ(bus & (PAGE_SIZE - 1), 0u);
	for (int i = 0; i < 3; i++)
		KT_EXPECT_EQ(iommu_gatt_base[first + i], gart_entry(__pa(vaddr) + i * PAGE_SIZE));
	const unsigned char *bytes = static_cast<const unsigned char *>(vaddr);
	bool zeroed = true;
	for (size_t i = 0; i < 3 * PAGE_SIZE; i++)
		zeroed = zeroed && !bytes[i];
	KT_EXPECT(zeroed);
	gart_dma_ops.free(dev32(), 3 * PAGE_SIZE, vaddr, bus, nullptr);
	KT_EXPECT(!bit(first));

	// Not forced: the generic allocator, untranslated.
	force_iommu = 0;
	// As dma_alloc_attrs asks for a 32-bit device.
	vaddr = gart_dma_ops.alloc(dev32(), PAGE_SIZE, &bus, static_cast<gfp_t>(GFP_KERNEL) | GFP_DMA32, nullptr);
	KT_ASSERT(vaddr != nullptr);
	KT_EXPECT_EQ(bus, __pa(vaddr));
	gart_dma_ops.free(dev32(), PAGE_SIZE, vaddr, bus, nullptr);
	gart_dma_ops.unmap_page(dev32(), one, 100, DMA_TO_DEVICE, nullptr);
}

KTEST(gart, shutdown_stops_translation_and_resume_restores_the_aperture)
{
	KT_ASSERT(stand_in_bus_ready());
	GartScope scope;
	KT_ASSERT(started(scope));
	gart_iommu_shutdown();
	for (const StandInNode &n : nodes)
		KT_EXPECT_EQ(n.misc[AMD64_GARTAPERTURECTL / 4] & GARTEN, 0u);

	// Without a recorded aperture resume only turns translation on.
	const unsigned long long seq = ktest_log_seq();
	gart_resume();
	KT_EXPECT_EQ(ktest_log_records_since(seq, "PCI-DMA: Resuming GART IOMMU"), 1);
	KT_EXPECT_EQ(ktest_log_records_since(seq, "PCI-DMA: Restoring GART aperture settings"), 0);
	for (const StandInNode &n : nodes)
		KT_EXPECT_EQ(n.misc[AMD64_GARTAPERTURECTL / 4], GARTEN | DISTLBWALKPRB);

	// The firmware lost the aperture over the sleep: the start-up's one
	// is written back before translation.
	set_up_gart_resume(1, 0xe0000000);
	for (StandInNode &n : nodes) {
		n.misc[AMD64_GARTAPERTURECTL / 4] = 0;
		n.misc[AMD64_GARTAPERTUREBASE / 4] = 0;
		n.misc[AMD64_GARTTABLEBASE / 4] = 0;
	}
	const unsigned long long seq2 = ktest_log_seq();
	gart_resume();
	KT_EXPECT_EQ(ktest_log_records_since(seq2, "PCI-DMA: Restoring GART aperture settings"), 1);
	for (const StandInNode &n : nodes) {
		KT_EXPECT_EQ(n.misc[AMD64_GARTAPERTURECTL / 4], (1u << 1) | GARTEN | DISTLBWALKPRB);
		KT_EXPECT_EQ(n.misc[AMD64_GARTAPERTUREBASE / 4], 0xe0000000u >> 25);
		KT_EXPECT_EQ(n.misc[AMD64_GARTTABLEBASE / 4], gatt_base_word(__pa(agp_gatt_table)));
	}
}

KTEST(gart, without_a_usable_aperture_direct_addressing_stays)
{
	KT_ASSERT(stand_in_bus_ready());
	struct Case {
		const char *why;
		int no_iommu, force_iommu;
		u32 base1;
		unsigned long option_size;
		bool table_kept;
		bool only_below_4g; // holds only while no memory lies above 4 GiB
	} cases[] = {
		{"iommu=off", 1, 1, APER_BASE_WORD, 0, false, false},
		{"nothing to reach and not forced", 0, 0, APER_BASE_WORD, 0, false, true},
		{"nodes disagree", 0, 1, APER_BASE_WORD + 1, 0, false, false},
		{"area no larger than the emergency pages", 0, 1, APER_BASE_WORD, 64 << 10, false, false},
	};
	for (const Case &c : cases) {
		if (c.only_below_4g && pci_dma_rules::memory_above_4g(max_pfn))
			continue;
		GartScope scope;
		struct dma_map_ops *before = dma_ops;
		KT_ASSERT(stand_in_gart(0, APER_BASE_WORD, 0, c.base1));
		no_iommu = c.no_iommu, force_iommu = c.force_iommu, iommu_size = c.option_size;
		KT_EXPECT_EQ(gart_iommu_init(), 0);
		KT_EXPECT(dma_ops == before);
		KT_EXPECT((agp_gatt_table != nullptr) == c.table_kept);
		KT_EXPECT(iommu_gart_bitmap == nullptr);
		// A table made and given back is cacheable again.
		KT_EXPECT_EQ(calls.cached, calls.uncached);
		KT_EXPECT_EQ(calls.cached_pages, calls.uncached_pages);
		for (const StandInNode &n : nodes)
			KT_EXPECT_EQ(n.misc[AMD64_GARTAPERTURECTL / 4] & GARTEN, 0u);
	}
	// Without the GART flag nothing is looked at.
	GartScope scope;
	struct dma_map_ops *before = dma_ops;
	KT_ASSERT(stand_in_gart(0, APER_BASE_WORD, 0, APER_BASE_WORD));
	amd_northbridges.flags = 0;
	KT_EXPECT_EQ(gart_iommu_init(), 0);
	KT_EXPECT(dma_ops == before);
	KT_EXPECT(agp_gatt_table == nullptr);
}

// The option's leading size counts bytes, and the words follow it at
// once, "memaper" too.
KTEST(gart, area_size_option_is_bytes_followed_by_words)
{
	GartScope scope;
	RestoreOnExit keep_force(fallback_aper_force);
	char words[][24] = {"0x4000000noagp", "33554432memaper"};
	no_agp = 0;
	gart_parse_options(words[0]);
	KT_EXPECT_EQ(iommu_size, 0x4000000ul);
	KT_EXPECT_EQ(no_agp, 1);
	gart_parse_options(words[1]);
	KT_EXPECT_EQ(iommu_size, 33554432ul);
	KT_EXPECT_EQ(fallback_aper_force, 1);
}
