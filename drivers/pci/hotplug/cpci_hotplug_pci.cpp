// The CompactPCI hotplug core's PCI side: a board's Hot Swap Control and
// Status register (INS, EXT and the LOO LED) on function 0 of its slot,
// and the set-up and removal of an inserted board's functions under the
// PCI rescan-and-remove lock.
#include "cpci_hotplug.h"
#include "cpci_hotplug_rules.h"

#include <varno/errno.h>
#include <varno/mutex.h>
#include <varno/pci.h>
#include <varno/printk.h>

using namespace cpci_rules;

namespace cpci {

namespace {

const char *slot_name(slot *slot) { return hotplug_slot_name(slot->hotplug_slot); }

// The HS_CSR's position in the slot's function 0, or 0 without a
// hot-swap capability.
int hs_csr_position(slot *slot)
{
	const int cap = pci_bus_find_capability(slot->bus, slot->devfn, PCI_CAP_ID_CHSWP);
	return cap ? cap + HS_CSR_OFFSET : 0;
}

// Reads the HS_CSR into *value: its position, or 0 when there is no
// capability or the read failed.
int read_hs_csr(slot *slot, u16 *value)
{
	const int pos = hs_csr_position(slot);
	if (!pos || pci_bus_read_config_word(slot->bus, slot->devfn, pos, value))
		return 0;
	return pos;
}

// Switches LOO; what the "on" and "off" routines share.
int set_led(slot *slot, bool on)
{
	u16 hs_csr = 0;
	const int pos = read_hs_csr(slot, &hs_csr);
	if (!pos)
		return -ENODEV;
	if (hs_csr_loo(hs_csr) == on)
		return 0;
	if (pci_bus_write_config_word(slot->bus, slot->devfn, pos, hs_csr_set_loo(hs_csr, on))) {
		printk(KERN_ERR "%s: Could not %s LOO for slot %s\n", MY_NAME, on ? "set" : "clear", slot_name(slot));
		return -ENODEV;
	}
	return 0;
}

} // namespace

u16 cpci_get_hs_csr(slot *slot)
{
	u16 hs_csr = 0;
	return read_hs_csr(slot, &hs_csr) ? hs_csr : HS_CSR_ABSENT;
}

int cpci_check_and_clear_ins(slot *slot)
{
	u16 hs_csr = 0;
	const int pos = read_hs_csr(slot, &hs_csr);
	if (!pos || !hs_csr_ins(hs_csr))
		return 0;
	// Writing back what was read clears INS.
	return pci_bus_write_config_word(slot->bus, slot->devfn, pos, hs_csr) ? 0 : 1;
}

int cpci_check_ext(slot *slot)
{
	u16 hs_csr = 0;
	return read_hs_csr(slot, &hs_csr) && hs_csr_ext(hs_csr) ? 1 : 0;
}

int cpci_clear_ext(slot *slot)
{
	u16 hs_csr = 0;
	const int pos = read_hs_csr(slot, &hs_csr);
	if (!pos)
		return -ENODEV;
	if (hs_csr_ext(hs_csr) && pci_bus_write_config_word(slot->bus, slot->devfn, pos, hs_csr))
		return -ENODEV;
	return 0;
}

int cpci_led_on(slot *slot) { return set_led(slot, true); }

int cpci_led_off(slot *slot) { return set_led(slot, false); }

u8 cpci_get_attention_status(slot *slot)
{
	u16 hs_csr = 0;
	return read_hs_csr(slot, &hs_csr) && hs_csr_loo(hs_csr) ? 1 : 0;
}

int cpci_set_attention_status(slot *slot, int status)
{
	u16 hs_csr = 0;
	const int pos = read_hs_csr(slot, &hs_csr);
	if (!pos)
		return 0;
	// A pending INS or EXT is not written back (which would clear it).
	pci_bus_write_config_word(slot->bus, slot->devfn, pos, hs_csr_set_loo(hs_csr, status != 0));
	return 0;
}

int cpci_configure_slot(slot *slot)
{
	dbg("%s: %s - enter\n", MY_NAME, "cpci_configure_slot");
	int ret = 0;
	{
		MutexGuard guard(pci_rescan_remove_lock);
		if (!slot->dev) {
			dbg("%s: pci_dev null, finding %02x:%02x:%x\n", MY_NAME, slot->bus->number, PCI_SLOT(slot->devfn),
			    PCI_FUNC(slot->devfn));
			slot->dev = pci_get_slot(slot->bus, slot->devfn);
		}
		if (!slot->dev) {
			dbg("%s: pci_dev still null\n", MY_NAME);
			// Makes devices of every function, though only function 0
			// is looked for.
			const int n = pci_scan_slot(slot->bus, static_cast<int>(slot->devfn));
			dbg("%s: %s: pci_scan_slot returned %d\n", MY_NAME, "cpci_configure_slot", n);
			slot->dev = pci_get_slot(slot->bus, slot->devfn);
		}
		if (!slot->dev) {
			printk(KERN_ERR "%s: Could not find PCI device for slot %02x\n", MY_NAME, slot->number);
			ret = -ENODEV;
		} else {
			struct pci_bus *parent = slot->dev->bus;
			struct pci_dev *dev;
			list_for_each_entry(dev, &parent->devices, bus_list) {
				if (PCI_SLOT(dev->devfn) == PCI_SLOT(slot->devfn) && pci_dev_is_bridge(dev))
					pci_hp_add_bridge(dev);
			}
			// A board on a root bus has no bridge above it to size.
			if (parent->self)
				pci_assign_unassigned_bridge_resources(parent->self);
			else
				pci_assign_unassigned_bus_resources(parent);
			pci_bus_add_devices(parent);
		}
	}
	dbg("%s: %s - exit\n", MY_NAME, "cpci_configure_slot");
	return ret;
}

int cpci_unconfigure_slot(slot *slot)
{
	dbg("%s: %s - enter\n", MY_NAME, "cpci_unconfigure_slot");
	if (!slot->dev) {
		printk(KERN_ERR "%s: No device for slot %02x\n\n", MY_NAME, slot->number);
		return -ENODEV;
	}
	{
		MutexGuard guard(pci_rescan_remove_lock);
		struct pci_dev *dev, *temp;
		list_for_each_entry_safe(dev, temp, &slot->bus->devices, bus_list) {
			if (PCI_SLOT(dev->devfn) != PCI_SLOT(slot->devfn))
				continue;
			pci_dev_get(dev);
			pci_stop_and_remove_bus_device(dev);
			pci_dev_put(dev);
		}
		pci_dev_put(slot->dev);
		slot->dev = nullptr;
	}
	dbg("%s: %s - exit\n", MY_NAME, "cpci_unconfigure_slot");
	return 0;
}

} // namespace cpci
