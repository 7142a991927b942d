// The VT-d driver behind the IOMMU interface on QEMU's unit: a user's
// domain translates the edu device's DMA, super pages unmap whole, a
// domain too wide for the unit is refused, RMRR devices stay out, and the
// groups follow the PCI topology.
#include <asm/irq_remapping.h>
#include <asm/page.h>
#include <varno/gfp.h>
#include <varno/iommu.h>
#include <varno/mm.h>
#include <varno/rwsem.h>
#include <varno/slab.h>

#include "intel-iommu_ktest.h"

using namespace vtd_ktest;

namespace {

// A user's domain, freed on scope exit.
class UserDomain {
public:
	UserDomain() : domain_(iommu_domain_alloc(&pci_bus_type)) {}
	~UserDomain()
	{
		if (domain_)
			iommu_domain_free(domain_);
	}
	UserDomain(const UserDomain &) = delete;
	UserDomain &operator=(const UserDomain &) = delete;
	struct iommu_domain *get() const { return domain_; }
	struct dmar_domain *dmar() const { return static_cast<struct dmar_domain *>(domain_->priv); }

private:
	struct iommu_domain *domain_;
};

// A fake RMRR whose scope holds the given devices, listed while it lives:
// QEMU's firmware describes none.
class FakeRmrr {
public:
	FakeRmrr(struct device *a, struct device *b)
	{
		unit_.base_address = 0x100000;
		unit_.end_address = 0x1FFFFF;
		slots_[0].dev = a;
		slots_[1].dev = b;
		unit_.devices = slots_;
		unit_.devices_cnt = 2;
		WriteSemGuard lock(dmar_global_lock);
		list_add_rcu(&unit_.list, &dmar_rmrr_units);
	}
	~FakeRmrr()
	{
		{
			WriteSemGuard lock(dmar_global_lock);
			list_del_rcu(&unit_.list);
		}
		synchronize_rcu();
	}
	FakeRmrr(const FakeRmrr &) = delete;
	FakeRmrr &operator=(const FakeRmrr &) = delete;

private:
	struct dmar_rmrr_unit unit_ = {};
	struct dmar_dev_scope slots_[2] = {};
};

struct pci_dev *find_class(u32 class_shifted8)
{
	struct pci_dev *pdev = nullptr;
	while ((pdev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, pdev)) != nullptr)
		if ((pdev->class_ >> 8) == class_shifted8)
			return pdev;
	return nullptr;
}

} // namespace

KTEST(vtd_api, a_domain_spans_its_width_and_answers_its_capabilities)
{
	if (!remapping_on())
		KT_SKIP("DMA remapping is off");
	KT_ASSERT(iommu_present(&pci_bus_type));
	UserDomain d;
	KT_ASSERT(d.get());
	KT_EXPECT_EQ(d.get()->geometry.aperture_start, 0ULL);
	KT_EXPECT_EQ(d.get()->geometry.aperture_end, (1ULL << 48) - 1);
	KT_EXPECT(d.get()->geometry.force_aperture);
	KT_EXPECT(d.dmar()->flags & vtd::domain_virtual_machine);
	KT_EXPECT_EQ(iommu_domain_has_cap(d.get(), IOMMU_CAP_CACHE_COHERENCY), d.dmar()->iommu_snooping);
	KT_EXPECT_EQ(iommu_domain_has_cap(d.get(), IOMMU_CAP_INTR_REMAP), irq_remapping_enabled == 1 ? 1 : 0);
	KT_EXPECT_EQ(iommu_domain_has_cap(d.get(), 99), 0);
}

