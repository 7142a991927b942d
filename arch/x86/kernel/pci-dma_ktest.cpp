// The DMA back end's choice and the direct back end: what the boot chose
// on this machine (QEMU's PC has no IOMMU and, with 256 MiB, no memory
// above 4 GiB, so direct addressing stays), the detection walk over a
// stand-in table, the "iommu=" words on the real switches, and the mask
// and mapping checks with a stand-in device.
#include <asm/gart.h>
#include <asm/iommu.h>
#include <asm/page.h>
#include <asm/setup.h>
#include <varno/device.h>
#include <varno/dma-mapping.h>
#include <varno/gfp.h>
#include <varno/ktest.h>
#include <varno/mm.h>
#include <varno/pci.h>
#include <varno/scatterlist.h>
#include <varno/scope_exit.h>
#include <varno/string.h>
#include <varno/swiotlb.h>

namespace {

u64 stand_in_mask;
struct device stand_in_dev;

struct device *stand_in_device(u64 mask)
{
	memset(&stand_in_dev, 0, sizeof(stand_in_dev));
	stand_in_mask = mask;
	stand_in_dev.numa_node = -1;
	stand_in_dev.dma_mask = &stand_in_mask;
	stand_in_dev.coherent_dma_mask = mask;
	INIT_LIST_HEAD(&stand_in_dev.dma_pools);
	return &stand_in_dev;
}

// Every switch "iommu=" may write, restored when the test ends.
struct SavedSwitches {
	int v[11] = {no_iommu,	       force_iommu, iommu_merge,	panic_on_overflow,
		     iommu_sac_force, forbid_dac,  iommu_pass_through, swiotlb,
		     use_calgary,     iommu_detected, gart_iommu_aperture_allowed};
	~SavedSwitches()
	{
		no_iommu = v[0], force_iommu = v[1], iommu_merge = v[2], panic_on_overflow = v[3];
		iommu_sac_force = v[4], forbid_dac = v[5], iommu_pass_through = v[6];
		swiotlb = v[7], use_calgary = v[8], iommu_detected = v[9];
		gart_iommu_aperture_allowed = v[10];
	}
};

// Stand-in detections: each records its place in the walk.
int walk_log[8];
int walk_len;
int found_a() { walk_log[walk_len++] = 1; return 1; }
int absent_b() { walk_log[walk_len++] = 2; return 0; }
int found_c() { walk_log[walk_len++] = 3; return 1; }
int never_d() { walk_log[walk_len++] = 4; return 1; }
int early_calls;
void count_early() { early_calls++; }

} // namespace

KTEST(pci_dma, boot_chose_the_bounce_buffer_only_when_forced_or_memory_is_high)
{
	// The table was sorted at boot: the forced bounce buffer's entry comes
	// before the one that depends on it.
	iommu_table_entry *override_entry = nullptr, *high_entry = nullptr;
	for (iommu_table_entry *p = __iommu_table; p < __iommu_table_end; p++) {
		if (p->detect == pci_swiotlb_detect_override)
			override_entry = p;
		if (p->detect == pci_swiotlb_detect_4gb)
			high_entry = p;
	}
	KT_ASSERT(override_entry != nullptr && high_entry != nullptr);
	KT_EXPECT(override_entry < high_entry);

	const bool forced = swiotlb_force != 0;
	const bool high = !no_iommu && max_pfn > 0x100000;
	KT_EXPECT_EQ((override_entry->flags & IOMMU_DETECTED) != 0, forced);
	if (forced || high) {
		// QEMU's PC with more than 4 GiB: the bounce buffer, found by the
		// first entry that saw it (the walk stops after a forced one).
		KT_EXPECT_EQ(swiotlb, 1);
		KT_EXPECT(dma_ops != &nommu_dma_ops);
		KT_EXPECT(dma_ops->map_page != nullptr && dma_ops->unmap_page != nullptr);
		KT_EXPECT_EQ((high_entry->flags & IOMMU_DETECTED) != 0, !forced);
	} else {
		// QEMU's PC with its memory below 4 GiB: direct addressing stays.
		KT_EXPECT(dma_ops == &nommu_dma_ops);
		KT_EXPECT_EQ(swiotlb, 0);
		KT_EXPECT_EQ(high_entry->flags & IOMMU_DETECTED, 0u);
	}
	KT_EXPECT_EQ(iommu_detected, 0);
}

