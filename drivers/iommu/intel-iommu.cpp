// VT-d translation tables and domains: domain identifiers, the binding of
// requester identities to domains, context entries (with the bridges a
// device's requests appear to come from), page-table mapping and
// unmapping with super pages, and the IOTLB flushes that follow changes.
//
// Lock order: a unit's `lock` (domain identifiers, root and context
// tables) may be held while `device_domain_lock` is taken (the context
// mapping looks for ATS); a domain's `iommu_lock` is taken only after the
// unit's lock is released. All three are taken with interrupts saved:
// DMA mapping runs in interrupt context too. The ATS work holds its mutex
// (process context) while it takes device_domain_lock.
#include <asm/cacheflush.h>
#include <asm/device.h>
#include <varno/atomic.h>
#include <varno/bitmap.h>
#include <varno/bitops.h>
#include <varno/bug.h>
#include <varno/device.h>
#include <varno/dmar.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/gfp.h>
#include <varno/intel-iommu.h>
#include <varno/iova.h>
#include <varno/list.h>
#include <varno/lockdep.h>
#include <varno/mm.h>
#include <varno/mutex.h>
#include <varno/pci.h>
#include <varno/printk.h>
#include <varno/rculist.h>
#include <varno/rcupdate.h>
#include <varno/scatterlist.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/workqueue.h>

#include "intel-iommu-rules.h"
#include "intel-iommu-tables.h"

using dmar_rules::cap_sagaw;
using dmar_rules::ecap_coherent;

