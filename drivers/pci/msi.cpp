// MSI and MSI-X on the device side: one descriptor per MSI block or per
// MSI-X vector on the device's msi_list, the enable and disable orders
// that keep the device from signalling through a half-written message,
// masking, message writes, restore after reset or resume, and the
// "msi_irqs" directory. The architecture allocates the interrupts and
// composes the messages through the x86_msi table.
//
// Enable and disable run in a driver's probe and remove paths, which the
// caller serialises per device. Mask and unmask run under the interrupt
// descriptor's lock, which serialises the read-modify of `masked` for the
// vectors of one MSI block.
#include <asm/x86_init.h>
#include <varno/bug.h>
#include <varno/device.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/iomap.h>
#include <varno/irq.h>
#include <varno/irqdesc.h>
#include <varno/kstrtox.h>
#include <varno/msi.h>
#include <varno/msi_rules.h>
#include <varno/pci.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/sysfs.h>

namespace {

constinit int pci_msi_enable = 1;

struct msi_desc *alloc_msi_entry(struct pci_dev *dev)
{
	auto *desc = static_cast<struct msi_desc *>(kzalloc(sizeof(struct msi_desc), GFP_KERNEL));
	if (!desc)
		return nullptr;
	INIT_LIST_HEAD(&desc->list);
	desc->dev = dev;
	return desc;
}

struct msi_desc *first_msi_entry(struct pci_dev *dev)
{
	return list_first_entry(&dev->msi_list, struct msi_desc, list);
}

// The vectors one MSI descriptor covers.
unsigned int msi_vectors(const struct msi_desc *desc)
{
	return desc->nvec_used ? desc->nvec_used : 1u << desc->msi_attrib.multiple;
}

u32 msi_capable_mask(const struct msi_desc *desc, u16 control)
{
	(void)desc;
	return msi_vector_mask((control & PCI_MSI_FLAGS_QMASK) >> 1);
}

void msi_set_enable(struct pci_dev *dev, bool enable)
{
	u16 control = 0;
	pci_read_config_word(dev, dev->msi_cap + PCI_MSI_FLAGS, &control);
	control &= ~PCI_MSI_FLAGS_ENABLE;
	if (enable)
		control |= PCI_MSI_FLAGS_ENABLE;
	pci_write_config_word(dev, dev->msi_cap + PCI_MSI_FLAGS, control);
}

void msix_clear_and_set_ctrl(struct pci_dev *dev, u16 clear, u16 set)
{
	u16 ctrl = 0;
	pci_read_config_word(dev, dev->msix_cap + PCI_MSIX_FLAGS, &ctrl);
	ctrl &= ~clear;
	ctrl |= set;
	pci_write_config_word(dev, dev->msix_cap + PCI_MSIX_FLAGS, ctrl);
}

void __iomem *msix_entry_reg(const struct msi_desc *desc, unsigned int reg)
{
	return static_cast<u8 __iomem *>(desc->mask_base) + desc->msi_attrib.entry_nr * PCI_MSIX_ENTRY_SIZE + reg;
}

u32 msi_mask_irq(struct msi_desc *desc, u32 mask, u32 flag)
{
	desc->masked = arch_msi_mask_irq(desc, mask, flag);
	return desc->masked;
}

void msix_mask_irq(struct msi_desc *desc, u32 flag) { desc->masked = arch_msix_mask_irq(desc, flag); }

void msi_set_mask_bit(struct irq_data *data, u32 flag)
{
	struct msi_desc *desc = data->msi_desc;
	if (desc->msi_attrib.is_msix) {
		msix_mask_irq(desc, flag);
		// Flush the posted write.
		ioread32(desc->mask_base);
	} else {
		const unsigned int offset = data->irq - desc->dev->irq;
		msi_mask_irq(desc, 1u << offset, flag << offset);
	}
}

void pci_intx_for_msi(struct pci_dev *dev, int enable)
{
	if (!(dev->dev_flags & PCI_DEV_FLAGS_MSI_INTX_DISABLE_BUG))
		pci_intx(dev, enable);
}

struct msi_desc *desc_of_irq(unsigned int irq)
{
	struct irq_data *data = irq_get_irq_data(irq);
	return data ? data->msi_desc : nullptr;
}

// ---------------------------------------------------------------- sysfs

ssize_t msi_mode_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct pci_dev *pdev = to_pci_dev(dev);
	unsigned long irq = 0;
	if (kstrtoul(attr->attr.name, 10, &irq))
		return -EINVAL;
	struct msi_desc *entry;
	list_for_each_entry(entry, &pdev->msi_list, list)
		if (entry->irq == irq)
			return snprintf(buf, PAGE_SIZE, "%s\n", entry->msi_attrib.is_msix ? "msix" : "msi");
	return -ENODEV;
}

