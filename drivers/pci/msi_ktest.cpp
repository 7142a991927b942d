// MSI and MSI-X: an interrupt raised by QEMU's "edu" device through MSI
// reaches its handler, MSI-X on an e1000e behind a PCIe root port
// programs and masks its table, enable and disable leave INTx as found,
// and the layouts and failure paths no QEMU device shows are tried on a
// stand-in function with a 32-bit, maskable MSI capability.
#include "pci_ktest_files.h"
#include "standin_ktest.h"

#include <asm/io_apic.h>
#include <asm/x86_init.h>
#include <varno/atomic.h>
#include <varno/errno.h>
#include <varno/interrupt.h>
#include <varno/iomap.h>
#include <varno/ioport.h>
#include <varno/kernfs.h>
#include <varno/irq.h>
#include <varno/irqdesc.h>
#include <varno/ktest.h>
#include <varno/ktest_wait.h>
#include <varno/msi.h>
#include <varno/msi_rules.h>
#include <varno/pci.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/sysfs.h>

namespace {

constexpr u16 EDU_VENDOR = 0x1234, EDU_DEVICE = 0x11e8;
constexpr unsigned int EDU_RAISE = 0x60, EDU_ACK = 0x64, EDU_STATUS = 0x24;

constinit atomic_t edu_count;
constinit void __iomem *edu_regs;

irqreturn_t edu_interrupt(int, void *)
{
	const u32 status = ioread32(static_cast<u8 __iomem *>(edu_regs) + EDU_STATUS);
	if (!status)
		return IRQ_NONE;
	iowrite32(status, static_cast<u8 __iomem *>(edu_regs) + EDU_ACK);
	atomic_inc(&edu_count);
	return IRQ_HANDLED;
}

u16 command(struct pci_dev *dev)
{
	u16 cmd = 0;
	pci_read_config_word(dev, PCI_COMMAND, &cmd);
	return cmd;
}

// Reads the file named by an interrupt in the device's "msi_irqs"
// directory, as read(2) would; -ENOENT when the directory or the file is
// absent.
long read_msi_mode(struct pci_dev *dev, unsigned int irq, char *buf)
{
	char name[16];
	snprintf(name, sizeof(name), "%u", irq);
	struct kernfs_node *dir = kernfs_find_and_get(dev->dev.kobj.sd, "msi_irqs");
	if (!dir)
		return -ENOENT;
	struct kernfs_node *kn = kernfs_find_and_get(dir, name);
	kernfs_put(dir);
	if (!kn)
		return -ENOENT;
	auto *attr = static_cast<struct attribute *>(kn->priv);
	const long ret = dev->dev.kobj.ktype->sysfs_ops->show(&dev->dev.kobj, attr, buf);
	kernfs_put(kn);
	return ret;
}

} // namespace