namespace {

// Page-table memory and cache write-back for the walks of the rules.
struct kernel_tables {
	static void *alloc_table(int nid)
	{
		struct page *page = alloc_pages_node(nid, gfp_t{GFP_ATOMIC} | GFP_ZERO, 0);
		return page ? page_address(page) : nullptr;
	}
	static void free_table(void *table) { free_page(reinterpret_cast<unsigned long>(table)); }
	static u64 to_phys(const void *virt) { return __pa(virt); }
	static void *to_virt(u64 phys) { return __va(phys); }
	static void flush_cache(const void *addr, size_t size)
	{
		clflush_cache_range(const_cast<void *>(addr), static_cast<unsigned int>(size));
	}
	// Collected tables wait on their page records, chained through
	// page->freelist: the tables themselves may still be walked by the unit
	// until the IOTLB is flushed, so nothing is written into them.
	using freelist = struct page *;
	static void freelist_push(freelist &list, void *table)
	{
		struct page *page = virt_to_page(table);
		page->freelist = list;
		list = page;
	}
	static void report_already_set(unsigned long iov_pfn, u64 found, u64 wanted)
	{
		printk(KERN_CRIT "ERROR: DMA PTE for vPFN 0x%lx already set (to %llx not %llx)\n", iov_pfn,
		       static_cast<unsigned long long>(found), static_cast<unsigned long long>(wanted));
		WARN_ON(1);
	}
	using sg_type = struct scatterlist;
	static struct scatterlist *sg_next(struct scatterlist *sg) { return ::sg_next(sg); }
	static u64 sg_page_phys(const struct scatterlist *sg) { return page_to_phys(sg_page(sg)); }
};

// Writes a unit's root or context table back when the unit does not snoop
// its table walks.
void unit_flush_cache(struct intel_iommu *iommu, void *addr, size_t size)
{
	if (!ecap_coherent(iommu->ecap))
		clflush_cache_range(addr, static_cast<unsigned int>(size));
}

void domain_flush_cache(struct dmar_domain *domain, void *addr, size_t size)
{
	if (!domain->iommu_coherency)
		clflush_cache_range(addr, static_cast<unsigned int>(size));
}

bool is_vm_or_identity(const struct dmar_domain *domain)
{
	return domain->flags & (vtd::domain_virtual_machine | vtd::domain_static_identity);
}

// The identity a device's requests carry when it sits behind a PCI
// Express-to-PCI or legacy bridge: the Express bridge's secondary bus with
// devfn 0, or the legacy bridge's own bus and devfn.
struct bridge_identity {
	struct pci_dev *bridge; // NULL: the device's requests are its own
	u8 bus, devfn;
};

bridge_identity upstream_identity(struct device *dev)
{
	if (!dev || !is_pci_device(dev))
		return {nullptr, 0, 0};
	struct pci_dev *bridge = pci_find_upstream_pcie_bridge(to_pci_dev(dev));
	if (!bridge)
		return {nullptr, 0, 0};
	if (pci_is_pcie(bridge) && bridge->subordinate)
		return {bridge, bridge->subordinate->number, 0};
	return {bridge, bridge->bus->number, static_cast<u8>(bridge->devfn)};
}

// Calls fn(bus, devfn) for the bridges between a PCI device and its
// upstream bridge, then for the bridge identity; stops at a nonzero result.
template <typename Fn>
int for_each_alias_identity(struct device *dev, Fn fn)
{
	bridge_identity up = upstream_identity(dev);
	if (!up.bridge)
		return 0;
	for (struct pci_dev *parent = to_pci_dev(dev)->bus->self; parent && parent != up.bridge;
	     parent = parent->bus->self) {
		int ret = fn(parent->bus->number, static_cast<u8>(parent->devfn));
		if (ret)
			return ret;
	}
	return fn(up.bus, up.devfn);
}

struct device_domain_info *dev_info_of(struct device *dev)
{
	void *link = dev->archdata.iommu;
	return link == never_remapped_mark() ? nullptr : static_cast<struct device_domain_info *>(link);
}

// A bridge identity record (or any record) of a segment, bus and devfn.
struct device_domain_info *search_dev_info_locked(int segment, int bus, int devfn)
{
	lockdep_assert_held(&device_domain_lock);
	struct device_domain_info *info;
	list_for_each_entry(info, &device_domain_list, global)
		if (info->iommu->segment == segment && info->bus == bus && info->devfn == devfn)
			return info;
	return nullptr;
}

void free_devinfo_mem(struct device_domain_info *info) { kmem_cache_free(iommu_devinfo_cache, info); }
void free_domain_mem(struct dmar_domain *domain) { kmem_cache_free(iommu_domain_cache, domain); }

// The context entry of (bus, devfn), building the bus's context table.
struct context_entry *device_to_context_entry(struct intel_iommu *iommu, u8 bus, u8 devfn)
{
	SpinLockIrqSaveGuard guard(iommu->lock);
	struct root_entry *root = &iommu->root_entry[bus];
	if (!(root->val & vtd::root_present)) {
		void *table = kernel_tables::alloc_table(iommu->node);
		if (!table)
			return nullptr;
		unit_flush_cache(iommu, table, vtd::page_size);
		root->val = (__pa(table) & vtd::page_mask) | vtd::root_present;
		unit_flush_cache(iommu, root, sizeof(*root));
	}
	auto *context = static_cast<struct context_entry *>(__va(root->val & vtd::page_mask));
	return &context[devfn];
}

bool device_context_mapped(struct intel_iommu *iommu, u8 bus, u8 devfn)
{
	SpinLockIrqSaveGuard guard(iommu->lock);
	struct root_entry *root = &iommu->root_entry[bus];
	if (!(root->val & vtd::root_present))
		return false;
	auto *context = static_cast<struct context_entry *>(__va(root->val & vtd::page_mask));
	return context[devfn].lo & vtd::context_present;
}

// Clears one context entry and invalidates the unit's caches globally.
void iommu_detach_dev(struct intel_iommu *iommu, u8 bus, u8 devfn)
{
	if (!iommu)
		return;
	{
		SpinLockIrqSaveGuard guard(iommu->lock);
		struct root_entry *root = &iommu->root_entry[bus];
		if (root->val & vtd::root_present) {
			auto *context = static_cast<struct context_entry *>(__va(root->val & vtd::page_mask));
			context[devfn].lo = 0;
			context[devfn].hi = 0;
			unit_flush_cache(iommu, &context[devfn], sizeof(context[devfn]));
		}
	}
	iommu->flush.flush_context(iommu, 0, 0, 0, DMA_CCMD_GLOBAL_INVL);
	iommu->flush.flush_iotlb(iommu, 0, 0, 0, DMA_TLB_GLOBAL_FLUSH);
}

void iommu_detach_dependent_devices(struct intel_iommu *iommu, struct device *dev)
{
	if (!iommu || !dev)
		return;
	for_each_alias_identity(dev, [&](u8 bus, u8 devfn) {
		iommu_detach_dev(iommu, bus, devfn);
		return 0;
	});
}

// The record of (unit, bus, devfn) in the domain, or NULL.
struct device_domain_info *find_dev_info_locked(struct dmar_domain *domain, struct intel_iommu *iommu, u8 bus,
						u8 devfn)
{
	lockdep_assert_held(&device_domain_lock);
	struct device_domain_info *info;
	list_for_each_entry(info, &domain->devices, link)
		if (info->iommu == iommu && info->bus == bus && info->devfn == devfn)
			return info;
	return nullptr;
}

// Whether the device bound as (unit, bus, devfn) in the domain may use a
// device IOTLB: the unit offers them with queued invalidation, the device
// has the ATS capability and its root port ATS per the ATSR table.
bool iommu_support_dev_iotlb(struct dmar_domain *domain, struct intel_iommu *iommu, u8 bus, u8 devfn)
{
	if (!ecap_dev_iotlb_support(iommu->ecap) || !iommu->qi)
		return false;
	SpinLockIrqSaveGuard guard(device_domain_lock);
	struct device_domain_info *info = find_dev_info_locked(domain, iommu, bus, devfn);
	if (!info || !info->dev || !is_pci_device(info->dev))
		return false;
	struct pci_dev *pdev = to_pci_dev(info->dev);
	return pci_find_ext_capability(pdev, PCI_EXT_CAP_ID_ATS) && dmar_find_matched_atsr_unit(pdev);
}

// Asks the work to turn ATS on for the binding (unit, bus, devfn), whose
// context entry now allows a device IOTLB; whether the work is needed.
bool request_dev_iotlb(struct dmar_domain *domain, struct intel_iommu *iommu, u8 bus, u8 devfn)
{
	SpinLockIrqSaveGuard guard(device_domain_lock);
	struct device_domain_info *info = find_dev_info_locked(domain, iommu, bus, devfn);
	if (!info || info->ats != dev_iotlb_state::none)
		return false;
	info->ats = dev_iotlb_state::pending;
	return true;
}

bool dev_iotlb_enabled_locked(struct device_domain_info *info)
{
	lockdep_assert_held(&device_domain_lock);
	return info->ats == dev_iotlb_state::enabled;
}

// What unbinding a record leaves to do once device_domain_lock is dropped:
// its identity, copied under the lock, and its device IOTLB's fate.
struct unbound_info {
	struct device_domain_info *info; // to free; NULL when the ATS work frees it
	struct intel_iommu *iommu;
	struct device *dev;
	u8 bus, devfn;
	bool disable_ats; // ATS is on: turn it off before the context entry goes
};

// Unlinks a record (device link cleared). A record whose ATS the work is
// enabling is orphaned: the work turns ATS off again and frees it.
unbound_info unbind_dev_info_locked(struct device_domain_info *info)
{
	lockdep_assert_held(&device_domain_lock);
	list_del(&info->link);
	list_del(&info->global);
	if (info->dev)
		info->dev->archdata.iommu = nullptr;
	unbound_info u = {info, info->iommu, info->dev, info->bus, info->devfn, info->ats == dev_iotlb_state::enabled};
	if (info->ats == dev_iotlb_state::enabling) {
		info->ats = dev_iotlb_state::orphaned;
		u.info = nullptr;
	}
	return u;
}

int domain_context_mapping_one(struct dmar_domain *domain, struct intel_iommu *iommu, u8 bus, u8 devfn,
			       int translation)
{
	if (translation != VTD_TRANSLATE_MULTI_LEVEL && translation != VTD_TRANSLATE_PASS_THROUGH)
		return -EINVAL;
	struct context_entry *context = device_to_context_entry(iommu, bus, devfn);
	if (!context)
		return -ENOMEM;

	bool ats = false;
	{
		SpinLockIrqSaveGuard guard(iommu->lock);
		if (context->lo & vtd::context_present)
			return 0;

		unsigned long id = static_cast<unsigned long>(domain->id);
		struct dma_pte *pgd = domain->pgd;
		// The levels the unit walks: its own, or fewer when the domain's
		// tables have fewer (a domain first attached to a narrower unit).
		int walk_agaw = iommu->agaw;
		if (translation != VTD_TRANSLATE_PASS_THROUGH && domain->agaw < iommu->agaw) {
			unsigned long sagaw = cap_sagaw(iommu->cap);
			if (!test_bit(domain->agaw, &sagaw))
				return -EINVAL;
			walk_agaw = domain->agaw;
		}
		if (is_vm_or_identity(domain)) {
			// These domains have an identifier per unit: find ours or take one.
			const unsigned long ndomains = cap_ndoms(iommu->cap);
			unsigned long num;
			bool found = false;
			for_each_set_bit(num, iommu->domain_ids, ndomains)
				if (iommu->domains[num] == domain) {
					id = num;
					found = true;
					break;
				}
			if (!found) {
				num = find_first_zero_bit(iommu->domain_ids, ndomains);
				if (num >= ndomains) {
					printk(KERN_ERR "IOMMU: no free domain ids\n");
					return -EFAULT;
				}
				set_bit(static_cast<long>(num), iommu->domain_ids);
				iommu->domains[num] = domain;
				id = num;
			}
			// A domain deeper than the unit starts its walk lower down,
			// through entry 0 of each surplus level.
			if (translation != VTD_TRANSLATE_PASS_THROUGH) {
				for (int agaw = domain->agaw; agaw > iommu->agaw; agaw--) {
					if (!pgd || !vtd::pte_present(pgd[0].val))
						return -ENOMEM;
					pgd = static_cast<struct dma_pte *>(__va(vtd::pte_address(pgd[0].val)));
				}
			}
		}

		if (translation == VTD_TRANSLATE_MULTI_LEVEL && iommu_support_dev_iotlb(domain, iommu, bus, devfn))
			translation = VTD_TRANSLATE_DEVICE_IOTLB;
		if (translation == VTD_TRANSLATE_PASS_THROUGH) {
			context->hi = vtd::context_high(iommu->msagaw, static_cast<u16>(id));
			context->lo = vtd::context_low(0, translation);
		} else {
			context->hi = vtd::context_high(walk_agaw, static_cast<u16>(id));
			context->lo = vtd::context_low(__pa(pgd), translation);
		}
		domain_flush_cache(domain, context, sizeof(*context));

		// In caching mode the unit may hold the non-present entry, tagged
		// with identifier 0; otherwise the write buffer is enough.
		if (cap_caching_mode(iommu->cap)) {
			iommu->flush.flush_context(iommu, 0, static_cast<u16>(bus << 8 | devfn), 0,
						   DMA_CCMD_DEVICE_INVL);
			iommu->flush.flush_iotlb(iommu, static_cast<u16>(id), 0, 0, DMA_TLB_DSI_FLUSH);
		} else {
			iommu_flush_write_buffer(iommu);
		}
		// The mapper may hold locks of its own or run in an interrupt:
		// ATS, whose enabling may sleep, is turned on by the work.
		if (translation == VTD_TRANSLATE_DEVICE_IOTLB)
			ats = request_dev_iotlb(domain, iommu, bus, devfn);
	}
	if (ats)
		schedule_work(&dev_iotlb_work);

	SpinLockIrqSaveGuard guard(domain->iommu_lock);
	if (!test_and_set_bit(iommu->seq_id, domain->iommu_bmp)) {
		if (++domain->iommu_count == 1)
			domain->nid = iommu->node;
		domain_update_iommu_cap_locked(domain);
	}
	return 0;
}

// Sets the domain's coherency, snooping and super-page fields from its
// units (iommu_lock held, or the domain not yet shared).
void domain_update_iommu_coherency(struct dmar_domain *domain)
{
	bool any = false;
	domain->iommu_coherency = 1;
	unsigned long i;
	for_each_set_bit(i, domain->iommu_bmp, static_cast<unsigned long>(g_num_of_iommus)) {
		any = true;
		if (!ecap_coherent(g_iommus[i]->ecap)) {
			domain->iommu_coherency = 0;
			return;
		}
	}
	if (any)
		return;
	// No unit yet: be as coherent as every active unit is.
	struct dmar_drhd_unit *drhd;
	struct intel_iommu *iommu;
	RcuReadGuard rcu;
	for_each_active_iommu(iommu, drhd)
		if (!ecap_coherent(iommu->ecap)) {
			domain->iommu_coherency = 0;
			return;
		}
}

void domain_update_iommu_snooping(struct dmar_domain *domain)
{
	domain->iommu_snooping = 1;
	unsigned long i;
	for_each_set_bit(i, domain->iommu_bmp, static_cast<unsigned long>(g_num_of_iommus))
		if (!ecap_sc_support(g_iommus[i]->ecap)) {
			domain->iommu_snooping = 0;
			return;
		}
}

void domain_update_iommu_superpage(struct dmar_domain *domain)
{
	if (!intel_iommu_superpage) {
		domain->iommu_superpage = 0;
		return;
	}
	unsigned long mask = 0xF;
	struct dmar_drhd_unit *drhd;
	struct intel_iommu *iommu;
	RcuReadGuard rcu;
	for_each_active_iommu(iommu, drhd) {
		mask &= cap_super_page_val(iommu->cap);
		if (!mask)
			break;
	}
	domain->iommu_superpage = vtd::super_page_sizes(mask);
}

} // namespace

