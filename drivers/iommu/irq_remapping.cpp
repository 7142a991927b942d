// The interrupt-remapping core: chooses the one remapping driver, keeps
// the boot options, and once the driver has turned remapping on puts
// forwarding hooks in the platform's IO-APIC and MSI tables, so that
// IO-APIC entries and MSI messages are written in remapped format. It
// also gives remapped interrupts their chip defaults.
//
// Choice, preparation, enabling and the options run during boot on the
// boot processor; the globals are written then and only read afterwards.
// The hooks take no lock of their own: they run under the platform's
// descriptor and vector locks, and the drivers guard their tables.
#include <asm/apic.h>
#include <asm/io_apic.h>
#include <asm/irq_remapping.h>
#include <asm/mpspec.h>
#include <asm/x86_init.h>
#include <varno/bug.h>
#include <varno/device.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/irq.h>
#include <varno/irqdesc.h>
#include <varno/kernel.h>
#include <varno/msi.h>
#include <varno/panic.h>
#include <varno/pci.h>
#include <varno/printk.h>
#include <varno/seq_file.h>

#include "irq_remapping_rules.h"

extern "C" {
int disable_irq_remap;
int disable_sourceid_checking;
int no_x2apic_optout;
int irq_remapping_enabled;
int irq_remap_broken;
struct irq_remap_ops *remap_ops;
}

