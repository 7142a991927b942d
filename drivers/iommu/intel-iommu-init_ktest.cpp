// VT-d start-up on QEMU's unit: the LPC bridge's low identity map, the
// refusal of broken firmware ranges, suspend and resume, the identity
// domain (hardware or software) with its moves and memory hot-plug, and
// the boot options. The cases that need a particular command line are run
// only when named (their boots give that command line).
#include <asm/page.h>
#include <varno/devres.h>
#include <varno/gfp.h>
#include <varno/init.h>
#include <varno/iommu.h>
#include <varno/irqflags.h>
#include <varno/memory_hotplug.h>
#include <varno/mm.h>
#include <varno/notifier.h>
#include <varno/rwsem.h>
#include <varno/string.h>

#include "../pci/standin_ktest.h"
#include "intel-iommu_ktest.h"

using namespace vtd_ktest;

namespace {

struct pci_dev *lpc_bridge() { return pci_get_class(vtd::isa_bridge_class, nullptr); }

// The page frame an I/O page frame of a domain is mapped to, or ~0.
unsigned long translated(struct dmar_domain *domain, unsigned long pfn)
{
	int level = 0;
	struct dma_pte *pte = pfn_to_dma_pte(domain, pfn, &level);
	if (!pte || !vtd::pte_present(pte->val))
		return ~0UL;
	unsigned long base = static_cast<unsigned long>(vtd::pte_address(pte->val) >> PAGE_SHIFT);
	return base + (pfn & (vtd::level_pages(level) - 1));
}

dma_addr_t map_page_for(struct device *dev, struct page *page)
{
	return ops_of(dev)->map_page(dev, page, 0, PAGE_SIZE, DMA_BIDIRECTIONAL, nullptr);
}
void unmap_page_for(struct device *dev, dma_addr_t addr)
{
	ops_of(dev)->unmap_page(dev, addr, PAGE_SIZE, DMA_BIDIRECTIONAL, nullptr);
}

} // namespace

KTEST(vtd_init, the_lpc_bridge_keeps_an_identity_map_of_the_low_16mib)
{
	if (!remapping_on())
		KT_SKIP("DMA remapping is off");
	struct pci_dev *lpc = lpc_bridge();
	if (!lpc)
		KT_SKIP("no ISA/LPC bridge on this machine");
	struct dmar_domain *domain = find_domain(&lpc->dev);
	if (domain == si_domain && hw_pass_through) {
		pci_dev_put(lpc);
		KT_SKIP("the bridge passes through the unit untranslated");
	}
	KT_ASSERT(domain);
	const unsigned long pfns[] = {0, 0x9F, 0x800, 0xFFF};
	for (unsigned long pfn : pfns)
		KT_EXPECT_EQ(translated(domain, pfn), pfn);
	// Reserved in its allocator, so no mapping can take it.
	const unsigned long reserved[] = {0, 0x800, 0xFFF};
	for (unsigned long pfn : reserved)
		KT_EXPECT(find_iova(&domain->iovad, pfn) != nullptr);
	KT_EXPECT_EQ(domain_context_mapped(&lpc->dev), 1);
	pci_dev_put(lpc);
}

