// Message-signalled and HyperTransport interrupts on the x86 side: a
// vector and destination for each interrupt, the message that carries
// them to the local APICs, and the "PCI-MSI" and "PCI-HT" chips that
// re-target a message when the interrupt's affinity changes.
//
// Lock order: the interrupt descriptor's lock, then vector_lock (taken
// inside assign_irq_vector).
#include <asm/apic.h>
#include <asm/io_apic.h>
#include <asm/irq_remapping.h>
#include <asm/msr.h>
#include <asm/x86_init.h>
#include <varno/device.h>
#include <varno/errno.h>
#include <varno/htirq.h>
#include <varno/irq.h>
#include <varno/irqdesc.h>
#include <varno/msi.h>
#include <varno/pci.h>
#include <varno/printk.h>

namespace {

// A vector on the driver's target processors and the destination that
// reaches them; -ENXIO with the local APIC switched off.
int assign_vector_and_dest(unsigned int irq, struct irq_cfg **cfg_out, unsigned int *dest)
{
	if (disable_apic)
		return -ENXIO;
	struct irq_cfg *cfg = irq_cfg(irq);
	if (!cfg)
		return -EINVAL;
	if (const int err = assign_irq_vector(static_cast<int>(irq), cfg, apic->target_cpus()))
		return err;
	if (const int err = apic->cpu_mask_to_apicid_and(&cfg->domain, apic->target_cpus(), dest))
		return err;
	*cfg_out = cfg;
	return 0;
}

int msi_compose_msg(struct pci_dev *pdev, unsigned int irq, struct msi_msg *msg, u8 hpet_id)
{
	struct irq_cfg *cfg;
	unsigned int dest;
	if (const int err = assign_vector_and_dest(irq, &cfg, &dest))
		return err;
	x86_msi.compose_msi_msg(pdev, irq, dest, msg, hpet_id);
	return 0;
}

// A message moved to another vector and destination: data bits 7-0 and
// address bits 19-4 change, the rest stays.
void retarget_msi_msg(struct msi_msg *msg, u8 vector, unsigned int dest)
{
	msg->data = (msg->data & ~0xffu) | vector;
	msg->address_lo = (msg->address_lo & ~0xffff0u) | ((dest << 12) & 0xffff0u);
}

int msi_set_affinity(struct irq_data *data, const struct cpumask *mask, bool)
{
	auto *cfg = static_cast<struct irq_cfg *>(data->chip_data);
	unsigned int dest;
	if (const int ret = __ioapic_set_affinity(data, mask, &dest))
		return ret;
	struct msi_msg msg;
	__get_cached_msi_msg(data->msi_desc, &msg);
	retarget_msi_msg(&msg, cfg->vector, dest);
	__write_msi_msg(data->msi_desc, &msg);
	return IRQ_SET_MASK_OK_NOCOPY;
}

// The HyperTransport form: vector in address bits 23-16, destination's
// low byte in bits 15-8 and the rest in the high word.
void compose_ht_msg(struct ht_irq_msg *msg, u8 vector, unsigned int dest)
{
	msg->address_hi = HT_IRQ_HIGH_DEST_ID(dest);
	msg->address_lo = HT_IRQ_LOW_BASE | HT_IRQ_LOW_DEST_ID(dest) | HT_IRQ_LOW_VECTOR(vector) |
			  (apic->irq_dest_mode == 0 ? HT_IRQ_LOW_DM_PHYSICAL : HT_IRQ_LOW_DM_LOGICAL) |
			  HT_IRQ_LOW_RQEOI_EDGE |
			  (apic->irq_delivery_mode != dest_LowestPrio ? HT_IRQ_LOW_MT_FIXED : HT_IRQ_LOW_MT_ARBITRATED) |
			  HT_IRQ_LOW_IRQ_MASKED;
}

void retarget_ht_msg(struct ht_irq_msg *msg, u8 vector, unsigned int dest)
{
	msg->address_lo &= ~(HT_IRQ_LOW_VECTOR_MASK | HT_IRQ_LOW_DEST_ID_MASK);
	msg->address_lo |= HT_IRQ_LOW_VECTOR(vector) | HT_IRQ_LOW_DEST_ID(dest);
	msg->address_hi &= ~HT_IRQ_HIGH_DEST_ID_MASK;
	msg->address_hi |= HT_IRQ_HIGH_DEST_ID(dest);
}

int ht_set_affinity(struct irq_data *data, const struct cpumask *mask, bool)
{
	auto *cfg = static_cast<struct irq_cfg *>(data->chip_data);
	unsigned int dest;
	if (const int ret = __ioapic_set_affinity(data, mask, &dest))
		return ret;
	struct ht_irq_msg msg;
	fetch_ht_irq_msg(data->irq, &msg);
	retarget_ht_msg(&msg, cfg->vector, dest);
	write_ht_irq_msg(data->irq, &msg);
	return IRQ_SET_MASK_OK_NOCOPY;
}

} // namespace

