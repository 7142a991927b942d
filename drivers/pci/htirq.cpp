// HyperTransport interrupt definitions as interrupt numbers: creation
// from a device's interrupt capability, and the message write, fetch,
// mask and unmask the architecture's "PCI-HT" chip uses.
//
// The capability's registers are reached through an index register and a
// data port: ht_irq_lock keeps each index-then-data pair together.
#include <asm/io_apic.h>
#include <varno/device.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/htirq.h>
#include <varno/irq.h>
#include <varno/irqdesc.h>
#include <varno/lockdep.h>
#include <varno/pci.h>
#include <varno/slab.h>
#include <varno/spinlock.h>

namespace {

constinit DEFINE_RAW_SPINLOCK(ht_irq_lock); // index-then-data pairs; taken from chip callbacks, interrupts saved

struct ht_irq_cfg *cfg_of(unsigned int irq) { return static_cast<struct ht_irq_cfg *>(irq_get_handler_data(irq)); }

void write_msg_locked(struct ht_irq_cfg *cfg, const struct ht_irq_msg *msg)
{
	lockdep_assert_held(&ht_irq_lock);
	// Only the words that changed are written.
	if (cfg->msg.address_lo != msg->address_lo) {
		pci_write_config_byte(cfg->dev, static_cast<int>(cfg->pos) + HT_IRQ_INDEX_REG, static_cast<u8>(cfg->idx));
		pci_write_config_dword(cfg->dev, static_cast<int>(cfg->pos) + HT_IRQ_DATA_REG, msg->address_lo);
	}
	if (cfg->msg.address_hi != msg->address_hi) {
		pci_write_config_byte(cfg->dev, static_cast<int>(cfg->pos) + HT_IRQ_INDEX_REG,
				      static_cast<u8>(cfg->idx + 1));
		pci_write_config_dword(cfg->dev, static_cast<int>(cfg->pos) + HT_IRQ_DATA_REG, msg->address_hi);
	}
}

void ht_set_mask_bit(struct irq_data *data, bool masked)
{
	auto *cfg = static_cast<struct ht_irq_cfg *>(data->handler_data);
	struct ht_irq_msg msg = cfg->msg;
	if (masked)
		msg.address_lo |= HT_IRQ_LOW_IRQ_MASKED;
	else
		msg.address_lo &= ~HT_IRQ_LOW_IRQ_MASKED;
	write_ht_irq_msg(data->irq, &msg);
}

} // namespace

extern "C" {

void write_ht_irq_msg(unsigned int irq, struct ht_irq_msg *msg)
{
	struct ht_irq_cfg *cfg = cfg_of(irq);
	{
		RawSpinLockIrqSaveGuard guard(ht_irq_lock);
		write_msg_locked(cfg, msg);
		if (cfg->update)
			cfg->update(cfg->dev, static_cast<int>(irq), msg);
	}
	cfg->msg = *msg;
}

void fetch_ht_irq_msg(unsigned int irq, struct ht_irq_msg *msg) { *msg = cfg_of(irq)->msg; }

void mask_ht_irq(struct irq_data *data) { ht_set_mask_bit(data, true); }
void unmask_ht_irq(struct irq_data *data) { ht_set_mask_bit(data, false); }

int __ht_create_irq(struct pci_dev *dev, int idx, ht_irq_update_t *update)
{
	const int pos = pci_find_ht_capability(dev, HT_CAPTYPE_IRQ);
	if (!pos)
		return -EINVAL;
	u32 data = 0;
	{
		RawSpinLockIrqSaveGuard guard(ht_irq_lock);
		pci_write_config_byte(dev, pos + HT_IRQ_INDEX_REG, HT_IRQ_INDEX_MAX);
		pci_read_config_dword(dev, pos + HT_IRQ_DATA_REG, &data);
	}
	const int max_irq = static_cast<int>((data >> 16) & 0xff);
	if (idx < 0 || idx > max_irq)
		return -EINVAL;
	auto *cfg = static_cast<struct ht_irq_cfg *>(kmalloc(sizeof(struct ht_irq_cfg), GFP_KERNEL));
	if (!cfg)
		return -ENOMEM;
	cfg->dev = dev;
	cfg->update = update;
	cfg->pos = static_cast<unsigned int>(pos);
	cfg->idx = 0x10 + static_cast<unsigned int>(idx) * 2;
	// Not yet written: the first write programs both words.
	cfg->msg.address_lo = 0xffffffffu;
	cfg->msg.address_hi = 0xffffffffu;
	const unsigned int irq = irq_alloc_hwirqs(1, dev_to_node(&dev->dev));
	if (!irq) {
		kfree(cfg);
		return -EBUSY;
	}
	irq_set_handler_data(irq, cfg);
	if (arch_setup_ht_irq(irq, dev) < 0) {
		ht_destroy_irq(irq);
		return -EBUSY;
	}
	return static_cast<int>(irq);
}
EXPORT_SYMBOL(__ht_create_irq);

int ht_create_irq(struct pci_dev *dev, int idx) { return __ht_create_irq(dev, idx, nullptr); }
EXPORT_SYMBOL(ht_create_irq);

void ht_destroy_irq(unsigned int irq)
{
	struct ht_irq_cfg *cfg = cfg_of(irq);
	irq_set_chip(irq, nullptr);
	irq_set_handler_data(irq, nullptr);
	irq_free_hwirqs(irq, 1);
	kfree(cfg);
}
EXPORT_SYMBOL(ht_destroy_irq);

} // extern "C"
