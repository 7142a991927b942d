// AMD IOMMU protection domains: one record per PCI device id (with its
// alias and IOMMU group), domains with their multi-level I/O page tables
// and domain ids, the device-table entries that bind devices to domains,
// the notifier that follows PCI devices coming and going, the IOMMU API
// operations, and the guest-translation (PASID) side of a domain.
//
// Lock order: amd_iommu_devtable_lock (reader-writer, interrupts saved),
// then a domain's lock, then an IOMMU's command-queue lock. The attachment
// graph (each record's domain and bind count, each domain's device list
// and counters) changes only under both of the first two.
#include "amd_iommu_domain.h"
#include "amd_iommu_pgtable_rules.h"
#include "amd_iommu_types.h"

#include <asm/irq_remapping.h>
#include <asm/iommu.h>
#include <asm/page.h>
#include <varno/amd-iommu-v2.h>
#include <varno/amd-iommu.h>
#include <varno/atomic.h>
#include <varno/bitops.h>
#include <varno/bug.h>
#include <varno/device.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/gfp.h>
#include <varno/iommu.h>
#include <varno/list.h>
#include <varno/lockdep.h>
#include <varno/mutex.h>
#include <varno/notifier.h>
#include <varno/pci.h>
#include <varno/pci_acs.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>

namespace {

// The PCI ACS controls a device needs to be isolated from its neighbours.
constexpr u16 REQ_ACS_FLAGS = PCI_ACS_SV | PCI_ACS_RR | PCI_ACS_CR | PCI_ACS_UF;
// PRI status: responses to page requests must carry the PASID.
constexpr u16 PRI_STATUS_PASID_REQUIRED = 1U << 15;
// Outstanding page requests a device is allowed.
constexpr u32 PRI_REQUESTS = 32;

// Every domain; under amd_iommu_pd_lock.
constinit LIST_HEAD(amd_iommu_pd_list);
constinit DEFINE_SPINLOCK(amd_iommu_pd_lock);
// Every per-device record; under dev_data_list_lock.
constinit LIST_HEAD(dev_data_list);
constinit DEFINE_SPINLOCK(dev_data_list_lock);
// Serialises the first creation of pt_domain.
constinit DEFINE_MUTEX(pt_domain_mutex);

using KernelTables = AmdKernelTables;

struct pci_dev *pci_of(struct device *dev) { return to_pci_dev(dev); }

struct iommu_dev_data *search_dev_data(u16 devid)
{
	SpinLockIrqSaveGuard guard(dev_data_list_lock);
	struct iommu_dev_data *dev_data;
	list_for_each_entry(dev_data, &dev_data_list, dev_data_list)
		if (dev_data->devid == devid)
			return dev_data;
	return nullptr;
}

struct iommu_dev_data *alloc_dev_data(u16 devid)
{
	auto *dev_data = static_cast<struct iommu_dev_data *>(kzalloc(sizeof(struct iommu_dev_data), GFP_KERNEL));
	if (!dev_data)
		return nullptr;
	dev_data->devid = devid;
	atomic_set(&dev_data->bind, 0);
	INIT_LIST_HEAD(&dev_data->list);
	SpinLockIrqSaveGuard guard(dev_data_list_lock);
	list_add_tail(&dev_data->dev_data_list, &dev_data_list);
	return dev_data;
}

void free_dev_data(struct iommu_dev_data *dev_data)
{
	{
		SpinLockIrqSaveGuard guard(dev_data_list_lock);
		list_del(&dev_data->dev_data_list);
	}
	kfree(dev_data);
}

// The record of devid, and whether this call made it.
struct iommu_dev_data *find_or_make_dev_data(u16 devid, bool *made)
{
	*made = false;
	if (struct iommu_dev_data *dev_data = search_dev_data(devid))
		return dev_data;
	*made = true;
	return alloc_dev_data(devid);
}

bool pci_iommuv2_capable(struct pci_dev *pdev)
{
	return pci_find_ext_capability(pdev, PCI_EXT_CAP_ID_ATS) && pci_find_ext_capability(pdev, PCI_EXT_CAP_ID_PRI) &&
	       pci_find_ext_capability(pdev, PCI_EXT_CAP_ID_PASID);
}

bool pdev_pri_erratum(struct pci_dev *pdev, u32 erratum)
{
	struct iommu_dev_data *dev_data = get_dev_data(&pdev->dev);
	return dev_data && (dev_data->errata & (1U << erratum));
}

// ---------------------------------------------------------------------
// IOMMU groups.

// The bus behind the nearest bridge device at or above bus; an error
// pointer when the root bus is reached first.
struct pci_bus *find_hosted_bus(struct pci_bus *bus)
{
	while (!bus->self) {
		if (!bus->parent)
			return ERR_PTR<struct pci_bus>(-ENODEV);
		bus = bus->parent;
	}
	return bus;
}

// Replaces the reference *from holds with to's.
void swap_pci_ref(struct pci_dev **from, struct pci_dev *to)
{
	pci_dev_put(*from);
	*from = to;
}

// The device at the root of pdev's isolation, with a reference; takes the
// caller's reference on pdev.
struct pci_dev *get_isolation_root(struct pci_dev *pdev)
{
	struct pci_dev *dma_pdev = pdev;
	// A quirked device's DMA carries another requester id.
	swap_pci_ref(&dma_pdev, pci_get_dma_source(dma_pdev));