// Frees what populate_msi_sysfs built: every attribute with its name, the
// array, the group and the list.
void free_msi_irq_groups(const struct attribute_group **groups)
{
	if (!groups)
		return;
	const struct attribute_group *group = groups[0];
	if (group) {
		for (struct attribute **a = group->attrs; a && *a; a++) {
			kfree((*a)->name);
			kfree(container_of(*a, struct device_attribute, attr));
		}
		kfree(group->attrs);
		kfree(group);
	}
	kfree(groups);
}

int populate_msi_sysfs(struct pci_dev *pdev)
{
	int count = 0;
	struct msi_desc *entry;
	list_for_each_entry(entry, &pdev->msi_list, list)
		count++;
	auto **groups = static_cast<const struct attribute_group **>(kzalloc(sizeof(void *) * 2, GFP_KERNEL));
	if (!groups)
		return -ENOMEM;
	auto *group = static_cast<struct attribute_group *>(kzalloc(sizeof(struct attribute_group), GFP_KERNEL));
	auto **attrs = static_cast<struct attribute **>(kzalloc(sizeof(void *) * (count + 1), GFP_KERNEL));
	if (!group || !attrs) {
		kfree(group);
		kfree(attrs);
		kfree(groups);
		return -ENOMEM;
	}
	group->name = "msi_irqs";
	group->attrs = attrs;
	groups[0] = group;
	int i = 0;
	list_for_each_entry(entry, &pdev->msi_list, list) {
		auto *a = static_cast<struct device_attribute *>(kzalloc(sizeof(struct device_attribute), GFP_KERNEL));
		char *name = a ? kasprintf(GFP_KERNEL, "%u", entry->irq) : nullptr;
		if (!name) {
			kfree(a);
			free_msi_irq_groups(groups);
			return -ENOMEM;
		}
		a->attr.name = name;
		a->attr.mode = 0444;
		a->show = msi_mode_show;
		attrs[i++] = &a->attr;
	}
	if (const int ret = sysfs_create_groups(&pdev->dev.kobj, groups)) {
		free_msi_irq_groups(groups);
		return ret;
	}
	pdev->msi_irq_groups = groups;
	return 0;
}

// ---------------------------------------------------------------- freeing

void free_msi_irqs(struct pci_dev *dev)
{
	struct msi_desc *entry;
	list_for_each_entry(entry, &dev->msi_list, list) {
		if (!entry->irq)
			continue;
		for (unsigned int i = 0; i < msi_vectors(entry); i++) {
			struct irq_desc *desc = irq_to_desc(entry->irq + i);
			BUG_ON(desc && desc->action);
		}
	}
	arch_teardown_msi_irqs(dev);
	struct msi_desc *tmp;
	list_for_each_entry_safe(entry, tmp, &dev->msi_list, list) {
		// The table mapping is shared by every vector: the last one
		// takes it along.
		if (entry->msi_attrib.is_msix && list_is_last(&entry->list, &dev->msi_list))
			iounmap(entry->mask_base);
		if (entry->kobj.parent)
			kobject_put(&entry->kobj);
		list_del(&entry->list);
		kfree(entry);
	}
	if (dev->msi_irq_groups) {
		sysfs_remove_groups(&dev->dev.kobj, dev->msi_irq_groups);
		free_msi_irq_groups(dev->msi_irq_groups);
		dev->msi_irq_groups = nullptr;
	}
}

