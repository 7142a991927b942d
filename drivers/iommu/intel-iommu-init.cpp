// VT-d start-up and what keeps it consistent afterwards: the
// "intel_iommu=" option, unit set-up (domain tables, root table,
// invalidation mode, fault interrupt), the static identity domain and the
// identity maps firmware requires (RMRR regions, the LPC bridge's low
// 16 MiB), the switch of the platform's DMA operations, and the device
// removal, memory hot-plug and suspend hooks; the chipset quirks that
// adjust it all.
//
// Start-up runs once at boot under dmar_global_lock for writing; the
// device notifier takes it for reading.
#include <asm/cacheflush.h>
#include <asm/iommu.h>
#include <asm/x86_init.h>
#include <varno/bug.h>
#include <varno/device.h>
#include <varno/dma-mapping.h>
#include <varno/dmar.h>
#include <varno/dmi.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/intel-iommu.h>
#include <varno/iommu.h>
#include <varno/iova.h>
#include <varno/memblock.h>
#include <varno/memory_hotplug.h>
#include <varno/mm.h>
#include <varno/mmzone.h>
#include <varno/nodemask.h>
#include <varno/notifier.h>
#include <varno/panic.h>
#include <varno/pci.h>
#include <varno/printk.h>
#include <varno/rculist.h>
#include <varno/rcupdate.h>
#include <varno/rwsem.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/syscore_ops.h>
#include <varno/timer.h>

#include <acpi/acpi_bus.h>

#include "intel-iommu-rules.h"
#include "intel-iommu-tables.h"

using dmar_rules::ecap_coherent;

extern "C" {

// dmar_disabled, intel_iommu_enabled and rwbf_quirk live with the DMAR
// table code, which reads them too.
int dmar_map_gfx = 1;
int intel_iommu_superpage = 1;
EXPORT_SYMBOL_GPL(intel_iommu_enabled);
int intel_iommu_gfx_mapped;
EXPORT_SYMBOL_GPL(intel_iommu_gfx_mapped);

} // extern "C"

namespace {

// The IO-APIC (interrupt message) window no domain may hand out.
constexpr unsigned long ioapic_first_pfn = 0xFEE00;
constexpr unsigned long ioapic_last_pfn = 0xFEEFF;
// The low memory the LPC bridge's legacy DMA (floppy) reaches.
constexpr u64 lpc_identity_end = 16 * 1024 * 1024 - 1;

const char *dmi_or_empty(int field)
{
	const char *s = dmi_get_system_info(field);
	return s ? s : "";
}

bool is_display_device(struct pci_dev *pdev) { return (pdev->class_ >> 16) == vtd::display_base_class; }

// Calls fn(dev) for every device present in a scope array.
template <typename Fn>
void for_each_scope_device(struct dmar_dev_scope *devices, int count, Fn fn)
{
	for (int i = 0; i < count; i++)
		if (struct device *dev = dmar_scope_dev(&devices[i]))
			fn(dev);
}

int iommu_init_mempool()
{
	iommu_iova_cache = kmem_cache_create("iommu_iova", sizeof(struct iova), 0, SLAB_HWCACHE_ALIGN, nullptr);
	if (!iommu_iova_cache) {
		printk(KERN_ERR "Couldn't create iova cache\n");
		return -ENOMEM;
	}
	iommu_domain_cache =
		kmem_cache_create("iommu_domain", sizeof(struct dmar_domain), 0, SLAB_HWCACHE_ALIGN, nullptr);
	if (!iommu_domain_cache) {
		printk(KERN_ERR "Couldn't create iommu_domain cache\n");
		kmem_cache_destroy(iommu_iova_cache);
		iommu_iova_cache = nullptr;
		return -ENOMEM;
	}
	iommu_devinfo_cache = kmem_cache_create("iommu_devinfo", sizeof(struct device_domain_info), 0,
						SLAB_HWCACHE_ALIGN, nullptr);
	if (!iommu_devinfo_cache) {
		printk(KERN_ERR "Couldn't create devinfo cache\n");
		kmem_cache_destroy(iommu_domain_cache);
		kmem_cache_destroy(iommu_iova_cache);
		iommu_domain_cache = nullptr;
		iommu_iova_cache = nullptr;
		return -ENOMEM;
	}
	return 0;
}

void iommu_exit_mempool()
{
	kmem_cache_destroy(iommu_devinfo_cache);
	kmem_cache_destroy(iommu_domain_cache);
	kmem_cache_destroy(iommu_iova_cache);
	iommu_devinfo_cache = nullptr;
	iommu_domain_cache = nullptr;
	iommu_iova_cache = nullptr;
}

// Frees the RMRR and ATSR units when DMA remapping does not start.
void intel_iommu_free_dmars()
{
	struct dmar_rmrr_unit *rmrr, *rmrr_next;
	struct dmar_atsr_unit *atsr, *atsr_next;
	LIST_HEAD(rmrrs);
	LIST_HEAD(atsrs);
	list_splice_init(&dmar_rmrr_units, &rmrrs);
	list_splice_init(&dmar_atsr_units, &atsrs);
	// Lookups walk the lists under RCU.
	synchronize_rcu();
	list_for_each_entry_safe(rmrr, rmrr_next, &rmrrs, list) {
		list_del(&rmrr->list);
		dmar_free_dev_scope(&rmrr->devices, &rmrr->devices_cnt);
		kfree(rmrr);
	}
	list_for_each_entry_safe(atsr, atsr_next, &atsrs, list) {
		list_del(&atsr->list);
		dmar_free_dev_scope(&atsr->devices, &atsr->devices_cnt);
		kfree(atsr);
	}
}

int dmar_init_reserved_ranges()
{
	init_iova_domain(&reserved_iova_list, vtd::dma_32bit_pfn);
	if (!reserve_iova(&reserved_iova_list, ioapic_first_pfn, ioapic_last_pfn)) {
		printk(KERN_ERR "Reserve IOAPIC range failed\n");
		return -ENODEV;
	}
	// No device may reach another device's memory window by DMA.
	struct pci_dev *pdev = nullptr;
	while ((pdev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, pdev)) != nullptr) {
		for (int i = 0; i < DEVICE_COUNT_RESOURCE; i++) {
			struct resource *r = &pdev->resource[i];
			if (!(r->flags & RESF_MEM) || r->end < r->start)
				continue;
			if (!reserve_iova(&reserved_iova_list, static_cast<unsigned long>(r->start >> vtd::page_shift),
					  static_cast<unsigned long>(r->end >> vtd::page_shift))) {
				printk(KERN_ERR "Reserve iova failed\n");
				pci_dev_put(pdev);
				put_iova_domain(&reserved_iova_list);
				return -ENODEV;
			}
		}
	}
	return 0;
}

} // namespace