	// A function of a multi-function device without the ACS controls
	// shares the group of the lowest function of its slot that also
	// lacks them.
	if (dma_pdev->multifunction && !pci_acs_enabled(dma_pdev, REQ_ACS_FLAGS)) {
		const unsigned int slot = PCI_SLOT(dma_pdev->devfn);
		for (unsigned int fn = 0; fn < 8; fn++) {
			struct pci_dev *tmp = pci_get_slot(dma_pdev->bus, PCI_DEVFN(slot, fn));
			if (!tmp)
				continue;
			if (!pci_acs_enabled(tmp, REQ_ACS_FLAGS)) {
				swap_pci_ref(&dma_pdev, tmp);
				break;
			}
			pci_dev_put(tmp);
		}
	}

	// Upstream until a bridge with an ACS path to the root, skipping
	// buses without a bridge device of their own.
	while (dma_pdev->bus->parent) {
		struct pci_bus *bus = find_hosted_bus(dma_pdev->bus);
		if (IS_ERR(bus))
			break;
		if (pci_acs_path_enabled(bus->self, nullptr, REQ_ACS_FLAGS))
			break;
		swap_pci_ref(&dma_pdev, pci_dev_get(bus->self));
	}
	return dma_pdev;
}

// Joins dev to the group of pdev, making one when pdev has none.
int use_pdev_iommu_group(struct pci_dev *pdev, struct device *dev)
{
	struct iommu_group *group = iommu_group_get(&pdev->dev);
	if (!group) {
		group = iommu_group_alloc();
		if (IS_ERR(group))
			return static_cast<int>(PTR_ERR(group));
		WARN_ON(&pdev->dev != dev);
	}
	const int ret = iommu_group_add_device(group, dev);
	iommu_group_put(group);
	return ret;
}

// Joins dev to the group kept in the alias record, made on first need.
int use_dev_data_iommu_group(struct iommu_dev_data *dev_data, struct device *dev)
{
	if (!dev_data->group) {
		struct iommu_group *group = iommu_group_alloc();
		if (IS_ERR(group))
			return static_cast<int>(PTR_ERR(group));
		dev_data->group = group;
	}
	return iommu_group_add_device(dev_data->group, dev);
}

int init_iommu_group(struct device *dev, struct iommu_dev_data *dev_data)
{
	if (struct iommu_group *group = iommu_group_get(dev)) {
		iommu_group_put(group);
		return 0;
	}
	struct pci_dev *dma_pdev;
	if (dev_data->alias_data) {
		struct iommu_dev_data *alias_data = dev_data->alias_data;
		if (alias_data->group)
			return use_dev_data_iommu_group(alias_data, dev);
		// An alias that is a device of its own is a first quirk toward
		// the DMA source.
		const u16 alias = amd_iommu_alias_table[dev_data->devid];
		dma_pdev = pci_get_domain_bus_and_slot(0, alias >> 8, alias & 0xff);
		if (dma_pdev) {
			dma_pdev = get_isolation_root(dma_pdev);
		} else {
			// A virtual alias: the group is rooted at the bridge above
			// it unless that bridge is its own isolated root.
			struct pci_bus *bus = pci_find_bus(0, alias >> 8);
			if (!bus)
				return use_dev_data_iommu_group(alias_data, dev);
			bus = find_hosted_bus(bus);
			if (IS_ERR(bus) || !bus->self)
				return use_dev_data_iommu_group(alias_data, dev);
			dma_pdev = get_isolation_root(pci_dev_get(bus->self));
			if (dma_pdev == bus->self &&
			    !(dma_pdev->multifunction && !pci_acs_enabled(dma_pdev, REQ_ACS_FLAGS))) {
				pci_dev_put(dma_pdev);
				return use_dev_data_iommu_group(alias_data, dev);
			}
		}
	} else {
		dma_pdev = get_isolation_root(pci_dev_get(pci_of(dev)));
	}
	const int ret = use_pdev_iommu_group(dma_pdev, dev);
	pci_dev_put(dma_pdev);
	return ret;
}

void iommu_uninit_device(struct device *dev)
{
	struct iommu_dev_data *dev_data = search_dev_data(get_device_id(dev));
	if (!dev_data)
		return;
	iommu_group_remove_device(dev);
	// The record stays for a device plugged in again; its alias may
	// differ then.
	dev_data->alias_data = nullptr;
}

// ---------------------------------------------------------------------
// Device-table entries and attachment.

void clear_dte_entry(u16 devid)
{
	// Valid and translating, mode 0 and no permissions: DMA is blocked.
	amd_iommu_dev_table[devid].data[0] = DTE_FLAG_V | DTE_FLAG_TV;
	amd_iommu_dev_table[devid].data[1] = 0;
	amd_iommu_apply_erratum_63(devid);
}

void do_attach_locked(struct iommu_dev_data *dev_data, struct protection_domain *domain)
{
	lockdep_assert_held(&domain->lock);
	struct amd_iommu *iommu = amd_iommu_rlookup_table[dev_data->devid];
	dev_data->domain = domain;
	list_add(&dev_data->list, &domain->dev_list);
	set_dte_entry(dev_data->devid, domain, dev_data->ats.enabled);
	domain->dev_iommu[iommu->index] += 1;
	domain->dev_cnt += 1;
	device_flush_dte(dev_data);
}

void do_detach_locked(struct iommu_dev_data *dev_data)
{
	struct protection_domain *domain = dev_data->domain;
	lockdep_assert_held(&domain->lock);
	struct amd_iommu *iommu = amd_iommu_rlookup_table[dev_data->devid];
	domain->dev_iommu[iommu->index] -= 1;
	domain->dev_cnt -= 1;
	dev_data->domain = nullptr;
	list_del_init(&dev_data->list);
	clear_dte_entry(dev_data->devid);
	device_flush_dte(dev_data);
}

// Called with amd_iommu_devtable_lock held.
int __attach_device(struct iommu_dev_data *dev_data, struct protection_domain *domain)
{
	SpinLockGuard guard(domain->lock);
	if (struct iommu_dev_data *alias_data = dev_data->alias_data) {
		if (alias_data->domain && alias_data->domain != domain)
			return -EBUSY;
		if (dev_data->domain && dev_data->domain != domain)
			return -EBUSY;
		if (!alias_data->domain)
			do_attach_locked(alias_data, domain);
		atomic_inc(&alias_data->bind);
	}
	if (!dev_data->domain)
		do_attach_locked(dev_data, domain);
	atomic_inc(&dev_data->bind);
	return 0;
}

// Called with amd_iommu_devtable_lock held for writing.
void __detach_device(struct iommu_dev_data *dev_data)
{
	struct protection_domain *domain = dev_data->domain;
	if (!domain)
		return;
	{
		SpinLockGuard guard(domain->lock);
		if (struct iommu_dev_data *alias_data = dev_data->alias_data)
			if (alias_data->domain && atomic_dec_and_test(&alias_data->bind))
				do_detach_locked(alias_data);
		if (atomic_dec_and_test(&dev_data->bind))
			do_detach_locked(dev_data);
	}
	// A pass-through device that is free again goes back to pass-through.
	if (dev_data->passthrough && !dev_data->domain && domain != pt_domain && pt_domain)
		__attach_device(dev_data, pt_domain);
}

int pri_reset_while_enabled(struct pci_dev *pdev)
{
	const int pos = pci_find_ext_capability(pdev, PCI_EXT_CAP_ID_PRI);
	if (!pos)
		return -EINVAL;
	u16 control = 0;
	pci_read_config_word(pdev, pos + PCI_PRI_CTRL, &control);
	control |= PCI_PRI_CTRL_RESET;
	pci_write_config_word(pdev, pos + PCI_PRI_CTRL, control);
	return 0;
}

bool pci_pri_tlp_required(struct pci_dev *pdev)
{
	const int pos = pci_find_ext_capability(pdev, PCI_EXT_CAP_ID_PRI);
	if (!pos)
		return false;
	u16 status = 0;
	pci_read_config_word(pdev, pos + PCI_PRI_STATUS, &status);
	return status & PRI_STATUS_PASID_REQUIRED;
}

int pdev_iommuv2_enable(struct pci_dev *pdev)
{
	const bool reset_enable = pdev_pri_erratum(pdev, AMD_PRI_DEV_ERRATUM_ENABLE_RESET);
	const bool limit_req = pdev_pri_erratum(pdev, AMD_PRI_DEV_ERRATUM_LIMIT_REQ_ONE);
	auto steps = [&]() {
		if (int ret = pci_enable_pasid(pdev, 0))
			return ret;
		if (int ret = pci_reset_pri(pdev))
			return ret;
		if (int ret = pci_enable_pri(pdev, limit_req ? 1 : PRI_REQUESTS))
			return ret;
		if (reset_enable)
			if (int ret = pri_reset_while_enabled(pdev))
				return ret;
		return pci_enable_ats(pdev, PAGE_SHIFT);
	};
	const int ret = steps();
	if (ret) {
		pci_disable_pri(pdev);
		pci_disable_pasid(pdev);
	}
	return ret;
}

void pdev_iommuv2_disable(struct pci_dev *pdev)
{
	pci_disable_ats(pdev);
	pci_disable_pri(pdev);
	pci_disable_pasid(pdev);
}

// Detaches every device of the domain, whatever its bind count.
void cleanup_domain(struct protection_domain *domain)
{
	WriteLockIrqSaveGuard guard(amd_iommu_devtable_lock);
	while (!list_empty(&domain->dev_list)) {
		auto *entry = list_first_entry(&domain->dev_list, struct iommu_dev_data, list);
		// Every attachment through the record goes, however many.
		while (entry->domain == domain) {
			if (atomic_read(&entry->bind) <= 0)
				atomic_set(&entry->bind, 1);
			__detach_device(entry);
		}
		atomic_set(&entry->bind, 0);
	}
}

// ---------------------------------------------------------------------
// The PCI bus notifier.

int device_change_notifier(struct notifier_block *, unsigned long action, void *data)
{
	auto *dev = static_cast<struct device *>(data);
	if (!check_device(dev))
		return 0;
	const u16 devid = get_device_id(dev);
	struct amd_iommu *iommu = amd_iommu_rlookup_table[devid];
	struct iommu_dev_data *dev_data = get_dev_data(dev);

	switch (action) {
	case BUS_EVENT_UNBOUND_DRIVER:
		if (!dev_data || !domain_for_device(dev) || dev_data->passthrough)
			break;
		detach_device(dev);
		break;
	case BUS_EVENT_DEVICE_ADDED: {
		iommu_init_device(dev);
		dev_data = get_dev_data(dev);
		if (!dev_data)
			return 0;
		if (iommu_pass_through || dev_data->iommu_v2) {
			dev_data->passthrough = true;
			if (alloc_passthrough_domain() == 0)
				attach_device(dev, pt_domain);
			break;
		}
		domain_for_device(dev);
		// Every translated device has a DMA-API domain ready.
		if (!find_protection_domain(devid)) {
			struct dma_ops_domain *dma_domain = dma_ops_domain_alloc();
			if (!dma_domain)
				return 0;
			dma_domain->target_dev = devid;
			add_to_iommu_pd_list(dma_domain);
		}
		dev->archdata.dma_ops = &amd_iommu_dma_ops;
		break;
	}
	case BUS_EVENT_DEVICE_REMOVED:
		iommu_uninit_device(dev);
		return 0;
	default:
		return 0;
	}
	iommu_completion_wait(iommu);
	return 0;
}

constinit struct notifier_block device_nb = {device_change_notifier, nullptr, 0};

// ---------------------------------------------------------------------
// The IOMMU API.

struct protection_domain *to_pdomain(struct iommu_domain *dom)
{
	return static_cast<struct protection_domain *>(dom->priv);
}

int amd_iommu_domain_init(struct iommu_domain *dom)
{
	struct protection_domain *domain = protection_domain_alloc();
	if (!domain)
		return -ENOMEM;
	domain->mode = PAGE_MODE_3_LEVEL;
	domain->pt_root = reinterpret_cast<u64 *>(get_zeroed_page(GFP_KERNEL));
	if (!domain->pt_root) {
		protection_domain_free(domain);
		return -ENOMEM;
	}
	domain->iommu_domain = dom;
	dom->priv = domain;
	dom->geometry.aperture_start = 0;
	dom->geometry.aperture_end = ~0ULL;
	dom->geometry.force_aperture = true;
	return 0;
}

void amd_iommu_domain_destroy(struct iommu_domain *dom)
{
	struct protection_domain *domain = to_pdomain(dom);
	if (!domain)
		return;
	if (domain->dev_cnt > 0)
		cleanup_domain(domain);
	BUG_ON(domain->dev_cnt != 0);
	if (domain->mode != PAGE_MODE_NONE)
		free_pagetable(domain);
	if (domain->flags & PD_IOMMUV2_MASK)
		free_gcr3_table(domain);
	protection_domain_free(domain);
	dom->priv = nullptr;
}

int amd_iommu_attach_device(struct iommu_domain *dom, struct device *dev)
{
	if (!check_device(dev))
		return -EINVAL;
	struct iommu_dev_data *dev_data = get_dev_data(dev);
	if (!dev_data)
		return -EINVAL;
	struct amd_iommu *iommu = amd_iommu_rlookup_table[dev_data->devid];
	if (!iommu)
		return -EINVAL;
	if (dev_data->domain)
		detach_device(dev);
	const int ret = attach_device(dev, to_pdomain(dom));
	iommu_completion_wait(iommu);
	return ret;
}

void amd_iommu_detach_device(struct iommu_domain *, struct device *dev)
{
	if (!check_device(dev))
		return;
	struct iommu_dev_data *dev_data = get_dev_data(dev);
	if (dev_data && dev_data->domain)
		detach_device(dev);
	if (struct amd_iommu *iommu = amd_iommu_rlookup_table[get_device_id(dev)])
		iommu_completion_wait(iommu);
}

int amd_iommu_map(struct iommu_domain *dom, unsigned long iova, phys_addr_t paddr, size_t page_size, int iommu_prot)
{
	struct protection_domain *domain = to_pdomain(dom);
	if (domain->mode == PAGE_MODE_NONE)
		return -EINVAL;
	int prot = 0;
	if (iommu_prot & IOMMU_READ)
		prot |= IOMMU_PROT_IR;
	if (iommu_prot & IOMMU_WRITE)
		prot |= IOMMU_PROT_IW;
	MutexGuard guard(domain->api_lock);
	return iommu_map_page(domain, iova, paddr, prot, page_size);
}

size_t amd_iommu_unmap(struct iommu_domain *dom, unsigned long iova, size_t page_size)
{
	struct protection_domain *domain = to_pdomain(dom);
	if (domain->mode == PAGE_MODE_NONE)
		return static_cast<size_t>(-EINVAL);
	size_t unmapped;
	{
		MutexGuard guard(domain->api_lock);
		unmapped = iommu_unmap_page(domain, iova, page_size);
	}
	domain_flush_tlb_pde(domain);
	return unmapped;
}

phys_addr_t amd_iommu_iova_to_phys(struct iommu_domain *dom, dma_addr_t iova)
{
	struct protection_domain *domain = to_pdomain(dom);
	if (domain->mode == PAGE_MODE_NONE)
		return iova;
	unsigned long size;
	u64 *pte = fetch_pte(domain, iova, &size);
	if (!pte || !amd_pgtable::pte_present(*pte))
		return 0;
	const u64 offset_mask = amd_pgtable::pte_level(*pte) == 0 ? amd_pgtable::PAGE_4K - 1
								  : amd_pgtable::large_pte_page_size(*pte) - 1;
	return ((*pte & IOMMU_PTE_ADDR_MASK) & ~offset_mask) | (iova & offset_mask);
}

int amd_iommu_domain_has_cap(struct iommu_domain *, unsigned long cap)
{
	switch (cap) {
	case IOMMU_CAP_CACHE_COHERENCY:
		return 1;
	case IOMMU_CAP_INTR_REMAP:
		return irq_remapping_enabled ? 1 : 0;
	default:
		return 0;
	}
}

} // namespace

