// VT-d translation tables and domains on QEMU's unit: the context entry a
// bound device gets, the invalidations a new entry and a page-selective
// flush ask for, super pages in kernel page tables, and devices behind a
// PCI Express-to-PCI bridge sharing the bridge's identity.
#include <asm/page.h>
#include <varno/cpumask.h>
#include <varno/devres.h>
#include <varno/gfp.h>
#include <varno/iommu.h>
#include <varno/irqflags.h>
#include <varno/mm.h>
#include <varno/workqueue.h>

#include "intel-iommu_ktest.h"

using namespace vtd_ktest;

namespace {


// Maps one page for the device and unmaps it again, leaving the device
// bound to its domain; the DMA address, 0 on failure.
dma_addr_t touch(Edu &edu)
{
	struct page *page = alloc_page(gfp_t{GFP_KERNEL} | GFP_DMA32);
	if (!page)
		return 0;
	struct dma_map_ops *ops = ops_of(edu.dev());
	dma_addr_t addr = ops->map_page(edu.dev(), page, 0, PAGE_SIZE, DMA_BIDIRECTIONAL, nullptr);
	if (addr)
		ops->unmap_page(edu.dev(), addr, PAGE_SIZE, DMA_BIDIRECTIONAL, nullptr);
	flush_unmaps_timeout(0);
	__free_page(page);
	return addr;
}

// Takes the device out of its DMA domain (tearing the domain down when it
// was the last), so that its next mapping writes a new context entry.
void unbind(struct device *dev)
{
	struct dmar_domain *domain = find_domain(dev);
	if (!domain)
		return;
	domain_remove_one_dev_info(domain, dev);
	if (list_empty(&domain->devices))
		domain_exit(domain);
}

// The device writes 64 bytes of its buffer through a fresh mapping of a
// page: whether they landed there.
bool dma_write_lands(Edu &edu)
{
	struct page *page = alloc_page(gfp_t{GFP_KERNEL} | GFP_DMA32 | GFP_ZERO);
	if (!page)
		return false;
	struct dma_map_ops *ops = ops_of(edu.dev());
	dma_addr_t out = ops->map_page(edu.dev(), page, 0, PAGE_SIZE, DMA_FROM_DEVICE, nullptr);
	bool changed = false;
	if (out) {
		u8 *bytes = static_cast<u8 *>(page_address(page));
		memset(bytes, 0xEE, 64);
		bool done = edu.to_memory(out, 0, 64);
		ops->unmap_page(edu.dev(), out, PAGE_SIZE, DMA_FROM_DEVICE, nullptr);
		for (int i = 0; done && i < 64; i++)
			changed = changed || bytes[i] != 0xEE;
	}
	__free_page(page);
	return changed;
}

// A private DMA domain of the first unit for table tests; torn down on
// scope exit.
class TestDomain {
public:
	explicit TestDomain(struct intel_iommu *iommu) : domain_(alloc_domain(false))
	{
		if (domain_ && (iommu_attach_domain(domain_, iommu) || domain_init(domain_, iommu, vtd::default_guest_width))) {
			domain_exit(domain_);
			domain_ = nullptr;
		}
	}
	~TestDomain() { domain_exit(domain_); }
	TestDomain(const TestDomain &) = delete;
	TestDomain &operator=(const TestDomain &) = delete;
	struct dmar_domain *get() const { return domain_; }

private:
	struct dmar_domain *domain_;
};

} // namespace