KTEST(pci_dma, detection_walk_runs_in_dependency_order_and_stops_when_told)
{
	walk_len = 0;
	early_calls = 0;
	// Given out of order: c depends on b, b on a; c ends the walk, so d
	// (depending on c) never runs.
	iommu_table_entry table[] = {
		{never_d, found_c, count_early, nullptr, 0},
		{found_c, absent_b, count_early, nullptr, IOMMU_FINISH_IF_DETECTED},
		{absent_b, found_a, count_early, nullptr, 0},
		{found_a, nullptr, count_early, nullptr, 0},
	};
	pci_iommu_alloc_range(table, table + 4);
	KT_ASSERT_EQ(walk_len, 3);
	KT_EXPECT_EQ(walk_log[0], 1);
	KT_EXPECT_EQ(walk_log[1], 2);
	KT_EXPECT_EQ(walk_log[2], 3);
	KT_EXPECT_EQ(early_calls, 2);
	KT_EXPECT(table[0].detect == found_a && (table[0].flags & IOMMU_DETECTED));
	KT_EXPECT(table[1].detect == absent_b && !(table[1].flags & IOMMU_DETECTED));
	KT_EXPECT(table[2].detect == found_c && (table[2].flags & IOMMU_DETECTED));
	KT_EXPECT(table[3].detect == never_d && !(table[3].flags & IOMMU_DETECTED));
}

KTEST(pci_dma, self_dependency_is_broken_and_the_entry_still_runs)
{
	walk_len = 0;
	iommu_table_entry table[] = {{found_a, found_a, nullptr, nullptr, 0}};
	pci_iommu_alloc_range(table, table + 1);
	KT_EXPECT(table[0].depend == nullptr);
	KT_EXPECT_EQ(walk_len, 1);
}

KTEST(pci_dma, iommu_option_sets_the_switches)
{
	SavedSwitches saved;
	char usedac[] = "usedac,off";
	KT_EXPECT_EQ(iommu_setup(usedac), 1);
	KT_EXPECT_EQ(forbid_dac, -1);
	KT_EXPECT_EQ(no_iommu, saved.v[0]);

	char list[] = "forcesac,soft,nomerge";
	KT_EXPECT_EQ(iommu_setup(list), 0);
	KT_EXPECT_EQ(iommu_sac_force, 1);
	KT_EXPECT_EQ(force_iommu, 1);
	KT_EXPECT_EQ(swiotlb, 1);
	KT_EXPECT_EQ(iommu_merge, 0);
	KT_EXPECT_EQ(iommu_setup(nullptr), -22);
}

KTEST(pci_dma, iommu_option_hands_every_item_to_the_gart)
{
	SavedSwitches saved;
	const int old_fix = fix_aperture, old_force = fallback_aper_force, old_order = fallback_aper_order;
	const int old_allowed = gart_iommu_aperture_allowed, old_agp = no_agp;
	ScopeExit restore([&] {
		fix_aperture = old_fix, fallback_aper_force = old_force, fallback_aper_order = old_order;
		gart_iommu_aperture_allowed = old_allowed, no_agp = old_agp;
	});
	char list[] = "soft,noaperture,memaper=3,noagp";
	KT_EXPECT_EQ(iommu_setup(list), 0);
	KT_EXPECT_EQ(swiotlb, 1);
	KT_EXPECT_EQ(fix_aperture, 0);
	KT_EXPECT_EQ(fallback_aper_force, 1);
	KT_EXPECT_EQ(fallback_aper_order, 3);
	KT_EXPECT_EQ(no_agp, 1);
}

KTEST(pci_dma, forced_bounce_buffer_is_detected)
{
	SavedSwitches saved;
	const int old_force = swiotlb_force;
	ScopeExit restore([&] { swiotlb_force = old_force; });
	swiotlb = 0;
	swiotlb_force = 1;
	KT_EXPECT_EQ(pci_swiotlb_detect_override(), 1);
	KT_EXPECT_EQ(swiotlb, 1);
	swiotlb = 0;
	swiotlb_force = 0;
	KT_EXPECT_EQ(pci_swiotlb_detect_override(), 0);
	// "iommu=off" keeps the bounce buffer away even with high memory.
	no_iommu = 1;
	KT_EXPECT_EQ(pci_swiotlb_detect_4gb(), 0);
}

KTEST(pci_dma, mask_checks_refuse_what_the_switches_forbid)
{
	SavedSwitches saved;
	struct device *dev = stand_in_device(DMA_BIT_MASK(32));
	forbid_dac = 1;
	iommu_sac_force = 0;
	KT_EXPECT_EQ(dma_supported(dev, DMA_BIT_MASK(64)), 0);
	KT_EXPECT_EQ(dma_set_mask(dev, DMA_BIT_MASK(64)), -EIO);
	KT_EXPECT_EQ(*dev->dma_mask, DMA_BIT_MASK(32));
	forbid_dac = 0;
	KT_EXPECT_EQ(dma_set_mask(dev, DMA_BIT_MASK(64)), 0);
	KT_EXPECT_EQ(*dev->dma_mask, DMA_BIT_MASK(64));
	KT_EXPECT_EQ(dma_supported(dev, 0xfffff), 0);
	iommu_sac_force = 1;
	KT_EXPECT_EQ(dma_supported(dev, DMA_BIT_MASK(40)), 0);
	KT_EXPECT_EQ(dma_supported(dev, DMA_BIT_MASK(32)), 1);
	dev->dma_mask = nullptr;
	KT_EXPECT_EQ(dma_set_mask(dev, DMA_BIT_MASK(32)), -EIO);
}