extern "C" {

LIST_HEAD(device_domain_list);
DEFINE_SPINLOCK(device_domain_lock);
struct intel_iommu **g_iommus;
int g_num_of_iommus;
struct iova_domain reserved_iova_list;
struct dmar_domain *si_domain;
struct kmem_cache *iommu_domain_cache;
struct kmem_cache *iommu_devinfo_cache;
// Identifiers of virtual-machine domains: the first gets 1.
static constinit atomic_t vm_domid = ATOMIC_INIT(0);

} // extern "C"

namespace {

// One enabler at a time, so that a device's ATS goes on and off in order.
constinit DEFINE_MUTEX(dev_iotlb_mutex);

// Turns ATS on for every binding that asks for it (process context: the
// PCI core may sleep doing it).
void dev_iotlb_work_fn(struct work_struct *)
{
	MutexGuard serial(dev_iotlb_mutex);
	for (;;) {
		struct device_domain_info *info = nullptr;
		struct pci_dev *pdev;
		{
			SpinLockIrqSaveGuard guard(device_domain_lock);
			struct device_domain_info *each;
			list_for_each_entry(each, &device_domain_list, global)
				if (each->ats == dev_iotlb_state::pending) {
					info = each;
					break;
				}
			if (!info)
				return;
			info->ats = dev_iotlb_state::enabling;
			pdev = pci_dev_get(to_pci_dev(info->dev));
		}
		const bool on = pci_enable_ats(pdev, vtd::page_shift) == 0;
		bool orphaned;
		{
			SpinLockIrqSaveGuard guard(device_domain_lock);
			orphaned = info->ats == dev_iotlb_state::orphaned;
			if (!orphaned)
				info->ats = on ? dev_iotlb_state::enabled : dev_iotlb_state::none;
		}
		// Unbound meanwhile: its context entry is gone, ATS goes too.
		if (orphaned) {
			if (on)
				pci_disable_ats(pdev);
			free_devinfo_mem(info);
		}
		pci_dev_put(pdev);
	}
}

} // namespace