// The interrupt arrives through the message, and disabling gives the pin
// and INTx back.
KTEST(pci_msi, edu_interrupt_arrives_through_msi)
{
	if (!pci_msi_enabled())
		KT_SKIP("MSI switched off (pci=nomsi)");
	struct pci_dev *dev = pci_get_device(EDU_VENDOR, EDU_DEVICE, nullptr);
	if (!dev)
		KT_SKIP("no edu device (-device edu)");
	KT_ASSERT(dev->msi_cap != 0);
	KT_ASSERT_EQ(pci_enable_device(dev), 0);
	pci_set_master(dev);
	edu_regs = pci_ioremap_bar(dev, 0);
	KT_ASSERT(edu_regs != nullptr);
	const unsigned int pin_irq = dev->irq;
	const u16 cmd_before = command(dev);

	// One vector is all it offers.
	KT_EXPECT_EQ(pci_msi_vec_count(dev), 1);
	KT_EXPECT_EQ(pci_enable_msi_range(dev, 2, 4), -EINVAL);
	KT_EXPECT(!dev->msi_enabled);
	KT_EXPECT_EQ(pci_enable_msi_range(dev, 4, 2), -ERANGE);
	KT_ASSERT_EQ(pci_enable_msi_range(dev, 1, 4), 1);
	KT_EXPECT(dev->msi_enabled);
	KT_EXPECT(dev->irq != pin_irq);
	KT_EXPECT(command(dev) & PCI_COMMAND_INTX_DISABLE);
	u16 control = 0;
	pci_read_config_word(dev, dev->msi_cap + PCI_MSI_FLAGS, &control);
	KT_EXPECT(control & PCI_MSI_FLAGS_ENABLE);
	// MSI-X refuses while MSI is on.
	struct msix_entry one = {0, 0};
	KT_EXPECT_EQ(pci_enable_msix(dev, &one, 1), -EINVAL);
	pci_ktest::Page page;
	KT_ASSERT(page.get() != nullptr);
	KT_EXPECT_EQ(read_msi_mode(dev, dev->irq, page.get()), 4);
	KT_EXPECT_STREQ(page.get(), "msi\n");

	atomic_set(&edu_count, 0);
	KT_ASSERT_EQ(request_irq(dev->irq, edu_interrupt, 0, "edu-msi-ktest", &edu_count), 0);
	iowrite32(1, static_cast<u8 __iomem *>(edu_regs) + EDU_RAISE);
	KT_EXPECT(ktest_wait_bounded([] { return atomic_read(&edu_count) >= 1; }));
	// Each raise is a new message.
	iowrite32(2, static_cast<u8 __iomem *>(edu_regs) + EDU_RAISE);
	KT_EXPECT(ktest_wait_bounded([] { return atomic_read(&edu_count) >= 2; }));
	free_irq(dev->irq, &edu_count);

	pci_disable_msi(dev);
	KT_EXPECT(!dev->msi_enabled);
	KT_EXPECT_EQ(dev->irq, pin_irq);
	KT_EXPECT(list_empty(&dev->msi_list));
	KT_EXPECT(dev->msi_irq_groups == nullptr);
	KT_EXPECT_EQ(command(dev) & PCI_COMMAND_INTX_DISABLE, cmd_before & PCI_COMMAND_INTX_DISABLE);
	pci_read_config_word(dev, dev->msi_cap + PCI_MSI_FLAGS, &control);
	KT_EXPECT(!(control & PCI_MSI_FLAGS_ENABLE));
	// A second disable does nothing.
	pci_disable_msi(dev);
	iounmap(edu_regs);
	pci_disable_device(dev);
	pci_dev_put(dev);
}