extern "C" {

struct protection_domain *pt_domain;

const struct iommu_ops amd_iommu_ops = {
	.domain_init = amd_iommu_domain_init,
	.domain_destroy = amd_iommu_domain_destroy,
	.attach_dev = amd_iommu_attach_device,
	.detach_dev = amd_iommu_detach_device,
	.map = amd_iommu_map,
	.unmap = amd_iommu_unmap,
	.iova_to_phys = amd_iommu_iova_to_phys,
	.domain_has_cap = amd_iommu_domain_has_cap,
	.add_device = nullptr,
	.remove_device = nullptr,
	.device_group = nullptr,
	.domain_get_attr = nullptr,
	.domain_set_attr = nullptr,
	.domain_window_enable = nullptr,
	.domain_window_disable = nullptr,
	.domain_set_windows = nullptr,
	.domain_get_windows = nullptr,
	.pgsize_bitmap = AMD_IOMMU_PGSIZES,
};

u16 get_device_id(struct device *dev)
{
	struct pci_dev *pdev = pci_of(dev);
	return static_cast<u16>((pdev->bus->number << 8) | pdev->devfn);
}

struct iommu_dev_data *get_dev_data(struct device *dev)
{
	return static_cast<struct iommu_dev_data *>(dev->archdata.iommu);
}

// Only PCI devices with a DMA mask whose id an IOMMU serves.
bool check_device(struct device *dev)
{
	if (!dev || !dev->dma_mask || dev->bus != &pci_bus_type)
		return false;
	if (!amd_iommu_rlookup_table)
		return false;
	const u16 devid = get_device_id(dev);
	return devid <= amd_iommu_last_bdf && amd_iommu_rlookup_table[devid];
}

struct iommu_dev_data *find_dev_data(u16 devid)
{
	bool made;
	return find_or_make_dev_data(devid, &made);
}

int iommu_init_device(struct device *dev)
{
	if (dev->archdata.iommu)
		return 0;
	bool made;
	struct iommu_dev_data *dev_data = find_or_make_dev_data(get_device_id(dev), &made);
	if (!dev_data)
		return -ENOMEM;
	// A record another device already points at (as its alias) is kept.
	auto drop = [&]() {
		if (made)
			free_dev_data(dev_data);
	};
	const u16 alias = amd_iommu_alias_table[dev_data->devid];
	if (alias != dev_data->devid) {
		struct iommu_dev_data *alias_data = find_dev_data(alias);
		if (!alias_data) {
			pr_err("AMD-Vi: Warning: Unhandled device %s\n", dev_name(dev));
			drop();
			return -ENOTSUPP;
		}
		dev_data->alias_data = alias_data;
	}
	if (const int ret = init_iommu_group(dev, dev_data)) {
		drop();
		return ret;
	}
	if (pci_iommuv2_capable(pci_of(dev)))
		dev_data->iommu_v2 = amd_iommu_rlookup_table[dev_data->devid]->is_iommu_v2;
	dev->archdata.iommu = dev_data;
	return 0;
}

void iommu_ignore_device(struct device *dev)
{
	const u16 devid = get_device_id(dev);
	// Ids beyond the tables have no entries to clear.
	if (!amd_iommu_dev_table || devid > amd_iommu_last_bdf)
		return;
	const u16 alias = amd_iommu_alias_table[devid];
	memset(&amd_iommu_dev_table[devid], 0, sizeof(struct dev_table_entry));
	memset(&amd_iommu_dev_table[alias], 0, sizeof(struct dev_table_entry));
	amd_iommu_rlookup_table[devid] = nullptr;
	amd_iommu_rlookup_table[alias] = nullptr;
}

void amd_iommu_uninit_devices(void)
{
	struct pci_dev *pdev = nullptr;
	while ((pdev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, pdev))) {
		if (!check_device(&pdev->dev))
			continue;
		iommu_uninit_device(&pdev->dev);
		pdev->dev.archdata.iommu = nullptr;
	}
	// The records go as well: start-up is being undone.
	LIST_HEAD(gone);
	{
		SpinLockIrqSaveGuard guard(dev_data_list_lock);
		list_splice_init(&dev_data_list, &gone);
	}
	struct iommu_dev_data *dev_data, *next;
	list_for_each_entry_safe(dev_data, next, &gone, dev_data_list)
		kfree(dev_data);
}

