// Smallest forms of services that other parts of the PCI core own and
// that enabling, power management and resets call: each is weak, so the
// owner's full definition replaces it when it is linked in. What each
// does is the least its callers here rely on.
#include <varno/errno.h>
#include <varno/msi.h>
#include <varno/pci-acpi.h>
#include <varno/pci.h>

#define PCI_CORE_DEFAULT __attribute__((weak))

extern "C" {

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

PCI_CORE_DEFAULT void pci_restore_ats_state(struct pci_dev *) {}
PCI_CORE_DEFAULT void pci_restore_msi_state(struct pci_dev *) {}
PCI_CORE_DEFAULT void pci_disable_msi(struct pci_dev *) {}
PCI_CORE_DEFAULT void pci_disable_msix(struct pci_dev *) {}
PCI_CORE_DEFAULT void pci_no_msi(void) {}
PCI_CORE_DEFAULT void pcie_aspm_powersave_config_link(struct pci_dev *) {}
PCI_CORE_DEFAULT void pcie_aspm_pm_state_change(struct pci_dev *) {}
PCI_CORE_DEFAULT void pcie_no_aspm(void) {}

// No ACPI PCI slot or ACPI hot-plug driver yet: buses have no ACPI slots.
PCI_CORE_DEFAULT void acpi_pci_slot_enumerate(struct pci_bus *) {}
PCI_CORE_DEFAULT void acpi_pci_slot_remove(struct pci_bus *) {}
PCI_CORE_DEFAULT void acpiphp_enumerate_slots(struct pci_bus *) {}
PCI_CORE_DEFAULT void acpiphp_remove_slots(struct pci_bus *) {}
PCI_CORE_DEFAULT void acpi_pci_slot_init(void) {}
PCI_CORE_DEFAULT void acpiphp_init(void) {}

} // extern "C"