// The MSI-X table: bad entry lists refused before the device is touched,
// a request past the table answered with its size, every vector's message
// written and masked through its own vector-control word.
KTEST(pci_msi, e1000e_msix_table_is_programmed_and_masked)
{
	if (!pci_msi_enabled())
		KT_SKIP("MSI switched off (pci=nomsi)");
	struct pci_dev *dev = pci_get_device(0x8086, 0x10d3, nullptr);
	if (!dev)
		KT_SKIP("no e1000e (-device e1000e on q35)");
	KT_ASSERT(dev->msix_cap != 0);
	KT_ASSERT_EQ(pci_enable_device(dev), 0);
	const int table = pci_msix_vec_count(dev);
	KT_ASSERT(table >= 2);
	const u16 cmd_before = command(dev);

	struct msix_entry dup[3] = {{0, 0}, {0, 1}, {0, 1}};
	KT_EXPECT_EQ(pci_enable_msix(dev, dup, 3), -EINVAL);
	struct msix_entry past[1] = {{0, static_cast<u16>(table)}};
	KT_EXPECT_EQ(pci_enable_msix(dev, past, 1), -EINVAL);
	KT_EXPECT(!dev->msix_enabled);
	struct msix_entry entries[32];
	for (int i = 0; i < 32; i++)
		entries[i] = {0, static_cast<u16>(i)};
	KT_EXPECT_EQ(pci_enable_msix(dev, entries, table + 3), table);
	KT_EXPECT_EQ(pci_enable_msix_range(dev, entries, table + 1, table + 3), -ENOSPC);
	KT_ASSERT_EQ(pci_enable_msix_range(dev, entries, 1, table + 3), table);
	KT_EXPECT(dev->msix_enabled);
	KT_EXPECT(command(dev) & PCI_COMMAND_INTX_DISABLE);
	KT_EXPECT_EQ(pci_enable_msi_range(dev, 1, 1), -EINVAL);
	u16 control = 0;
	pci_read_config_word(dev, dev->msix_cap + PCI_MSIX_FLAGS, &control);
	KT_EXPECT(control & PCI_MSIX_FLAGS_ENABLE);
	KT_EXPECT(!(control & PCI_MSIX_FLAGS_MASKALL));

	pci_ktest::Page page;
	KT_ASSERT(page.get() != nullptr);
	int seen = 0;
	struct msi_desc *desc;
	list_for_each_entry(desc, &dev->msi_list, list) {
		KT_EXPECT_EQ(desc->irq, entries[seen].vector);
		KT_EXPECT_EQ(desc->msi_attrib.entry_nr, seen);
		// The table holds the message the architecture composed.
		struct msi_msg msg;
		__read_msi_msg(desc, &msg);
		KT_EXPECT_EQ(msg.address_lo, desc->msg.address_lo);
		KT_EXPECT_EQ(msg.data, desc->msg.data);
		KT_EXPECT_EQ(msg.address_lo & 0xfff00000u, 0xfee00000u);
		void __iomem *ctrl = static_cast<u8 __iomem *>(desc->mask_base) +
				     desc->msi_attrib.entry_nr * PCI_MSIX_ENTRY_SIZE + PCI_MSIX_ENTRY_VECTOR_CTRL;
		// Set up masked; unmask and mask again through the chip.
		KT_EXPECT(ioread32(ctrl) & PCI_MSIX_ENTRY_CTRL_MASKBIT);
		struct irq_data *data = irq_get_irq_data(desc->irq);
		KT_ASSERT(data && data->msi_desc == desc);
		unmask_msi_irq(data);
		KT_EXPECT(!(ioread32(ctrl) & PCI_MSIX_ENTRY_CTRL_MASKBIT));
		KT_EXPECT(!(desc->masked & PCI_MSIX_ENTRY_CTRL_MASKBIT));
		mask_msi_irq(data);
		KT_EXPECT(ioread32(ctrl) & PCI_MSIX_ENTRY_CTRL_MASKBIT);
		KT_EXPECT_EQ(read_msi_mode(dev, desc->irq, page.get()), 5);
		KT_EXPECT_STREQ(page.get(), "msix\n");
		seen++;
	}
	KT_EXPECT_EQ(seen, table);
	KT_EXPECT_EQ(read_msi_mode(dev, 0, page.get()), -ENOENT);

	pci_disable_msix(dev);
	KT_EXPECT(!dev->msix_enabled);
	KT_EXPECT(list_empty(&dev->msi_list));
	// The directory went with the vectors.
	KT_EXPECT_EQ(read_msi_mode(dev, entries[0].vector, page.get()), -ENOENT);
	KT_EXPECT_EQ(command(dev) & PCI_COMMAND_INTX_DISABLE, cmd_before & PCI_COMMAND_INTX_DISABLE);
	pci_read_config_word(dev, dev->msix_cap + PCI_MSIX_FLAGS, &control);
	KT_EXPECT(!(control & PCI_MSIX_FLAGS_ENABLE));
	pci_disable_device(dev);
	pci_dev_put(dev);
}

// ---------------------------------------------------------------- stand-in