KTEST(pci_dma, via_bridge_forbids_dac_unless_usedac_was_given)
{
	// Through the final fix-up phase the bridge gets at start-up.
	SavedSwitches saved;
	static struct pci_dev bridge;
	memset(&bridge, 0, sizeof(bridge));
	bridge.vendor = 0x1106;
	bridge.class_ = 0x060400;
	forbid_dac = 0;
	pci_fixup_device(pci_fixup_final, &bridge);
	KT_EXPECT_EQ(forbid_dac, 1);
	forbid_dac = -1;
	pci_fixup_device(pci_fixup_final, &bridge);
	KT_EXPECT_EQ(forbid_dac, -1);
	bridge.class_ = 0x060100; // an ISA bridge
	forbid_dac = 0;
	pci_fixup_device(pci_fixup_final, &bridge);
	KT_EXPECT_EQ(forbid_dac, 0);
}

KTEST(pci_dma, direct_mapping_is_the_physical_address_within_the_mask)
{
	struct page *page = alloc_pages(GFP_KERNEL, 0);
	KT_ASSERT(page != nullptr);
	ScopeExit free_page([&] { __free_pages(page, 0); });
	const dma_addr_t phys = page_to_phys(page);

	struct device *dev = stand_in_device(DMA_BIT_MASK(64));
	KT_EXPECT_EQ(nommu_dma_ops.map_page(dev, page, 16, 64, DMA_TO_DEVICE, nullptr), phys + 16);
	// A mask that ends below the page fails with the error address 0.
	if (phys > 0x1000) {
		*dev->dma_mask = 0xfff;
		KT_EXPECT_EQ(nommu_dma_ops.map_page(dev, page, 0, 64, DMA_TO_DEVICE, nullptr),
			     static_cast<dma_addr_t>(0));
	}
	dev->dma_mask = nullptr;
	KT_EXPECT_EQ(nommu_dma_ops.map_page(dev, page, 0, 64, DMA_TO_DEVICE, nullptr),
		     static_cast<dma_addr_t>(0));
	// Without a device nothing is checked.
	KT_EXPECT_EQ(nommu_dma_ops.map_page(nullptr, page, 8, 64, DMA_TO_DEVICE, nullptr), phys + 8);

	struct scatterlist sg[2];
	sg_init_table(sg, 2);
	sg_set_page(&sg[0], page, 512, 0);
	sg_set_page(&sg[1], page, 256, 1024);
	dev = stand_in_device(DMA_BIT_MASK(64));
	KT_EXPECT_EQ(nommu_dma_ops.map_sg(dev, sg, 2, DMA_FROM_DEVICE, nullptr), 2);
	KT_EXPECT_EQ(sg[0].dma_address, phys);
	KT_EXPECT_EQ(sg[1].dma_address, phys + 1024);
	KT_EXPECT_EQ(sg[1].dma_length, 256u);
	KT_EXPECT(nommu_dma_ops.unmap_page == nullptr);
}

KTEST(pci_dma, coherent_memory_lies_within_a_24_bit_mask)
{
	struct device *dev = stand_in_device(DMA_BIT_MASK(24));
	dma_addr_t bus = 0;
	void *vaddr = dma_generic_alloc_coherent(dev, 3 * PAGE_SIZE, &bus, GFP_KERNEL, nullptr);
	KT_ASSERT(vaddr != nullptr);
	KT_EXPECT(bus + 3 * PAGE_SIZE - 1 <= DMA_BIT_MASK(24));
	KT_EXPECT_EQ(bus, static_cast<dma_addr_t>(__pa(vaddr)));
	const u8 *bytes = static_cast<const u8 *>(vaddr);
	bool zero = true;
	for (size_t i = 0; i < 3 * PAGE_SIZE; i++)
		zero = zero && bytes[i] == 0;
	KT_EXPECT(zero);
	dma_generic_free_coherent(dev, 3 * PAGE_SIZE, vaddr, bus, nullptr);
}

KTEST(pci_dma, fallback_device_reaches_32_bits)
{
	KT_EXPECT_EQ(x86_dma_fallback_dev.coherent_dma_mask, DMA_BIT_MASK(32));
	KT_EXPECT(x86_dma_fallback_dev.dma_mask == &x86_dma_fallback_dev.coherent_dma_mask);
	KT_EXPECT_STREQ(x86_dma_fallback_dev.init_name, "fallback device");
}
