// Smallest forms of services that other parts of the PCI core own and
// that enabling, power management and resets call: each is weak, so the
// owner's full definition replaces it when it is linked in. What each
// does is the least its callers here rely on.
#include "core.h"

#include <varno/errno.h>
#include <varno/msi.h>
#include <varno/pci.h>
#include <varno/timer.h>
#include <varno/spinlock.h>

#define PCI_CORE_DEFAULT __attribute__((weak))

namespace {

// Whether the PCI Express capability of the device has the register at
// pos; the device types without links or slots read 0 there.
bool pcie_has_register(struct pci_dev *dev, int pos)
{
	if (!pci_core::is_pcie(dev))
		return false;
	const int type = pci_core::pcie_type(dev);
	const bool has_link = type == PCI_EXP_TYPE_ENDPOINT || type == PCI_EXP_TYPE_LEG_END ||
			      type == PCI_EXP_TYPE_ROOT_PORT || type == PCI_EXP_TYPE_UPSTREAM ||
			      type == PCI_EXP_TYPE_DOWNSTREAM || type == PCI_EXP_TYPE_PCI_BRIDGE ||
			      type == PCI_EXP_TYPE_PCIE_BRIDGE;
	const bool has_slot = (type == PCI_EXP_TYPE_ROOT_PORT || type == PCI_EXP_TYPE_DOWNSTREAM) &&
			      (dev->pcie_flags_reg & PCI_EXP_FLAGS_SLOT);
	const bool has_root = type == PCI_EXP_TYPE_ROOT_PORT || type == PCI_EXP_TYPE_RC_EC;
	const bool v2 = (dev->pcie_flags_reg & PCI_EXP_FLAGS_VERS) > 1;
	switch (pos) {
	case PCI_EXP_FLAGS:
	case PCI_EXP_DEVCAP:
	case PCI_EXP_DEVCTL:
	case PCI_EXP_DEVSTA:
		return true;
	case PCI_EXP_LNKCAP:
	case PCI_EXP_LNKCTL:
	case PCI_EXP_LNKSTA:
		return has_link;
	case PCI_EXP_SLTCAP:
	case PCI_EXP_SLTCTL:
	case PCI_EXP_SLTSTA:
		return has_slot;
	case PCI_EXP_RTCTL:
	case PCI_EXP_RTCAP:
	case PCI_EXP_RTSTA:
		return has_root;
	case PCI_EXP_DEVCAP2:
	case PCI_EXP_DEVCTL2:
	case PCI_EXP_LNKCAP2:
	case PCI_EXP_LNKCTL2:
	case PCI_EXP_LNKSTA2:
		return v2;
	default:
		return false;
	}
}

} // namespace

