// PCI host bridges in the ACPI namespace: the root bridge scan handler
// that attaches each one (its segment and bus range, the "_OSC"
// negotiation of PCI Express control, the root bus scan through the x86
// PCI code and the adding of the devices found), the lookups from an ACPI
// node to its root record or PCI device, and the "_OSC" requests through
// which drivers ask the platform for further control bits.
//
// Attach and detach run under acpi_scan_lock; osc_lock is taken around
// every "_OSC" evaluation and the update of a root's two masks; the bus's
// devices are added and removed under the PCI rescan-and-remove lock.
#include <acpi/acpi_bus.h>
#include <asm/pci_x86.h>
#include <varno/acpi.h>
#include <varno/aer.h>
#include <varno/device.h>
#include <varno/errno.h>
#include <varno/kernel.h>
#include <varno/msi.h>
#include <varno/pci-acpi.h>
#include <varno/pci.h>
#include <varno/pci_aspm.h>
#include <varno/pcie_port.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/list.h>
#include <varno/lockdep.h>
#include <varno/mutex.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>

#include "pci_irq.h"
#include "pci_irq_rules.h"

// The hardware-error source table is read before the first root bridge
// attaches (its AER records are consulted by the bridge's "_OSC").
extern "C" void acpi_hest_init(void) __attribute__((weak));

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

// "_OSC: msg [names]" on the bridge's device, the names of the bits set in
// word in table order, cut at 80 bytes.
void decode_osc_bits(struct acpi_pci_root *root, const char *msg, u32 word, const char *const *names)
{
	char buf[80];
	pci_irq_rules::osc_bit_names(names, word, buf, sizeof(buf));
	dev_info(&root->device->dev, "_OSC: %s [%s]\n", msg, buf);
}

void decode_osc_control(struct acpi_pci_root *root, const char *msg, u32 word)
{
	decode_osc_bits(root, msg, word, pci_irq_rules::osc_control_names);
}