// Units without devices are ignored; a unit whose devices are all
// graphics devices either marks graphics as translated, or with
// "igfx_off" is ignored with its devices never remapped.
extern "C" void init_no_remapping_devices(void)
{
	struct dmar_drhd_unit *drhd;
	for_each_drhd_unit(drhd) {
		if (drhd->include_all)
			continue;
		bool any = false;
		for_each_scope_device(drhd->devices, drhd->devices_cnt, [&](struct device *) { any = true; });
		if (!any)
			drhd->ignored = 1;
	}
	for_each_active_drhd_unit(drhd) {
		if (drhd->include_all)
			continue;
		bool only_gfx = true;
		for_each_scope_device(drhd->devices, drhd->devices_cnt, [&](struct device *dev) {
			if (!is_pci_device(dev) || !is_display_device(to_pci_dev(dev)))
				only_gfx = false;
		});
		if (!only_gfx)
			continue;
		if (dmar_map_gfx) {
			intel_iommu_gfx_mapped = 1;
			continue;
		}
		drhd->ignored = 1;
		for_each_scope_device(drhd->devices, drhd->devices_cnt,
				      [](struct device *dev) { dev->archdata.iommu = never_remapped_mark(); });
	}
}

namespace {

int iommu_init_domains(struct intel_iommu *iommu)
{
	const unsigned long ndomains = cap_ndoms(iommu->cap);
	pr_debug("IOMMU%d: Number of Domains supported <%ld>\n", iommu->seq_id, static_cast<long>(ndomains));
	spin_lock_init(&iommu->lock);
	iommu->domain_ids = static_cast<unsigned long *>(kcalloc(BITS_TO_LONGS(ndomains), sizeof(unsigned long), GFP_KERNEL));
	if (!iommu->domain_ids) {
		pr_err("IOMMU%d: allocating domain id array failed\n", iommu->seq_id);
		return -ENOMEM;
	}
	iommu->domains = static_cast<struct dmar_domain **>(kcalloc(ndomains, sizeof(struct dmar_domain *), GFP_KERNEL));
	if (!iommu->domains) {
		pr_err("IOMMU%d: allocating domain array failed\n", iommu->seq_id);
		kfree(iommu->domain_ids);
		iommu->domain_ids = nullptr;
		return -ENOMEM;
	}
	// In caching mode the unit tags non-present entries with identifier 0.
	if (cap_caching_mode(iommu->cap))
		set_bit(0, iommu->domain_ids);
	return 0;
}

int iommu_alloc_root_entry(struct intel_iommu *iommu)
{
	struct page *page = alloc_pages_node(iommu->node, gfp_t{GFP_ATOMIC} | GFP_ZERO, 0);
	if (!page)
		return -ENOMEM;
	void *root = page_address(page);
	if (!ecap_coherent(iommu->ecap))
		clflush_cache_range(root, vtd::page_size);
	SpinLockIrqSaveGuard guard(iommu->lock);
	iommu->root_entry = static_cast<struct root_entry *>(root);
	return 0;
}

void free_context_table(struct intel_iommu *iommu)
{
	SpinLockIrqSaveGuard guard(iommu->lock);
	if (!iommu->root_entry)
		return;
	for (unsigned bus = 0; bus < vtd::root_entries; bus++) {
		u64 val = iommu->root_entry[bus].val;
		if (val & vtd::root_present)
			free_page(reinterpret_cast<unsigned long>(__va(val & vtd::page_mask)));
	}
	free_page(reinterpret_cast<unsigned long>(iommu->root_entry));
	iommu->root_entry = nullptr;
}

// Undoes a unit's set-up: its identifiers (each domain torn down when this
// was its last unit), translation, its tables.
void free_dmar_iommu(struct intel_iommu *iommu)
{
	if (iommu->domains && iommu->domain_ids) {
		const unsigned long ndomains = cap_ndoms(iommu->cap);
		unsigned long i;
		for_each_set_bit(i, iommu->domain_ids, ndomains) {
			if (i == 0 && cap_caching_mode(iommu->cap))
				continue;
			struct dmar_domain *domain = iommu->domains[i];
			clear_bit(static_cast<long>(i), iommu->domain_ids);
			iommu->domains[i] = nullptr;
			if (!domain)
				continue;
			int left;
			{
				SpinLockIrqSaveGuard guard(domain->iommu_lock);
				if (test_and_clear_bit(iommu->seq_id, domain->iommu_bmp))
					domain->iommu_count--;
				left = domain->iommu_count;
			}
			if (left == 0) {
				if (domain == si_domain)
					si_domain = nullptr;
				domain_exit(domain);
			}
		}
	}
	if (iommu->gcmd & dmar_gcmd::te)
		iommu_disable_translation(iommu);
	kfree(iommu->domains);
	kfree(iommu->domain_ids);
	iommu->domains = nullptr;
	iommu->domain_ids = nullptr;
	if (g_iommus && iommu->seq_id < g_num_of_iommus)
		g_iommus[iommu->seq_id] = nullptr;
	free_context_table(iommu);
}

// The isochronous unit of Tylersburg chipsets: its TLB set-up decides
// whether the Azalia controller must be identity-mapped.
void check_tylersburg_isoch()
{
	struct pci_dev *pdev = pci_get_device(vtd::intel_vendor, vtd::azalia_device, nullptr);
	if (!pdev)
		return;
	pci_dev_put(pdev);
	pdev = pci_get_device(vtd::intel_vendor, 0x342E, nullptr);
	if (!pdev)
		return;
	u32 vtisochctrl;
	int err = pci_read_config_dword(pdev, 0x188, &vtisochctrl);
	pci_dev_put(pdev);
	if (err)
		return;
	switch (vtd::isoch_tlb_verdict(vtisochctrl)) {
	case vtd::isoch_verdict::normal_unit:
	case vtd::isoch_verdict::fine:
		return;
	case vtd::isoch_verdict::no_tlb:
		WARN(1,
		     "Your BIOS is broken; DMA routed to ISOCH DMAR unit but no TLB space.\n"
		     "BIOS vendor: %s; Ver: %s; Product Version: %s\n",
		     dmi_or_empty(DMI_BIOS_VENDOR), dmi_or_empty(DMI_BIOS_VERSION), dmi_or_empty(DMI_PRODUCT_VERSION));
		iommu_identity_mapping |= vtd::identmap_azalia;
		return;
	case vtd::isoch_verdict::unusual:
		printk(KERN_WARNING "DMAR: Recommended TLB entries for ISOCH unit is 16; your BIOS set %d\n",
		       static_cast<int>(vtd::isoch_tlb_entries(vtisochctrl)));
		return;
	}
}

int si_domain_init(int hw)
{
	si_domain = alloc_domain(false);
	if (!si_domain)
		return -EFAULT;
	si_domain->flags = vtd::domain_static_identity;

	struct dmar_drhd_unit *drhd;
	struct intel_iommu *iommu;
	for_each_active_iommu(iommu, drhd) {
		if (iommu_attach_domain(si_domain, iommu)) {
			domain_exit(si_domain);
			si_domain = nullptr;
			return -EFAULT;
		}
	}
	if (md_domain_init(si_domain, vtd::default_guest_width)) {
		domain_exit(si_domain);
		si_domain = nullptr;
		return -EFAULT;
	}
	pr_debug("IOMMU: identity mapping domain is domain %d\n", si_domain->id);
	if (hw)
		return 0;

	// Software identity: every page of memory at its own address.
	int nid;
	for_each_online_node(nid) {
		unsigned long start_pfn, end_pfn;
		int i;
		for_each_mem_pfn_range(i, nid, &start_pfn, &end_pfn, nullptr) {
			if (end_pfn <= start_pfn)
				continue;
			if (iommu_domain_identity_map(si_domain, u64(start_pfn) << vtd::page_shift,
						      (u64(end_pfn) << vtd::page_shift) - 1))
				return -EFAULT;
		}
	}
	return 0;
}

int dev_prepare_static_identity_mapping(struct device *dev, int hw)
{
	if (!iommu_should_identity_map(dev, 1))
		return 0;
	int ret = domain_add_dev_info(si_domain, dev, hw ? VTD_TRANSLATE_PASS_THROUGH : VTD_TRANSLATE_MULTI_LEVEL);
	if (ret == 0)
		printk(KERN_INFO "IOMMU: %s identity mapping for device %s\n", hw ? "hardware" : "software",
		       dev_name(dev));
	else if (ret == -ENODEV)
		ret = 0; // no unit serves it
	return ret;
}

int iommu_prepare_static_identity_mapping(int hw)
{
	if (si_domain_init(hw))
		return -EFAULT;

	struct pci_dev *pdev = nullptr;
	while ((pdev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, pdev)) != nullptr) {
		int ret = dev_prepare_static_identity_mapping(&pdev->dev, hw);
		if (ret) {
			pci_dev_put(pdev);
			return ret;
		}
	}