int amd_iommu_init_devices(void)
{
	struct pci_dev *pdev = nullptr;
	while ((pdev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, pdev))) {
		if (!check_device(&pdev->dev))
			continue;
		const int ret = iommu_init_device(&pdev->dev);
		if (ret == -ENOTSUPP) {
			iommu_ignore_device(&pdev->dev);
		} else if (ret) {
			pci_dev_put(pdev);
			amd_iommu_uninit_devices();
			return ret;
		}
	}
	return 0;
}

// Domain ids: the lowest clear bit of amd_iommu_pd_alloc_bitmap; 0 when
// none is free.
u16 domain_id_alloc(void)
{
	WriteLockIrqSaveGuard guard(amd_iommu_devtable_lock);
	const unsigned long id = find_first_zero_bit(amd_iommu_pd_alloc_bitmap, MAX_DOMAIN_ID);
	BUG_ON(id == 0);
	if (id >= MAX_DOMAIN_ID)
		return 0;
	__set_bit(id, amd_iommu_pd_alloc_bitmap);
	return static_cast<u16>(id);
}

void domain_id_free(int id)
{
	WriteLockIrqSaveGuard guard(amd_iommu_devtable_lock);
	if (id > 0 && static_cast<u32>(id) < MAX_DOMAIN_ID)
		__clear_bit(static_cast<unsigned long>(id), amd_iommu_pd_alloc_bitmap);
}

