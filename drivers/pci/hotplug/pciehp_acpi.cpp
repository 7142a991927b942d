// How native PCIe hotplug finds its slots: "pcie" takes every hot-plug
// capable port, "acpi" only ports whose firmware object marks a slot
// below them as ejectable, and "auto" decides once at start-up with a
// probe-only pass over the ports: ACPI when a port is ejectable and
// physical slot numbers repeat (the numbers cannot name the slots).
#include <acpi/acpi_bus.h>
#include <varno/errno.h>
#include <varno/list.h>
#include <varno/pci.h>
#include <varno/pci_hotplug.h>
#include <varno/pcie_port.h>
#include <varno/printk.h>
#include <varno/slab.h>

#include "pciehp.h"

extern "C" char *pciehp_detect_mode;

namespace {

using pciehp_rules::DetectMode;

constexpr char MY_NAME[] = "pciehp";

constinit DetectMode slot_detection_mode = DetectMode::pcie;

// The records of the probe-only pass; only pciehp_acpi_slot_detection_init
// touches them, once, from the initcall (driver registration runs the
// probes in its own context, one at a time).
struct dummy_slot {
	u32 number;
	struct list_head list;
};
constinit LIST_HEAD(dummy_slots);
constinit int dup_slot_id = 0;
constinit bool acpi_slot_detected = false;

int dummy_probe(struct pcie_device *dev)
{
	struct pci_dev *pdev = dev->port;
	u32 slot_cap = 0;
	pcie_capability_read_dword(pdev, PCI_EXP_SLTCAP, &slot_cap);
	const u32 slot_no = slot_cap >> 19;
	struct dummy_slot *slot;
	list_for_each_entry(slot, &dummy_slots, list)
		if (slot->number == slot_no)
			dup_slot_id++;
	slot = static_cast<struct dummy_slot *>(kzalloc(sizeof(struct dummy_slot), GFP_KERNEL));
	if (!slot)
		return -ENOMEM;
	slot->number = slot_no;
	list_add_tail(&slot->list, &dummy_slots);
	if (!acpi_slot_detected && acpi_pci_detect_ejectable(ACPI_HANDLE(&pdev->dev)))
		acpi_slot_detected = true;
	// Never bind: the real driver comes later.
	return -ENODEV;
}

DetectMode select_detection_policy(void)
{
	auto *dummy = static_cast<struct pcie_port_service_driver *>(
		kzalloc(sizeof(struct pcie_port_service_driver), GFP_KERNEL));
	if (!dummy)
		return DetectMode::acpi;
	dummy->name = "pciehp_dummy";
	dummy->probe = dummy_probe;
	dummy->port_type = PCIE_PORT_TYPE_ANY;
	dummy->service = PCIE_PORT_SERVICE_HP;
	const int retval = pcie_port_service_register(dummy);
	if (!retval)
		pcie_port_service_unregister(dummy);
	kfree(dummy);
	struct dummy_slot *slot, *tmp;
	list_for_each_entry_safe(slot, tmp, &dummy_slots, list) {
		list_del(&slot->list);
		kfree(slot);
	}
	return pciehp_rules::auto_mode(retval != 0, acpi_slot_detected, dup_slot_id);
}

} // namespace

extern "C" {

int pciehp_acpi_slot_detection_init(void)
{
	const pciehp_rules::DetectChoice choice = pciehp_rules::detect_mode(pciehp_detect_mode);
	if (choice.bad)
		printk(KERN_WARNING "%s: bad specifier '%s' for pciehp_detect_mode. Use default\n", MY_NAME,
		       pciehp_detect_mode);
	slot_detection_mode = choice.mode;
	if (slot_detection_mode == DetectMode::automatic)
		slot_detection_mode = select_detection_policy();
	if (slot_detection_mode == DetectMode::acpi)
		printk(KERN_INFO "%s: Using ACPI for slot detection.\n", MY_NAME);
	return 0;
}

bool pciehp_acpi_mode(void) { return slot_detection_mode == DetectMode::acpi; }

// In "acpi" mode a port whose companion is not ejectable is refused.
int pciehp_acpi_slot_detection_check(struct pci_dev *dev)
{
	if (slot_detection_mode != DetectMode::acpi)
		return 0;
	return acpi_pci_detect_ejectable(ACPI_HANDLE(&dev->dev)) ? 0 : -ENODEV;
}

} // extern "C"
