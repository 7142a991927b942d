// The AMD GART aperture, found or made early in boot before the PCI core
// exists: every northbridge must show the same aperture below 4 GiB, not
// over RAM; where the firmware left none, or the nodes disagree, the AGP
// bridge's aperture or a newly reserved block of memory is programmed
// into all of them, for the GART IOMMU or the AGP driver to use.
#include "early_quirks_internal.h"
#include <asm/amd_nb.h>
#include <asm/e820.h>
#include <asm/gart.h>
#include <asm/iommu.h>
#include <asm/pci-direct.h>
#include <asm/setup.h>
#include <asm/x86_init.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/memblock.h>
#include <varno/panic.h>
#include <varno/pci.h>
#include <varno/printk.h>
#include <varno/string.h>

using namespace amd_nb_rules;
using namespace pci_dma_rules;

extern "C" {
int gart_iommu_aperture_disabled;
int gart_iommu_aperture_allowed;
int gart_iommu_aperture;
int fix_aperture = 1;
int fallback_aper_order = 1; // 64 MiB
int fallback_aper_force;
int gart_fix_e820 = 1;
int printed_gart_size_msg;

// Hibernation's list of pages it must not save (arch/x86/kernel/e820.cpp).
void __register_nosave_region(unsigned long start_pfn, unsigned long end_pfn, int use_kmalloc)
	__attribute__((weak));
}

namespace {

constexpr u32 PCI_CLASS_BRIDGE_OTHER = 0x0680;
constexpr u32 MIB64 = 64u << 20;
constexpr int NB_FUNC = 3;

u32 read32(int bus, int slot, int func, int offset)
{
	return early_quirks_config()->read32(static_cast<u8>(bus), static_cast<u8>(slot),
					     static_cast<u8>(func), static_cast<u8>(offset));
}

u16 read16(int bus, int slot, int func, int offset)
{
	return early_quirks_config()->read16(static_cast<u8>(bus), static_cast<u8>(slot),
					     static_cast<u8>(func), static_cast<u8>(offset));
}

u8 read8(int bus, int slot, int func, int offset)
{
	return early_quirks_config()->read8(static_cast<u8>(bus), static_cast<u8>(slot),
					    static_cast<u8>(func), static_cast<u8>(offset));
}

void write32(int bus, int slot, int func, int offset, u32 val)
{
	early_quirks_config()->write32(static_cast<u8>(bus), static_cast<u8>(slot),
				       static_cast<u8>(func), static_cast<u8>(offset), val);
}

// Calls fn(bus, slot) for every northbridge of the early-scan ranges, in
// node order, until fn returns false.
template <typename Fn> void for_each_early_nb(Fn fn)
{
	for (const amd_nb_bus_dev_range &r : amd_nb_bus_dev_ranges) {
		if (!r.dev_limit)
			return;
		for (int slot = r.dev_base; slot < r.dev_limit; slot++) {
			if (!early_is_amd_nb(read32(r.bus, slot, NB_FUNC, 0x00)))
				continue;
			if (!fn(r.bus, slot))
				return;
		}
	}
}

bool aperture_valid(u64 aper, u64 size, u32 min_size)
{
	switch (check_aperture(aper, size, min_size, [](u64 start, u64 end) {
		return e820_any_mapped(start, end, E820_RAM) != 0;
	})) {
	case ApertureFault::Zero:
		return false;
	case ApertureFault::Beyond4G:
		printk(KERN_INFO "Aperture beyond 4GB. Ignoring.\n");
		return false;
	case ApertureFault::OverRam:
		printk(KERN_INFO "Aperture pointing to e820 RAM. Ignoring.\n");
		return false;
	case ApertureFault::TooSmall:
		printk(KERN_INFO "Aperture too small (%d MB) than (%d MB)\n", static_cast<int>(size >> 20),
		       static_cast<int>(min_size >> 20));
		return false;
	case ApertureFault::None:
		break;
	}
	return true;
}

u32 __init read_agp(int bus, int slot, int func, int cap, u32 *order)
{
	printk(KERN_INFO "AGP: pci 0000:%02x:%02x:%02x: AGP bridge\n", bus, slot, func);
	const u16 apsizereg = read16(bus, slot, func, cap + 0x14);
	const u32 old_order = *order;
	u32 new_order = agp_aperture_order(apsizereg);
	const u64 aper = agp_aperture_base(read32(bus, slot, func, 0x10), read32(bus, slot, func, 0x14));

	printk(KERN_INFO "AGP: pci 0000:%02x:%02x.%d: AGP aperture [bus addr %#010llx-%#010llx] (old size %uMB)\n",
	       bus, slot, func, static_cast<unsigned long long>(aper),
	       static_cast<unsigned long long>(aper + aperture_size(old_order) - 1), 32u << old_order);
	if (aper + aperture_size(new_order) > GIB4) {
		printk(KERN_INFO "AGP: pci 0000:%02x:%02x.%d: AGP aperture size %uMB (APSIZE %#x) is not right, using settings from NB\n",
		       bus, slot, func, 32u << new_order, apsizereg);
		new_order = old_order;
	}
	*order = new_order;
	printk(KERN_INFO "AGP: pci 0000:%02x:%02x.%d: AGP aperture [bus addr %#010llx-%#010llx] (%uMB, APSIZE %#x)\n",
	       bus, slot, func, static_cast<unsigned long long>(aper),
	       static_cast<unsigned long long>(aper + aperture_size(new_order) - 1), 32u << new_order,
	       apsizereg);
	if (!aperture_valid(aper, aperture_size(new_order), 32u << 20))
		return 0;
	return static_cast<u32>(aper);
}

// The first AGP bridge's aperture base (0 when none or unusable), its
// order in *order and whether one was found in *valid_agp.
u32 __init search_agp_bridge(u32 *order, int *valid_agp)
{
	for (int bus = 0; bus < 256; bus++) {
		for (int slot = 0; slot < 32; slot++) {
			for (int func = 0; func < 8; func++) {
				const u32 class_ = read32(bus, slot, func, PCI_CLASS_REVISION);
				if (class_ == 0xffffffff)
					break;
				const u32 kind = class_ >> 16;
				if ((kind == PCI_CLASS_BRIDGE_HOST || kind == PCI_CLASS_BRIDGE_OTHER) &&
				    (read16(bus, slot, func, PCI_STATUS) & PCI_STATUS_CAP_LIST)) {
					const u8 cap = find_capability(
						[&](u8 offset) { return read8(bus, slot, func, offset); },
						PCI_CAP_ID_AGP);
					if (cap) {
						*valid_agp = 1;
						return read_agp(bus, slot, func, cap, order);
					}
				}
				if (!(read8(bus, slot, func, PCI_HEADER_TYPE) & 0x80))
					break;
			}
		}
	}
	printk(KERN_INFO "AGP: No AGP bridge found\n");
	return 0;
}

bool memory_above_4g_in_use(void) { return !no_iommu && memory_above_4g(max_pfn); }

} // namespace