	// The physical devices behind the ACPI devices of the units' scopes.
	struct dmar_drhd_unit *drhd;
	for_each_active_drhd_unit(drhd) {
		for (int i = 0; i < drhd->devices_cnt; i++) {
			// Scopes hold PCI devices and the ACPI devices of namespace
			// entries, nothing else.
			struct device *dev = dmar_scope_dev(&drhd->devices[i]);
			if (!dev || is_pci_device(dev))
				continue;
			struct acpi_device *adev = to_acpi_device(dev);
			int ret = 0;
			{
				MutexGuard guard(adev->physical_node_lock);
				struct acpi_device_physical_node *pn;
				list_for_each_entry(pn, &adev->physical_node_list, node) {
					ret = dev_prepare_static_identity_mapping(pn->dev, hw);
					if (ret)
						break;
				}
			}
			if (ret)
				return ret;
		}
	}
	return 0;
}

int iommu_prepare_rmrr_dev(struct dmar_rmrr_unit *rmrr, struct device *dev)
{
	return iommu_prepare_identity_map(dev, rmrr->base_address, rmrr->end_address);
}

void iommu_prepare_isa()
{
	struct pci_dev *pdev = pci_get_class(vtd::isa_bridge_class, nullptr);
	if (!pdev)
		return;
	printk(KERN_INFO "IOMMU: Prepare 0-16MiB unity mapping for LPC\n");
	if (iommu_prepare_identity_map(&pdev->dev, 0, lpc_identity_end))
		printk(KERN_ERR "IOMMU: Failed to create 0-16MiB identity map; floppy might not work\n");
	pci_dev_put(pdev);
}