extern "C" {

constinit DECLARE_WORK(dev_iotlb_work, dev_iotlb_work_fn);

void domain_update_iommu_cap_locked(struct dmar_domain *domain)
{
	lockdep_assert_held(&domain->iommu_lock);
	domain_update_iommu_coherency(domain);
	domain_update_iommu_snooping(domain);
	domain_update_iommu_superpage(domain);
}

void domain_update_iommu_cap(struct dmar_domain *domain)
{
	SpinLockIrqSaveGuard guard(domain->iommu_lock);
	domain_update_iommu_cap_locked(domain);
}

struct dmar_domain *alloc_domain(bool vm)
{
	auto *domain = static_cast<struct dmar_domain *>(kmem_cache_zalloc(iommu_domain_cache, GFP_ATOMIC));
	if (!domain)
		return nullptr;
	domain->nid = -1;
	spin_lock_init(&domain->iommu_lock);
	INIT_LIST_HEAD(&domain->devices);
	if (vm) {
		domain->id = atomic_inc_return(&vm_domid);
		domain->flags = vtd::domain_virtual_machine;
	}
	return domain;
}

int iommu_attach_domain(struct dmar_domain *domain, struct intel_iommu *iommu)
{
	const unsigned long ndomains = cap_ndoms(iommu->cap);
	{
		SpinLockIrqSaveGuard guard(iommu->lock);
		unsigned long num = find_first_zero_bit(iommu->domain_ids, ndomains);
		if (num >= ndomains) {
			printk(KERN_ERR "IOMMU: no free domain ids\n");
			return -ENOMEM;
		}
		domain->id = static_cast<int>(num);
		set_bit(static_cast<long>(num), iommu->domain_ids);
		iommu->domains[num] = domain;
	}
	SpinLockIrqSaveGuard guard(domain->iommu_lock);
	if (!test_and_set_bit(iommu->seq_id, domain->iommu_bmp))
		domain->iommu_count++;
	return 0;
}

// Releases every identifier of the unit that names the domain (caching
// mode keeps identifier 0, which the unit uses for non-present entries).
void iommu_detach_domain(struct dmar_domain *domain, struct intel_iommu *iommu)
{
	const unsigned long ndomains = cap_ndoms(iommu->cap);
	SpinLockIrqSaveGuard guard(iommu->lock);
	if (!iommu->domain_ids)
		return;
	unsigned long num;
	for_each_set_bit(num, iommu->domain_ids, ndomains) {
		if (iommu->domains[num] != domain)
			continue;
		iommu->domains[num] = nullptr;
		if (!(num == 0 && cap_caching_mode(iommu->cap)))
			clear_bit(static_cast<long>(num), iommu->domain_ids);
	}
}

struct intel_iommu *domain_get_iommu(struct dmar_domain *domain)
{
	WARN_ON_ONCE(is_vm_or_identity(domain));
	unsigned long i = find_first_bit(domain->iommu_bmp, static_cast<unsigned long>(g_num_of_iommus));
	if (i >= static_cast<unsigned long>(g_num_of_iommus))
		return nullptr;
	return g_iommus[i];
}

static void init_domain_iova(struct dmar_domain *domain)
{
	init_iova_domain(&domain->iovad, vtd::dma_32bit_pfn);
	copy_reserved_iova(&reserved_iova_list, &domain->iovad);
}

int md_domain_init(struct dmar_domain *domain, int guest_width)
{
	init_domain_iova(domain);
	domain->gaw = guest_width;
	domain->agaw = vtd::index_for_width(vtd::rounded_guest_width(guest_width));
	domain->iommu_coherency = 0;
	domain->iommu_snooping = 0;
	domain->iommu_superpage = 0;
	domain->max_addr = 0;
	domain->nid = -1;
	domain->pgd = static_cast<struct dma_pte *>(kernel_tables::alloc_table(domain->nid));
	if (!domain->pgd)
		return -ENOMEM;
	domain_flush_cache(domain, domain->pgd, vtd::page_size);
	return 0;
}

// Sets a DMA-mapping domain up for its first unit: the width is the guest
// width within the unit's maximum, rounded to whole levels, and the next
// address-width index the unit supports.
int domain_init(struct dmar_domain *domain, struct intel_iommu *iommu, int guest_width)
{
	init_domain_iova(domain);
	int mgaw = static_cast<int>(cap_mgaw(iommu->cap));
	if (guest_width > mgaw)
		guest_width = mgaw;
	domain->gaw = guest_width;
	int agaw = vtd::index_for_width(vtd::rounded_guest_width(guest_width));
	unsigned long sagaw = cap_sagaw(iommu->cap);
	if (!test_bit(agaw, &sagaw)) {
		pr_debug("IOMMU: hardware doesn't support agaw %d\n", agaw);
		agaw = static_cast<int>(find_next_bit(&sagaw, 5, static_cast<unsigned long>(agaw)));
		if (agaw >= 5)
			return -ENODEV;
	}
	domain->agaw = agaw;
	domain->iommu_coherency = ecap_coherent(iommu->ecap) ? 1 : 0;
	domain->iommu_snooping = ecap_sc_support(iommu->ecap) ? 1 : 0;
	domain->iommu_superpage =
		intel_iommu_superpage ? vtd::super_page_sizes(cap_super_page_val(iommu->cap)) : 0;
	domain->nid = iommu->node;
	domain->pgd = static_cast<struct dma_pte *>(kernel_tables::alloc_table(domain->nid));
	if (!domain->pgd)
		return -ENOMEM;
	domain_flush_cache(domain, domain->pgd, vtd::page_size);
	return 0;
}

void domain_exit(struct dmar_domain *domain)
{
	if (!domain)
		return;
	// Deferred unmaps may still name this domain.
	if (!intel_iommu_strict)
		flush_unmaps_timeout(0);
	domain_remove_dev_info(domain);
	put_iova_domain(&domain->iovad);
	struct page *freelist = nullptr;
	if (domain->pgd)
		freelist = domain_unmap(domain, 0, vtd::last_pfn_of_width(domain->gaw));
	{
		struct dmar_drhd_unit *drhd;
		struct intel_iommu *iommu;
		RcuReadGuard rcu;
		for_each_active_iommu(iommu, drhd)
			if ((domain->flags & vtd::domain_virtual_machine) ||
			    test_bit(iommu->seq_id, domain->iommu_bmp))
				iommu_detach_domain(domain, iommu);
	}
	dma_free_pagelist(freelist);
	free_domain_mem(domain);
}

struct dmar_domain *find_domain(struct device *dev)
{
	struct device_domain_info *info = dev_info_of(dev);
	return info ? info->domain : nullptr;
}

struct dmar_domain *dmar_insert_dev_info(struct intel_iommu *iommu, int bus, int devfn,
					 struct device *dev, struct dmar_domain *domain)
{
	// A never-remapped device keeps its mark.
	if (dev && dev->archdata.iommu == never_remapped_mark())
		return nullptr;
	auto *info = static_cast<struct device_domain_info *>(
		kmem_cache_zalloc(iommu_devinfo_cache, GFP_ATOMIC));
	if (!info)
		return nullptr;
	info->bus = static_cast<u8>(bus);
	info->devfn = static_cast<u8>(devfn);
	info->dev = dev;
	info->iommu = iommu;
	info->domain = domain;

	struct dmar_domain *found = nullptr;
	{
		SpinLockIrqSaveGuard guard(device_domain_lock);
		if (dev) {
			found = find_domain(dev);
		} else {
			struct device_domain_info *other = search_dev_info_locked(iommu->segment, bus, devfn);
			if (other)
				found = other->domain;
		}
		if (!found) {
			if (!dev)
				domain->flags |= vtd::domain_shared_requester;
			list_add(&info->link, &domain->devices);
			list_add(&info->global, &device_domain_list);
			if (dev)
				dev->archdata.iommu = info;
			return domain;
		}
	}
	free_devinfo_mem(info);
	return found;
}

struct dmar_domain *get_domain_for_dev(struct device *dev, int gaw)
{
	struct dmar_domain *domain = find_domain(dev);
	if (domain)
		return domain;

	u8 bus, devfn;
	struct intel_iommu *iommu = device_to_iommu(dev, &bus, &devfn);
	if (!iommu)
		return nullptr;

	// Behind a bridge the requests carry the bridge's identity: join the
	// domain already bound to it.
	bridge_identity up = upstream_identity(dev);
	if (up.bridge) {
		int segment = pci_domain_nr(to_pci_dev(dev)->bus);
		struct dmar_domain *shared = nullptr;
		{
			SpinLockIrqSaveGuard guard(device_domain_lock);
			struct device_domain_info *info = search_dev_info_locked(segment, up.bus, up.devfn);
			if (info)
				shared = info->domain;
		}
		if (shared)
			return dmar_insert_dev_info(iommu, bus, devfn, dev, shared);
	}

	struct dmar_domain *fresh = alloc_domain(false);
	if (!fresh)
		return nullptr;
	if (iommu_attach_domain(fresh, iommu)) {
		free_domain_mem(fresh);
		return nullptr;
	}
	if (domain_init(fresh, iommu, gaw)) {
		domain_exit(fresh);
		return nullptr;
	}

	domain = fresh;
	if (up.bridge) {
		domain = dmar_insert_dev_info(iommu, up.bus, up.devfn, nullptr, fresh);
		if (!domain) {
			domain_exit(fresh);
			return nullptr;
		}
	}
	struct dmar_domain *bound = dmar_insert_dev_info(iommu, bus, devfn, dev, domain);
	if (bound != fresh)
		domain_exit(fresh);
	return bound;
}

int domain_context_mapping(struct dmar_domain *domain, struct device *dev, int translation)
{
	u8 bus, devfn;
	struct intel_iommu *iommu = device_to_iommu(dev, &bus, &devfn);
	if (!iommu)
		return -ENODEV;
	int ret = domain_context_mapping_one(domain, iommu, bus, devfn, translation);
	if (ret)
		return ret;
	return for_each_alias_identity(dev, [&](u8 b, u8 df) {
		return domain_context_mapping_one(domain, iommu, b, df, translation);
	});
}

int domain_context_mapped(struct device *dev)
{
	u8 bus, devfn;
	struct intel_iommu *iommu = device_to_iommu(dev, &bus, &devfn);
	if (!iommu)
		return -ENODEV;
	if (!device_context_mapped(iommu, bus, devfn))
		return 0;
	int missing = for_each_alias_identity(
		dev, [&](u8 b, u8 df) { return device_context_mapped(iommu, b, df) ? 0 : 1; });
	return missing ? 0 : 1;
}

int domain_add_dev_info(struct dmar_domain *domain, struct device *dev, int translation)
{
	u8 bus, devfn;
	struct intel_iommu *iommu = device_to_iommu(dev, &bus, &devfn);
	if (!iommu || dev->archdata.iommu == never_remapped_mark())
		return -ENODEV;
	struct dmar_domain *bound = dmar_insert_dev_info(iommu, bus, devfn, dev, domain);
	if (!bound)
		return -ENOMEM;
	if (bound != domain)
		return -EBUSY;
	int ret = domain_context_mapping(domain, dev, translation);
	if (ret) {
		domain_remove_one_dev_info(domain, dev);
		return ret;
	}
	return 0;
}

void domain_remove_one_dev_info(struct dmar_domain *domain, struct device *dev)
{
	u8 bus, devfn;
	struct intel_iommu *iommu = device_to_iommu(dev, &bus, &devfn);
	if (!iommu)
		return;

	struct device_domain_info *gone = nullptr;
	bool unit_still_used = false;
	// Another device of the domain behind the same bridge: its requests
	// carry the identities of the bridges too.
	const struct pci_dev *bridge = upstream_identity(dev).bridge;
	bool alias_still_used = false;
	unbound_info unbound = {};
	{
		SpinLockIrqSaveGuard guard(device_domain_lock);
		struct device_domain_info *info;
		list_for_each_entry(info, &domain->devices, link) {
			if (info->iommu != iommu)
				continue;
			if (!gone && info->bus == bus && info->devfn == devfn) {
				gone = info;
				continue;
			}
			unit_still_used = true;
			if (bridge && info->dev && info->dev != dev && upstream_identity(info->dev).bridge == bridge)
				alias_still_used = true;
		}
		if (gone)
			unbound = unbind_dev_info_locked(gone);
	}
	if (gone) {
		if (unbound.disable_ats)
			pci_disable_ats(to_pci_dev(unbound.dev));
		iommu_detach_dev(iommu, unbound.bus, unbound.devfn);
		if (!alias_still_used)
			iommu_detach_dependent_devices(iommu, dev);
		if (unbound.info)
			free_devinfo_mem(unbound.info);
	}
	if (unit_still_used)
		return;

	{
		SpinLockIrqSaveGuard guard(domain->iommu_lock);
		if (test_and_clear_bit(iommu->seq_id, domain->iommu_bmp))
			domain->iommu_count--;
		domain_update_iommu_cap_locked(domain);
	}
	if (!is_vm_or_identity(domain)) {
		SpinLockIrqSaveGuard guard(iommu->lock);
		clear_bit(domain->id, iommu->domain_ids);
		iommu->domains[domain->id] = nullptr;
	}
}

void domain_remove_dev_info(struct dmar_domain *domain)
{
	SpinLockIrqSaveGuard guard(device_domain_lock);
	while (!list_empty(&domain->devices)) {
		const unbound_info unbound =
			unbind_dev_info_locked(list_first_entry(&domain->devices, struct device_domain_info, link));
		guard.unlock();

		if (unbound.disable_ats)
			pci_disable_ats(to_pci_dev(unbound.dev));
		iommu_detach_dev(unbound.iommu, unbound.bus, unbound.devfn);
		if (domain->flags & vtd::domain_virtual_machine) {
			iommu_detach_dependent_devices(unbound.iommu, unbound.dev);
			SpinLockIrqSaveGuard cap_guard(domain->iommu_lock);
			if (test_and_clear_bit(unbound.iommu->seq_id, domain->iommu_bmp))
				domain->iommu_count--;
			domain_update_iommu_cap_locked(domain);
		}
		if (unbound.info)
			free_devinfo_mem(unbound.info);
		guard.relock();
	}
}

struct dma_pte *pfn_to_dma_pte(struct dmar_domain *domain, unsigned long pfn, int *target_level)
{
	return vtd::pfn_to_dma_pte<kernel_tables>(domain, pfn, target_level);
}

int __domain_mapping(struct dmar_domain *domain, unsigned long iov_pfn, struct scatterlist *sg,
		     unsigned long phys_pfn, unsigned long nr_pages, int prot)
{
	return vtd::map_range<kernel_tables>(domain, iov_pfn, sg, phys_pfn, nr_pages, prot);
}

void dma_pte_clear_range(struct dmar_domain *domain, unsigned long start_pfn, unsigned long last_pfn)
{
	vtd::clear_range<kernel_tables>(domain, start_pfn, last_pfn);
}

void dma_pte_free_pagetable(struct dmar_domain *domain, unsigned long start_pfn,
			    unsigned long last_pfn)
{
	vtd::free_pagetable<kernel_tables>(domain, start_pfn, last_pfn);
}

struct page *domain_unmap(struct dmar_domain *domain, unsigned long start_pfn, unsigned long last_pfn)
{
	return vtd::domain_unmap<kernel_tables>(domain, start_pfn, last_pfn);
}

void dma_free_pagelist(struct page *freelist)
{
	while (freelist) {
		struct page *next = static_cast<struct page *>(freelist->freelist);
		freelist->freelist = nullptr;
		kernel_tables::free_table(page_address(freelist));
		freelist = next;
	}
}

void iommu_flush_dev_iotlb(struct dmar_domain *domain, u64 addr, unsigned mask)
{
	if (!domain)
		return;
	SpinLockIrqSaveGuard guard(device_domain_lock);
	struct device_domain_info *info;
	list_for_each_entry(info, &domain->devices, link) {
		if (!dev_iotlb_enabled_locked(info))
			continue;
		u16 sid = static_cast<u16>(info->bus << 8 | info->devfn);
		u16 qdep = static_cast<u16>(pci_ats_queue_depth(to_pci_dev(info->dev)));
		qi_flush_dev_iotlb(info->iommu, sid, qdep, addr, mask);
	}
}

void iommu_flush_iotlb_psi(struct intel_iommu *iommu, u16 did, unsigned long pfn, unsigned int pages,
			   int hint, int map)
{
	if (WARN_ON(pages == 0))
		return;
	unsigned mask = vtd::psi_mask(pages);
	u64 addr = u64(pfn) << vtd::page_shift;
	// Too large a range, or no page-selective support: the whole domain.
	if (!cap_pgsel_inv(iommu->cap) || mask > cap_max_amask_val(iommu->cap))
		iommu->flush.flush_iotlb(iommu, did, 0, 0, DMA_TLB_DSI_FLUSH);
	else
		iommu->flush.flush_iotlb(iommu, did, addr | (hint ? DMA_TLB_IH_NONLEAF : 0), mask,
					 DMA_TLB_PSI_FLUSH);
	// A new mapping in caching mode cannot be in any device IOTLB.
	if (!cap_caching_mode(iommu->cap) || !map)
		iommu_flush_dev_iotlb(iommu->domains[did], addr, mask);
}

} // extern "C"
