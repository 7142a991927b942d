// The VT-d driver's side of the IOMMU interface: domains made by its users
// (virtual-machine domains), attaching devices to them, mapping and
// unmapping ranges of the users' choosing, and the IOMMU groups of PCI
// devices: which devices cannot be told apart, because their requests
// share an identity or may reach each other without passing the unit.
#include <asm/irq_remapping.h>
#include <varno/device.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/gfp.h>
#include <varno/intel-iommu.h>
#include <varno/iommu.h>
#include <varno/pci.h>
#include <varno/printk.h>
#include <varno/spinlock.h>

#include "intel-iommu-rules.h"
#include "intel-iommu-tables.h"

namespace {

// ACS controls that isolate a device: source validation, request
// redirect, completion redirect and upstream forwarding.
constexpr u16 required_acs_flags = 0x01 | 0x04 | 0x08 | 0x10;

struct dmar_domain *to_dmar_domain(struct iommu_domain *domain)
{
	return static_cast<struct dmar_domain *>(domain->priv);
}

// The width a unit can translate: its address-width index's, within its
// maximum guest width.
int unit_width(struct intel_iommu *iommu)
{
	int width = vtd::width_of(iommu->agaw);
	int mgaw = static_cast<int>(cap_mgaw(iommu->cap));
	return width < mgaw ? width : mgaw;
}

// Whether addr lies beyond a width of `width` bits (addr may be 2^width
// itself: the end of the last byte).
bool beyond_width(u64 addr, int width) { return width < 64 && addr > (u64(1) << width); }

// Drops the reference held in *slot and keeps `next` (a new reference)
// instead.
void swap_pci_ref(struct pci_dev **slot, struct pci_dev *next)
{
	pci_dev_put(*slot);
	*slot = next;
}

} // namespace