KTEST(vtd_init, a_broken_reserved_region_is_refused_or_passed_through)
{
	Edu edu;
	if (const char *why = why_no_edu(edu))
		KT_SKIP(why);
	const char *backwards = "Your BIOS is broken; RMRR ends before it starts!";
	const char *too_wide = "Your BIOS is broken; RMRR exceeds permitted address width";
	const char *ignored = "Ignoring identity map for HW passthrough device";
	int b0 = ktest_log_count(backwards), w0 = ktest_log_count(too_wide), i0 = ktest_log_count(ignored);
	if (si_domain && hw_pass_through && find_domain(edu.dev()) == si_domain) {
		// A pass-through device needs no map: nothing is checked or built.
		KT_EXPECT_EQ(iommu_prepare_identity_map(edu.dev(), 0x200000, 0x100000), 0);
		KT_EXPECT_EQ(ktest_log_count(ignored), i0 + 1);
		KT_EXPECT_EQ(ktest_log_count(backwards), b0);
	} else {
		KT_EXPECT_EQ(iommu_prepare_identity_map(edu.dev(), 0x200000, 0x100000), -EIO);
		KT_EXPECT_EQ(ktest_log_count(backwards), b0 + 1);
		KT_EXPECT_EQ(iommu_prepare_identity_map(edu.dev(), 0, 1ULL << 60), -EIO);
		KT_EXPECT_EQ(ktest_log_count(too_wide), w0 + 1);
	}
	// The device maps as before.
	struct page *page = alloc_page(gfp_t{GFP_KERNEL} | GFP_DMA32);
	KT_ASSERT(page);
	dma_addr_t addr = map_page_for(edu.dev(), page);
	KT_EXPECT(addr != 0);
	if (addr)
		unmap_page_for(edu.dev(), addr);
	__free_page(page);
}

KTEST(vtd_init, suspend_and_resume_keep_the_fault_event_registers)
{
	struct intel_iommu *iommu = first_unit();
	if (!remapping_on() || !iommu)
		KT_SKIP("DMA remapping is off");
	const unsigned regs[] = {dmar_reg::fectl, dmar_reg::fedata, dmar_reg::feaddr, dmar_reg::feuaddr};
	u32 before[4];
	for (int i = 0; i < 4; i++)
		before[i] = dmar_readl(iommu, regs[i]);
	{
		// The system-core phase: one processor, interrupts off.
		IrqSaveGuard irqs;
		KT_EXPECT_EQ(iommu_suspend(), 0);
		KT_EXPECT(!(dmar_readl(iommu, dmar_reg::gsts) & dmar_gcmd::te));
		// What a power cycle would lose.
		dmar_writel(iommu, dmar_reg::fedata, 0);
		dmar_writel(iommu, dmar_reg::feaddr, 0);
		iommu_resume();
	}
	KT_EXPECT(dmar_readl(iommu, dmar_reg::gsts) & dmar_gcmd::te);
	for (int i = 0; i < 4; i++)
		KT_EXPECT_EQ(dmar_readl(iommu, regs[i]), before[i]);
	// Translation works again with the same tables.
	Edu edu;
	if (edu && !iommu_no_mapping(edu.dev())) {
		struct page *page = alloc_page(gfp_t{GFP_KERNEL} | GFP_DMA32 | GFP_ZERO);
		KT_ASSERT(page);
		dma_addr_t addr = map_page_for(edu.dev(), page);
		KT_ASSERT(addr);
		memset(page_address(page), 0xAB, 64);
		KT_EXPECT(edu.from_memory(addr, 0x100, 64) && edu.to_memory(addr + 128, 0x100, 64));
		KT_EXPECT(memcmp(page_address(page), static_cast<u8 *>(page_address(page)) + 128, 64) == 0);
		unmap_page_for(edu.dev(), addr);
		__free_page(page);
	}
}

