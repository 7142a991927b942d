// PCI host bridges in the ACPI namespace: finding the root record of a
// host bridge's device, and the "_OSC" requests through which drivers ask
// the platform for control bits of an attached bridge. Attaching bridges
// (the record's creation, the first "_OSC" and the root bus scan) belongs
// to the root bridge scan handler; until it attaches a bridge, its device
// has no record and the lookup says so.
#include <acpi/acpi_bus.h>
#include <varno/device.h>
#include <varno/export.h>
#include <varno/list.h>
#include <varno/lockdep.h>
#include <varno/mutex.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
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

// Serialises every "_OSC" evaluation and the updates of a root's
// osc_support_set and osc_control_set.
constinit DEFINE_MUTEX(osc_lock);

constexpr char pci_osc_uuid_str[] = "33DB4D5B-1FF7-401C-9657-7441C03DD766";

// Names of the control bits, bit 0 first.
constexpr const char *pci_osc_control_bit[] = {"PCIeHotplug", "SHPCHotplug", "PME", "AER", "PCIeCapability"};

// "_OSC: msg [names]" on the bridge's device, the names of the bits set in
// word in table order, cut at 80 bytes.
void decode_osc_control(struct acpi_pci_root *root, const char *msg, u32 word)
{
	char buf[80];
	size_t len = 0;
	buf[0] = '\0';
	for (unsigned int i = 0; i < sizeof(pci_osc_control_bit) / sizeof(pci_osc_control_bit[0]); i++) {
		if (!(word & (1u << i)) || len >= sizeof(buf) - 1)
			continue;
		const int n = snprintf(buf + len, sizeof(buf) - len, "%s%s", len ? " " : "", pci_osc_control_bit[i]);
		len = n < 0 ? len : len + static_cast<size_t>(n);
	}
	dev_info(&root->device->dev, "_OSC: %s [%s]\n", msg, buf);
}

// Evaluates the PCI "_OSC" with the three words; the control word the
// firmware answered in *retval.
acpi_status acpi_pci_run_osc(acpi_handle handle, u32 capbuf[3], u32 *retval)
{
	struct acpi_osc_context context = {pci_osc_uuid_str, 1, {3 * sizeof(u32), capbuf}, {0, nullptr}};
	const acpi_status status = acpi_run_osc(handle, &context);
	if (ACPI_SUCCESS(status)) {
		memcpy(retval, static_cast<u8 *>(context.ret.pointer) + 2 * sizeof(u32), sizeof(u32));
		kfree(context.ret.pointer);
	}
	return status;
}

acpi_status acpi_pci_query_osc_locked(struct acpi_pci_root *root, u32 support, u32 *control)
{
	lockdep_assert_held(&osc_lock);
	u32 capbuf[3] = {ACPI_OSC_QUERY, support | root->osc_support_set,
			 (*control & ACPI_OSC_PCI_CONTROL_VALID) | root->osc_control_set};
	u32 result = 0;
	const acpi_status status = acpi_pci_run_osc(root->device->handle, capbuf, &result);
	if (ACPI_SUCCESS(status)) {
		root->osc_support_set = capbuf[1];
		*control = result;
	}
	return status;
}

} // namespace

extern "C" bool acpi_is_root_bridge(acpi_handle handle)
{
	struct acpi_device *device = nullptr;
	return !acpi_bus_get_device(handle, &device) && device && acpi_is_root_bridge_device(device);
}
EXPORT_SYMBOL_GPL(acpi_is_root_bridge);

extern "C" acpi_status acpi_pci_osc_control_set(acpi_handle handle, u32 *mask, u32 req)
{
	if (!mask)
		return AE_BAD_PARAMETER;
	u32 ctrl = *mask & ACPI_OSC_PCI_CONTROL_VALID;
	if ((ctrl & req) != req)
		return AE_TYPE;
	struct acpi_pci_root *root = acpi_pci_find_root(handle);
	if (!root)
		return AE_NOT_EXIST;
	MutexGuard guard(osc_lock);
	*mask = ctrl | root->osc_control_set;
	// Granted bits stay granted: nothing to ask for.
	if ((root->osc_control_set & ctrl) == ctrl)
		return AE_OK;
	// Narrow the request to what the platform offers.
	while (*mask) {
		if (acpi_status status = acpi_pci_query_osc_locked(root, root->osc_support_set, mask); ACPI_FAILURE(status))
			return status;
		if (ctrl == *mask)
			break;
		decode_osc_control(root, "platform does not support", ctrl & ~*mask);
		ctrl = *mask;
	}
	if ((ctrl & req) != req) {
		decode_osc_control(root, "not requesting control; platform does not support", req & ~ctrl);
		return AE_SUPPORT;
	}
	u32 capbuf[3] = {0, root->osc_support_set, ctrl};
	const acpi_status status = acpi_pci_run_osc(handle, capbuf, mask);
	if (ACPI_SUCCESS(status))
		root->osc_control_set = *mask;
	return status;
}
EXPORT_SYMBOL(acpi_pci_osc_control_set);

extern "C" struct acpi_pci_root *acpi_pci_find_root(acpi_handle handle)
{
	struct acpi_device *device = nullptr;
	if (acpi_bus_get_device(handle, &device) || !device || !acpi_is_root_bridge_device(device))
		return nullptr;
	return static_cast<struct acpi_pci_root *>(acpi_driver_data(device));
}
EXPORT_SYMBOL_GPL(acpi_pci_find_root);