namespace {

bool irq_remapped(const struct irq_cfg *cfg) { return cfg && cfg->remapped; }

struct irq_cfg *cfg_of(unsigned int irq) { return static_cast<struct irq_cfg *>(irq_get_chip_data(irq)); }

int __init setup_irqremap(char *str)
{
	return irq_remapping_rules::parse_intremap(
		str, {disable_irq_remap, disable_sourceid_checking, no_x2apic_optout});
}
early_param("intremap", setup_irqremap);

int __init setup_nointremap(char *)
{
	disable_irq_remap = 1;
	return 0;
}
early_param("nointremap", setup_nointremap);

int msi_alloc_remapped_irq(struct pci_dev *pdev, int irq, int nvec)
{
	if (!remap_ops || !remap_ops->msi_alloc_irq)
		return -ENODEV;
	return remap_ops->msi_alloc_irq(pdev, irq, nvec);
}

int msi_setup_remapped_irq(struct pci_dev *pdev, unsigned int irq, int index, int sub_handle)
{
	if (!remap_ops || !remap_ops->msi_setup_irq)
		return -ENODEV;
	return remap_ops->msi_setup_irq(pdev, irq, index, sub_handle);
}

// One descriptor for a block of vectors: consecutive interrupts and one
// block of table entries, the first vector owning the block.
int do_setup_msi_irqs(struct pci_dev *dev, int nvec)
{
	WARN_ON(!list_is_singular(&dev->msi_list));
	struct msi_desc *msidesc = list_entry(dev->msi_list.next, struct msi_desc, list);
	WARN_ON(msidesc->irq);
	WARN_ON(msidesc->msi_attrib.multiple);
	WARN_ON(msidesc->nvec_used);

	const unsigned int irq = irq_alloc_hwirqs(nvec, dev_to_node(&dev->dev));
	if (!irq)
		return -ENOSPC;

	const unsigned int count = static_cast<unsigned int>(nvec);
	msidesc->nvec_used = count;
	msidesc->msi_attrib.multiple = irq_remapping_rules::msi_multiple(count) & 7;
	const int block = static_cast<int>(irq_remapping_rules::msi_block_size(count));

	int ret = 0;
	int index = 0;
	for (int sub_handle = 0; sub_handle < nvec; sub_handle++) {
		if (!sub_handle) {
			index = msi_alloc_remapped_irq(dev, static_cast<int>(irq), block);
			ret = index < 0 ? index : 0;
		} else {
			ret = msi_setup_remapped_irq(dev, irq + static_cast<unsigned int>(sub_handle), index,
						     sub_handle);
		}
		if (ret >= 0)
			ret = setup_msi_irq(dev, msidesc, irq, static_cast<unsigned int>(sub_handle));
		if (ret < 0)
			break;
	}
	if (ret >= 0)
		return 0;

	irq_free_hwirqs(irq, nvec);
	// The interrupts are gone: the descriptor must not name them, or the
	// platform's teardown would free them again.
	msidesc->irq = 0;
	msidesc->nvec_used = 0;
	msidesc->msi_attrib.multiple = 0;
	return ret;
}

// One descriptor per vector: an interrupt each; the first allocates the
// block of table entries for all, the others bind to it.
int do_setup_msix_irqs(struct pci_dev *dev, int nvec)
{
	const int node = dev_to_node(&dev->dev);
	int sub_handle = 0;
	int index = 0;
	struct msi_desc *msidesc;
	list_for_each_entry(msidesc, &dev->msi_list, list) {
		const unsigned int irq = irq_alloc_hwirqs(1, node);
		if (!irq)
			return -1;
		int ret;
		if (sub_handle == 0)
			ret = index = msi_alloc_remapped_irq(dev, static_cast<int>(irq), nvec);
		else
			ret = msi_setup_remapped_irq(dev, irq, index, sub_handle);
		if (ret >= 0)
			ret = setup_msi_irq(dev, msidesc, irq, 0);
		if (ret < 0) {
			// Earlier vectors stay for the platform's teardown.
			irq_free_hwirqs(irq, 1);
			return ret;
		}
		sub_handle++;
	}
	return 0;
}

void ir_ack_apic_edge(struct irq_data *)
{
	apic->eoi_write(APIC_EOI, APIC_EOI_ACK);
}

// A remapped IO-APIC entry carries the pin as its vector: the local APIC
// cannot tell the IO-APIC the interrupt is done, so it is told directly.
void ir_ack_apic_level(struct irq_data *data)
{
	apic->eoi_write(APIC_EOI, APIC_EOI_ACK);
	eoi_ioapic_irq(data->irq, static_cast<struct irq_cfg *>(data->chip_data));
}

void ir_print_prefix(struct irq_data *data, struct seq_file *p)
{
	seq_printf(p, " IR-%s", data->chip->name);
}

// The platform's tables, switched to the forwarding hooks; there is no
// way back.
void irq_remapping_modify_x86_ops(void)
{
	x86_io_apic_ops.disable = irq_remapping_disable_io_apic;
	x86_io_apic_ops.set_affinity = set_remapped_irq_affinity;
	x86_io_apic_ops.setup_entry = setup_ioapic_remapped_entry;
	x86_io_apic_ops.eoi_ioapic_pin = eoi_ioapic_pin_remapped;
	x86_msi.setup_msi_irqs = irq_remapping_setup_msi_irqs;
	x86_msi.setup_hpet_msi = setup_hpet_msi_remapped;
	x86_msi.compose_msi_msg = compose_remapped_msi_msg;
}

} // namespace

