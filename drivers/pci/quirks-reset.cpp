// Device-specific function resets and DMA sources: the row functions the
// reset and DMA-source tables of quirks.cpp name. A reset row asked with
// `probe` set only says whether it could reset (0) and touches nothing.
#include "quirks_internal.h"

#include <varno/errno.h>
#include <varno/iomap.h>
#include <varno/jiffies.h>
#include <varno/msi.h>
#include <varno/pci.h>
#include <varno/pci_quirks_rules.h>
#include <varno/printk.h>
#include <varno/timer.h>

namespace {

// Waits for the function's outstanding transactions and resets it through
// the PCIe Device Control register's Function Level Reset bit.
void wait_and_function_level_reset(struct pci_dev *dev)
{
	if (!pci_wait_for_pending_transaction(dev))
		dev_err(&dev->dev, "transaction is not cleared; proceeding with reset anyway\n");
	pcie_capability_clear_and_set_word(dev, PCI_EXP_DEVCTL, 0, PCI_EXP_DEVCTL_BCR_FLR);
	// The function needs 100 ms before it answers again.
	msleep(100);
}

// The Ivy Bridge display engine's registers the reset sequence uses.
constexpr unsigned int MSG_CTL = 0x45010;
constexpr unsigned int NSDE_PWR_STATE = 0xd0100;
constexpr unsigned int PCH_PP_STATUS = 0xc7200;
constexpr unsigned int PCH_PP_CONTROL = 0xc7204;
constexpr unsigned int IGD_OPERATION_TIMEOUT_MS = 10000;

void __iomem *igd_reg(void __iomem *base, unsigned int offset) { return pci_quirks::io_at(base, offset); }

} // namespace

extern "C" {

int reset_intel_82599_sfp_virtfn(struct pci_dev *dev, int probe)
{
	if (probe)
		return 0;
	wait_and_function_level_reset(dev);
	return 0;
}

int reset_ivb_igd(struct pci_dev *dev, int probe)
{
	if (probe)
		return 0;
	void __iomem *mmio_base = pci_ioremap_bar(dev, 0);
	if (!mmio_base)
		return -ENOMEM;
	iowrite32(0x00000002, igd_reg(mmio_base, MSG_CTL));
	// Clobbering the SDE power state forces the panel down.
	iowrite32(0x00000005, igd_reg(mmio_base, 0xc2004));
	iowrite32(ioread32(igd_reg(mmio_base, PCH_PP_CONTROL)) & 0xfffffffe, igd_reg(mmio_base, PCH_PP_CONTROL));
	// Wait for the panel power sequence to finish: bits 31, 29 and 28.
	const unsigned long timeout = jiffies + msecs_to_jiffies(IGD_OPERATION_TIMEOUT_MS);
	for (;;) {
		if (!(ioread32(igd_reg(mmio_base, PCH_PP_STATUS)) & 0xb0000000u))
			break;
		if (time_after(jiffies, timeout)) {
			dev_warn(&dev->dev, "timeout during reset\n");
			break;
		}
		msleep(10);
	}
	iowrite32(0x00000002, igd_reg(mmio_base, NSDE_PWR_STATE));
	iounmap(mmio_base);
	return 0;
}

int reset_intel_generic_dev(struct pci_dev *dev, int probe)
{
	// Only the USB-debug-class parts (the whole class code, not just the
	// class) with their vendor-specific reset register.
	if (dev->class_ != 0x000c03)
		return -ENOTTY;
	const int pos = pci_find_capability(dev, PCI_CAP_ID_VNDR);
	if (!pos)
		return -ENOTTY;
	if (probe)
		return 0;
	pci_write_config_byte(dev, pos + 0x4, 1);
	msleep(100);
	return 0;
}

int reset_chelsio_generic_dev(struct pci_dev *dev, int probe)
{
	if (!pci_chelsio_reset_id(dev->device))
		return -ENOTTY;
	if (probe)
		return 0;
	// The chip's firmware needs bus mastering and a masked, enabled MSI-X
	// while it resets, or it hangs the bus.
	u16 old_command = 0;
	pci_read_config_word(dev, PCI_COMMAND, &old_command);
	pci_write_config_word(dev, PCI_COMMAND, old_command | PCI_COMMAND_MASTER);
	pci_save_state(dev);
	if (!dev->msix_enabled && dev->msix_cap) {
		u16 msix_flags = 0;
		pci_read_config_word(dev, dev->msix_cap + PCI_MSIX_FLAGS, &msix_flags);
		pci_write_config_word(dev, dev->msix_cap + PCI_MSIX_FLAGS,
				      msix_flags | PCI_MSIX_FLAGS_ENABLE | PCI_MSIX_FLAGS_MASKALL);
	}
	wait_and_function_level_reset(dev);
	pci_restore_state(dev);
	pci_write_config_word(dev, PCI_COMMAND, old_command);
	return 0;
}

struct pci_dev *pci_func_0_dma_source(struct pci_dev *dev)
{
	if (PCI_FUNC(dev->devfn) != 0) {
		struct pci_dev *func0 = pci_get_slot(dev->bus, PCI_DEVFN(PCI_SLOT(dev->devfn), 0));
		// A function 0 the scan did not find cannot carry the DMA: the
		// device's own id is the best answer then.
		if (func0)
			return func0;
	}
	return pci_dev_get(dev);
}

} // extern "C"