// Only devices marked with a broken 64-bit address take a check: a
// message above 4 GiB would be lost.
int msi_verify_entries(struct pci_dev *dev)
{
	if (!dev->no_64bit_msi)
		return 0;
	struct msi_desc *entry;
	list_for_each_entry(entry, &dev->msi_list, list) {
		if (entry->msg.address_hi) {
			dev_err(&dev->dev, "Device has broken 64-bit MSI but arch tried to assign one above 4G\n");
			return -EIO;
		}
	}
	return 0;
}

// ---------------------------------------------------------------- MSI

// One round of MSI set-up with nvec vectors: 0, the vectors the
// architecture could give instead (positive), or an error. Every failure
// leaves the device as found.
int msi_capability_init(struct pci_dev *dev, int nvec)
{
	msi_set_enable(dev, false);
	u16 control = 0;
	pci_read_config_word(dev, dev->msi_cap + PCI_MSI_FLAGS, &control);
	struct msi_desc *entry = alloc_msi_entry(dev);
	if (!entry)
		return -ENOMEM;
	entry->msi_attrib.is_msix = 0;
	entry->msi_attrib.is_64 = (control & PCI_MSI_FLAGS_64BIT) ? 1 : 0;
	entry->msi_attrib.entry_nr = 0;
	entry->msi_attrib.maskbit = (control & PCI_MSI_FLAGS_MASKBIT) ? 1 : 0;
	entry->msi_attrib.default_irq = dev->irq;
	entry->msi_attrib.pos = dev->msi_cap;
	entry->mask_pos = static_cast<u8>(dev->msi_cap + (entry->msi_attrib.is_64 ? PCI_MSI_MASK_64 : PCI_MSI_MASK_32));
	if (entry->msi_attrib.maskbit)
		pci_read_config_dword(dev, entry->mask_pos, &entry->masked);
	const u32 mask = msi_capable_mask(entry, control);
	msi_mask_irq(entry, mask, mask);
	list_add_tail(&entry->list, &dev->msi_list);

	int ret = arch_setup_msi_irqs(dev, nvec, PCI_CAP_ID_MSI);
	if (!ret)
		ret = msi_verify_entries(dev);
	if (!ret)
		ret = populate_msi_sysfs(dev);
	if (ret) {
		msi_mask_irq(entry, mask, ~mask);
		free_msi_irqs(dev);
		return ret;
	}
	pci_intx_for_msi(dev, 0);
	msi_set_enable(dev, true);
	dev->msi_enabled = 1;
	dev->irq = entry->irq;
	return 0;
}

// ---------------------------------------------------------------- MSI-X

void __iomem *msix_map_region(struct pci_dev *dev, unsigned int nr_entries)
{
	u32 table_offset = 0;
	pci_read_config_dword(dev, dev->msix_cap + PCI_MSIX_TABLE, &table_offset);
	const int bir = static_cast<int>(table_offset & PCI_MSIX_TABLE_BIR);
	if (bir > PCI_STD_RESOURCE_END)
		return nullptr;
	const unsigned long flags = pci_resource_flags(dev, bir);
	if (!flags || (flags & RESF_UNSET))
		return nullptr;
	table_offset &= PCI_MSIX_TABLE_OFFSET;
	const resource_size_t phys = pci_resource_start(dev, bir) + table_offset;
	return ioremap_nocache(phys, nr_entries * PCI_MSIX_ENTRY_SIZE);
}

int msix_setup_entries(struct pci_dev *dev, void __iomem *base, struct msix_entry *entries, int nvec)
{
	for (int i = 0; i < nvec; i++) {
		struct msi_desc *entry = alloc_msi_entry(dev);
		if (!entry) {
			if (list_empty(&dev->msi_list))
				iounmap(base);
			else
				free_msi_irqs(dev);
			return -ENOMEM;
		}
		entry->msi_attrib.is_msix = 1;
		entry->msi_attrib.is_64 = 1;
		entry->msi_attrib.entry_nr = entries[i].entry;
		entry->msi_attrib.default_irq = dev->irq;
		entry->msi_attrib.pos = dev->msix_cap;
		entry->mask_base = base;
		list_add_tail(&entry->list, &dev->msi_list);
	}
	return 0;
}