KTEST(vtd_api, a_users_mapping_translates_the_devices_dma)
{
	Edu edu;
	if (const char *why = why_no_edu(edu))
		KT_SKIP(why);
	struct intel_iommu *iommu = first_unit();
	KT_ASSERT(iommu);
	UserDomain d;
	KT_ASSERT(d.get());
	struct page *page = alloc_page(gfp_t{GFP_KERNEL} | GFP_ZERO);
	struct page *low = alloc_page(gfp_t{GFP_KERNEL} | GFP_ZERO);
	KT_ASSERT(page && low);

	// Mapped before the attachment, in the first entry's subtree: it
	// survives the loss of the levels the unit lacks.
	KT_ASSERT_EQ(iommu_map(d.get(), 0x1000, page_to_phys(low), PAGE_SIZE, IOMMU_READ | IOMMU_WRITE), 0);
	KT_ASSERT_EQ(iommu_attach_device(d.get(), edu.dev()), 0);
	KT_EXPECT_EQ(d.dmar()->agaw, iommu->agaw);
	KT_EXPECT_EQ(iommu_iova_to_phys(d.get(), 0x1000), page_to_phys(low));

	const unsigned long iova = 0x300000;
	KT_ASSERT_EQ(iommu_map(d.get(), iova, page_to_phys(page), PAGE_SIZE, IOMMU_READ | IOMMU_WRITE), 0);
	KT_EXPECT_EQ(iommu_iova_to_phys(d.get(), iova), page_to_phys(page));
	KT_EXPECT_EQ(d.dmar()->max_addr, u64(iova) + PAGE_SIZE);
	KT_ASSERT(edu.from_memory(iova, 0, 64) && edu.to_memory(iova + 256, 0, 64));
	const u8 *bytes = static_cast<const u8 *>(page_address(page));
	// What the device read from the page's start it wrote back 256 further.
	KT_EXPECT(memcmp(bytes, bytes + 256, 64) == 0);

	KT_EXPECT_EQ(iommu_unmap(d.get(), iova, PAGE_SIZE), size_t(PAGE_SIZE));
	KT_EXPECT_EQ(iommu_iova_to_phys(d.get(), iova), 0ULL);
	KT_EXPECT_EQ(d.dmar()->max_addr, u64(iova));
	iommu_unmap(d.get(), 0x1000, PAGE_SIZE);
	iommu_detach_device(d.get(), edu.dev());
	KT_EXPECT(find_domain(edu.dev()) == nullptr);
	__free_page(page);
	__free_page(low);
}

KTEST(vtd_api, unmapping_a_page_inside_a_super_page_takes_the_whole_block)
{
	if (!remapping_on())
		KT_SKIP("DMA remapping is off");
	UserDomain d;
	KT_ASSERT(d.get());
	if (!d.dmar()->iommu_superpage)
		KT_SKIP("no super pages on this boot");
	// Pages of order 9 are 2 MiB-aligned physically.
	struct page *block = alloc_pages(GFP_KERNEL, 9);
	if (!block)
		KT_SKIP("no free 2 MiB block");
	const phys_addr_t base = page_to_phys(block);
	KT_ASSERT_EQ(iommu_map(d.get(), 0x400000, base, 0x200000, IOMMU_READ | IOMMU_WRITE), 0);
	// The next block's first page, which the unmap must leave alone.
	KT_ASSERT_EQ(iommu_map(d.get(), 0x600000, base, PAGE_SIZE, IOMMU_READ), 0);
	int level = 0;
	KT_ASSERT(pfn_to_dma_pte(d.dmar(), 0x400, &level));
	KT_EXPECT_EQ(level, 2);
	// The block's base, without the offset.
	KT_EXPECT_EQ(iommu_iova_to_phys(d.get(), 0x401234), base);
	KT_EXPECT_EQ(iommu_unmap(d.get(), 0x401000, PAGE_SIZE), size_t(0x200000));
	KT_EXPECT_EQ(iommu_iova_to_phys(d.get(), 0x400000), 0ULL);
	KT_EXPECT_EQ(iommu_iova_to_phys(d.get(), 0x5FF000), 0ULL);
	KT_EXPECT_EQ(iommu_iova_to_phys(d.get(), 0x600000), base);
	iommu_unmap(d.get(), 0x600000, PAGE_SIZE);
	__free_pages(block, 9);
}

namespace {

// For the guard's scope the unit stands for one that walks one level
// less: QEMU gives a machine one unit, and a domain shared by units of
// different depths needs two.
class ShallowerUnit {
public:
	explicit ShallowerUnit(struct intel_iommu *iommu) : iommu_(iommu), saved_(iommu->agaw) { iommu->agaw = saved_ - 1; }
	~ShallowerUnit() { iommu_->agaw = saved_; }
	ShallowerUnit(const ShallowerUnit &) = delete;
	ShallowerUnit &operator=(const ShallowerUnit &) = delete;

private:
	struct intel_iommu *iommu_;
	int saved_;
};

struct context_entry context_of_dev(struct intel_iommu *iommu, struct pci_dev *pdev)
{
	return context_of(iommu, pdev->bus->number, static_cast<u8>(pdev->devfn));
}

// The device reads the page's first 64 bytes through iova and writes
// them back 256 bytes further on: true when they arrived.
bool copies_through(Edu &edu, unsigned long iova, struct page *page, u8 seed)
{
	u8 *bytes = static_cast<u8 *>(page_address(page));
	for (int i = 0; i < 64; i++)
		bytes[i] = static_cast<u8>(seed + i);
	memset(bytes + 256, 0, 64);
	if (!edu.from_memory(iova, 0, 64) || !edu.to_memory(iova + 256, 0, 64))
		return false;
	return memcmp(bytes, bytes + 256, 64) == 0;
}

} // namespace

