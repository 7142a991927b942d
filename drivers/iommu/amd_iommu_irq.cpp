// AMD interrupt remapping: one table of 256 entries per device id (shared
// with its alias), found through irq_lookup_table and bound in the device's
// device-table entry. An IO-APIC pin, MSI vector or HPET channel owns one
// entry; its message carries only the entry's index, and the entry holds
// vector, destination and delivery mode.
//
// Table creation and binding take amd_iommu_devtable_lock (write side,
// interrupts saved); entry changes take the table's own lock with
// interrupts saved, and the invalidation that follows runs after it is
// released, under the command-queue lock. Nothing here sleeps.
#include "amd_iommu_types.h"

#include <asm/apic.h>
#include <asm/io_apic.h>
#include <asm/irq_remapping.h>
#include <asm/page.h>
#include <varno/amd-iommu.h>
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/gfp.h>
#include <varno/irq.h>
#include <varno/lockdep.h>
#include <varno/msi.h>
#include <varno/pci.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/spinlock.h>

using namespace amd_iommu_rules;

namespace {

constexpr u32 MSI_ADDR_BASE_LO = 0xfee00000u;
constexpr u32 MSI_ADDR_BASE_HI = 0;

struct amd_iommu *iommu_for(u16 devid) { return devid <= amd_iommu_last_bdf ? amd_iommu_rlookup_table[devid] : nullptr; }

// An index a caller passes reaches only the table's own 256 entries.
bool irte_index_valid(int index) { return index >= 0 && index < static_cast<int>(MAX_IRQS_PER_TABLE); }

u16 pci_devid(const struct pci_dev *pdev) { return static_cast<u16>((pdev->bus->number << 8) | pdev->devfn); }

// Caller holds amd_iommu_devtable_lock for writing.
void set_dte_irq_entry_locked(u16 devid, const struct irq_remap_table *table)
{
	lockdep_assert_held(&amd_iommu_devtable_lock);
	u64 &word = amd_iommu_dev_table[devid].data[2];
	word = dte_irq_table_word(word, __pa(table->table));
}

// Caller holds amd_iommu_devtable_lock for writing.
void bind_irq_table_locked(struct amd_iommu *iommu, u16 devid, struct irq_remap_table *table)
{
	irq_lookup_table[devid] = table;
	set_dte_irq_entry_locked(devid, table);
	iommu_flush_dte(iommu, devid);
}

struct irq_remap_table *alloc_irq_table(bool ioapic)
{
	auto *table = static_cast<struct irq_remap_table *>(kzalloc(sizeof(struct irq_remap_table), GFP_ATOMIC));
	if (!table)
		return nullptr;
	table->table = static_cast<u32 *>(kmem_cache_alloc(amd_iommu_irq_cache, GFP_ATOMIC));
	if (!table->table) {
		kfree(table);
		return nullptr;
	}
	spin_lock_init(&table->lock);
	__builtin_memset(table->table, 0, IRQ_TABLE_SIZE);
	if (ioapic) {
		// The pins own the first 32 entries.
		table->min_index = IOAPIC_RESERVED_ENTRIES;
		for (u32 i = 0; i < IOAPIC_RESERVED_ENTRIES; i++)
			table->table[i] = IRTE_ALLOCATED;
	}
	return table;
}

} // namespace