// "iommu=pt": the units pass devices through; a device whose mask no
// longer reaches all memory leaves the identity domain on its next
// mapping, and comes back once its mask does again.
KTEST_MANUAL(vtd_init, pass_through_devices_move_by_their_dma_mask)
{
	if (!remapping_on() || !si_domain)
		KT_SKIP("needs DMA remapping with an identity domain (\"iommu=pt\")");
	Edu edu;
	if (!edu)
		KT_SKIP("no edu device on this machine");
	KT_EXPECT(iommu_identity_mapping & vtd::identmap_all);
	struct page *page = alloc_pages(gfp_t{GFP_KERNEL} | GFP_DMA32 | GFP_ZERO, 0);
	KT_ASSERT(page);
	const u64 required = dma_get_required_mask(edu.dev());

	// A mask that covers memory: physical addresses.
	*edu.dev()->dma_mask = DMA_BIT_MASK(64);
	edu.dev()->coherent_dma_mask = DMA_BIT_MASK(64);
	dma_addr_t addr = map_page_for(edu.dev(), page);
	KT_EXPECT_EQ(addr, page_to_phys(page));
	KT_EXPECT(find_domain(edu.dev()) == si_domain);
	u8 bus, devfn;
	struct intel_iommu *iommu = device_to_iommu(edu.dev(), &bus, &devfn);
	KT_ASSERT(iommu);
	struct context_entry ctx = context_of(iommu, bus, devfn);
	const int want = hw_pass_through ? VTD_TRANSLATE_PASS_THROUGH : VTD_TRANSLATE_MULTI_LEVEL;
	KT_EXPECT_EQ((ctx.lo & vtd::context_type_mask) >> vtd::context_type_shift, u64(want));
	if (hw_pass_through)
		KT_EXPECT_EQ(ctx.hi & vtd::context_width_mask, u64(iommu->msagaw));
	unmap_page_for(edu.dev(), addr);

	// Too small a mask: out of the identity domain, translated.
	if (required > DMA_BIT_MASK(24)) {
		char moved[64];
		snprintf(moved, sizeof(moved), "32bit %s uses non-identity mapping", dev_name(edu.dev()));
		int before = ktest_log_count(moved);
		*edu.dev()->dma_mask = DMA_BIT_MASK(24);
		edu.dev()->coherent_dma_mask = DMA_BIT_MASK(24);
		addr = map_page_for(edu.dev(), page);
		KT_EXPECT(addr != 0 && addr != page_to_phys(page));
		KT_EXPECT(addr <= DMA_BIT_MASK(24));
		KT_EXPECT_EQ(ktest_log_count(moved), before + 1);
		KT_EXPECT(find_domain(edu.dev()) != si_domain);
		if (addr) {
			memset(page_address(page), 0x5C, 32);
			KT_EXPECT(edu.from_memory(addr, 0x200, 32) && edu.to_memory(addr + 64, 0x200, 32));
			KT_EXPECT(memcmp(page_address(page), static_cast<u8 *>(page_address(page)) + 64, 32) == 0);
			unmap_page_for(edu.dev(), addr);
		}
	}

	// Attached to a user's domain and detached, with a wide mask again:
	// back into the identity domain.
	{
		struct iommu_domain *d = iommu_domain_alloc(&pci_bus_type);
		KT_ASSERT(d);
		KT_EXPECT_EQ(iommu_attach_device(d, edu.dev()), 0);
		iommu_detach_device(d, edu.dev());
		iommu_domain_free(d);
	}
	char back[64];
	snprintf(back, sizeof(back), "64bit %s uses identity mapping", dev_name(edu.dev()));
	int before = ktest_log_count(back);
	*edu.dev()->dma_mask = DMA_BIT_MASK(64);
	edu.dev()->coherent_dma_mask = DMA_BIT_MASK(64);
	addr = map_page_for(edu.dev(), page);
	KT_EXPECT_EQ(addr, page_to_phys(page));
	KT_EXPECT_EQ(ktest_log_count(back), before + 1);
	KT_EXPECT(find_domain(edu.dev()) == si_domain);
	unmap_page_for(edu.dev(), addr);
	*edu.dev()->dma_mask = Edu::dma_mask;
	edu.dev()->coherent_dma_mask = Edu::dma_mask;
	__free_pages(page, 0);
}