void msix_program_entries(struct pci_dev *dev, struct msix_entry *entries)
{
	int i = 0;
	struct msi_desc *entry;
	list_for_each_entry(entry, &dev->msi_list, list) {
		entries[i].vector = entry->irq;
		irq_set_msi_desc(entry->irq, entry);
		entry->masked = ioread32(msix_entry_reg(entry, PCI_MSIX_ENTRY_VECTOR_CTRL));
		msix_mask_irq(entry, 1);
		i++;
	}
}

int msix_capability_init(struct pci_dev *dev, struct msix_entry *entries, int nvec)
{
	msix_clear_and_set_ctrl(dev, PCI_MSIX_FLAGS_ENABLE, 0);
	u16 control = 0;
	pci_read_config_word(dev, dev->msix_cap + PCI_MSIX_FLAGS, &control);
	void __iomem *base = msix_map_region(dev, (control & PCI_MSIX_FLAGS_QSIZE) + 1u);
	if (!base)
		return -ENOMEM;
	if (const int ret = msix_setup_entries(dev, base, entries, nvec))
		return ret;

	int ret = arch_setup_msi_irqs(dev, nvec, PCI_CAP_ID_MSIX);
	if (ret < 0) {
		// Tell the caller how many it could have had.
		int avail = 0;
		struct msi_desc *entry;
		list_for_each_entry(entry, &dev->msi_list, list)
			if (entry->irq)
				avail++;
		free_msi_irqs(dev);
		return avail ? avail : ret;
	}
	if (ret > 0) {
		free_msi_irqs(dev);
		return ret;
	}
	if ((ret = msi_verify_entries(dev))) {
		free_msi_irqs(dev);
		return ret;
	}
	// The table may only be touched with MSI-X enabled; the function mask
	// holds every vector meanwhile.
	msix_clear_and_set_ctrl(dev, 0, PCI_MSIX_FLAGS_MASKALL | PCI_MSIX_FLAGS_ENABLE);
	msix_program_entries(dev, entries);
	if ((ret = populate_msi_sysfs(dev))) {
		msix_clear_and_set_ctrl(dev, PCI_MSIX_FLAGS_MASKALL | PCI_MSIX_FLAGS_ENABLE, 0);
		free_msi_irqs(dev);
		return ret;
	}
	pci_intx_for_msi(dev, 0);
	dev->msix_enabled = 1;
	msix_clear_and_set_ctrl(dev, PCI_MSIX_FLAGS_MASKALL, 0);
	return 0;
}

// Asks `attempt` for nvec vectors until it settles: 0 means nvec were
// had, a negative result is the error, a positive one the count that
// could be had instead, tried next unless it is below minvec (-ENOSPC).
template <typename Attempt>
int settle_vectors(int minvec, int nvec, Attempt attempt)
{
	for (;;) {
		const int rc = attempt(nvec);
		if (rc <= 0)
			return rc ? rc : nvec;
		if (rc < minvec)
			return -ENOSPC;
		nvec = rc;
	}
}

void restore_msi_state(struct pci_dev *dev)
{
	if (!dev->msi_enabled)
		return;
	struct msi_desc *entry = desc_of_irq(dev->irq);
	if (!entry)
		return;
	pci_intx_for_msi(dev, 0);
	msi_set_enable(dev, false);
	arch_restore_msi_irqs(dev);
	u16 control = 0;
	pci_read_config_word(dev, dev->msi_cap + PCI_MSI_FLAGS, &control);
	msi_mask_irq(entry, msi_capable_mask(entry, control), entry->masked);
	control &= ~PCI_MSI_FLAGS_QSIZE;
	control |= static_cast<u16>((entry->msi_attrib.multiple << 4) | PCI_MSI_FLAGS_ENABLE);
	pci_write_config_word(dev, dev->msi_cap + PCI_MSI_FLAGS, control);
}