KTEST(vtd_tables, a_bound_device_has_a_context_entry_naming_its_domain)
{
	Edu edu;
	if (const char *why = why_not_remapped(edu))
		KT_SKIP(why);
	KT_ASSERT(touch(edu));
	u8 bus, devfn;
	struct intel_iommu *iommu = device_to_iommu(edu.dev(), &bus, &devfn);
	KT_ASSERT(iommu);
	struct dmar_domain *domain = find_domain(edu.dev());
	KT_ASSERT(domain);
	struct context_entry ctx = context_of(iommu, bus, devfn);
	KT_EXPECT(ctx.lo & vtd::context_present);
	KT_EXPECT(!(ctx.lo & vtd::context_fault_disable));
	KT_EXPECT_EQ((ctx.lo & vtd::context_type_mask) >> vtd::context_type_shift, u64(VTD_TRANSLATE_MULTI_LEVEL));
	KT_EXPECT_EQ(ctx.lo & vtd::page_mask, u64(__pa(domain->pgd)));
	KT_EXPECT_EQ(ctx.hi & vtd::context_width_mask, u64(iommu->agaw));
	KT_EXPECT_EQ((ctx.hi & vtd::context_domain_mask) >> vtd::context_domain_shift, u64(domain->id));
	KT_EXPECT_EQ(domain_context_mapped(edu.dev()), 1);
	KT_EXPECT(test_bit(iommu->seq_id, domain->iommu_bmp));
	KT_EXPECT_EQ(domain->iommu_count, 1);
	KT_EXPECT_EQ(domain->agaw, iommu->agaw);
}

KTEST(vtd_tables, a_new_context_entry_is_invalidated_as_the_mode_requires)
{
	Edu edu;
	if (const char *why = why_not_remapped(edu))
		KT_SKIP(why);
	struct intel_iommu *iommu = first_unit();
	KT_ASSERT(iommu);
	KT_ASSERT(touch(edu));
	unbind(edu.dev());
	FlushRecorder rec(iommu);
	KT_ASSERT(touch(edu));
	if (cap_caching_mode(iommu->cap)) {
		// The unit may hold the non-present entry: device-granular context
		// invalidation and the domain's IOTLB.
		KT_EXPECT(rec.log().context_device >= 1);
		KT_EXPECT(rec.log().iotlb_domain >= 1);
	} else {
		KT_EXPECT_EQ(rec.log().context, 0);
		KT_EXPECT_EQ(rec.log().iotlb_domain, 0);
	}
}

KTEST(vtd_tables, a_page_selective_flush_rounds_to_a_power_of_two_or_takes_the_domain)
{
	struct intel_iommu *iommu = first_unit();
	if (!remapping_on() || !iommu)
		KT_SKIP("DMA remapping is off");
	if (!cap_pgsel_inv(iommu->cap))
		KT_SKIP("the unit has no page-selective invalidation");
	FlushRecorder rec(iommu);
	iommu_flush_iotlb_psi(iommu, 1, 0x100, 3, 0, 0);
	KT_EXPECT_EQ(rec.log().iotlb_page, 1);
	KT_EXPECT_EQ(rec.log().last_order, 2U);
	KT_EXPECT_EQ(rec.log().last_addr & vtd::page_mask, 0x100000ULL);
	iommu_flush_iotlb_psi(iommu, 1, 0x100, 4, 1, 0);
	KT_EXPECT_EQ(rec.log().last_addr & DMA_TLB_IH_NONLEAF, DMA_TLB_IH_NONLEAF);
	rec.reset();
	iommu_flush_iotlb_psi(iommu, 1, 0, 2U << cap_max_amask_val(iommu->cap), 0, 0);
	KT_EXPECT_EQ(rec.log().iotlb_page, 0);
	KT_EXPECT_EQ(rec.log().iotlb_domain, 1);
}