namespace {

constexpr int MSI_POS = 0x50;

// Mask bits above the block's vectors are reserved: they read as 0.
bool msi32_write(unsigned int devfn, int where, int size, u32 val)
{
	if (where != MSI_POS + PCI_MSI_MASK_32 || size != 4)
		return true;
	pci_standin::put(devfn, where, 4, val & 0xf);
	return false;
}

// A 32-bit MSI capability with per-vector masking and 4 vectors.
void add_msi32(pci_standin::Function &f)
{
	pci_standin::spaces[f.devfn()].on_write = msi32_write;
	pci_standin::add_capability(f.devfn(), MSI_POS, PCI_CAP_ID_MSI);
	f.set_config(MSI_POS + PCI_MSI_FLAGS, 2, PCI_MSI_FLAGS_MASKBIT | (2 << 1));
	pci_msi_init_pci_dev(f.dev());
}

// A stand-in function with that capability.
class Msi32Function : public pci_standin::Function {
public:
	Msi32Function()
	{
		if (dev())
			add_msi32(*this);
	}
};

constinit bool compose_high;

void compose_above_4g(struct pci_dev *dev, unsigned int irq, unsigned int dest, struct msi_msg *msg, u8 hpet_id)
{
	native_compose_msi_msg(dev, irq, dest, msg, hpet_id);
	if (compose_high)
		msg->address_hi = 1;
}

} // namespace

KTEST(pci_msi, vector_mask_of_a_block)
{
	const struct {
		unsigned int x;
		u32 mask;
	} cases[] = {{0, 0x1}, {1, 0x3}, {2, 0xf}, {3, 0xff}, {4, 0xffff}, {5, 0xffffffff}, {7, 0xffffffff}};
	for (const auto &c : cases)
		KT_EXPECT_EQ(msi_vector_mask(c.x), c.mask);
}

// A 32-bit capability keeps data at +8 and the mask bits at +12; the
// vectors are masked while set up and the one in use is unmasked through
// the chip; shut-down gives the device back unmasked.
KTEST(pci_msi, thirty_two_bit_capability_layout_and_mask_bits)
{
	if (!pci_msi_enabled())
		KT_SKIP("MSI switched off (pci=nomsi)");
	Msi32Function f;
	KT_ASSERT(f.added());
	struct pci_dev *dev = f.dev();
	KT_ASSERT_EQ(dev->msi_cap, MSI_POS);
	KT_EXPECT_EQ(pci_msi_vec_count(dev), 4);
	KT_EXPECT_EQ(pci_msix_vec_count(dev), -EINVAL);
	// Several vectors for one block are not offered on x86: at least 2
	// cannot be had, 1 to 4 settles on 1.
	KT_EXPECT_EQ(pci_enable_msi_range(dev, 2, 4), -ENOSPC);
	KT_EXPECT(!dev->msi_enabled);
	KT_EXPECT_EQ(f.config(MSI_POS + PCI_MSI_MASK_32, 4), 0u);
	KT_ASSERT_EQ(pci_enable_msi_range(dev, 1, 4), 1);
	struct msi_desc *desc = list_first_entry(&dev->msi_list, struct msi_desc, list);
	KT_EXPECT(!desc->msi_attrib.is_64);
	KT_EXPECT(desc->msi_attrib.maskbit);
	KT_EXPECT_EQ(desc->mask_pos, MSI_POS + 12);
	KT_EXPECT_EQ(f.config(MSI_POS + PCI_MSI_ADDRESS_LO, 4), desc->msg.address_lo);
	KT_EXPECT_EQ(f.config(MSI_POS + PCI_MSI_DATA_32, 2), desc->msg.data & 0xffff);
	KT_EXPECT_EQ(f.config(MSI_POS + PCI_MSI_MASK_32, 4), 0xfu);
	struct irq_data *data = irq_get_irq_data(dev->irq);
	KT_ASSERT(data != nullptr);
	unmask_msi_irq(data);
	KT_EXPECT_EQ(f.config(MSI_POS + PCI_MSI_MASK_32, 4), 0xeu);
	mask_msi_irq(data);
	KT_EXPECT_EQ(f.config(MSI_POS + PCI_MSI_MASK_32, 4), 0xfu);
	pci_disable_msi(dev);
	KT_EXPECT_EQ(f.config(MSI_POS + PCI_MSI_MASK_32, 4), 0u);
	KT_EXPECT_EQ(dev->irq, 11u);
	KT_EXPECT(!(f.config(MSI_POS + PCI_MSI_FLAGS, 2) & PCI_MSI_FLAGS_ENABLE));
}