void restore_msix_state(struct pci_dev *dev)
{
	if (!dev->msix_enabled || list_empty(&dev->msi_list))
		return;
	pci_intx_for_msi(dev, 0);
	msix_clear_and_set_ctrl(dev, 0, PCI_MSIX_FLAGS_ENABLE | PCI_MSIX_FLAGS_MASKALL);
	arch_restore_msi_irqs(dev);
	struct msi_desc *entry;
	list_for_each_entry(entry, &dev->msi_list, list)
		msix_mask_irq(entry, entry->masked & PCI_MSIX_ENTRY_CTRL_MASKBIT);
	msix_clear_and_set_ctrl(dev, PCI_MSIX_FLAGS_MASKALL, 0);
}

} // namespace

extern "C" {

// ---------------------------------------------------------------- architecture defaults

// A bus with an MSI controller object sets its interrupts up through it;
// x86 buses carry none and go through x86_msi instead.
int __attribute__((weak)) arch_setup_msi_irq(struct pci_dev *dev, struct msi_desc *desc)
{
	struct msi_controller *chip = dev->bus->msi;
	if (!chip || !chip->setup_irq)
		return -EINVAL;
	const int err = chip->setup_irq(chip, dev, desc);
	if (err < 0)
		return err;
	irq_set_chip_data(desc->irq, chip);
	return 0;
}

int __attribute__((weak)) arch_msi_check_device(struct pci_dev *dev, int nvec, int type)
{
	struct msi_controller *chip = dev->bus->msi;
	if (!chip || !chip->check_device)
		return 0;
	return chip->check_device(chip, dev, nvec, type);
}

void default_teardown_msi_irqs(struct pci_dev *dev)
{
	struct msi_desc *entry;
	list_for_each_entry(entry, &dev->msi_list, list) {
		if (!entry->irq)
			continue;
		for (unsigned int i = 0; i < msi_vectors(entry); i++)
			arch_teardown_msi_irq(entry->irq + i);
	}
}

static void default_restore_msi_irq(struct pci_dev *dev, unsigned int irq)
{
	struct msi_desc *entry = nullptr;
	if (dev->msix_enabled) {
		struct msi_desc *e;
		list_for_each_entry(e, &dev->msi_list, list)
			if (e->irq == irq) {
				entry = e;
				break;
			}
	} else if (dev->msi_enabled) {
		entry = desc_of_irq(irq);
	}
	if (entry)
		__write_msi_msg(entry, &entry->msg);
}

void default_restore_msi_irqs(struct pci_dev *dev)
{
	struct msi_desc *entry;
	list_for_each_entry(entry, &dev->msi_list, list)
		default_restore_msi_irq(dev, entry->irq);
}

u32 default_msi_mask_irq(struct msi_desc *desc, u32 mask, u32 flag)
{
	if (!desc->msi_attrib.maskbit)
		return 0;
	const u32 value = (desc->masked & ~mask) | flag;
	pci_write_config_dword(desc->dev, desc->mask_pos, value);
	return value;
}

u32 default_msix_mask_irq(struct msi_desc *desc, u32 flag)
{
	u32 value = desc->masked & ~PCI_MSIX_ENTRY_CTRL_MASKBIT;
	if (flag)
		value |= PCI_MSIX_ENTRY_CTRL_MASKBIT;
	iowrite32(value, msix_entry_reg(desc, PCI_MSIX_ENTRY_VECTOR_CTRL));
	return value;
}

// The platform table's slots, each with its default when left empty.
int arch_setup_msi_irqs(struct pci_dev *dev, int nvec, int type)
{
	if (x86_msi.setup_msi_irqs)
		return x86_msi.setup_msi_irqs(dev, nvec, type);
	// One interrupt per descriptor through the controller hook; several
	// vectors for one MSI block are not offered.
	if (type == PCI_CAP_ID_MSI && nvec > 1)
		return 1;
	struct msi_desc *entry;
	list_for_each_entry(entry, &dev->msi_list, list)
		if (const int ret = arch_setup_msi_irq(dev, entry))
			return ret < 0 ? ret : -ENOSPC;
	return 0;
}

void arch_teardown_msi_irqs(struct pci_dev *dev)
{
	if (x86_msi.teardown_msi_irqs)
		x86_msi.teardown_msi_irqs(dev);
	else
		default_teardown_msi_irqs(dev);
}

void arch_teardown_msi_irq(unsigned int irq)
{
	if (x86_msi.teardown_msi_irq)
		x86_msi.teardown_msi_irq(irq);
}

void arch_restore_msi_irqs(struct pci_dev *dev)
{
	if (x86_msi.restore_msi_irqs)
		x86_msi.restore_msi_irqs(dev);
	else
		default_restore_msi_irqs(dev);
}

u32 arch_msi_mask_irq(struct msi_desc *desc, u32 mask, u32 flag)
{
	return x86_msi.msi_mask_irq ? x86_msi.msi_mask_irq(desc, mask, flag) : default_msi_mask_irq(desc, mask, flag);
}

u32 arch_msix_mask_irq(struct msi_desc *desc, u32 flag)
{
	return x86_msi.msix_mask_irq ? x86_msi.msix_mask_irq(desc, flag) : default_msix_mask_irq(desc, flag);
}

// ---------------------------------------------------------------- chip operations and messages

void mask_msi_irq(struct irq_data *data) { msi_set_mask_bit(data, 1); }
void unmask_msi_irq(struct irq_data *data) { msi_set_mask_bit(data, 0); }

void __read_msi_msg(struct msi_desc *entry, struct msi_msg *msg)
{
	BUG_ON(entry->dev->current_state != PCI_D0);
	if (entry->msi_attrib.is_msix) {
		msg->address_lo = ioread32(msix_entry_reg(entry, PCI_MSIX_ENTRY_LOWER_ADDR));
		msg->address_hi = ioread32(msix_entry_reg(entry, PCI_MSIX_ENTRY_UPPER_ADDR));
		msg->data = ioread32(msix_entry_reg(entry, PCI_MSIX_ENTRY_DATA));
		return;
	}
	struct pci_dev *dev = entry->dev;
	const int pos = dev->msi_cap;
	pci_read_config_dword(dev, pos + PCI_MSI_ADDRESS_LO, &msg->address_lo);
	u16 data = 0;
	if (entry->msi_attrib.is_64) {
		pci_read_config_dword(dev, pos + PCI_MSI_ADDRESS_HI, &msg->address_hi);
		pci_read_config_word(dev, pos + PCI_MSI_DATA_64, &data);
	} else {
		msg->address_hi = 0;
		pci_read_config_word(dev, pos + PCI_MSI_DATA_32, &data);
	}
	msg->data = data;
}

void __get_cached_msi_msg(struct msi_desc *entry, struct msi_msg *msg)
{
	// A message must have been written before it can be read back.
	BUG_ON(!(entry->msg.address_hi | entry->msg.address_lo | entry->msg.data));
	*msg = entry->msg;
}

void __write_msi_msg(struct msi_desc *entry, struct msi_msg *msg)
{
	struct pci_dev *dev = entry->dev;
	// In a low-power state only the copy changes; restore writes it.
	if (dev->current_state == PCI_D0) {
		if (entry->msi_attrib.is_msix) {
			iowrite32(msg->address_lo, msix_entry_reg(entry, PCI_MSIX_ENTRY_LOWER_ADDR));
			iowrite32(msg->address_hi, msix_entry_reg(entry, PCI_MSIX_ENTRY_UPPER_ADDR));
			iowrite32(msg->data, msix_entry_reg(entry, PCI_MSIX_ENTRY_DATA));
		} else {
			const int pos = dev->msi_cap;
			u16 control = 0;
			pci_read_config_word(dev, pos + PCI_MSI_FLAGS, &control);
			control &= ~PCI_MSI_FLAGS_QSIZE;
			control |= static_cast<u16>(entry->msi_attrib.multiple << 4);
			pci_write_config_word(dev, pos + PCI_MSI_FLAGS, control);
			pci_write_config_dword(dev, pos + PCI_MSI_ADDRESS_LO, msg->address_lo);
			if (entry->msi_attrib.is_64) {
				pci_write_config_dword(dev, pos + PCI_MSI_ADDRESS_HI, msg->address_hi);
				pci_write_config_word(dev, pos + PCI_MSI_DATA_64, static_cast<u16>(msg->data));
			} else {
				pci_write_config_word(dev, pos + PCI_MSI_DATA_32, static_cast<u16>(msg->data));
			}
		}
	}
	entry->msg = *msg;
}

void read_msi_msg(unsigned int irq, struct msi_msg *msg) { __read_msi_msg(desc_of_irq(irq), msg); }
void get_cached_msi_msg(unsigned int irq, struct msi_msg *msg) { __get_cached_msi_msg(desc_of_irq(irq), msg); }
void write_msi_msg(unsigned int irq, struct msi_msg *msg) { __write_msi_msg(desc_of_irq(irq), msg); }

// ---------------------------------------------------------------- admission, enable, disable

int pci_msi_check_device(struct pci_dev *dev, int nvec, int type)
{
	if (!pci_msi_enable || !dev || dev->no_msi)
		return -EINVAL;
	if (nvec < 1)
		return -ERANGE;
	// A bridge that cannot forward MSI bars every function below it.
	for (struct pci_bus *bus = dev->bus; bus; bus = bus->parent)
		if (bus->bus_flags & PCI_BUS_FLAGS_NO_MSI)
			return -EINVAL;
	return arch_msi_check_device(dev, nvec, type);
}

int pci_msi_vec_count(struct pci_dev *dev)
{
	if (!dev->msi_cap)
		return -EINVAL;
	u16 control = 0;
	pci_read_config_word(dev, dev->msi_cap + PCI_MSI_FLAGS, &control);
	return 1 << ((control & PCI_MSI_FLAGS_QMASK) >> 1);
}
EXPORT_SYMBOL(pci_msi_vec_count);

int pci_msix_vec_count(struct pci_dev *dev)
{
	if (!dev->msix_cap)
		return -EINVAL;
	u16 control = 0;
	pci_read_config_word(dev, dev->msix_cap + PCI_MSIX_FLAGS, &control);
	return (control & PCI_MSIX_FLAGS_QSIZE) + 1;
}
EXPORT_SYMBOL(pci_msix_vec_count);

int pci_enable_msi_range(struct pci_dev *dev, int minvec, int maxvec)
{
	if (dev->current_state != PCI_D0)
		return -EINVAL;
	WARN_ON_ONCE(dev->msi_enabled);
	if (dev->msix_enabled) {
		dev_info(&dev->dev, "can't enable MSI (MSI-X already enabled)\n");
		return -EINVAL;
	}
	if (maxvec < minvec)
		return -ERANGE;
	const int count = pci_msi_vec_count(dev);
	if (count < 0)
		return count;
	if (count < minvec)
		return -EINVAL;
	const int nvec = settle_vectors(minvec, maxvec < count ? maxvec : count,
					[dev](int n) { return pci_msi_check_device(dev, n, PCI_CAP_ID_MSI); });
	if (nvec < 0)
		return nvec;
	return settle_vectors(minvec, nvec, [dev](int n) { return msi_capability_init(dev, n); });
}
EXPORT_SYMBOL(pci_enable_msi_range);

void pci_msi_shutdown(struct pci_dev *dev)
{
	if (!pci_msi_enable || !dev || !dev->msi_enabled)
		return;
	BUG_ON(list_empty(&dev->msi_list));
	struct msi_desc *desc = first_msi_entry(dev);
	msi_set_enable(dev, false);
	pci_intx_for_msi(dev, 1);
	dev->msi_enabled = 0;
	// The device goes back unmasked, as it was found; `masked` keeps the
	// state for a later restore.
	u16 control = 0;
	pci_read_config_word(dev, dev->msi_cap + PCI_MSI_FLAGS, &control);
	const u32 mask = msi_capable_mask(desc, control);
	arch_msi_mask_irq(desc, mask, ~mask);
	dev->irq = desc->msi_attrib.default_irq;
}

void pci_disable_msi(struct pci_dev *dev)
{
	if (!pci_msi_enable || !dev || !dev->msi_enabled)
		return;
	pci_msi_shutdown(dev);
	free_msi_irqs(dev);
}
EXPORT_SYMBOL(pci_disable_msi);

int pci_enable_msix(struct pci_dev *dev, struct msix_entry *entries, int nvec)
{
	if (!entries || !dev->msix_cap || dev->current_state != PCI_D0)
		return -EINVAL;
	if (const int status = pci_msi_check_device(dev, nvec, PCI_CAP_ID_MSIX))
		return status;
	const int nr_entries = pci_msix_vec_count(dev);
	if (nr_entries < 0)
		return nr_entries;
	if (nvec > nr_entries)
		return nr_entries;
	if (!msix_entries_valid(entries, nvec, nr_entries))
		return -EINVAL;
	WARN_ON_ONCE(dev->msix_enabled);
	if (dev->msi_enabled) {
		dev_info(&dev->dev, "can't enable MSI-X (MSI IRQ already assigned)\n");
		return -EINVAL;
	}
	return msix_capability_init(dev, entries, nvec);
}
EXPORT_SYMBOL(pci_enable_msix);

int pci_enable_msix_range(struct pci_dev *dev, struct msix_entry *entries, int minvec, int maxvec)
{
	if (maxvec < minvec)
		return -ERANGE;
	return settle_vectors(minvec, maxvec, [dev, entries](int n) { return pci_enable_msix(dev, entries, n); });
}
EXPORT_SYMBOL(pci_enable_msix_range);

void pci_msix_shutdown(struct pci_dev *dev)
{
	if (!pci_msi_enable || !dev || !dev->msix_enabled)
		return;
	struct msi_desc *entry;
	list_for_each_entry(entry, &dev->msi_list, list)
		arch_msix_mask_irq(entry, 1);
	msix_clear_and_set_ctrl(dev, PCI_MSIX_FLAGS_ENABLE, 0);
	pci_intx_for_msi(dev, 1);
	dev->msix_enabled = 0;
}

void pci_disable_msix(struct pci_dev *dev)
{
	if (!pci_msi_enable || !dev || !dev->msix_enabled)
		return;
	pci_msix_shutdown(dev);
	free_msi_irqs(dev);
}
EXPORT_SYMBOL(pci_disable_msix);

void msi_remove_pci_irq_vectors(struct pci_dev *dev)
{
	if (!pci_msi_enable || !dev)
		return;
	if (dev->msi_enabled || dev->msix_enabled)
		free_msi_irqs(dev);
}

int pci_msi_enabled(void) { return pci_msi_enable; }
EXPORT_SYMBOL(pci_msi_enabled);

void pci_no_msi(void) { pci_msi_enable = 0; }

void pci_restore_msi_state(struct pci_dev *dev)
{
	restore_msi_state(dev);
	restore_msix_state(dev);
}
EXPORT_SYMBOL_GPL(pci_restore_msi_state);

void pci_msi_init_pci_dev(struct pci_dev *dev)
{
	INIT_LIST_HEAD(&dev->msi_list);
	// Firmware or an earlier kernel may have left either on.
	dev->msi_cap = static_cast<u8>(pci_find_capability(dev, PCI_CAP_ID_MSI));
	if (dev->msi_cap)
		msi_set_enable(dev, false);
	dev->msix_cap = static_cast<u8>(pci_find_capability(dev, PCI_CAP_ID_MSIX));
	if (dev->msix_cap)
		msix_clear_and_set_ctrl(dev, PCI_MSIX_FLAGS_ENABLE, 0);
}

} // extern "C"