extern "C" {

struct irq_remap_table *get_irq_table(u16 devid, bool ioapic)
{
	struct amd_iommu *iommu = iommu_for(devid);
	if (!iommu || !irq_lookup_table)
		return nullptr;
	WriteLockIrqSaveGuard guard(amd_iommu_devtable_lock);
	struct irq_remap_table *table = irq_lookup_table[devid];
	if (!table) {
		const u16 alias = amd_iommu_alias_table[devid];
		table = irq_lookup_table[alias];
		if (table) {
			bind_irq_table_locked(iommu, devid, table);
		} else if ((table = alloc_irq_table(ioapic))) {
			bind_irq_table_locked(iommu, devid, table);
			if (alias != devid)
				bind_irq_table_locked(iommu, alias, table);
		}
	}
	iommu_completion_wait(iommu);
	return table;
}

int alloc_irq_index(struct irq_cfg *cfg, u16 devid, int count)
{
	struct irq_remap_table *table = get_irq_table(devid, false);
	if (!table)
		return -ENODEV;
	SpinLockIrqSaveGuard guard(table->lock);
	const int index = find_free_irte_run(table->table, table->min_index, static_cast<unsigned int>(count));
	if (index < 0)
		return -ENOSPC;
	for (int i = 0; i < count; i++)
		table->table[index + i] = IRTE_ALLOCATED;
	cfg->remapped = 1;
	cfg->irq_2_irte.devid = devid;
	cfg->irq_2_irte.index = static_cast<u16>(index);
	return index;
}

} // extern "C"

int modify_irte(u16 devid, int index, u32 value)
{
	struct amd_iommu *iommu = iommu_for(devid);
	if (!iommu || !irte_index_valid(index))
		return -EINVAL;
	struct irq_remap_table *table = get_irq_table(devid, false);
	if (!table)
		return -ENOMEM;
	{
		SpinLockIrqSaveGuard guard(table->lock);
		table->table[index] = value;
	}
	iommu_flush_irt(iommu, devid);
	iommu_completion_wait(iommu);
	return 0;
}

namespace {

int get_irte(u16 devid, int index, union irte *irte)
{
	if (!irte_index_valid(index))
		return -EINVAL;
	struct irq_remap_table *table = get_irq_table(devid, false);
	if (!table)
		return -ENOMEM;
	SpinLockIrqSaveGuard guard(table->lock);
	irte->val = table->table[index];
	return 0;
}

void free_irte(u16 devid, int index)
{
	struct amd_iommu *iommu = iommu_for(devid);
	if (!iommu || !irte_index_valid(index))
		return;
	struct irq_remap_table *table = get_irq_table(devid, false);
	if (!table)
		return;
	{
		SpinLockIrqSaveGuard guard(table->lock);
		table->table[index] = 0;
	}
	iommu_flush_irt(iommu, devid);
	iommu_completion_wait(iommu);
}

// The first map entry of an IO-APIC or HPET id, or -1.
int map_devid(struct list_head *map, unsigned int id)
{
	struct devid_map *entry;
	list_for_each_entry(entry, map, list)
		if (entry->id == id)
			return entry->devid;
	return -1;
}

u32 remapped_entry(u8 vector, unsigned int destination)
{
	return make_irte(vector, static_cast<u8>(destination), apic->irq_delivery_mode, apic->irq_dest_mode);
}

int setup_ioapic_entry(int irq, struct IO_APIC_route_entry *entry, unsigned int destination, int vector,
		       struct io_apic_irq_attr *attr)
{
	struct irq_cfg *cfg = irq_cfg(irq);
	if (!cfg)
		return -EINVAL;
	const int devid = map_devid(&ioapic_map, mpc_ioapic_id(attr->ioapic));
	if (devid < 0)
		return -EINVAL;
	if (!get_irq_table(static_cast<u16>(devid), true))
		return -ENOMEM;
	const int index = attr->ioapic_pin;
	cfg->remapped = 1;
	cfg->irq_2_irte.devid = static_cast<u16>(devid);
	cfg->irq_2_irte.index = static_cast<u16>(index);
	if (const int ret = modify_irte(static_cast<u16>(devid), index, remapped_entry(static_cast<u8>(vector), destination)))
		return ret;

