// PCI host bridges in the ACPI namespace: finding the root record of a
// host bridge's device. Attaching bridges (the record's creation, "_OSC"
// and the root bus scan) belongs to the root bridge scan handler; until
// it attaches a bridge, its device has no record and the lookup says so.
#include <acpi/acpi_bus.h>
#include <varno/export.h>
#include <varno/list.h>
#include <varno/string.h>

namespace {

// The ids of PCI and PCI Express host bridges.
constexpr const char *root_device_ids[] = {"PNP0A03", "PNP0A08"};

bool acpi_is_root_bridge_device(struct acpi_device *device)
{
	struct acpi_hardware_id *hwid;
	list_for_each_entry(hwid, &device->pnp.ids, list)
		for (const char *id : root_device_ids)
			if (!strcmp(hwid->id, id))
				return true;
	return false;
}

} // namespace

extern "C" struct acpi_pci_root *acpi_pci_find_root(acpi_handle handle)
{
	struct acpi_device *device = nullptr;
	if (acpi_bus_get_device(handle, &device) || !device || !acpi_is_root_bridge_device(device))
		return nullptr;
	return static_cast<struct acpi_pci_root *>(acpi_driver_data(device));
}
EXPORT_SYMBOL_GPL(acpi_pci_find_root);