KTEST(vtd_api, units_of_different_depths_walk_one_domain_with_its_own_tables)
{
	Edu first(0), second(1);
	if (const char *why = why_no_edu(first))
		KT_SKIP(why);
	if (!second)
		KT_SKIP("needs two edu devices");
	u8 bus, devfn;
	struct intel_iommu *iommu = device_to_iommu(first.dev(), &bus, &devfn);
	KT_ASSERT(iommu);
	unsigned long sagaw = dmar_rules::cap_sagaw(iommu->cap);
	if (iommu->agaw < 2 || !test_bit(iommu->agaw - 1, &sagaw) || device_to_iommu(second.dev(), &bus, &devfn) != iommu)
		KT_SKIP("needs one unit of four levels that also walks three (\"aw-bits=48\")");
	struct page *page = alloc_page(gfp_t{GFP_KERNEL} | GFP_ZERO);
	KT_ASSERT(page);
	const unsigned long iova = 0x1000;

	// A domain as deep as the first unit, then a shallower unit: the top
	// table the first unit walks must stay.
	{
		UserDomain d;
		KT_ASSERT(d.get());
		KT_ASSERT_EQ(iommu_map(d.get(), iova, page_to_phys(page), PAGE_SIZE, IOMMU_READ | IOMMU_WRITE), 0);
		KT_ASSERT_EQ(iommu_attach_device(d.get(), first.dev()), 0);
		struct dma_pte *top = d.dmar()->pgd;
		{
			ShallowerUnit shallow(iommu);
			KT_ASSERT_EQ(iommu_attach_device(d.get(), second.dev()), 0);
		}
		KT_EXPECT(d.dmar()->pgd == top);
		KT_EXPECT_EQ(d.dmar()->agaw, iommu->agaw);
		struct context_entry a = context_of_dev(iommu, first.pci());
		struct context_entry b = context_of_dev(iommu, second.pci());
		KT_EXPECT_EQ(a.lo & vtd::page_mask, u64(__pa(top)));
		KT_EXPECT_EQ(b.lo & vtd::page_mask, vtd::pte_address(top[0].val));
		KT_EXPECT_EQ(b.hi & vtd::context_width_mask, u64(iommu->agaw - 1));
		KT_EXPECT(copies_through(first, iova, page, 0x21));
		KT_EXPECT(copies_through(second, iova, page, 0x42));
		iommu_detach_device(d.get(), second.dev());
		iommu_detach_device(d.get(), first.dev());
		iommu_unmap(d.get(), iova, PAGE_SIZE);
	}
	// A domain first attached to the shallower unit keeps three levels:
	// the deeper unit walks it with three.
	{
		UserDomain d;
		KT_ASSERT(d.get());
		KT_ASSERT_EQ(iommu_map(d.get(), iova, page_to_phys(page), PAGE_SIZE, IOMMU_READ | IOMMU_WRITE), 0);
		{
			ShallowerUnit shallow(iommu);
			KT_ASSERT_EQ(iommu_attach_device(d.get(), first.dev()), 0);
		}
		KT_EXPECT_EQ(d.dmar()->agaw, iommu->agaw - 1);
		KT_ASSERT_EQ(iommu_attach_device(d.get(), second.dev()), 0);
		struct context_entry b = context_of_dev(iommu, second.pci());
		KT_EXPECT_EQ(b.lo & vtd::page_mask, u64(__pa(d.dmar()->pgd)));
		KT_EXPECT_EQ(b.hi & vtd::context_width_mask, u64(iommu->agaw - 1));
		KT_EXPECT(copies_through(first, iova, page, 0x63));
		KT_EXPECT(copies_through(second, iova, page, 0x84));
		iommu_detach_device(d.get(), second.dev());
		iommu_detach_device(d.get(), first.dev());
		iommu_unmap(d.get(), iova, PAGE_SIZE);
	}
	__free_page(page);
}

KTEST(vtd_api, a_domain_mapped_beyond_the_units_width_cannot_attach)
{
	Edu edu;
	if (const char *why = why_no_edu(edu))
		KT_SKIP(why);
	struct intel_iommu *iommu = first_unit();
	KT_ASSERT(iommu);
	const int width = vtd::width_of(iommu->agaw) < int(cap_mgaw(iommu->cap)) ? vtd::width_of(iommu->agaw)
										 : int(cap_mgaw(iommu->cap));
	if (width >= 48)
		KT_SKIP("the unit translates the whole width of a new domain");
	UserDomain d;
	KT_ASSERT(d.get());
	struct page *page = alloc_page(GFP_KERNEL);
	KT_ASSERT(page);
	const unsigned long top = (1UL << (width + 1)) - PAGE_SIZE;
	KT_ASSERT_EQ(iommu_map(d.get(), top, page_to_phys(page), PAGE_SIZE, IOMMU_READ), 0);
	const char *needle = "intel_iommu_attach_device: iommu width";
	int before = ktest_log_count(needle);
	KT_EXPECT_EQ(iommu_attach_device(d.get(), edu.dev()), -EFAULT);
	KT_EXPECT_EQ(ktest_log_count(needle), before + 1);
	iommu_unmap(d.get(), top, PAGE_SIZE);
	__free_page(page);
}