// In D3hot a message only updates the cached copy; restore writes it and
// the mask state, and switches MSI back on.
KTEST(pci_msi, message_in_d3hot_is_cached_and_restored)
{
	if (!pci_msi_enabled())
		KT_SKIP("MSI switched off (pci=nomsi)");
	Msi32Function f;
	KT_ASSERT(f.added());
	struct pci_dev *dev = f.dev();
	KT_ASSERT_EQ(pci_enable_msi_range(dev, 1, 1), 1);
	struct msi_desc *desc = list_first_entry(&dev->msi_list, struct msi_desc, list);
	const struct msi_msg old = desc->msg;
	dev->current_state = PCI_D3hot;
	struct msi_msg moved = old;
	moved.data ^= 0x1;
	write_msi_msg(dev->irq, &moved);
	KT_EXPECT_EQ(desc->msg.data, moved.data);
	KT_EXPECT_EQ(f.config(MSI_POS + PCI_MSI_DATA_32, 2), old.data & 0xffff);
	// The reset loses everything; resume writes it all back.
	dev->current_state = PCI_D0;
	f.set_config(MSI_POS + PCI_MSI_FLAGS, 2, PCI_MSI_FLAGS_MASKBIT | (2 << 1));
	f.set_config(MSI_POS + PCI_MSI_MASK_32, 4, 0);
	f.set_config(MSI_POS + PCI_MSI_DATA_32, 2, 0);
	pci_restore_msi_state(dev);
	KT_EXPECT_EQ(f.config(MSI_POS + PCI_MSI_DATA_32, 2), moved.data & 0xffff);
	KT_EXPECT_EQ(f.config(MSI_POS + PCI_MSI_MASK_32, 4), desc->masked);
	KT_EXPECT(f.config(MSI_POS + PCI_MSI_FLAGS, 2) & PCI_MSI_FLAGS_ENABLE);
	KT_EXPECT(f.config(PCI_COMMAND, 2) & PCI_COMMAND_INTX_DISABLE);
	// Put the real message back before the vector is freed.
	write_msi_msg(dev->irq, const_cast<struct msi_msg *>(&old));
	pci_disable_msi(dev);
	KT_EXPECT(!(f.config(PCI_COMMAND, 2) & PCI_COMMAND_INTX_DISABLE));
}

// Refusals: a function marked no_msi, one below a bus that forbids MSI,
// one not in D0, and a broken 64-bit function given a high address (which
// ends with MSI off and nothing left behind); with MSI off globally,
// nothing is enabled.
KTEST(pci_msi, admission_and_broken_64bit_refusals)
{
	if (!pci_msi_enabled())
		KT_SKIP("MSI switched off (pci=nomsi)");
	Msi32Function f;
	KT_ASSERT(f.added());
	struct pci_dev *dev = f.dev();
	dev->no_msi = 1;
	KT_EXPECT_EQ(pci_enable_msi_range(dev, 1, 1), -EINVAL);
	dev->no_msi = 0;
	KT_EXPECT_EQ(pci_msi_check_device(dev, 0, PCI_CAP_ID_MSI), -ERANGE);
	dev->bus->bus_flags = PCI_BUS_FLAGS_NO_MSI;
	KT_EXPECT_EQ(pci_enable_msi_range(dev, 1, 1), -EINVAL);
	dev->bus->bus_flags = 0;
	dev->current_state = PCI_D3hot;
	KT_EXPECT_EQ(pci_enable_msi_range(dev, 1, 1), -EINVAL);
	dev->current_state = PCI_D0;

	dev->no_64bit_msi = 1;
	auto *saved = x86_msi.compose_msi_msg;
	x86_msi.compose_msi_msg = compose_above_4g;
	compose_high = true;
	KT_EXPECT_EQ(pci_enable_msi_range(dev, 1, 1), -EIO);
	x86_msi.compose_msi_msg = saved;
	compose_high = false;
	KT_EXPECT(!dev->msi_enabled);
	KT_EXPECT(list_empty(&dev->msi_list));
	KT_EXPECT(!(f.config(MSI_POS + PCI_MSI_FLAGS, 2) & PCI_MSI_FLAGS_ENABLE));
	KT_EXPECT_EQ(f.config(MSI_POS + PCI_MSI_MASK_32, 4), 0u);
	// A low address is fine for the same function.
	KT_ASSERT_EQ(pci_enable_msi_range(dev, 1, 1), 1);
	pci_disable_msi(dev);
	// Lost interrupt on a function using MSI: the MSI hint.
	KT_ASSERT_EQ(pci_enable_msi_range(dev, 1, 1), 1);
	KT_EXPECT_EQ(pci_lost_interrupt(dev), PCI_LOST_IRQ_DISABLE_MSI);
	pci_disable_msi(dev);
}

