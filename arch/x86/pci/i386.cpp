// The boot survey of what firmware assigned, the later assignment of the
// rest, the firmware addresses kept for a retry, and the alignment rules
// of new I/O and memory ranges.
#include <asm/e820.h>
#include <asm/io_apic.h>
#include <asm/pat.h>
#include <asm/processor.h>
#include <asm/pci-direct.h>
#include <asm/pci_x86.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/lockdep.h>
#include <varno/list.h>
#include <varno/memory.h>
#include <varno/mm.h>
#include <varno/pci.h>
#include <varno/pci_setup_rules.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/spinlock.h>

namespace {

// The firmware address of each resource that could not be claimed, per
// device (holding a reference on it).
struct pcibios_fwaddrmap {
	struct list_head list;
	struct pci_dev *dev;
	resource_size_t fw_addr[DEVICE_COUNT_RESOURCE];
};

constinit LIST_HEAD(pcibios_fwaddrmappings);
// pcibios_fwaddrmap_lock guards pcibios_fwaddrmappings and
// pcibios_fw_addr_done; taken with interrupts saved, never held while
// allocating.
constinit DEFINE_SPINLOCK(pcibios_fwaddrmap_lock);
constinit bool pcibios_fw_addr_done;

struct pcibios_fwaddrmap *pcibios_fwaddrmap_lookup_locked(struct pci_dev *dev)
{
	lockdep_assert_held(&pcibios_fwaddrmap_lock);
	struct pcibios_fwaddrmap *map;
	list_for_each_entry(map, &pcibios_fwaddrmappings, list)
		if (map->dev == dev)
			return map;
	return nullptr;
}

void pcibios_save_fw_addr(struct pci_dev *dev, int idx, resource_size_t fw_addr)
{
	if (pcibios_fw_addr_done)
		return;
	// Allocated before the lock is taken; dropped if another made one.
	auto *fresh = static_cast<struct pcibios_fwaddrmap *>(kzalloc(sizeof(struct pcibios_fwaddrmap), GFP_KERNEL));
	SpinLockIrqSaveGuard guard(pcibios_fwaddrmap_lock);
	if (pcibios_fw_addr_done) {
		kfree(fresh);
		return;
	}
	struct pcibios_fwaddrmap *map = pcibios_fwaddrmap_lookup_locked(dev);
	if (!map) {
		if (!fresh)
			return;
		map = fresh;
		fresh = nullptr;
		INIT_LIST_HEAD(&map->list);
		map->dev = pci_dev_get(dev);
		list_add_tail(&map->list, &pcibios_fwaddrmappings);
	}
	map->fw_addr[idx] = fw_addr;
	kfree(fresh);
}

void pcibios_fw_addr_list_del(void)
{
	LIST_HEAD(discard);
	{
		SpinLockIrqSaveGuard guard(pcibios_fwaddrmap_lock);
		list_splice_init(&pcibios_fwaddrmappings, &discard);
		pcibios_fw_addr_done = true;
	}
	struct pcibios_fwaddrmap *entry, *next;
	list_for_each_entry_safe(entry, next, &discard, list) {
		list_del(&entry->list);
		pci_dev_put(entry->dev);
		kfree(entry);
	}
}

bool skip_isa_ioresource_align(struct pci_dev *dev)
{
	return (pci_probe & PCI_CAN_SKIP_ISA_ALIGN_PROBE) && !(dev->bus->bridge_ctl & PCI_BRIDGE_CTL_ISA);
}

// Bridge windows first, depth first: one that has no address or cannot
// be claimed is emptied, so that nothing is placed in it.
void pcibios_allocate_bridge_resources(struct pci_dev *dev)
{
	for (int idx = PCI_BRIDGE_RESOURCES; idx < PCI_NUM_RESOURCES; idx++) {
		struct resource *r = &dev->resource[idx];
		if (!r->flags || r->parent)
			continue;
		if (!r->start || pci_claim_bridge_resource(dev, idx) < 0) {
			r->start = 0;
			r->end = 0;
			r->flags = 0;
		}
	}
}

void pcibios_allocate_bus_resources(struct pci_bus *bus)
{
	if (bus->self)
		pcibios_allocate_bridge_resources(bus->self);
	struct pci_bus *child;
	list_for_each_entry(child, &bus->children, node)
		pcibios_allocate_bus_resources(child);
}

void pcibios_allocate_dev_resources(struct pci_dev *dev, int pass)
{
	u16 command = 0;
	pci_read_config_word(dev, PCI_COMMAND, &command);
	// The standard BARs and the SR-IOV BARs; the ROM is handled below.
	for (int i = 0; i <= PCI_IOV_RESOURCE_END; i++) {
		if (i == PCI_ROM_RESOURCE)
			continue;
		struct resource *r = &dev->resource[i];
		if (r->parent || !r->start)
			continue;
		int disabled;
		if (r->flags & RESF_IO)
			disabled = !(command & PCI_COMMAND_IO);
		else
			disabled = !(command & PCI_COMMAND_MEMORY);
		if (pass != disabled)
			continue;
		dev_dbg(&dev->dev, "BAR %d: reserving %pr (d=%d, p=%d)\n", i, r, disabled, pass);
		if (pci_claim_resource(dev, i) < 0) {
			if (r->flags & RESF_PCI_FIXED) {
				dev_info(&dev->dev, "BAR %d %pR is immovable\n", i, r);
			} else {
				// Placed afresh later; firmware's address is kept in
				// case nothing else fits.
				pcibios_save_fw_addr(dev, i, r->start);
				r->end -= r->start;
				r->start = 0;
			}
		}
	}
	if (!pass) {
		struct resource *r = &dev->resource[PCI_ROM_RESOURCE];
		if (r->flags & RESF_ROM_ENABLE) {
			// The region stays reserved in the resource, unclaimed.
			r->flags &= ~RESF_ROM_ENABLE;
			u32 reg = 0;
			pci_read_config_dword(dev, dev->rom_base_reg, &reg);
			pci_write_config_dword(dev, dev->rom_base_reg, reg & ~PCI_ROM_ADDRESS_ENABLE);
			dev_dbg(&dev->dev, "disabling ROM %pR\n", r);
		}
	}
}

void pcibios_allocate_resources(struct pci_bus *bus, int pass)
{
	struct pci_dev *dev;
	list_for_each_entry(dev, &bus->devices, bus_list) {
		pcibios_allocate_dev_resources(dev, pass);
		if (dev->subordinate)
			pcibios_allocate_resources(dev->subordinate, pass);
	}
}

void pcibios_allocate_dev_rom_resource(struct pci_dev *dev)
{
	struct resource *r = &dev->resource[PCI_ROM_RESOURCE];
	if (!r->flags || !r->start || r->parent)
		return;
	if (pci_claim_resource(dev, PCI_ROM_RESOURCE) < 0) {
		r->end -= r->start;
		r->start = 0;
	}
}

void pcibios_allocate_rom_resources(struct pci_bus *bus)
{
	struct pci_dev *dev;
	list_for_each_entry(dev, &bus->devices, bus_list) {
		pcibios_allocate_dev_rom_resource(dev);
		if (dev->subordinate)
			pcibios_allocate_rom_resources(dev->subordinate);
	}
}

int __init pcibios_assign_resources(void)
{
	if (!(pci_probe & PCI_ASSIGN_ROMS)) {
		struct pci_bus *bus;
		list_for_each_entry(bus, &pci_root_buses, node)
			pcibios_allocate_rom_resources(bus);
	}
	pci_assign_unassigned_resources();
	pcibios_fw_addr_list_del();
	return 0;
}
// One level after the enumeration at "subsys".
fs_initcall(pcibios_assign_resources);

} // namespace