// A software identity domain (units without pass-through): memory going
// offline leaves it, splitting the range that covered it, and comes back
// when it goes online.
KTEST_MANUAL(vtd_init, memory_offline_and_online_follow_the_identity_domain)
{
	if (!remapping_on() || !si_domain || hw_pass_through)
		KT_SKIP("needs a software identity domain (\"iommu=pt\" on units without pass-through)");
	struct page *block = alloc_pages(GFP_KERNEL, 4);
	KT_ASSERT(block);
	const unsigned long first = page_to_pfn(block), pages = 16;
	KT_EXPECT_EQ(translated(si_domain, first + 3), first + 3);
	struct iova *covering = find_iova(&si_domain->iovad, first);
	KT_ASSERT(covering);
	const unsigned long lo = covering->pfn_lo, hi = covering->pfn_hi;
	KT_ASSERT(lo < first && hi > first + pages);

	struct memory_notify mhp = {};
	mhp.start_pfn = first;
	mhp.nr_pages = pages;
	KT_EXPECT_EQ(intel_iommu_memory_notifier(nullptr, MEM_OFFLINE, &mhp), NOTIFY_OK);
	KT_EXPECT(find_iova(&si_domain->iovad, first) == nullptr);
	KT_EXPECT(find_iova(&si_domain->iovad, first + pages - 1) == nullptr);
	struct iova *below = find_iova(&si_domain->iovad, first - 1);
	struct iova *above = find_iova(&si_domain->iovad, first + pages);
	KT_EXPECT(below && below->pfn_lo == lo && below->pfn_hi == first - 1);
	KT_EXPECT(above && above->pfn_lo == first + pages && above->pfn_hi == hi);
	KT_EXPECT_EQ(translated(si_domain, first + 3), ~0UL);
	KT_EXPECT_EQ(translated(si_domain, first - 1), first - 1);

	KT_EXPECT_EQ(intel_iommu_memory_notifier(nullptr, MEM_GOING_ONLINE, &mhp), NOTIFY_OK);
	KT_EXPECT_EQ(translated(si_domain, first + 3), first + 3);
	KT_EXPECT(find_iova(&si_domain->iovad, first) != nullptr);
	__free_pages(block, 4);
}

// A unit whose scope holds only a display device: with "igfx_off" it is
// ignored and the device never remapped, else graphics counts as
// translated. QEMU's table has one INCLUDE_ALL unit: a fake one stands
// for such a unit (it shares the real unit's registers).
KTEST(vtd_init, a_graphics_only_unit_is_ignored_with_igfx_off)
{
	struct intel_iommu *iommu = first_unit();
	if (!remapping_on() || !iommu)
		KT_SKIP("DMA remapping is off");
	struct pci_dev *vga = pci_get_class(PCI_CLASS_DISPLAY_VGA << 8, nullptr);
	if (!vga)
		KT_SKIP("no display device on this machine");
	void *saved_link = vga->dev.archdata.iommu;
	const int saved_map_gfx = dmar_map_gfx, saved_mapped = intel_iommu_gfx_mapped;

	struct dmar_dev_scope slot = {};
	slot.dev = &vga->dev;
	struct dmar_drhd_unit unit = {};
	unit.devices = &slot;
	unit.devices_cnt = 1;
	unit.iommu = iommu;
	{
		WriteSemGuard lock(dmar_global_lock);
		list_add_rcu(&unit.list, &dmar_drhd_units);
	}
	struct {
		int map_gfx;
		bool ignored, never_remapped;
		int gfx_mapped;
	} cases[] = {{1, false, false, 1}, {0, true, true, saved_mapped}};
	for (auto &c : cases) {
		dmar_map_gfx = c.map_gfx;
		intel_iommu_gfx_mapped = saved_mapped;
		unit.ignored = 0;
		vga->dev.archdata.iommu = saved_link;
		{
			WriteSemGuard lock(dmar_global_lock);
			init_no_remapping_devices();
		}
		KT_EXPECT_EQ(bool(unit.ignored), c.ignored);
		KT_EXPECT_EQ(vga->dev.archdata.iommu == never_remapped_mark(), c.never_remapped);
		KT_EXPECT_EQ(intel_iommu_gfx_mapped, c.gfx_mapped);
	}
	{
		WriteSemGuard lock(dmar_global_lock);
		list_del_rcu(&unit.list);
	}
	synchronize_rcu();
	vga->dev.archdata.iommu = saved_link;
	dmar_map_gfx = saved_map_gfx;
	intel_iommu_gfx_mapped = saved_mapped;
	pci_dev_put(vga);
}

