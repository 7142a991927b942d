// Scanning a powered card in behind a hotplug port, and removing its
// functions again, under the PCI core's rescan-and-remove lock.
#include <varno/errno.h>
#include <varno/mutex.h>
#include <varno/pci.h>
#include <varno/pci_hotplug.h>
#include <varno/printk.h>

#include "pciehp.h"

extern "C" {

int pciehp_configure_device(struct slot *p_slot)
{
	struct controller *ctrl = p_slot->ctrl;
	struct pci_dev *bridge = ctrl_dev(ctrl);
	struct pci_bus *parent = bridge->subordinate;

	MutexGuard guard(pci_rescan_remove_lock);
	if (struct pci_dev *dev = pci_get_slot(parent, PCI_DEVFN(0, 0))) {
		ctrl_err(ctrl, "Device %s already exists at %04x:%02x:00, cannot hot-add\n", dev_name(&dev->dev),
			 pci_domain_nr(parent), parent->number);
		pci_dev_put(dev);
		return -EEXIST;
	}
	if (pci_scan_slot(parent, PCI_DEVFN(0, 0)) == 0) {
		ctrl_err(ctrl, "No new device found\n");
		return -ENODEV;
	}

	struct pci_dev *dev;
	list_for_each_entry(dev, &parent->devices, bus_list)
		if (dev->hdr_type == PCI_HEADER_TYPE_BRIDGE || dev->hdr_type == PCI_HEADER_TYPE_CARDBUS)
			pci_hp_add_bridge(dev);

	pci_assign_unassigned_bridge_resources(bridge);

	// Display controllers keep what the firmware or their driver set.
	list_for_each_entry(dev, &parent->devices, bus_list)
		if (!pciehp_rules::is_display_controller(dev->class_))
			pci_configure_slot(dev);

	pci_bus_add_devices(parent);
	return 0;
}

int pciehp_unconfigure_device(struct slot *p_slot)
{
	struct controller *ctrl = p_slot->ctrl;
	struct pci_bus *parent = ctrl_dev(ctrl)->subordinate;

	ctrl_dbg(ctrl, "%s: domain:bus:dev = %04x:%02x:00\n", __func__, pci_domain_nr(parent), parent->number);
	u8 presence = 0;
	pciehp_get_adapter_status(p_slot, &presence);

	MutexGuard guard(pci_rescan_remove_lock);
	struct pci_dev *dev, *temp;
	list_for_each_entry_safe_reverse(dev, temp, &parent->devices, bus_list) {
		pci_dev_get(dev);
		if (dev->hdr_type == PCI_HEADER_TYPE_BRIDGE && presence) {
			u16 bctl = 0;
			pci_read_config_word(dev, PCI_BRIDGE_CONTROL, &bctl);
			if (bctl & PCI_BRIDGE_CTL_VGA) {
				ctrl_err(ctrl, "Cannot remove display device %s\n", dev_name(&dev->dev));
				pci_dev_put(dev);
				return -EINVAL;
			}
		}
		pci_stop_and_remove_bus_device(dev);
		// A card still in the slot stays powered until the slot is
		// switched off: it must raise no further requests.
		if (presence) {
			u16 command = 0;
			pci_read_config_word(dev, PCI_COMMAND, &command);
			command = static_cast<u16>((command & ~(PCI_COMMAND_MASTER | PCI_COMMAND_SERR)) |
						   PCI_COMMAND_INTX_DISABLE);
			pci_write_config_word(dev, PCI_COMMAND, command);
		}
		pci_dev_put(dev);
	}
	return 0;
}

} // extern "C"