extern "C" {

int intel_iommu_domain_init(struct iommu_domain *domain)
{
	struct dmar_domain *dmar_domain = alloc_domain(true);
	if (!dmar_domain) {
		printk(KERN_ERR "intel_iommu_domain_init: dmar_domain == NULL\n");
		return -ENOMEM;
	}
	if (md_domain_init(dmar_domain, vtd::default_guest_width)) {
		printk(KERN_ERR "intel_iommu_domain_init() failed\n");
		domain_exit(dmar_domain);
		return -ENOMEM;
	}
	domain_update_iommu_cap(dmar_domain);
	domain->priv = dmar_domain;
	domain->geometry.aperture_start = 0;
	domain->geometry.aperture_end = vtd::last_pfn_of_width(dmar_domain->gaw) * vtd::page_size +
					(vtd::page_size - 1);
	domain->geometry.force_aperture = true;
	return 0;
}

void intel_iommu_domain_destroy(struct iommu_domain *domain)
{
	struct dmar_domain *dmar_domain = to_dmar_domain(domain);
	domain->priv = nullptr;
	domain_exit(dmar_domain);
}

int intel_iommu_attach_device(struct iommu_domain *domain, struct device *dev)
{
	struct dmar_domain *dmar_domain = to_dmar_domain(domain);
	if (device_is_rmrr_locked(dev)) {
		dev_warn(dev, "Device is ineligible for IOMMU domain attach due to platform RMRR requirement.  "
			      "Contact your platform vendor.\n");
		return -EPERM;
	}

	// A device translated elsewhere leaves its old domain first.
	if (domain_context_mapped(dev) == 1) {
		struct dmar_domain *old = find_domain(dev);
		if (old) {
			bool own_ids = dmar_domain->flags & (vtd::domain_virtual_machine | vtd::domain_static_identity);
			if (own_ids)
				domain_remove_one_dev_info(old, dev);
			else
				domain_remove_dev_info(old);
			// A DMA-mapping domain without devices has no owner left.
			if (!(old->flags & (vtd::domain_virtual_machine | vtd::domain_static_identity)) &&
			    list_empty(&old->devices))
				domain_exit(old);
		}
	}

	u8 bus, devfn;
	struct intel_iommu *iommu = device_to_iommu(dev, &bus, &devfn);
	if (!iommu)
		return -ENODEV;

	int width = unit_width(iommu);
	if (beyond_width(dmar_domain->max_addr, width)) {
		printk(KERN_ERR "%s: iommu width (%d) is not sufficient for the mapped address (%llx)\n",
		       "intel_iommu_attach_device", width, static_cast<unsigned long long>(dmar_domain->max_addr));
		return -EFAULT;
	}
	dmar_domain->gaw = width;

	if (iommu->agaw < dmar_domain->agaw) {
		bool walked;
		{
			SpinLockIrqSaveGuard guard(dmar_domain->iommu_lock);
			walked = dmar_domain->iommu_count != 0;
		}
		if (!walked) {
			// No unit walks the tables yet: the surplus top levels go;
			// only the first entry's subtree can hold mappings below the
			// width.
			while (iommu->agaw < dmar_domain->agaw) {
				struct dma_pte *top = dmar_domain->pgd;
				if (top && vtd::pte_present(top[0].val)) {
					dmar_domain->pgd = static_cast<struct dma_pte *>(__va(vtd::pte_address(top[0].val)));
					free_page(reinterpret_cast<unsigned long>(top));
				}
				dmar_domain->agaw--;
			}
		} else {
			// Other units' context entries point at the top table: it
			// stays, and this unit's entries start below it, through entry
			// 0 of each surplus level, which is built now.
			int level = vtd::levels_of(iommu->agaw);
			if (!pfn_to_dma_pte(dmar_domain, 0, &level))
				return -ENOMEM;
		}
	}
	return domain_add_dev_info(dmar_domain, dev, VTD_TRANSLATE_MULTI_LEVEL);
}

void intel_iommu_detach_device(struct iommu_domain *domain, struct device *dev)
{
	domain_remove_one_dev_info(to_dmar_domain(domain), dev);
}

int intel_iommu_map(struct iommu_domain *domain, unsigned long iova, phys_addr_t hpa, size_t size,
		    int iommu_prot)
{
	struct dmar_domain *dmar_domain = to_dmar_domain(domain);
	int prot = vtd::api_prot(iommu_prot, dmar_domain->iommu_snooping);
	u64 max_addr = u64(iova) + size;
	if (dmar_domain->max_addr < max_addr) {
		if (beyond_width(max_addr, dmar_domain->gaw)) {
			printk(KERN_ERR "%s: iommu width (%d) is not sufficient for the mapped address (%llx)\n",
			       "intel_iommu_map", dmar_domain->gaw, static_cast<unsigned long long>(max_addr));
			return -EFAULT;
		}
		dmar_domain->max_addr = max_addr;
	}
	return __domain_mapping(dmar_domain, iova >> vtd::page_shift, nullptr,
				static_cast<unsigned long>(hpa >> vtd::page_shift), vtd::aligned_pages(hpa, size),
				prot);
}

size_t intel_iommu_unmap(struct iommu_domain *domain, unsigned long iova, size_t size)
{
	struct dmar_domain *dmar_domain = to_dmar_domain(domain);
	int level = 0;
	if (!pfn_to_dma_pte(dmar_domain, iova >> vtd::page_shift, &level))
		return 0;
	unsigned long start = iova >> vtd::page_shift;
	unsigned long last;
	if (size < vtd::level_bytes(level)) {
		// A larger page goes whole, and only it: from an address inside
		// it, iova + size would reach into the next block.
		size = static_cast<size_t>(vtd::level_bytes(level));
		start = vtd::level_block_start(start, level);
		last = start + vtd::level_pages(level) - 1;
	} else {
		last = static_cast<unsigned long>((u64(iova) + size - 1) >> vtd::page_shift);
	}
	struct page *freelist = domain_unmap(dmar_domain, start, last);

	unsigned long unit;
	for_each_set_bit(unit, dmar_domain->iommu_bmp, static_cast<unsigned long>(g_num_of_iommus)) {
		struct intel_iommu *iommu = g_iommus[unit];
		if (!iommu)
			continue;
		for_each_domain_id(iommu, dmar_domain, [&](u16 did) {
			iommu_flush_iotlb_psi(iommu, did, start, static_cast<unsigned>(last - start + 1), !freelist, 0);
		});
	}
	dma_free_pagelist(freelist);
	if (dmar_domain->max_addr == u64(iova) + size)
		dmar_domain->max_addr = iova;
	return size;
}

phys_addr_t intel_iommu_iova_to_phys(struct iommu_domain *domain, dma_addr_t iova)
{
	int level = 0;
	struct dma_pte *pte = pfn_to_dma_pte(to_dmar_domain(domain), static_cast<unsigned long>(iova >> vtd::page_shift), &level);
	return pte ? vtd::pte_address(pte->val) : 0;
}

int intel_iommu_domain_has_cap(struct iommu_domain *domain, unsigned long cap)
{
	if (cap == IOMMU_CAP_CACHE_COHERENCY)
		return to_dmar_domain(domain)->iommu_snooping;
	if (cap == IOMMU_CAP_INTR_REMAP)
		return irq_remapping_enabled == 1;
	return 0;
}

int intel_iommu_add_device(struct device *dev)
{
	if (!is_pci_device(dev))
		return -ENODEV;
	struct pci_dev *pdev = to_pci_dev(dev);
	u8 bus, devfn;
	if (!device_to_iommu(dev, &bus, &devfn))
		return -ENODEV;

	// Start from the device whose identity the unit sees.
	struct pci_dev *dma_pdev = nullptr;
	struct pci_dev *bridge = pci_find_upstream_pcie_bridge(pdev);
	if (bridge) {
		if (pci_is_pcie(bridge) && bridge->subordinate)
			dma_pdev = pci_get_domain_bus_and_slot(pci_domain_nr(pdev->bus), bridge->subordinate->number, 0);
		if (!dma_pdev)
			dma_pdev = pci_dev_get(bridge);
	} else {
		dma_pdev = pci_dev_get(pdev);
	}
	// A quirk may say whose identity its DMA carries.
	swap_pci_ref(&dma_pdev, pci_get_dma_source(dma_pdev));

	// Functions of one slot without isolation between them share the group
	// of the lowest such function.
	if (dma_pdev->multifunction && !pci_acs_enabled(dma_pdev, required_acs_flags)) {
		unsigned slot = PCI_SLOT(dma_pdev->devfn);
		for (unsigned fn = 0; fn < 8; fn++) {
			struct pci_dev *other = pci_get_slot(dma_pdev->bus, PCI_DEVFN(slot, fn));
			if (other && !pci_acs_enabled(other, required_acs_flags)) {
				swap_pci_ref(&dma_pdev, other);
				break;
			}
			pci_dev_put(other);
		}
	}

	// Up to the root bus, every bridge whose path upward lacks isolation
	// may let the device's requests reach its peers: take the bridge's
	// group. Buses without a bridge device are skipped.
	while (dma_pdev->bus->parent) {
		struct pci_bus *up = dma_pdev->bus;
		while (!up->self && up->parent)
			up = up->parent;
		if (!up->self)
			break; // reached the root bus
		if (pci_acs_path_enabled(up->self, nullptr, required_acs_flags))
			break;
		swap_pci_ref(&dma_pdev, pci_dev_get(up->self));
	}

	struct iommu_group *group = iommu_group_get(&dma_pdev->dev);
	pci_dev_put(dma_pdev);
	if (!group) {
		group = iommu_group_alloc();
		if (IS_ERR(group))
			return static_cast<int>(PTR_ERR(group));
	}
	int ret = iommu_group_add_device(group, dev);
	iommu_group_put(group);
	return ret;
}

void intel_iommu_remove_device(struct device *dev) { iommu_group_remove_device(dev); }

// Every power of two from 4 KiB up: the core passes whole requests, which
// the table code splits into its own super pages.
constinit const struct iommu_ops intel_iommu_ops = {
	intel_iommu_domain_init,    // domain_init
	intel_iommu_domain_destroy, // domain_destroy
	intel_iommu_attach_device,  // attach_dev
	intel_iommu_detach_device,  // detach_dev
	intel_iommu_map,            // map
	intel_iommu_unmap,          // unmap
	intel_iommu_iova_to_phys,   // iova_to_phys
	intel_iommu_domain_has_cap, // domain_has_cap
	intel_iommu_add_device,     // add_device
	intel_iommu_remove_device,  // remove_device
	nullptr,                    // device_group
	nullptr,                    // domain_get_attr
	nullptr,                    // domain_set_attr
	nullptr,                    // domain_window_enable
	nullptr,                    // domain_window_disable
	nullptr,                    // domain_set_windows
	nullptr,                    // domain_get_windows
	~(vtd::page_size - 1),      // pgsize_bitmap
};

} // extern "C"