namespace {

// The switches "intel_iommu=" sets, kept and given back.
struct OptionSwitches {
	int disabled, map_gfx, forcedac, strict, superpage;
	static OptionSwitches now()
	{
		return {dmar_disabled, dmar_map_gfx, dmar_forcedac, intel_iommu_strict, intel_iommu_superpage};
	}
	void apply() const
	{
		dmar_disabled = disabled;
		dmar_map_gfx = map_gfx;
		dmar_forcedac = forcedac;
		intel_iommu_strict = strict;
		intel_iommu_superpage = superpage;
	}
	bool operator==(const OptionSwitches &) const = default;
};

class SavedOptionSwitches {
public:
	SavedOptionSwitches() : saved_(OptionSwitches::now()) {}
	~SavedOptionSwitches() { saved_.apply(); }
	SavedOptionSwitches(const SavedOptionSwitches &) = delete;
	SavedOptionSwitches &operator=(const SavedOptionSwitches &) = delete;

private:
	OptionSwitches saved_;
};

} // namespace

// Each value from the defaults: the items it names take effect, anything
// else (an empty value, stray commas, unknown or cut-off words, a long
// run of junk) changes nothing, and only the empty value is refused.
KTEST(vtd_init, option_values_set_only_the_items_they_name)
{
	const obs_kernel_param *param = nullptr;
	for (const obs_kernel_param *p = __setup_start; p < __setup_end; p++)
		if (!strcmp(p->str, "intel_iommu="))
			param = p;
	KT_ASSERT(param != nullptr);
	SavedOptionSwitches saved;
	const OptionSwitches defaults = {1, 1, 0, 0, 1};
	static char junk[600];
	memset(junk, 'x', sizeof(junk) - 1);
	memcpy(junk + sizeof(junk) - 8, ",strict", 8);
	struct Case {
		const char *value;
		int ret;
		OptionSwitches want;
	} cases[] = {
		{"", -EINVAL, defaults},
		{",,,", 0, defaults},
		{"bogus,o,of,igfx,str", 0, defaults},
		{"on", 0, {0, 1, 0, 0, 1}},
		{"onward", 0, {0, 1, 0, 0, 1}},
		{"on,off", 0, defaults},
		{",on,,strict,,sp_off,", 0, {0, 1, 0, 1, 0}},
		{"igfx_off,forcedac", 0, {1, 0, 1, 0, 1}},
		{junk, 0, {1, 1, 0, 1, 1}},
	};
	for (const Case &c : cases) {
		static char value[sizeof(junk)];
		strlcpy(value, c.value, sizeof(value));
		defaults.apply();
		KT_EXPECT_EQ(param->setup_func(value), c.ret);
		KT_EXPECT(OptionSwitches::now() == c.want);
	}
	defaults.apply();
	KT_EXPECT_EQ(param->setup_func(nullptr), -EINVAL);
	KT_EXPECT(OptionSwitches::now() == defaults);
}

// "intel_iommu=on,strict,sp_off,forcedac,igfx_off".
KTEST_MANUAL(vtd_init, option_items_set_their_switches)
{
	KT_EXPECT_EQ(dmar_disabled, 0);
	KT_EXPECT_EQ(intel_iommu_strict, 1);
	KT_EXPECT_EQ(intel_iommu_superpage, 0);
	KT_EXPECT_EQ(dmar_forcedac, 1);
	KT_EXPECT_EQ(dmar_map_gfx, 0);
	if (!remapping_on())
		return;
	// New domains use no super pages.
	struct iommu_domain *d = iommu_domain_alloc(&pci_bus_type);
	KT_ASSERT(d);
	KT_EXPECT_EQ(static_cast<struct dmar_domain *>(d->priv)->iommu_superpage, 0);
	iommu_domain_free(d);
}