// "pci=nomsi" (or the FADT) switches MSI off for every function.
KTEST(pci_msi, switched_off_globally)
{
	if (pci_msi_enabled())
		KT_SKIP("MSI is on; the pci=nomsi boot runs this");
	Msi32Function f;
	KT_ASSERT(f.added());
	KT_EXPECT_EQ(pci_enable_msi_range(f.dev(), 1, 1), -EINVAL);
	struct pci_dev *edu = pci_get_device(EDU_VENDOR, EDU_DEVICE, nullptr);
	if (edu) {
		KT_EXPECT_EQ(pci_enable_msi_range(edu, 1, 1), -EINVAL);
		KT_EXPECT(!edu->msi_enabled);
		pci_dev_put(edu);
	}
}

// The MSI-X table lies where the device says, inside the BAR it names: a
// table that would pass the BAR's end is refused before anything is
// mapped or written. The BAR is a free range of the address space, which
// no device answers.
KTEST(pci_msi, msix_table_must_lie_inside_its_bar)
{
	if (!pci_msi_enabled())
		KT_SKIP("MSI switched off (pci=nomsi)");
	constexpr int MSIX_POS = 0x70;
	pci_standin::Function f;
	KT_ASSERT(f.added());
	struct pci_dev *dev = f.dev();
	pci_standin::add_capability(f.devfn(), MSIX_POS, PCI_CAP_ID_MSIX);
	f.set_config(MSIX_POS + PCI_MSIX_FLAGS, 2, 1); // two entries
	pci_msi_init_pci_dev(dev);
	KT_ASSERT_EQ(dev->msix_cap, MSIX_POS);
	struct resource *bar = &dev->resource[0];
	bar->name = "msix-standin";
	bar->flags = RESF_MEM;
	// Below the host bridge's window when the firmware's one is in the
	// tree, else in the address space itself.
	struct resource *parent = &iomem_resource;
	for (struct resource *r = iomem_resource.child; r; r = r->sibling)
		if ((r->flags & RESF_MEM) && r->start <= 0xc0000000 && r->end >= 0xfebfffff)
			parent = r;
	KT_ASSERT_EQ(allocate_resource(parent, bar, 0x1000, 0xc0000000, 0xfebfffff, 0x1000, nullptr, nullptr), 0);
	const struct {
		u32 offset;
		int result;
	} cases[] = {
		{0x1000, -ENOMEM}, // starts at the BAR's end
		{0xff8, -ENOMEM},  // the second entry would pass it
		{0xffffff8, -ENOMEM},
		{0xfe0, 0}, // ends exactly at it
	};
	struct msix_entry entries[2] = {{0, 0}, {0, 1}};
	for (const auto &c : cases) {
		f.set_config(MSIX_POS + PCI_MSIX_TABLE, 4, c.offset);
		KT_EXPECT_EQ(pci_enable_msix(dev, entries, 2), c.result);
		KT_EXPECT_EQ(static_cast<int>(dev->msix_enabled), c.result == 0 ? 1 : 0);
		if (c.result)
			KT_EXPECT(list_empty(&dev->msi_list));
		pci_disable_msix(dev);
		KT_EXPECT(!(f.config(MSIX_POS + PCI_MSIX_FLAGS, 2) & PCI_MSIX_FLAGS_ENABLE));
	}
	release_resource(bar);
}