void add_domain_to_list(struct protection_domain *domain)
{
	SpinLockIrqSaveGuard guard(amd_iommu_pd_lock);
	list_add(&domain->list, &amd_iommu_pd_list);
}

void del_domain_from_list(struct protection_domain *domain)
{
	SpinLockIrqSaveGuard guard(amd_iommu_pd_lock);
	list_del_init(&domain->list);
}

bool protection_domain_init(struct protection_domain *domain)
{
	spin_lock_init(&domain->lock);
	mutex_init(&domain->api_lock);
	INIT_LIST_HEAD(&domain->list);
	INIT_LIST_HEAD(&domain->dev_list);
	domain->id = domain_id_alloc();
	return domain->id != 0;
}

struct protection_domain *protection_domain_alloc(void)
{
	auto *domain = static_cast<struct protection_domain *>(kzalloc(sizeof(struct protection_domain), GFP_KERNEL));
	if (!domain)
		return nullptr;
	if (!protection_domain_init(domain)) {
		kfree(domain);
		return nullptr;
	}
	add_domain_to_list(domain);
	return domain;
}

void protection_domain_free(struct protection_domain *domain)
{
	if (!domain)
		return;
	del_domain_from_list(domain);
	if (domain->id)
		domain_id_free(domain->id);
	kfree(domain);
}