extern "C" {

struct irq_chip msi_chip = {
	.name = "PCI-MSI",
	.irq_ack = ack_apic_edge,
	.irq_mask = mask_msi_irq,
	.irq_unmask = unmask_msi_irq,
	.irq_set_affinity = msi_set_affinity,
	.irq_retrigger = ioapic_retrigger_irq,
};

struct irq_chip ht_irq_chip = {
	.name = "PCI-HT",
	.irq_ack = ack_apic_edge,
	.irq_mask = mask_ht_irq,
	.irq_unmask = unmask_ht_irq,
	.irq_set_affinity = ht_set_affinity,
	.irq_retrigger = ioapic_retrigger_irq,
};

void native_compose_msi_msg(struct pci_dev *, unsigned int irq, unsigned int dest, struct msi_msg *msg, u8)
{
	struct irq_cfg *cfg = irq_cfg(irq);
	// The destination's upper bits count only where the local APICs run in
	// x2APIC mode, as the base MSR shows.
	u64 apic_base;
	rdmsrl(MSR_IA32_APICBASE, apic_base);
	msg->address_hi = 0;
	if (apic_base & X2APIC_ENABLE)
		msg->address_hi = dest & 0xFFFFFF00u;
	msg->address_lo = 0xfee00000u | (apic->irq_dest_mode ? 0x4u : 0) |
			  (apic->irq_delivery_mode == dest_LowestPrio ? 0x8u : 0) | ((dest << 12) & 0xffff0u);
	msg->data = 0x4000u | (apic->irq_delivery_mode == dest_LowestPrio ? 0x100u : 0) |
		    (cfg ? cfg->vector : 0);
}

int setup_msi_irq(struct pci_dev *dev, struct msi_desc *msidesc, unsigned int irq_base, unsigned int irq_offset)
{
	const unsigned int irq = irq_base + irq_offset;
	struct msi_msg msg;
	if (const int ret = msi_compose_msg(dev, irq, &msg, 0xff))
		return ret;
	irq_set_msi_desc_off(irq_base, irq_offset, msidesc);
	// The block's message is written once, for its first vector.
	if (!irq_offset)
		write_msi_msg(irq, &msg);
	setup_remapped_irq(static_cast<int>(irq), irq_cfg(irq), &msi_chip);
	irq_set_chip_and_handler_name(irq, &msi_chip, handle_edge_irq, "edge");
	dev_printk(KERN_DEBUG, &dev->dev, "irq %d for MSI/MSI-X\n", irq);
	return 0;
}

// Several vectors for one MSI function need interrupt remapping: refused
// with 1 before anything is allocated. Once remapping is on, the
// remapping core's irq_remapping_setup_msi_irqs stands in this slot and
// gives such a function its block.
int native_setup_msi_irqs(struct pci_dev *dev, int nvec, int type)
{
	if (type == PCI_CAP_ID_MSI && nvec > 1)
		return 1;
	const int node = dev_to_node(&dev->dev);
	struct msi_desc *msidesc;
	list_for_each_entry(msidesc, &dev->msi_list, list) {
		const unsigned int irq = irq_alloc_hwirqs(1, node);
		if (!irq)
			return -ENOSPC;
		if (const int ret = setup_msi_irq(dev, msidesc, irq, 0)) {
			irq_free_hwirqs(irq, 1);
			return ret;
		}
	}
	return 0;
}

void native_teardown_msi_irq(unsigned int irq) { irq_free_hwirqs(irq, 1); }

int arch_setup_ht_irq(unsigned int irq, struct pci_dev *dev)
{
	struct irq_cfg *cfg;
	unsigned int dest;
	if (const int err = assign_vector_and_dest(irq, &cfg, &dest))
		return err;
	struct ht_irq_msg msg;
	compose_ht_msg(&msg, cfg->vector, dest);
	write_ht_irq_msg(irq, &msg);
	irq_set_chip_and_handler_name(irq, &ht_irq_chip, handle_edge_irq, "edge");
	dev_printk(KERN_DEBUG, &dev->dev, "irq %d for HT\n", irq);
	return 0;
}

} // extern "C"