KTEST(vtd_api, an_rmrr_device_is_refused_unless_it_is_a_usb_controller)
{
	if (!remapping_on())
		KT_SKIP("DMA remapping is off");
	Edu edu;
	struct pci_dev *usb = find_class(vtd::usb_class);
	if (!edu || !usb) {
		pci_dev_put(usb);
		KT_SKIP("needs an edu device and a USB controller");
	}
	{
		FakeRmrr rmrr(edu.dev(), &usb->dev);
		KT_EXPECT(device_has_rmrr(edu.dev()));
		KT_EXPECT(device_is_rmrr_locked(edu.dev()));
		KT_EXPECT(!device_is_rmrr_locked(&usb->dev));
		KT_EXPECT_EQ(iommu_should_identity_map(edu.dev(), 1), 0);

		UserDomain d;
		KT_ASSERT(d.get());
		const char *needle = "Device is ineligible for IOMMU domain attach due to platform RMRR requirement.";
		int before = ktest_log_count(needle);
		KT_EXPECT_EQ(iommu_attach_device(d.get(), edu.dev()), -EPERM);
		KT_EXPECT_EQ(ktest_log_count(needle), before + 1);
		KT_EXPECT_EQ(iommu_attach_device(d.get(), &usb->dev), 0);
		iommu_detach_device(d.get(), &usb->dev);
	}
	KT_EXPECT(!device_has_rmrr(edu.dev()));
	pci_dev_put(usb);
}

KTEST(vtd_api, functions_of_one_slot_without_acs_share_the_first_ones_group)
{
	if (!remapping_on())
		KT_SKIP("DMA remapping is off");
	// q35's slot 0x1f: the LPC bridge, the SATA and SMBus controllers.
	struct pci_dev *f0 = pci_get_domain_bus_and_slot(0, 0, PCI_DEVFN(0x1F, 0));
	struct pci_dev *f2 = pci_get_domain_bus_and_slot(0, 0, PCI_DEVFN(0x1F, 2));
	struct pci_dev *f3 = pci_get_domain_bus_and_slot(0, 0, PCI_DEVFN(0x1F, 3));
	if (!f0 || !f2 || !f3 || !f0->multifunction || pci_acs_enabled(f2, 0x1D)) {
		pci_dev_put(f0);
		pci_dev_put(f2);
		pci_dev_put(f3);
		KT_SKIP("needs q35's multi-function slot 0x1f without ACS");
	}
	struct iommu_group *g0 = iommu_group_get(&f0->dev);
	struct iommu_group *g2 = iommu_group_get(&f2->dev);
	struct iommu_group *g3 = iommu_group_get(&f3->dev);
	KT_EXPECT(g0 && g0 == g2 && g0 == g3);
	// A single-function endpoint of the root bus is a group of its own.
	Edu edu;
	if (edu && !edu.pci()->bus->parent) {
		struct iommu_group *ge = iommu_group_get(edu.dev());
		KT_EXPECT(ge && ge != g0);
		iommu_group_put(ge);
	}
	iommu_group_put(g0);
	iommu_group_put(g2);
	iommu_group_put(g3);
	pci_dev_put(f0);
	pci_dev_put(f2);
	pci_dev_put(f3);
}

KTEST(vtd_api, devices_behind_a_bridge_or_a_port_without_acs_share_its_group)
{
	Edu first(0), second(1);
	struct pci_dev *bridge = shared_bridge(first, second);
	if (!bridge || !bridge->bus->self)
		KT_SKIP("needs DMA remapping and two edu devices behind one bridge below a port");
	struct pci_dev *port = bridge->bus->self;
	struct iommu_group *g1 = iommu_group_get(first.dev());
	struct iommu_group *g2 = iommu_group_get(second.dev());
	struct iommu_group *gb = iommu_group_get(&bridge->dev);
	struct iommu_group *gp = iommu_group_get(&port->dev);
	KT_ASSERT(g1 && g2 && gb && gp);
	// Their requests carry the bridge's identity: one group, the bridge's.
	KT_EXPECT(g1 == g2);
	KT_EXPECT(g1 == gb);
	// Above the bridge, a port whose path lacks ACS cannot keep them apart
	// from its other devices: its group; with ACS, a group of their own.
	if (pci_acs_path_enabled(port, nullptr, 0x1D))
		KT_EXPECT(g1 != gp);
	else
		KT_EXPECT(g1 == gp);
	iommu_group_put(g1);
	iommu_group_put(g2);
	iommu_group_put(gb);
	iommu_group_put(gp);
}