int alloc_passthrough_domain(void)
{
	MutexGuard guard(pt_domain_mutex);
	if (pt_domain)
		return 0;
	struct protection_domain *domain = protection_domain_alloc();
	if (!domain)
		return -ENOMEM;
	domain->mode = PAGE_MODE_NONE;
	__atomic_store_n(&pt_domain, domain, __ATOMIC_RELEASE);
	return 0;
}

u64 *alloc_pte(struct protection_domain *domain, unsigned long address, unsigned long page_size, u64 **pte_page,
	       gfp_t gfp)
{
	return amd_pgtable::alloc_pte<KernelTables>(domain, address, page_size, pte_page, gfp);
}

u64 *fetch_pte(struct protection_domain *domain, unsigned long address, unsigned long *page_size)
{
	u64 size;
	u64 *pte = amd_pgtable::fetch_pte<KernelTables>(domain, address, &size);
	*page_size = static_cast<unsigned long>(size);
	return pte;
}

int iommu_map_page(struct protection_domain *domain, unsigned long bus_addr, unsigned long phys_addr, int prot,
		   unsigned long page_size)
{
	using amd_pgtable::MapResult;
	switch (amd_pgtable::map_page<KernelTables>(domain, bus_addr, phys_addr, prot, page_size, GFP_KERNEL)) {
	case MapResult::no_permission:
		return -EINVAL;
	case MapResult::no_memory:
		return -ENOMEM;
	case MapResult::busy:
		return -EBUSY;
	case MapResult::mapped:
		break;
	}
	update_domain(domain);
	return 0;
}

unsigned long iommu_unmap_page(struct protection_domain *domain, unsigned long bus_addr, unsigned long page_size)
{
	return static_cast<unsigned long>(amd_pgtable::unmap_page<KernelTables>(domain, bus_addr, page_size));
}

void free_pagetable(struct protection_domain *domain)
{
	amd_pgtable::free_pagetable<KernelTables>(domain->mode, domain->pt_root);
	domain->pt_root = nullptr;
}

void free_gcr3_table(struct protection_domain *domain)
{
	amd_pgtable::free_gcr3_table<KernelTables>(domain->gcr3_tbl, domain->glx);
	domain->gcr3_tbl = nullptr;
}

void set_dte_entry(u16 devid, struct protection_domain *domain, bool ats)
{
	u64 pte_root = domain->mode != PAGE_MODE_NONE ? __pa(domain->pt_root) : 0;
	pte_root |= static_cast<u64>(domain->mode & DEV_ENTRY_MODE_MASK) << DEV_ENTRY_MODE_SHIFT;
	pte_root |= DTE_FLAG_IR | DTE_FLAG_IW | DTE_FLAG_V | DTE_FLAG_TV;

	u64 flags = amd_iommu_dev_table[devid].data[1];
	if (ats)
		flags |= DTE_FLAG_IOTLB;
	if (domain->flags & PD_IOMMUV2_MASK) {
		const u64 gcr3 = __pa(domain->gcr3_tbl);
		pte_root |= DTE_FLAG_GV;
		pte_root |= (static_cast<u64>(domain->glx) & DTE_GLX_MASK) << DTE_GLX_SHIFT;
		pte_root |= DTE_GCR3_VAL_A(gcr3) << DTE_GCR3_SHIFT_A;
		flags &= ~(DTE_GCR3_CLEAR_B | DTE_GCR3_CLEAR_C);
		flags |= DTE_GCR3_VAL_B(gcr3) << DTE_GCR3_SHIFT_B;
		flags |= DTE_GCR3_VAL_C(gcr3) << DTE_GCR3_SHIFT_C;
	}
	flags = (flags & ~DTE_DOMID_MASK) | domain->id;
	amd_iommu_dev_table[devid].data[1] = flags;
	amd_iommu_dev_table[devid].data[0] = pte_root;
}