// Without "intel_iommu=on": start-up stopped after the device scopes.
KTEST_MANUAL(vtd_init, remapping_stays_off_without_the_option)
{
	KT_EXPECT_EQ(intel_iommu_enabled, 0);
	KT_EXPECT(dma_ops != &intel_dma_ops);
	KT_EXPECT(iommu_domain_cache == nullptr && iommu_devinfo_cache == nullptr);
	KT_EXPECT(list_empty(&dmar_rmrr_units));
	KT_EXPECT(list_empty(&dmar_atsr_units));
	KT_EXPECT(!iommu_present(&pci_bus_type));
}

namespace {

// Keeps the start-up switches the quirks change, and puts them back.
class SavedSwitches {
public:
	SavedSwitches() : map_gfx_(dmar_map_gfx), strict_(intel_iommu_strict), rwbf_(rwbf_quirk) {}
	~SavedSwitches()
	{
		dmar_map_gfx = map_gfx_;
		intel_iommu_strict = strict_;
		rwbf_quirk = rwbf_;
	}
	SavedSwitches(const SavedSwitches &) = delete;
	SavedSwitches &operator=(const SavedSwitches &) = delete;

private:
	int map_gfx_, strict_, rwbf_;
};

} // namespace

KTEST(vtd_init, chipset_quirks_set_their_switches)
{
	SavedSwitches saved;
	PciStandin *s = PciStandin::create();
	KT_ASSERT(s);
	struct {
		u16 ggc;
		int map_gfx_before;
		int map_gfx, strict;
	} cases[] = {
		{0x0000, 1, 0, 0}, // no shadow GTT: graphics untranslated
		{0x0800, 1, 1, 1}, // shadow GTT: batched flushing off
		{0x0800, 0, 0, 0}, // graphics already untranslated: nothing
	};
	for (auto &c : cases) {
		s->put(0x52, 2, c.ggc);
		dmar_map_gfx = c.map_gfx_before;
		intel_iommu_strict = 0;
		quirk_calpella_no_shadow_gtt(&s->dev);
		KT_EXPECT_EQ(dmar_map_gfx, c.map_gfx);
		KT_EXPECT_EQ(intel_iommu_strict, c.strict);
	}
	// A configuration read that fails changes nothing.
	s->fail = PCIBIOS_DEVICE_NOT_FOUND;
	dmar_map_gfx = 1;
	quirk_calpella_no_shadow_gtt(&s->dev);
	KT_EXPECT_EQ(dmar_map_gfx, 1);
	s->fail = 0;

	rwbf_quirk = 0;
	quirk_iommu_rwbf(&s->dev);
	KT_EXPECT_EQ(rwbf_quirk, 1);
	dmar_map_gfx = 1;
	quirk_iommu_g4x_gfx(&s->dev);
	KT_EXPECT_EQ(dmar_map_gfx, 0);
	kfree(s);
}

// The QuickData device whose firmware named another unit is never
// remapped (a one-time firmware warning, taint included: run when named).
KTEST_MANUAL(vtd_init, quickdata_with_a_foreign_unit_is_never_remapped)
{
	PciStandin *s = PciStandin::create();
	KT_ASSERT(s);
	s->fail = PCIBIOS_DEVICE_NOT_FOUND;
	quirk_ioat_snb_local_iommu(&s->dev);
	KT_EXPECT(s->dev.dev.archdata.iommu == nullptr);
	s->fail = 0;
	// No unit sits 0xA000 above 0x12340000.
	s->put(0xB0, 4, 0x12345678);
	const char *needle = "BIOS assigned incorrect VT-d unit for Intel(R) QuickData Technology device";
	int before = ktest_log_count(needle);
	quirk_ioat_snb_local_iommu(&s->dev);
	KT_EXPECT(s->dev.dev.archdata.iommu == never_remapped_mark());
	KT_EXPECT_EQ(ktest_log_count(needle), before + 1);
	kfree(s);
}