extern "C" {

resource_size_t pcibios_retrieve_fw_addr(struct pci_dev *dev, int idx)
{
	SpinLockIrqSaveGuard guard(pcibios_fwaddrmap_lock);
	if (pcibios_fw_addr_done)
		return 0;
	struct pcibios_fwaddrmap *map = pcibios_fwaddrmap_lookup_locked(dev);
	return map ? map->fw_addr[idx] : 0;
}

resource_size_t pcibios_align_resource(void *data, const struct resource *res, resource_size_t, resource_size_t)
{
	auto *dev = static_cast<struct pci_dev *>(data);
	if (res->flags & RESF_IO)
		return pci_setup_rules::align_io_start(res->start, skip_isa_ioresource_align(dev));
	if (res->flags & RESF_MEM)
		return pci_setup_rules::align_mem_start(res->start);
	return res->start;
}
EXPORT_SYMBOL(pcibios_align_resource);

void __init pcibios_resource_survey(void)
{
	struct pci_bus *bus;
	list_for_each_entry(bus, &pci_root_buses, node)
		pcibios_allocate_bus_resources(bus);
	list_for_each_entry(bus, &pci_root_buses, node)
		pcibios_allocate_resources(bus, 0);
	list_for_each_entry(bus, &pci_root_buses, node)
		pcibios_allocate_resources(bus, 1);
	e820_reserve_resources_late();
	ioapic_insert_resources();
}

void pcibios_resource_survey_bus(struct pci_bus *bus)
{
	dev_dbg(&bus->dev, "Allocating resources\n");
	pcibios_allocate_bus_resources(bus);
	pcibios_allocate_resources(bus, 0);
	pcibios_allocate_resources(bus, 1);
	if (!(pci_probe & PCI_ASSIGN_ROMS))
		pcibios_allocate_rom_resources(bus);
}

} // extern "C"

// Mapping a memory BAR into a user address space.
namespace {

// Only physical access, for debuggers.
constinit const struct vm_operations_struct pci_mmap_ops = {
	nullptr, nullptr, nullptr, nullptr, nullptr, generic_access_phys, nullptr, nullptr, nullptr, nullptr, nullptr};

} // namespace

extern "C" {

int pci_mmap_page_range(struct pci_dev *, struct vm_area_struct *vma, enum pci_mmap_state mmap_state,
			int write_combine)
{
	// I/O space cannot be mapped on x86.
	if (mmap_state == pci_mmap_io)
		return -EINVAL;
	pgprotval_t prot = pgprot_val(vma->vm_page_prot) & ~static_cast<pgprotval_t>(_PAGE_CACHE_MASK);
	if (pat_enabled) {
		prot = write_combine ? pgprot_val(pgprot_writecombine(__pgprot(prot))) : prot | _PAGE_CACHE_UC_MINUS;
	} else {
		// Without PAT there is no write-combining page attribute.
		if (write_combine)
			return -EINVAL;
		// Uncached, but write-combining MTRRs may still apply.
		if (boot_cpu_data.x86 > 3)
			prot |= _PAGE_CACHE_UC_MINUS;
	}
	vma->vm_page_prot = __pgprot(prot);
	vma->vm_flags |= VMA_IO;
	vma->vm_ops = &pci_mmap_ops;
	if (remap_pfn_range(vma, vma->vm_start, vma->vm_pgoff, vma->vm_end - vma->vm_start, vma->vm_page_prot))
		return -EAGAIN;
	return 0;
}

} // extern "C"