// Programs a unit's root table and turns translation on (start-up and
// resume, after the write buffer was flushed).
int start_translation(struct intel_iommu *iommu)
{
	iommu_set_root_entry(iommu);
	iommu->flush.flush_context(iommu, 0, 0, 0, DMA_CCMD_GLOBAL_INVL);
	iommu->flush.flush_iotlb(iommu, 0, 0, 0, DMA_TLB_GLOBAL_FLUSH);
	int ret = iommu_enable_translation(iommu);
	if (ret)
		return ret;
	iommu_disable_protect_mem_regions(iommu);
	return 0;
}

int init_dmars_units()
{
	struct dmar_drhd_unit *drhd;
	struct intel_iommu *iommu;

	for_each_active_iommu(iommu, drhd) {
		// The arrays are indexed by seq_id: a unit beyond them cannot be used.
		if (iommu->seq_id >= g_num_of_iommus) {
			drhd->ignored = 1;
			continue;
		}
		g_iommus[iommu->seq_id] = iommu;
		int ret = iommu_init_domains(iommu);
		if (ret)
			return ret;
		ret = iommu_alloc_root_entry(iommu);
		if (ret) {
			printk(KERN_ERR "IOMMU: allocate root entry failed\n");
			return ret;
		}
		if (!ecap_pass_through(iommu->ecap))
			hw_pass_through = 0;
	}

	// Interrupt remapping may have started the queue; otherwise clear what
	// firmware left behind.
	for_each_active_iommu(iommu, drhd) {
		if (iommu->qi)
			continue;
		dmar_fault(-1, iommu);
		dmar_disable_qi(iommu);
	}
	for_each_active_iommu(iommu, drhd) {
		if (dmar_enable_qi(iommu)) {
			iommu->flush.flush_context = __iommu_flush_context;
			iommu->flush.flush_iotlb = __iommu_flush_iotlb;
			printk(KERN_INFO "IOMMU %d 0x%Lx: using Register based invalidation\n", iommu->seq_id,
			       static_cast<unsigned long long>(drhd->reg_base_addr));
		} else {
			iommu->flush.flush_context = qi_flush_context;
			iommu->flush.flush_iotlb = qi_flush_iotlb;
			printk(KERN_INFO "IOMMU %d 0x%Lx: using Queued invalidation\n", iommu->seq_id,
			       static_cast<unsigned long long>(drhd->reg_base_addr));
		}
	}

	if (iommu_pass_through)
		iommu_identity_mapping |= vtd::identmap_all;
	check_tylersburg_isoch();

	if (iommu_identity_mapping) {
		int ret = iommu_prepare_static_identity_mapping(hw_pass_through);
		if (ret) {
			printk(KERN_CRIT "Failed to setup IOMMU pass-through\n");
			return ret;
		}
	}

	printk(KERN_INFO "IOMMU: Setting RMRR:\n");
	struct dmar_rmrr_unit *rmrr;
	list_for_each_entry(rmrr, &dmar_rmrr_units, list) {
		for_each_scope_device(rmrr->devices, rmrr->devices_cnt, [&](struct device *dev) {
			if (dev->archdata.iommu == never_remapped_mark())
				return;
			if (iommu_prepare_rmrr_dev(rmrr, dev))
				printk(KERN_ERR "IOMMU: mapping reserved region failed\n");
		});
	}
	iommu_prepare_isa();

	for_each_iommu(iommu, drhd) {
		if (drhd->ignored)
			continue;
		iommu_flush_write_buffer(iommu);
		int ret = dmar_set_interrupt(iommu);
		if (ret)
			return ret;
		ret = start_translation(iommu);
		if (ret)
			return ret;
	}
	return 0;
}