// Rewrites the device-table entries of the domain's devices after its
// root or mode changed.
void update_domain(struct protection_domain *domain)
{
	if (!domain->updated)
		return;
	struct iommu_dev_data *dev_data;
	list_for_each_entry(dev_data, &domain->dev_list, list)
		set_dte_entry(dev_data->devid, domain, dev_data->ats.enabled);
	list_for_each_entry(dev_data, &domain->dev_list, list)
		device_flush_dte(dev_data);
	domain_flush_tlb_pde(domain);
	domain->updated = false;
}

int attach_device(struct device *dev, struct protection_domain *domain)
{
	struct pci_dev *pdev = pci_of(dev);
	struct iommu_dev_data *dev_data = get_dev_data(dev);
	if (!dev_data)
		return -EINVAL;
	bool ats_enabled_here = false;
	if (domain->flags & PD_IOMMUV2_MASK) {
		if (!dev_data->iommu_v2 || !dev_data->passthrough)
			return -EINVAL;
		if (pdev_iommuv2_enable(pdev) != 0)
			return -EINVAL;
		ats_enabled_here = true;
		dev_data->ats.enabled = true;
		dev_data->ats.qdep = pci_ats_queue_depth(pdev);
		dev_data->pri_tlp = pci_pri_tlp_required(pdev);
	} else if (amd_iommu_iotlb_sup && pci_enable_ats(pdev, PAGE_SHIFT) == 0) {
		ats_enabled_here = true;
		dev_data->ats.enabled = true;
		dev_data->ats.qdep = pci_ats_queue_depth(pdev);
	}
	int ret;
	{
		WriteLockIrqSaveGuard guard(amd_iommu_devtable_lock);
		ret = __attach_device(dev_data, domain);
	}
	if (ret && ats_enabled_here) {
		// Not attached: what this call switched on goes off again, so
		// that the device can be attached later.
		if (domain->flags & PD_IOMMUV2_MASK)
			pdev_iommuv2_disable(pdev);
		else
			pci_disable_ats(pdev);
		dev_data->ats.enabled = false;
	}
	// Caches may hold entries of a page table the device used before.
	domain_flush_tlb_pde(domain);
	return ret;
}

void detach_device(struct device *dev)
{
	struct iommu_dev_data *dev_data = get_dev_data(dev);
	if (!dev_data || !dev_data->domain)
		return;
	struct protection_domain *domain = dev_data->domain;
	{
		WriteLockIrqSaveGuard guard(amd_iommu_devtable_lock);
		__detach_device(dev_data);
	}
	struct pci_dev *pdev = pci_of(dev);
	if (domain->flags & PD_IOMMUV2_MASK)
		pdev_iommuv2_disable(pdev);
	else if (dev_data->ats.enabled)
		pci_disable_ats(pdev);
	dev_data->ats.enabled = false;
}

struct protection_domain *domain_for_device(struct device *dev)
{
	struct iommu_dev_data *dev_data = get_dev_data(dev);
	if (!dev_data)
		return nullptr;
	if (dev_data->domain)
		return dev_data->domain;
	struct protection_domain *dom = nullptr;
	if (struct iommu_dev_data *alias_data = dev_data->alias_data) {
		ReadLockIrqSaveGuard guard(amd_iommu_devtable_lock);
		if (alias_data->domain) {
			__attach_device(dev_data, alias_data->domain);
			dom = alias_data->domain;
		}
	}
	return dom;
}

void amd_iommu_init_notifier(void) { bus_register_notifier(&pci_bus_type, &device_nb); }

int amd_iommu_init_passthrough(void)
{
	if (const int ret = alloc_passthrough_domain())
		return ret;
	for_each_handled_device([](struct pci_dev *pdev, struct iommu_dev_data *dev_data) {
		dev_data->passthrough = true;
		attach_device(&pdev->dev, pt_domain);
	});
	pr_info("AMD-Vi: Initialized for Passthrough Mode\n");
	return 0;
}

// ---------------------------------------------------------------------
// Guest translation: a domain's guest CR3 table and PASID flushes.

int amd_iommu_domain_enable_v2(struct iommu_domain *dom, int pasids)
{
	if (pasids <= 0 || pasids > 65536)
		return -EINVAL;
	const int levels = amd_pgtable::pasid_levels(pasids);
	if (levels > amd_iommu_max_glx_val)
		return -EINVAL;
	struct protection_domain *domain = to_pdomain(dom);
	SpinLockIrqSaveGuard guard(domain->lock);
	// Devices attached already would keep their old entries.
	if (domain->dev_cnt > 0 || (domain->flags & PD_IOMMUV2_MASK))
		return -EBUSY;
	domain->gcr3_tbl = reinterpret_cast<u64 *>(get_zeroed_page(GFP_ATOMIC));
	if (!domain->gcr3_tbl)
		return -ENOMEM;
	domain->glx = levels;
	domain->flags |= PD_IOMMUV2_MASK;
	domain->updated = true;
	update_domain(domain);
	return 0;
}
EXPORT_SYMBOL(amd_iommu_domain_enable_v2);