extern "C" {

PCI_CORE_DEFAULT int pcie_capability_read_word(struct pci_dev *dev, int pos, u16 *val)
{
	*val = 0;
	if (pos & 1)
		return -EINVAL;
	if (!pcie_has_register(dev, pos))
		return 0;
	const int ret = pci_read_config_word(dev, dev->pcie_cap + pos, val);
	if (ret)
		*val = 0;
	return pcibios_err_to_errno(ret);
}

PCI_CORE_DEFAULT int pcie_capability_read_dword(struct pci_dev *dev, int pos, u32 *val)
{
	*val = 0;
	if (pos & 3)
		return -EINVAL;
	if (!pcie_has_register(dev, pos))
		return 0;
	const int ret = pci_read_config_dword(dev, dev->pcie_cap + pos, val);
	if (ret)
		*val = 0;
	return pcibios_err_to_errno(ret);
}

PCI_CORE_DEFAULT int pcie_capability_write_word(struct pci_dev *dev, int pos, u16 val)
{
	if (pos & 1)
		return -EINVAL;
	if (!pcie_has_register(dev, pos))
		return 0;
	return pcibios_err_to_errno(pci_write_config_word(dev, dev->pcie_cap + pos, val));
}

PCI_CORE_DEFAULT int pcie_capability_write_dword(struct pci_dev *dev, int pos, u32 val)
{
	if (pos & 3)
		return -EINVAL;
	if (!pcie_has_register(dev, pos))
		return 0;
	return pcibios_err_to_errno(pci_write_config_dword(dev, dev->pcie_cap + pos, val));
}

PCI_CORE_DEFAULT int pcie_capability_clear_and_set_word(struct pci_dev *dev, int pos, u16 clear, u16 set)
{
	u16 val = 0;
	if (const int ret = pcie_capability_read_word(dev, pos, &val))
		return ret;
	return pcie_capability_write_word(dev, pos, static_cast<u16>((val & ~clear) | set));
}

PCI_CORE_DEFAULT int pcie_capability_clear_and_set_dword(struct pci_dev *dev, int pos, u32 clear, u32 set)
{
	u32 val = 0;
	if (const int ret = pcie_capability_read_dword(dev, pos, &val))
		return ret;
	return pcie_capability_write_dword(dev, pos, (val & ~clear) | set);
}

// The block is a flag under pci_lock; a second locker sleeps until the
// first unlocks.
PCI_CORE_DEFAULT bool pci_cfg_access_trylock(struct pci_dev *dev)
{
	RawSpinLockIrqSaveGuard guard(pci_lock);
	if (dev->block_cfg_access)
		return false;
	dev->block_cfg_access = 1;
	return true;
}

PCI_CORE_DEFAULT void pci_cfg_access_lock(struct pci_dev *dev)
{
	while (!pci_cfg_access_trylock(dev))
		schedule_timeout_uninterruptible(1);
}

PCI_CORE_DEFAULT void pci_cfg_access_unlock(struct pci_dev *dev)
{
	RawSpinLockIrqSaveGuard guard(pci_lock);
	dev->block_cfg_access = 0;
}

// Decoding turned on for the selected BARs that hold an address.
PCI_CORE_DEFAULT int pci_enable_resources(struct pci_dev *dev, int mask)
{
	u16 cmd = 0;
	if (const int err = pci_read_config_word(dev, PCI_COMMAND, &cmd))
		return pcibios_err_to_errno(err);
	u16 want = cmd;
	for (int i = 0; i < DEVICE_COUNT_RESOURCE; i++) {
		if (!(mask & (1 << i)) || !pci_resource_start(dev, i))
			continue;
		const unsigned long flags = pci_resource_flags(dev, i);
		if (flags & RESF_IO)
			want |= PCI_COMMAND_IO;
		if ((flags & RESF_MEM) && i != PCI_ROM_RESOURCE)
			want |= PCI_COMMAND_MEMORY;
	}
	if (want != cmd)
		pci_write_config_word(dev, PCI_COMMAND, want);
	return 0;
}

PCI_CORE_DEFAULT int pcibios_enable_device(struct pci_dev *dev, int mask) { return pci_enable_resources(dev, mask); }
PCI_CORE_DEFAULT void pcibios_disable_device(struct pci_dev *) {}

// A standard BAR written back from its resource (bus and processor
// addresses are the same on this platform's root buses).
PCI_CORE_DEFAULT void pci_update_resource(struct pci_dev *dev, int resno)
{
	const struct resource *res = &dev->resource[resno];
	if (!res->flags || (res->flags & RESF_UNSET) || resno > PCI_STD_RESOURCE_END)
		return;
	const int reg = PCI_BASE_ADDRESS_0 + 4 * resno;
	u32 old = 0;
	pci_read_config_dword(dev, reg, &old);
	const u32 mask = (res->flags & RESF_IO) ? PCI_BASE_ADDRESS_IO_MASK : PCI_BASE_ADDRESS_MEM_MASK;
	pci_write_config_dword(dev, reg, static_cast<u32>(res->start & mask) | (old & ~mask));
	if (res->flags & RESF_MEM_64)
		pci_write_config_dword(dev, reg + 4, static_cast<u32>(static_cast<u64>(res->start) >> 32));
}

PCI_CORE_DEFAULT int pci_iov_resource_bar(struct pci_dev *, int, enum pci_bar_type *) { return 0; }
PCI_CORE_DEFAULT void pci_restore_iov_state(struct pci_dev *) {}
PCI_CORE_DEFAULT void pcie_aspm_powersave_config_link(struct pci_dev *) {}
PCI_CORE_DEFAULT void pcie_aspm_pm_state_change(struct pci_dev *) {}
PCI_CORE_DEFAULT void pcie_no_aspm(void) {}
PCI_CORE_DEFAULT int pci_dev_specific_reset(struct pci_dev *, int) { return -ENOTTY; }
// No hot-plug controller core: no slot can be reset through one.
PCI_CORE_DEFAULT int pci_reset_hotplug_slot(struct pci_slot *, int) { return -ENOTTY; }

PCI_CORE_DEFAULT void pci_walk_bus(struct pci_bus *top, int (*cb)(struct pci_dev *, void *), void *userdata)
{
	struct pci_dev *dev;
	list_for_each_entry(dev, &top->devices, bus_list)
	{
		if (cb(dev, userdata))
			return;
		if (dev->subordinate)
			pci_walk_bus(dev->subordinate, cb, userdata);
	}
}

} // extern "C"