int init_dmars()
{
	struct dmar_drhd_unit *drhd;
	int units = 0, highest = -1;
	bool told = false;
	for_each_drhd_unit(drhd) {
		if (units < vtd::max_units) {
			units++;
		} else if (!told) {
			printk(KERN_ERR "intel-iommu: exceeded %d IOMMUs\n", vtd::max_units);
			told = true;
		}
		if (drhd->iommu && drhd->iommu->seq_id > highest)
			highest = drhd->iommu->seq_id;
	}
	// Sized by the highest seq_id in reach, so that every counted unit
	// has its slot.
	g_num_of_iommus = highest + 1 < vtd::max_units ? highest + 1 : vtd::max_units;
	if (g_num_of_iommus < units)
		g_num_of_iommus = units;

	g_iommus = static_cast<struct intel_iommu **>(
		kcalloc(static_cast<size_t>(g_num_of_iommus), sizeof(struct intel_iommu *), GFP_KERNEL));
	if (!g_iommus) {
		printk(KERN_ERR "Allocating global iommu array failed\n");
		return -ENOMEM;
	}
	deferred_flush = static_cast<struct deferred_flush_tables *>(
		kcalloc(static_cast<size_t>(g_num_of_iommus), sizeof(struct deferred_flush_tables), GFP_KERNEL));
	if (!deferred_flush) {
		kfree(g_iommus);
		g_iommus = nullptr;
		return -ENOMEM;
	}

	int ret = init_dmars_units();
	if (ret == 0)
		return 0;

	struct intel_iommu *iommu;
	for_each_active_iommu(iommu, drhd)
		free_dmar_iommu(iommu);
	kfree(deferred_flush);
	deferred_flush = nullptr;
	kfree(g_iommus);
	g_iommus = nullptr;
	return ret;
}

int device_notifier(struct notifier_block *, unsigned long action, void *data)
{
	auto *dev = static_cast<struct device *>(data);
	if (dev->archdata.iommu == never_remapped_mark())
		return 0;
	if (action != BUS_EVENT_UNBOUND_DRIVER && !(action == BUS_EVENT_DEVICE_REMOVED && !dev->driver))
		return 0;
	struct dmar_domain *domain = find_domain(dev);
	if (!domain)
		return 0;
	ReadSemGuard lock(dmar_global_lock);
	domain_remove_one_dev_info(domain, dev);
	if (!(domain->flags & (vtd::domain_virtual_machine | vtd::domain_static_identity)) &&
	    list_empty(&domain->devices))
		domain_exit(domain);
	return 0;
}

constinit struct notifier_block device_nb = {device_notifier, nullptr, 0};

} // namespace