int amd_iommu_domain_set_gcr3(struct iommu_domain *dom, int pasid, unsigned long cr3)
{
	struct protection_domain *domain = to_pdomain(dom);
	SpinLockIrqSaveGuard guard(domain->lock);
	// Without guest translation there is no table to write.
	if (domain->mode != PAGE_MODE_NONE || !(domain->flags & PD_IOMMUV2_MASK))
		return -EINVAL;
	u64 *pte = amd_pgtable::gcr3_slot<KernelTables>(domain->gcr3_tbl, domain->glx, pasid, true, GFP_ATOMIC);
	if (!pte)
		return -ENOMEM;
	*pte = (cr3 & PAGE_MASK) | 1;
	return __flush_pasid(domain, pasid, CMD_INV_IOMMU_ALL_PAGES_ADDRESS, true);
}
EXPORT_SYMBOL(amd_iommu_domain_set_gcr3);

int amd_iommu_domain_clear_gcr3(struct iommu_domain *dom, int pasid)
{
	struct protection_domain *domain = to_pdomain(dom);
	SpinLockIrqSaveGuard guard(domain->lock);
	if (domain->mode != PAGE_MODE_NONE || !(domain->flags & PD_IOMMUV2_MASK))
		return -EINVAL;
	u64 *pte = amd_pgtable::gcr3_slot<KernelTables>(domain->gcr3_tbl, domain->glx, pasid, false, 0);
	if (!pte)
		return 0;
	*pte = 0;
	return __flush_pasid(domain, pasid, CMD_INV_IOMMU_ALL_PAGES_ADDRESS, true);
}
EXPORT_SYMBOL(amd_iommu_domain_clear_gcr3);

int amd_iommu_flush_page(struct iommu_domain *dom, int pasid, u64 address)
{
	struct protection_domain *domain = to_pdomain(dom);
	SpinLockIrqSaveGuard guard(domain->lock);
	return __flush_pasid(domain, pasid, address, false);
}
EXPORT_SYMBOL(amd_iommu_flush_page);

int amd_iommu_flush_tlb(struct iommu_domain *dom, int pasid)
{
	struct protection_domain *domain = to_pdomain(dom);
	SpinLockIrqSaveGuard guard(domain->lock);
	return __flush_pasid(domain, pasid, CMD_INV_IOMMU_ALL_PAGES_ADDRESS, true);
}
EXPORT_SYMBOL(amd_iommu_flush_tlb);

void amd_iommu_domain_direct_map(struct iommu_domain *dom)
{
	struct protection_domain *domain = to_pdomain(dom);
	u64 *old_root;
	int old_mode;
	{
		SpinLockIrqSaveGuard guard(domain->lock);
		old_root = domain->pt_root;
		old_mode = domain->mode;
		// Requests without a PASID go untranslated from now on.
		domain->mode = PAGE_MODE_NONE;
		domain->pt_root = nullptr;
		domain->updated = true;
		update_domain(domain);
	}
	amd_pgtable::free_pagetable<KernelTables>(old_mode, old_root);
}
EXPORT_SYMBOL(amd_iommu_domain_direct_map);

struct iommu_domain *amd_iommu_get_v2_domain(struct pci_dev *pdev)
{
	if (!check_device(&pdev->dev))
		return nullptr;
	struct iommu_dev_data *dev_data = get_dev_data(&pdev->dev);
	struct protection_domain *domain = dev_data ? dev_data->domain : nullptr;
	if (!domain || !(domain->flags & PD_IOMMUV2_MASK))
		return nullptr;
	return domain->iommu_domain;
}
EXPORT_SYMBOL(amd_iommu_get_v2_domain);

int amd_iommu_device_info(struct pci_dev *pdev, struct amd_iommu_device_info *info)
{
	if (!pdev || !info || !amd_iommu_v2_supported())
		return -EINVAL;
	memset(info, 0, sizeof(*info));
	if (pci_find_ext_capability(pdev, PCI_EXT_CAP_ID_ATS))
		info->flags |= AMD_IOMMU_DEVICE_FLAG_ATS_SUP;
	if (pci_find_ext_capability(pdev, PCI_EXT_CAP_ID_PRI))
		info->flags |= AMD_IOMMU_DEVICE_FLAG_PRI_SUP;
	if (pci_find_ext_capability(pdev, PCI_EXT_CAP_ID_PASID)) {
		info->flags |= AMD_IOMMU_DEVICE_FLAG_PASID_SUP;
		long max_pasids = 1L << (9 * (amd_iommu_max_glx_val + 1));
		if (max_pasids > (1L << 20))
			max_pasids = 1L << 20;
		const int device_pasids = pci_max_pasids(pdev);
		if (device_pasids >= 0 && device_pasids < max_pasids)
			max_pasids = device_pasids;
		info->max_pasids = static_cast<int>(max_pasids);
		const int features = pci_pasid_features(pdev);
		if (features > 0 && (features & (1 << 1)))
			info->flags |= AMD_IOMMU_DEVICE_FLAG_EXEC_SUP;
		if (features > 0 && (features & (1 << 2)))
			info->flags |= AMD_IOMMU_DEVICE_FLAG_PRIV_SUP;
	}
	return 0;
}
EXPORT_SYMBOL(amd_iommu_device_info);

void amd_iommu_enable_device_erratum(struct pci_dev *pdev, u32 erratum)
{
	if (!amd_iommu_v2_supported() || erratum >= 32)
		return;
	if (struct iommu_dev_data *dev_data = get_dev_data(&pdev->dev))
		dev_data->errata |= 1U << erratum;
}
EXPORT_SYMBOL(amd_iommu_enable_device_erratum);

} // extern "C"