	__builtin_memset(entry, 0, sizeof(*entry));
	entry->vector = static_cast<u32>(index);
	entry->trigger = static_cast<u32>(attr->trigger);
	entry->polarity = static_cast<u32>(attr->polarity);
	// Level-triggered pins start masked.
	entry->mask = attr->trigger ? 1 : 0;
	return 0;
}

int set_affinity(struct irq_data *data, const struct cpumask *mask, bool)
{
	auto *cfg = static_cast<struct irq_cfg *>(data->chip_data);
	const unsigned int irq = data->irq;
	if (!cpumask_intersects(mask, cpu_online_mask))
		return -EINVAL;
	union irte irte;
	if (get_irte(cfg->irq_2_irte.devid, cfg->irq_2_irte.index, &irte))
		return -EBUSY;
	if (assign_irq_vector(static_cast<int>(irq), cfg, mask))
		return -EBUSY;
	unsigned int dest;
	if (const int err = apic->cpu_mask_to_apicid_and(&cfg->domain, mask, &dest)) {
		// Keep the old entry; put the vector back where it was.
		if (assign_irq_vector(static_cast<int>(irq), cfg, data->affinity))
			pr_err("AMD-Vi: Failed to recover vector for irq %d\n", irq);
		return err;
	}
	irte.fields.vector = cfg->vector;
	irte.fields.destination = dest;
	modify_irte(cfg->irq_2_irte.devid, cfg->irq_2_irte.index, irte.val);
	if (cfg->move_in_progress)
		send_cleanup_vector(cfg);
	cpumask_copy(data->affinity, mask);
	return 0;
}

int free_irq(int irq)
{
	struct irq_cfg *cfg = irq_cfg(irq);
	if (!cfg)
		return -EINVAL;
	free_irte(cfg->irq_2_irte.devid, cfg->irq_2_irte.index);
	return 0;
}

void compose_msi_msg(struct pci_dev *, unsigned int irq, unsigned int dest, struct msi_msg *msg, u8)
{
	struct irq_cfg *cfg = irq_cfg(irq);
	if (!cfg)
		return;
	modify_irte(cfg->irq_2_irte.devid, cfg->irq_2_irte.index, remapped_entry(cfg->vector, dest));
	msg->address_hi = MSI_ADDR_BASE_HI;
	msg->address_lo = MSI_ADDR_BASE_LO;
	msg->data = cfg->irq_2_irte.index;
}

int msi_alloc_irq(struct pci_dev *pdev, int irq, int nvec)
{
	struct irq_cfg *cfg = irq_cfg(irq);
	if (!pdev || !cfg)
		return -EINVAL;
	const int index = alloc_irq_index(cfg, pci_devid(pdev), nvec);
	return index < 0 ? static_cast<int>(MAX_IRQS_PER_TABLE) : index;
}

int msi_setup_irq(struct pci_dev *pdev, unsigned int irq, int index, int offset)
{
	struct irq_cfg *cfg = irq_cfg(irq);
	if (!pdev || !cfg)
		return -EINVAL;
	// No entry could be reserved for the block.
	if (index >= static_cast<int>(MAX_IRQS_PER_TABLE))
		return 0;
	cfg->remapped = 1;
	cfg->irq_2_irte.devid = pci_devid(pdev);
	cfg->irq_2_irte.index = static_cast<u16>(index + offset);
	return 0;
}

int setup_hpet_msi(unsigned int irq, unsigned int id)
{
	struct irq_cfg *cfg = irq_cfg(irq);
	if (!cfg)
		return -EINVAL;
	const int devid = map_devid(&hpet_map, id);
	if (devid < 0)
		return -EINVAL;
	const int index = alloc_irq_index(cfg, static_cast<u16>(devid), 1);
	return index < 0 ? index : 0;
}

} // namespace

extern "C" {

struct irq_remap_ops amd_iommu_irq_ops = {
	amd_iommu_supported, amd_iommu_prepare, amd_iommu_enable, amd_iommu_disable, amd_iommu_reenable,
	amd_iommu_enable_faulting, setup_ioapic_entry, set_affinity, free_irq, compose_msi_msg,
	msi_alloc_irq, msi_setup_irq, setup_hpet_msi,
};

} // extern "C"