extern "C" int intel_iommu_memory_notifier(struct notifier_block *, unsigned long val, void *v)
{
	auto *mhp = static_cast<struct memory_notify *>(v);
	const unsigned long first = mhp->start_pfn;
	const unsigned long last = mhp->start_pfn + mhp->nr_pages - 1;

	switch (val) {
	case MEM_GOING_ONLINE: {
		u64 start = u64(first) << vtd::page_shift;
		u64 end = (u64(last + 1) << vtd::page_shift) - 1;
		if (iommu_domain_identity_map(si_domain, start, end)) {
			pr_warn("dmar: failed to build identity map for [%llx-%llx]\n",
				static_cast<unsigned long long>(start), static_cast<unsigned long long>(end));
			return NOTIFY_BAD;
		}
		break;
	}
	case MEM_OFFLINE:
	case MEM_CANCEL_ONLINE:
		for (unsigned long pfn = first; pfn <= last;) {
			struct iova *iova = find_iova(&si_domain->iovad, pfn);
			if (!iova) {
				pr_debug("dmar: failed get IOVA for PFN %lx\n", pfn);
				break;
			}
			iova = split_and_remove_iova(&si_domain->iovad, iova, pfn, last);
			if (!iova) {
				pr_warn("dmar: failed to split IOVA PFN [%lx-%lx]\n", pfn, last);
				return NOTIFY_BAD;
			}
			struct page *freelist = domain_unmap(si_domain, iova->pfn_lo, iova->pfn_hi);
			flush_domain_range(si_domain, iova->pfn_lo, iova->pfn_hi - iova->pfn_lo + 1, !freelist);
			dma_free_pagelist(freelist);
			pfn = iova->pfn_hi + 1;
			free_iova_mem(iova);
		}
		break;
	default:
		break;
	}
	return NOTIFY_OK;
}

namespace {

constinit struct notifier_block intel_iommu_memory_nb = {intel_iommu_memory_notifier, nullptr, 0};

void iommu_flush_all()
{
	struct dmar_drhd_unit *drhd;
	struct intel_iommu *iommu;
	for_each_active_iommu(iommu, drhd) {
		iommu->flush.flush_context(iommu, 0, 0, 0, DMA_CCMD_GLOBAL_INVL);
		iommu->flush.flush_iotlb(iommu, 0, 0, 0, DMA_TLB_GLOBAL_FLUSH);
	}
}

int __init intel_iommu_init_locked()
{
	if (dmar_table_init())
		return -ENODEV;

	// Translation left on by firmware goes off until our tables are in.
	struct dmar_drhd_unit *drhd;
	struct intel_iommu *iommu;
	for_each_active_iommu(iommu, drhd)
		if (iommu->gcmd & dmar_gcmd::te)
			iommu_disable_translation(iommu);

	if (dmar_dev_scope_init() < 0)
		return -ENODEV;
	if (no_iommu || dmar_disabled)
		return -ENODEV;

	if (list_empty(&dmar_rmrr_units))
		printk(KERN_INFO "DMAR: No RMRR found\n");
	if (list_empty(&dmar_atsr_units))
		printk(KERN_INFO "DMAR: No ATSR found\n");

	if (dmar_init_reserved_ranges())
		return -ENODEV;
	init_no_remapping_devices();

	int ret = init_dmars();
	if (ret) {
		printk(KERN_ERR "IOMMU: dmar init failed\n");
		put_iova_domain(&reserved_iova_list);
		return ret;
	}
	return 0;
}

constinit struct syscore_ops iommu_syscore_ops = {{nullptr, nullptr}, iommu_suspend, iommu_resume, nullptr};

} // namespace