KTEST(vtd_tables, an_aligned_run_is_mapped_with_super_pages_in_kernel_tables)
{
	struct intel_iommu *iommu = first_unit();
	if (!remapping_on() || !iommu)
		KT_SKIP("DMA remapping is off");
	TestDomain test(iommu);
	struct dmar_domain *domain = test.get();
	KT_ASSERT(domain);
	if (!intel_iommu_superpage) {
		KT_EXPECT_EQ(domain->iommu_superpage, 0);
		KT_SKIP("super pages are off (\"sp_off\")");
	}
	if (!domain->iommu_superpage)
		KT_SKIP("the unit has no super pages");
	const int rw = int(vtd::pte_read | vtd::pte_write);
	KT_ASSERT_EQ(__domain_mapping(domain, 0x200, nullptr, 0x400, 1024, rw), 0);
	const unsigned long pfns[] = {0x200, 0x3FF, 0x400, 0x5FF};
	for (unsigned long pfn : pfns) {
		int level = 0;
		struct dma_pte *pte = pfn_to_dma_pte(domain, pfn, &level);
		KT_ASSERT(pte);
		KT_EXPECT_EQ(level, 2);
		KT_EXPECT(vtd::pte_is_super(pte->val));
	}
	// 513 pages: one block and a page.
	KT_ASSERT_EQ(__domain_mapping(domain, 0x1000, nullptr, 0x2000, 513, rw), 0);
	int level = 0;
	struct dma_pte *pte = pfn_to_dma_pte(domain, 0x1200, &level);
	KT_ASSERT(pte);
	KT_EXPECT_EQ(level, 1);
	KT_EXPECT_EQ(vtd::pte_address(pte->val), u64(0x2200) << PAGE_SHIFT);
	// Unmapping everything hands back the top table too.
	struct page *freelist = domain_unmap(domain, 0, vtd::last_pfn_of_width(domain->gaw));
	KT_EXPECT(domain->pgd == nullptr);
	KT_EXPECT(freelist != nullptr);
	dma_free_pagelist(freelist);
}

KTEST(vtd_tables, virtual_machine_domains_take_identifiers_from_one_counter)
{
	if (!remapping_on())
		KT_SKIP("DMA remapping is off");
	struct dmar_domain *a = alloc_domain(true);
	struct dmar_domain *b = alloc_domain(true);
	KT_ASSERT(a && b);
	KT_EXPECT_EQ(b->id, a->id + 1);
	KT_EXPECT(a->id >= 1);
	KT_EXPECT_EQ(a->flags, vtd::domain_virtual_machine);
	KT_EXPECT_EQ(a->nid, -1);
	domain_exit(a);
	domain_exit(b);
}

KTEST(vtd_tables, devices_behind_an_express_to_pci_bridge_share_its_identity)
{
	Edu first(0), second(1);
	struct pci_dev *bridge = shared_bridge(first, second);
	if (!bridge || !pci_is_pcie(bridge))
		KT_SKIP("needs DMA remapping and two edu devices behind one PCI Express-to-PCI bridge");
	if (iommu_no_mapping(first.dev()) || iommu_no_mapping(second.dev()))
		KT_SKIP("the edu devices are not translated on this boot");
	unbind(first.dev());
	unbind(second.dev());
	KT_ASSERT(touch(first));
	KT_ASSERT(touch(second));
	struct dmar_domain *domain = find_domain(first.dev());
	KT_ASSERT(domain);
	KT_EXPECT(find_domain(second.dev()) == domain);
	KT_EXPECT(domain->flags & vtd::domain_shared_requester);

	u8 bus, devfn;
	struct intel_iommu *iommu = device_to_iommu(first.dev(), &bus, &devfn);
	KT_ASSERT(iommu);
	const u8 alias_bus = bridge->subordinate->number;
	struct pci_dev *both[] = {first.pci(), second.pci()};
	for (struct pci_dev *pdev : both) {
		struct context_entry ctx = context_of(iommu, pdev->bus->number, static_cast<u8>(pdev->devfn));
		KT_EXPECT(ctx.lo & vtd::context_present);
	}
	struct context_entry alias = context_of(iommu, alias_bus, 0);
	KT_EXPECT(alias.lo & vtd::context_present);
	KT_EXPECT_EQ((alias.hi & vtd::context_domain_mask) >> vtd::context_domain_shift, u64(domain->id));

	// The requests of the second device carry the bridge's identity and
	// are translated through the shared domain.
	KT_EXPECT(dma_write_lands(second));
}