extern "C" {

static int __init parse_gart_mem(char *p)
{
	if (!p)
		return -EINVAL;
	if (!strncmp(p, "off", 3))
		gart_fix_e820 = 0;
	else if (!strncmp(p, "on", 2))
		gart_fix_e820 = 1;
	return 0;
}
early_param("gart_fix_e820", parse_gart_mem);

void __init early_gart_iommu_check(void)
{
	if (!early_pci_allowed())
		return;

	u32 agp_aper_order = 0;
	int valid_agp = 0;
	search_agp_bridge(&agp_aper_order, &valid_agp);

	bool fix = false, seen = false;
	u32 aper_enabled = 0, aper_order = 0;
	u64 aper_base = 0, aper_size = 0;
	for_each_early_nb([&](int bus, int slot) {
		const u32 ctl = read32(bus, slot, NB_FUNC, AMD64_GARTAPERTURECTL);
		const u32 enabled = ctl & GARTEN;
		const u32 order = aperture_order(ctl);
		const u64 base = aperture_base(read32(bus, slot, NB_FUNC, AMD64_GARTAPERTUREBASE));
		if (seen && (enabled != aper_enabled || order != aper_order || base != aper_base)) {
			fix = true;
			return false;
		}
		aper_enabled = enabled, aper_order = order, aper_base = base;
		aper_size = aperture_size(order);
		seen = true;
		return true;
	});

	if (!fix && !aper_enabled)
		return;
	if (!aper_base || !aper_size || aper_base + aper_size > GIB4)
		fix = true;

	if (gart_fix_e820 && !fix && aper_enabled &&
	    e820_any_mapped(aper_base, aper_base + aper_size, E820_RAM)) {
		// The firmware put RAM under the aperture: keep it from use.
		printk(KERN_INFO "AGP: e820: reserve [mem %#010llx-%#010llx] for GART\n",
		       static_cast<unsigned long long>(aper_base),
		       static_cast<unsigned long long>(aper_base + aper_size - 1));
		e820_add_region(aper_base, aper_size, E820_RESERVED);
		update_e820();
	}

	if (valid_agp)
		return;
	// Translation stays off until the GART IOMMU turns it on.
	for_each_early_nb([](int bus, int slot) {
		const u32 ctl = read32(bus, slot, NB_FUNC, AMD64_GARTAPERTURECTL);
		write32(bus, slot, NB_FUNC, AMD64_GARTAPERTURECTL, ctl & ~GARTEN);
		return true;
	});
}

int __init gart_iommu_hole_init(void)
{
	if (gart_iommu_aperture_disabled || !fix_aperture || !early_pci_allowed())
		return -ENODEV;

	printk(KERN_INFO "AGP: Checking aperture...\n");
	u32 agp_aper_order = 0;
	u32 agp_aper_base = 0;
	int valid_agp = 0;
	if (!fallback_aper_force)
		agp_aper_base = search_agp_bridge(&agp_aper_order, &valid_agp);

	bool fix = false;
	int node = 0;
	u32 last_aper_order = 0;
	u64 last_aper_base = 0;
	for_each_early_nb([&](int bus, int slot) {
		iommu_detected = 1;
		gart_iommu_aperture = 1;
		x86_init.iommu.iommu_init = gart_iommu_init;

		const u32 ctl = read32(bus, slot, NB_FUNC, AMD64_GARTAPERTURECTL);
		// Translation off until the GART IOMMU has its table.
		write32(bus, slot, NB_FUNC, AMD64_GARTAPERTURECTL, ctl & ~GARTEN);
		const u32 order = aperture_order(ctl);
		const u64 size = aperture_size(order);
		const u64 base = aperture_base(read32(bus, slot, NB_FUNC, AMD64_GARTAPERTUREBASE));
		printk(KERN_INFO "AGP: Node %d: aperture [bus addr %#010llx-%#010llx] (%uMB)\n", node,
		       static_cast<unsigned long long>(base), static_cast<unsigned long long>(base + size - 1),
		       static_cast<unsigned>(size >> 20));
		node++;

		if (!aperture_valid(base, size, MIB64)) {
			if (valid_agp && agp_aper_base && agp_aper_base == base && agp_aper_order == order) {
				// The AGP driver's small aperture stays usable.
				if (memory_above_4g_in_use() && !printed_gart_size_msg) {
					printk(KERN_ERR "AGP: you are using iommu with agp, but GART size is less than 64MB\n");
					printk(KERN_ERR "AGP: please increase GART size in your BIOS setup\n");
					printk(KERN_ERR "AGP: if BIOS doesn't have that option, contact your HW vendor!\n");
					printed_gart_size_msg = 1;
				}
			} else {
				fix = true;
				return false;
			}
		}
		if ((last_aper_order && order != last_aper_order) ||
		    (last_aper_base && base != last_aper_base)) {
			fix = true;
			return false;
		}
		last_aper_order = order;
		last_aper_base = base;
		return true;
	});

	if (!fix && !fallback_aper_force)
		return last_aper_base ? 1 : 0;

	u32 aper_order = 0;
	u64 aper_alloc = 0;
	if (!fallback_aper_force) {
		aper_alloc = agp_aper_base;
		aper_order = agp_aper_order;
	}
	if (!aper_alloc) {
		if (!(memory_above_4g_in_use() || force_iommu || valid_agp || fallback_aper_force))
			return 0;
		if (fallback_aper_order > 5)
			fallback_aper_order = 5;
		if (fallback_aper_order < 0)
			fallback_aper_order = 0;
		aper_order = static_cast<u32>(fallback_aper_order);
		const u64 aper_size = aperture_size(aper_order);
		printk(KERN_INFO "AGP: Your BIOS doesn't leave a aperture memory hole\n");
		printk(KERN_INFO "AGP: Please enable the IOMMU option in the BIOS setup\n");
		printk(KERN_INFO "AGP: This costs you %dMB of RAM\n", 32 << aper_order);
		aper_alloc = memblock_find_in_range(512ULL << 20, GIB4, aper_size, aper_size);
		if (!aper_alloc || memblock_reserve(aper_alloc, aper_size)) {
			printk(KERN_ERR "AGP: Cannot allocate aperture memory hole [mem %#010lx-%#010lx] (%uKB)\n",
			       static_cast<unsigned long>(aper_alloc),
			       static_cast<unsigned long>(aper_alloc + aper_size - 1),
			       static_cast<unsigned>(aper_size >> 10));
			panic("Not enough memory for aperture");
		}
		printk(KERN_INFO "AGP: Mapping aperture over RAM [mem %#010lx-%#010lx] (%uKB)\n",
		       static_cast<unsigned long>(aper_alloc),
		       static_cast<unsigned long>(aper_alloc + aper_size - 1),
		       static_cast<unsigned>(aper_size >> 10));
		if (__register_nosave_region)
			__register_nosave_region(aper_alloc >> PAGE_SHIFT, (aper_alloc + aper_size) >> PAGE_SHIFT, 0);
	}

	// Translation still off; CPU and I/O accesses on.
	for_each_early_nb([&](int bus, int slot) {
		write32(bus, slot, NB_FUNC, AMD64_GARTAPERTURECTL, aper_order << 1);
		write32(bus, slot, NB_FUNC, AMD64_GARTAPERTUREBASE, static_cast<u32>(aper_alloc >> 25));
		return true;
	});
	set_up_gart_resume(aper_order, static_cast<u32>(aper_alloc));
	return 1;
}
IOMMU_INIT(gart_iommu_hole_init, pci_swiotlb_detect_4gb, nullptr, nullptr);

} // extern "C"