extern "C" {

static int __init intel_iommu_setup(char *str)
{
	if (!str || !*str)
		return -EINVAL;
	vtd::for_each_option_item(str, [](vtd::option_item item) {
		switch (item) {
		case vtd::option_item::on:
			dmar_disabled = 0;
			printk(KERN_INFO "Intel-IOMMU: enabled\n");
			break;
		case vtd::option_item::off:
			dmar_disabled = 1;
			printk(KERN_INFO "Intel-IOMMU: disabled\n");
			break;
		case vtd::option_item::igfx_off:
			dmar_map_gfx = 0;
			printk(KERN_INFO "Intel-IOMMU: disable GFX device mapping\n");
			break;
		case vtd::option_item::forcedac:
			dmar_forcedac = 1;
			printk(KERN_INFO "Intel-IOMMU: Forcing DAC for PCI devices\n");
			break;
		case vtd::option_item::strict:
			intel_iommu_strict = 1;
			printk(KERN_INFO "Intel-IOMMU: disable batched IOTLB flush\n");
			break;
		case vtd::option_item::sp_off:
			intel_iommu_superpage = 0;
			printk(KERN_INFO "Intel-IOMMU: disable supported super page\n");
			break;
		}
	});
	// Not consumed: the first user program sees the option too.
	return 0;
}
__setup("intel_iommu=", intel_iommu_setup);

void flush_domain_range(struct dmar_domain *domain, unsigned long pfn, unsigned long pages, int hint)
{
	struct dmar_drhd_unit *drhd;
	struct intel_iommu *iommu;
	RcuReadGuard rcu;
	for_each_active_iommu(iommu, drhd)
		for_each_domain_id(iommu, domain, [&](u16 did) {
			iommu_flush_iotlb_psi(iommu, did, pfn, static_cast<unsigned>(pages), hint, 0);
		});
}

int iommu_domain_identity_map(struct dmar_domain *domain, u64 start, u64 end)
{
	unsigned long first = static_cast<unsigned long>(start >> vtd::page_shift);
	unsigned long last = static_cast<unsigned long>(end >> vtd::page_shift);
	if (!reserve_iova(&domain->iovad, first, last)) {
		printk(KERN_ERR "IOMMU: reserve iova failed\n");
		return -ENOMEM;
	}
	pr_debug("Mapping reserved region %llx-%llx for domain %d\n", static_cast<unsigned long long>(start),
		 static_cast<unsigned long long>(end), domain->id);
	// Whatever was mapped there before goes first.
	dma_pte_clear_range(domain, first, last);
	return __domain_mapping(domain, first, nullptr, first, last - first + 1,
				int(vtd::pte_read | vtd::pte_write));
}

int iommu_prepare_identity_map(struct device *dev, u64 start, u64 end)
{
	struct dmar_domain *domain = get_domain_for_dev(dev, vtd::default_guest_width);
	if (!domain)
		return -ENOMEM;
	if (domain == si_domain && hw_pass_through) {
		printk("Ignoring identity map for HW passthrough device %s [0x%Lx - 0x%Lx]\n", dev_name(dev),
		       static_cast<unsigned long long>(start), static_cast<unsigned long long>(end));
		return 0;
	}
	printk(KERN_INFO "IOMMU: Setting identity map for device %s [0x%Lx - 0x%Lx]\n", dev_name(dev),
	       static_cast<unsigned long long>(start), static_cast<unsigned long long>(end));

	int ret;
	int width = vtd::width_of(domain->agaw);
	if (end < start) {
		WARN(1,
		     "Your BIOS is broken; RMRR ends before it starts!\n"
		     "BIOS vendor: %s; Ver: %s; Product Version: %s\n",
		     dmi_or_empty(DMI_BIOS_VENDOR), dmi_or_empty(DMI_BIOS_VERSION), dmi_or_empty(DMI_PRODUCT_VERSION));
		ret = -EIO;
	} else if (width < 64 && (end >> width) != 0) {
		WARN(1,
		     "Your BIOS is broken; RMRR exceeds permitted address width (%d bits)\n"
		     "BIOS vendor: %s; Ver: %s; Product Version: %s\n",
		     width, dmi_or_empty(DMI_BIOS_VENDOR), dmi_or_empty(DMI_BIOS_VERSION),
		     dmi_or_empty(DMI_PRODUCT_VERSION));
		ret = -EIO;
	} else {
		ret = iommu_domain_identity_map(domain, start, end);
		if (ret == 0)
			ret = domain_context_mapping(domain, dev, VTD_TRANSLATE_MULTI_LEVEL);
		if (ret == 0)
			return 0;
	}
	// The identity domain serves every other device too: it stays.
	if (domain != si_domain)
		domain_exit(domain);
	return ret;
}

int iommu_suspend(void)
{
	iommu_flush_all();
	struct dmar_drhd_unit *drhd;
	struct intel_iommu *iommu;
	for_each_active_iommu(iommu, drhd) {
		iommu_disable_translation(iommu);
		RawSpinLockIrqSaveGuard guard(iommu->register_lock);
		iommu->iommu_state[SR_DMAR_FECTL_REG] = dmar_readl(iommu, dmar_reg::fectl);
		iommu->iommu_state[SR_DMAR_FEDATA_REG] = dmar_readl(iommu, dmar_reg::fedata);
		iommu->iommu_state[SR_DMAR_FEADDR_REG] = dmar_readl(iommu, dmar_reg::feaddr);
		iommu->iommu_state[SR_DMAR_FEUADDR_REG] = dmar_readl(iommu, dmar_reg::feuaddr);
	}
	return 0;
}

void iommu_resume(void)
{
	struct dmar_drhd_unit *drhd;
	struct intel_iommu *iommu;
	for_each_active_iommu(iommu, drhd)
		if (iommu->qi)
			dmar_reenable_qi(iommu);
	for_each_iommu(iommu, drhd) {
		if (drhd->ignored)
			continue;
		iommu_flush_write_buffer(iommu);
		if (start_translation(iommu)) {
			WARN(1, "IOMMU setup failed, DMAR can not resume!\n");
			return;
		}
	}
	for_each_active_iommu(iommu, drhd) {
		RawSpinLockIrqSaveGuard guard(iommu->register_lock);
		dmar_writel(iommu, dmar_reg::fectl, iommu->iommu_state[SR_DMAR_FECTL_REG]);
		dmar_writel(iommu, dmar_reg::fedata, iommu->iommu_state[SR_DMAR_FEDATA_REG]);
		dmar_writel(iommu, dmar_reg::feaddr, iommu->iommu_state[SR_DMAR_FEADDR_REG]);
		dmar_writel(iommu, dmar_reg::feuaddr, iommu->iommu_state[SR_DMAR_FEUADDR_REG]);
	}
}

int __init intel_iommu_init(void)
{
	if (iommu_init_mempool())
		return -ENOMEM;

	int ret;
	{
		WriteSemGuard lock(dmar_global_lock);
		ret = intel_iommu_init_locked();
		if (ret) {
			intel_iommu_free_dmars();
		}
	}
	if (ret) {
		iommu_exit_mempool();
		return ret;
	}

	printk(KERN_INFO "PCI-DMA: Intel(R) Virtualization Technology for Directed I/O\n");
	setup_timer(&unmap_timer, flush_unmaps_timeout, 0);
	swiotlb = 0;
	dma_ops = &intel_dma_ops;
	register_syscore_ops(&iommu_syscore_ops);
	bus_set_iommu(&pci_bus_type, &intel_iommu_ops);
	bus_register_notifier(&pci_bus_type, &device_nb);
	if (si_domain && !hw_pass_through)
		register_memory_notifier(&intel_iommu_memory_nb);
	intel_iommu_enabled = 1;
	return 0;
}

// Chipset quirks.

void quirk_iommu_rwbf(struct pci_dev *)
{
	printk(KERN_INFO "DMAR: Forcing write-buffer flush capability\n");
	rwbf_quirk = 1;
}

void quirk_iommu_g4x_gfx(struct pci_dev *)
{
	printk(KERN_INFO "DMAR: Disabling IOMMU for graphics on this chipset\n");
	dmar_map_gfx = 0;
}

void quirk_calpella_no_shadow_gtt(struct pci_dev *dev)
{
	u16 ggc;
	if (pci_read_config_word(dev, 0x52, &ggc))
		return;
	if (!(ggc & 0x800)) {
		printk(KERN_INFO "DMAR: BIOS has allocated no shadow GTT; disabling IOMMU for graphics\n");
		dmar_map_gfx = 0;
	} else if (dmar_map_gfx) {
		// The unit's write-buffer flushing is unreliable: flush every unmap.
		printk(KERN_INFO "DMAR: Disabling batched IOTLB flush on Ironlake\n");
		intel_iommu_strict = 1;
	}
}

void quirk_ioat_snb_local_iommu(struct pci_dev *pdev)
{
	u32 vtbar;
	if (pci_bus_read_config_dword(pdev->bus, 0, 0xB0, &vtbar)) {
		dev_info(&pdev->dev, "failed to run vt-d quirk\n");
		return;
	}
	struct dmar_drhd_unit *drhd = dmar_find_matched_drhd_unit(pdev);
	if (WARN_TAINT_ONCE(!drhd || drhd->reg_base_addr != vtd::quickdata_unit_base(vtbar),
			    TAINT_FIRMWARE_WORKAROUND,
			    "BIOS assigned incorrect VT-d unit for Intel(R) QuickData Technology device\n"))
		pdev->dev.archdata.iommu = never_remapped_mark();
}

} // extern "C"