KTEST(vtd_tables, unbinding_one_device_behind_a_bridge_keeps_its_siblings_translated)
{
	Edu first(0), second(1);
	struct pci_dev *bridge = shared_bridge(first, second);
	if (!bridge || !pci_is_pcie(bridge))
		KT_SKIP("needs DMA remapping and two edu devices behind one PCI Express-to-PCI bridge");
	if (iommu_no_mapping(first.dev()) || iommu_no_mapping(second.dev()))
		KT_SKIP("the edu devices are not translated on this boot");
	KT_ASSERT(touch(first));
	KT_ASSERT(touch(second));
	struct dmar_domain *domain = find_domain(first.dev());
	KT_ASSERT(domain && find_domain(second.dev()) == domain);
	u8 bus, devfn;
	struct intel_iommu *iommu = device_to_iommu(second.dev(), &bus, &devfn);
	KT_ASSERT(iommu);
	const u8 alias_bus = bridge->subordinate->number;

	domain_remove_one_dev_info(domain, first.dev());
	KT_EXPECT(!(context_of(iommu, first.pci()->bus->number, static_cast<u8>(first.pci()->devfn)).lo &
		    vtd::context_present));
	// The second device's requests still carry the bridge's identity.
	KT_EXPECT(context_of(iommu, alias_bus, 0).lo & vtd::context_present);
	KT_EXPECT(dma_write_lands(second));

	// The last device behind the bridge takes the bridge's entry with it.
	flush_unmaps_timeout(0);
	domain_remove_one_dev_info(domain, second.dev());
	KT_EXPECT(!(context_of(iommu, alias_bus, 0).lo & vtd::context_present));
}

KTEST(vtd_tables, a_device_with_ats_gets_its_device_iotlb_from_process_context)
{
	struct intel_iommu *iommu = first_unit();
	if (!remapping_on() || !iommu || !ecap_dev_iotlb_support(iommu->ecap) || !iommu->qi)
		KT_SKIP("needs DMA remapping on a unit with device IOTLBs and queued invalidation");
	struct pci_dev *pdev = nullptr;
	while ((pdev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, pdev)) != nullptr)
		if (pci_find_ext_capability(pdev, PCI_EXT_CAP_ID_ATS) && dmar_find_matched_atsr_unit(pdev) &&
		    !iommu_no_mapping(&pdev->dev))
			break;
	if (!pdev)
		KT_SKIP("no translated device with ATS below an ATS root port");
	struct device *dev = &pdev->dev;
	auto ats_on = [pdev] {
		struct pci_ats *ats = READ_ONCE(pdev->ats);
		return ats && READ_ONCE(ats->is_enabled);
	};
	unbind(dev);
	struct page *page = alloc_page(gfp_t{GFP_KERNEL} | GFP_DMA32);
	KT_ASSERT(page && dev->dma_mask);
	struct dma_map_ops *ops = ops_of(dev);

	// The first mapping binds the device. With interrupts off, as for a
	// mapper that cannot sleep, enabling ATS is left to process context.
	dma_addr_t addr;
	{
		IrqSaveGuard irqs;
		addr = ops->map_page(dev, page, 0, PAGE_SIZE, DMA_BIDIRECTIONAL, nullptr);
		// Alone, no other processor can have run the work yet.
		if (num_online_cpus() == 1)
			KT_EXPECT(!ats_on());
	}
	KT_ASSERT(addr);
	struct context_entry ctx = context_of(iommu, pdev->bus->number, static_cast<u8>(pdev->devfn));
	KT_EXPECT_EQ((ctx.lo & vtd::context_type_mask) >> vtd::context_type_shift, u64(VTD_TRANSLATE_DEVICE_IOTLB));
	KT_EXPECT(ktest_wait_bounded(ats_on));
	// Unbinding turns ATS off again.
	ops->unmap_page(dev, addr, PAGE_SIZE, DMA_BIDIRECTIONAL, nullptr);
	flush_unmaps_timeout(0);
	unbind(dev);
	KT_EXPECT(!ats_on());

	// Unbound before the work turned ATS on (or while it did): it ends
	// up off.
	{
		IrqSaveGuard irqs;
		addr = ops->map_page(dev, page, 0, PAGE_SIZE, DMA_BIDIRECTIONAL, nullptr);
		if (addr)
			ops->unmap_page(dev, addr, PAGE_SIZE, DMA_BIDIRECTIONAL, nullptr);
		flush_unmaps_timeout(0);
		unbind(dev);
	}
	KT_EXPECT(addr != 0);
	flush_work(&dev_iotlb_work);
	KT_EXPECT(!ats_on());
	__free_page(page);
	pci_dev_put(pdev);
}