void decode_osc_support(struct acpi_pci_root *root, const char *msg, u32 word)
{
	decode_osc_bits(root, msg, word, pci_irq_rules::osc_support_names);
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

namespace {

using namespace pci_irq_rules;

// Of the FADT's IA-PC boot flags: the platform forbids the system's
// control of ASPM.
constexpr u16 FADT_BOOT_NO_ASPM = 0x10;

// Bridges attached so far; the x86 set-up routes by "_PRT" only when
// there is one.
constinit int attached_roots;

u32 get_root_bridge_busnr_callback(struct acpi_resource *resource, void *data)
{
	auto *res = static_cast<struct resource *>(data);
	acpi_resource_address64 address{};
	if (ACPI_FAILURE(acpi_resource_to_address64(resource, &address)))
		return AE_OK;
	if (address.resource_type == ACPI_BUS_NUMBER_RANGE && address.address_length > 0) {
		res->start = address.minimum;
		res->end = address.minimum + address.address_length - 1;
	}
	return AE_OK;
}

acpi_status try_get_root_bridge_busnr(acpi_handle handle, struct resource *res)
{
	res->start = ~static_cast<resource_size_t>(0);
	res->end = ~static_cast<resource_size_t>(0);
	res->flags = RESF_BUS;
	const acpi_status status = acpi_walk_resources(handle, "_CRS", get_root_bridge_busnr_callback, res);
	if (ACPI_FAILURE(status))
		return status;
	if (res->start == ~static_cast<resource_size_t>(0))
		return AE_ERROR;
	return AE_OK;
}

// The first "_OSC" of a bridge: the query with the support word; the
// control word it answers is not used here.
acpi_status acpi_pci_osc_support(struct acpi_pci_root *root, u32 flags)
{
	MutexGuard guard(osc_lock);
	u32 control = root->osc_control_set;
	return acpi_pci_query_osc_locked(root, flags, &control);
}

void negotiate_os_control(struct acpi_pci_root *root, bool *no_aspm, bool *fadt_no_aspm)
{
	const u32 support = osc_support_word(pci_ext_cfg_avail(), pcie_aspm_support_enabled(), pci_msi_enabled());
	decode_osc_support(root, "OS supports", support);
	acpi_status status = acpi_pci_osc_support(root, support);
	if (ACPI_FAILURE(status)) {
		dev_info(&root->device->dev, "_OSC failed (%s); disabling ASPM\n", acpi_format_exception(status));
		*no_aspm = true;
		return;
	}
	if (pcie_ports_disabled) {
		dev_info(&root->device->dev, "PCIe port services disabled; not requesting _OSC control\n");
		return;
	}
	if ((support & OSC_NATIVE_REQUIRED) != OSC_NATIVE_REQUIRED) {
		decode_osc_support(root, "not requesting OS control; OS requires", OSC_NATIVE_REQUIRED);
		return;
	}
	const bool aer = pci_aer_available();
	const bool firmware_first = aer && aer_acpi_firmware_first();
	if (firmware_first)
		dev_info(&root->device->dev, "PCIe AER handled by firmware\n");
	const u32 request = osc_control_request(support, aer, firmware_first);
	u32 control = request;
	status = acpi_pci_osc_control_set(root->device->handle, &control, OSC_PCIE_CAPABILITY_CONTROL);
	if (ACPI_SUCCESS(status)) {
		decode_osc_control(root, "OS now controls", control);
		if (acpi_gbl_FADT.boot_flags & FADT_BOOT_NO_ASPM)
			*fadt_no_aspm = true;
	} else {
		decode_osc_control(root, "OS requested", request);
		decode_osc_control(root, "platform willing to grant", control);
		dev_info(&root->device->dev, "_OSC failed (%s); disabling ASPM\n", acpi_format_exception(status));
		*no_aspm = true;
	}
}

int acpi_pci_root_add(struct acpi_device *device, const struct acpi_device_id *)
{
	acpi_handle handle = device->handle;
	auto *root = static_cast<struct acpi_pci_root *>(kzalloc(sizeof(struct acpi_pci_root), GFP_KERNEL));
	if (!root)
		return -ENOMEM;
	unsigned long long segment = 0;
	acpi_status status = acpi_evaluate_integer(handle, "_SEG", nullptr, &segment);
	if (ACPI_FAILURE(status) && status != AE_NOT_FOUND) {
		dev_err(&device->dev, "can't evaluate _SEG\n");
		kfree(root);
		return -ENODEV;
	}
	if (ACPI_FAILURE(status))
		segment = 0;
	root->secondary.flags = RESF_BUS;
	status = try_get_root_bridge_busnr(handle, &root->secondary);
	if (ACPI_FAILURE(status)) {
		// No range: the bridge decodes every bus from its first one.
		root->secondary.end = 0xFF;
		dev_warn(&device->dev, "[Firmware Bug]: no secondary bus range in _CRS\n");
		unsigned long long bus = 0;
		status = acpi_evaluate_integer(handle, "_BBN", nullptr, &bus);
		if (ACPI_SUCCESS(status)) {
			root->secondary.start = bus;
		} else if (status == AE_NOT_FOUND) {
			root->secondary.start = 0;
		} else {
			dev_err(&device->dev, "can't evaluate _BBN\n");
			kfree(root);
			return -ENODEV;
		}
	}
	// A bus range beyond the 256 buses of one segment is cut to it.
	if (root->secondary.start > 0xFF)
		root->secondary.start = 0xFF;
	if (root->secondary.end > 0xFF || root->secondary.end < root->secondary.start)
		root->secondary.end = 0xFF;
	root->device = device;
	root->segment = static_cast<u16>(segment & 0xFFFF);
	strcpy(acpi_device_name(device), "PCI Root Bridge");
	strcpy(acpi_device_class(device), "pci_bridge");
	device->driver_data = root;
	pr_info("ACPI: %s [%s] (domain %04x %pR)\n", acpi_device_name(device), device->pnp.bus_id,
		root->segment, &root->secondary);
	root->mcfg_addr = acpi_pci_root_get_mcfg_addr(handle);

	bool no_aspm = false;
	bool fadt_no_aspm = false;
	negotiate_os_control(root, &no_aspm, &fadt_no_aspm);

	root->bus = pci_acpi_scan_root(root);
	if (!root->bus) {
		dev_err(&device->dev, "Bus %04x:%02x not present in PCI namespace\n", root->segment,
			static_cast<unsigned int>(root->secondary.start));
		device->driver_data = nullptr;
		kfree(root);
		return -ENODEV;
	}
	if (fadt_no_aspm) {
		dev_info(&device->dev, "Disabling ASPM (FADT indicates it is unsupported)\n");
		pcie_clear_aspm(root->bus);
	}
	if (no_aspm)
		pcie_no_aspm();
	pci_acpi_add_bus_pm_notifier(device, root->bus);
	if (device->wakeup.flags.run_wake)
		pci_root_host_bridge(root->bus)->dev.power.run_wake = true;
	if (system_state != SYSTEM_BOOTING) {
		pcibios_resource_survey_bus(root->bus);
		pci_assign_unassigned_root_bus_resources(root->bus);
	}
	{
		MutexGuard guard(pci_rescan_remove_lock);
		pci_bus_add_devices(root->bus);
	}
	attached_roots++;
	return 1;
}

void acpi_pci_root_remove(struct acpi_device *device)
{
	auto *root = static_cast<struct acpi_pci_root *>(acpi_driver_data(device));
	if (!root)
		return;
	{
		MutexGuard guard(pci_rescan_remove_lock);
		pci_stop_root_bus(root->bus);
		pci_root_host_bridge(root->bus)->dev.power.run_wake = false;
		pci_acpi_remove_bus_pm_notifier(device);
		pci_remove_root_bus(root->bus);
	}
	device->driver_data = nullptr;
	attached_roots--;
	kfree(root);
}

int acpi_pci_root_scan_dependent(struct acpi_device *adev)
{
	acpiphp_check_host_bridge(adev);
	return 0;
}

constexpr struct acpi_device_id root_device_id_table[] = {{"PNP0A03", 0}, {"", 0}};

struct acpi_scan_handler pci_root_handler = {
	root_device_id_table, {nullptr, nullptr}, nullptr, acpi_pci_root_add, acpi_pci_root_remove, nullptr, nullptr, {},
};

// With PCI through ACPI off the bridges stay unattached, yet they are no
// platform devices either: their "_CRS" holds the bus's windows, which as
// a device's resources would shut the legacy scan's functions out of the
// address space. A handler without attach keeps them so.
struct acpi_scan_handler pci_root_unattached_handler = {
	root_device_id_table, {nullptr, nullptr}, nullptr, nullptr, nullptr, nullptr, nullptr, {},
};

} // namespace

extern "C" {

void __init acpi_pci_root_init(void)
{
	if (acpi_hest_init)
		acpi_hest_init();
	if (acpi_pci_disabled) {
		acpi_scan_add_handler(&pci_root_unattached_handler);
		return;
	}
	pci_acpi_crs_quirks();
	pci_root_handler.hotplug.enabled = true;
	pci_root_handler.hotplug.scan_dependent = acpi_pci_root_scan_dependent;
	acpi_scan_add_handler_with_hotplug(&pci_root_handler, "pci_root");
}

bool acpi_pci_roots_attached(void) { return attached_roots > 0; }

struct pci_dev *acpi_get_pci_dev(acpi_handle handle)
{
	// The nodes from handle up to (not including) the root bridge.
	constexpr int MAX_DEPTH = 32;
	acpi_handle path[MAX_DEPTH];
	int depth = 0;
	acpi_handle node = handle;
	while (!acpi_is_root_bridge(node)) {
		if (depth == MAX_DEPTH)
			return nullptr;
		path[depth++] = node;
		acpi_handle parent = nullptr;
		if (ACPI_FAILURE(acpi_get_parent(node, &parent)) || !parent)
			return nullptr;
		node = parent;
	}
	// A root bridge itself is no PCI function.
	if (!depth)
		return nullptr;
	struct acpi_pci_root *root = acpi_pci_find_root(node);
	if (!root || !root->bus)
		return nullptr;
	struct pci_bus *pbus = root->bus;
	struct pci_dev *pdev = nullptr;
	for (int i = depth - 1; i >= 0; i--) {
		unsigned long long adr = 0;
		if (ACPI_FAILURE(acpi_evaluate_integer(path[i], "_ADR", nullptr, &adr)))
			return nullptr;
		pdev = pci_get_slot(pbus, adr_devfn(adr));
		if (!pdev || path[i] == handle)
			return pdev;
		pbus = pdev->subordinate;
		pci_dev_put(pdev);
		if (!pbus) {
			dev_dbg(&root->device->dev, "Not a PCI-to-PCI bridge\n");
			return nullptr;
		}
	}
	return nullptr;
}
EXPORT_SYMBOL_GPL(acpi_get_pci_dev);

} // extern "C"