DECLARE_PCI_FIXUP_HEADER(0x8086, 0x2A40, quirk_iommu_rwbf);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x2E00, quirk_iommu_rwbf);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x2E10, quirk_iommu_rwbf);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x2E20, quirk_iommu_rwbf);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x2E30, quirk_iommu_rwbf);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x2E40, quirk_iommu_rwbf);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x2E90, quirk_iommu_rwbf);

DECLARE_PCI_FIXUP_HEADER(0x8086, 0x2A40, quirk_iommu_g4x_gfx);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x2E00, quirk_iommu_g4x_gfx);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x2E10, quirk_iommu_g4x_gfx);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x2E20, quirk_iommu_g4x_gfx);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x2E30, quirk_iommu_g4x_gfx);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x2E40, quirk_iommu_g4x_gfx);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x2E90, quirk_iommu_g4x_gfx);

DECLARE_PCI_FIXUP_HEADER(0x8086, 0x0040, quirk_calpella_no_shadow_gtt);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x0044, quirk_calpella_no_shadow_gtt);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x0062, quirk_calpella_no_shadow_gtt);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x006A, quirk_calpella_no_shadow_gtt);

DECLARE_PCI_FIXUP_ENABLE(0x8086, 0x402F, quirk_ioat_snb_local_iommu);