extern "C" {

void set_irq_remapping_broken(void)
{
	irq_remap_broken = 1;
}

void __init setup_irq_remapping_ops(void)
{
	remap_ops = &intel_irq_remap_ops;
	// The AMD driver's preparation runs here and again in
	// irq_remapping_prepare; it must bear that.
	if (amd_iommu_irq_ops.prepare && amd_iommu_irq_ops.prepare() == 0)
		remap_ops = &amd_iommu_irq_ops;
}

int irq_remapping_supported(void)
{
	if (disable_irq_remap)
		return 0;
	if (!remap_ops || !remap_ops->supported)
		return 0;
	return remap_ops->supported();
}

int __init irq_remapping_prepare(void)
{
	if (!remap_ops || !remap_ops->prepare)
		return -ENODEV;
	return remap_ops->prepare();
}

int __init irq_remapping_enable(void)
{
	if (!remap_ops || !remap_ops->enable)
		return -ENODEV;
	const int ret = remap_ops->enable();
	if (irq_remapping_enabled)
		irq_remapping_modify_x86_ops();
	return ret;
}

void irq_remapping_disable(void)
{
	if (!irq_remapping_enabled || !remap_ops || !remap_ops->disable)
		return;
	remap_ops->disable();
}

int irq_remapping_reenable(int mode)
{
	if (!irq_remapping_enabled || !remap_ops || !remap_ops->reenable)
		return 0;
	return remap_ops->reenable(mode);
}

int __init irq_remap_enable_fault_handling(void)
{
	if (!irq_remapping_enabled)
		return 0;
	if (!remap_ops || !remap_ops->enable_faulting)
		return -ENODEV;
	return remap_ops->enable_faulting();
}

void panic_if_irq_remap(const char *msg)
{
	if (irq_remapping_enabled)
		panic("%s", msg);
}

void irq_remap_modify_chip_defaults(struct irq_chip *chip)
{
	chip->irq_print_chip = ir_print_prefix;
	chip->irq_ack = ir_ack_apic_edge;
	chip->irq_eoi = ir_ack_apic_level;
	chip->irq_set_affinity = x86_io_apic_ops.set_affinity;
}

bool setup_remapped_irq(int irq, struct irq_cfg *cfg, struct irq_chip *chip)
{
	if (!irq_remapped(cfg))
		return false;
	irq_set_status_flags(static_cast<unsigned int>(irq), IRQ_MOVE_PCNTXT);
	irq_remap_modify_chip_defaults(chip);
	return true;
}

void free_remapped_irq(int irq)
{
	if (!remap_ops || !remap_ops->free_irq)
		return;
	if (irq_remapped(cfg_of(static_cast<unsigned int>(irq))))
		remap_ops->free_irq(irq);
}

int setup_ioapic_remapped_entry(int irq, struct IO_APIC_route_entry *entry, unsigned int destination,
				int vector, struct io_apic_irq_attr *attr)
{
	if (!remap_ops || !remap_ops->setup_ioapic_entry)
		return -ENODEV;
	return remap_ops->setup_ioapic_entry(irq, entry, destination, vector, attr);
}

int set_remapped_irq_affinity(struct irq_data *data, const struct cpumask *mask, bool force)
{
	if (!remap_ops || !remap_ops->set_affinity)
		return 0;
	return remap_ops->set_affinity(data, mask, force);
}

void compose_remapped_msi_msg(struct pci_dev *pdev, unsigned int irq, unsigned int dest, struct msi_msg *msg,
			      u8 hpet_id)
{
	if (!irq_remapped(cfg_of(irq)))
		native_compose_msi_msg(pdev, irq, dest, msg, hpet_id);
	else if (remap_ops && remap_ops->compose_msi_msg)
		remap_ops->compose_msi_msg(pdev, irq, dest, msg, hpet_id);
}

int setup_hpet_msi_remapped(unsigned int irq, unsigned int id)
{
	if (!remap_ops || !remap_ops->setup_hpet_msi)
		return -ENODEV;
	return remap_ops->setup_hpet_msi(irq, id);
}

// The remapped entry's vector field holds the pin: the EOI is sent by pin.
void eoi_ioapic_pin_remapped(int apic_index, int pin, int)
{
	io_apic_eoi(static_cast<unsigned int>(apic_index), static_cast<unsigned int>(pin));
}

// Virtual-wire mode A: the remapping table would have to be set up for
// mode B, and this runs on the way to shutdown or a crash kernel.
void irq_remapping_disable_io_apic(void)
{
	if (boot_cpu_has(X86_FEATURE_APIC) || (smp_found_config && !disable_apic))
		disconnect_bsp_APIC(0);
}

int irq_remapping_setup_msi_irqs(struct pci_dev *dev, int nvec, int type)
{
	if (type == PCI_CAP_ID_MSI)
		return do_setup_msi_irqs(dev, nvec);
	return do_setup_msix_irqs(dev, nvec);
}

} // extern "C"

EXPORT_SYMBOL_GPL(disable_sourceid_checking);
EXPORT_SYMBOL_GPL(irq_remapping_enabled);
