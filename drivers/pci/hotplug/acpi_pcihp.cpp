// The ACPI routines every hot-plug driver uses: the platform's hotplug
// parameters from "_HPX" or "_HPP" on the device's bridge or an ancestor,
// asking the firmware for control of hotplug hardware ("_OSC" on the root
// bridge, else "OSHP" up the namespace), and whether a namespace object is
// an ejectable PCI slot.
#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "pci_hotplug."

#include "acpiphp_rules.h"

#include <acpi/acpi_bus.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/moduleparam.h>
#include <varno/pci.h>
#include <varno/pci_hotplug.h>
#include <varno/printk.h>
#include <varno/stdarg.h>
#include <varno/string.h>

using namespace acpiphp_rules;

namespace {

constexpr const char *MY_NAME = "acpi_pcihp";

// Debug messages of the firmware-control routine.
constinit bool debug_acpi;

__printf(1, 2) void pcihp_dbg(const char *fmt, ...)
{
	if (!debug_acpi)
		return;
	va_list args;
	va_start(args, fmt);
	vprintk_emit(0, LOGLEVEL_DEBUG, nullptr, 0, fmt, args);
	va_end(args);
}

// The full path of a node, or "<n/a>".
struct NodePath {
	char text[128];
	explicit NodePath(acpi_handle handle)
	{
		struct acpi_buffer buffer = {sizeof(text), text};
		if (!handle || ACPI_FAILURE(acpi_get_name(handle, ACPI_FULL_PATHNAME, &buffer)))
			strlcpy(text, "<n/a>", sizeof(text));
	}
};

// The namespace object of a bus's bridge: the host bridge's for a root
// bus, the bridge device's otherwise.
acpi_handle bridge_handle(struct pci_bus *bus) { return bus->bridge ? ACPI_HANDLE(bus->bridge) : nullptr; }

// The caller's room for a method's result: one object, whose package
// elements stay the method's.
acpi_status evaluate_object(acpi_handle handle, const char *method, union acpi_object *result)
{
	memset(result, 0, sizeof(*result));
	struct acpi_buffer buffer = {sizeof(*result), result};
	return acpi_evaluate_object(handle, method, nullptr, &buffer);
}

acpi_status acpi_run_hpx(acpi_handle handle, struct hotplug_params *hpx)
{
	memset(hpx, 0, sizeof(*hpx));
	union acpi_object package;
	if (acpi_status status = evaluate_object(handle, "_HPX", &package); ACPI_FAILURE(status))
		return status;
	const HpxOutcome outcome = decode_hpx(&package, hpx);
	switch (outcome.result) {
	case HpxResult::ok:
		return AE_OK;
	case HpxResult::bad_revision: {
		constexpr const char *routines[] = {"decode_type0_hpx_record", "decode_type1_hpx_record",
						    "decode_type2_hpx_record"};
		printk(KERN_WARNING "%s: Type %d Revision %d record not supported\n", routines[outcome.type],
		       static_cast<int>(outcome.type), static_cast<int>(outcome.revision));
		return AE_ERROR;
	}
	case HpxResult::unknown_type:
		printk(KERN_ERR "%s: Type %d record not supported\n", "acpi_run_hpx", static_cast<int>(outcome.type));
		return AE_ERROR;
	case HpxResult::malformed:
		break;
	}
	return AE_ERROR;
}

acpi_status acpi_run_hpp(acpi_handle handle, struct hotplug_params *hpp)
{
	memset(hpp, 0, sizeof(*hpp));
	union acpi_object package;
	if (acpi_status status = evaluate_object(handle, "_HPP", &package); ACPI_FAILURE(status))
		return status;
	return decode_hpp(&package, hpp) ? AE_OK : AE_ERROR;
}

acpi_status acpi_run_oshp(acpi_handle handle)
{
	const NodePath path(handle);
	const acpi_status status = acpi_evaluate_object(handle, "OSHP", nullptr, nullptr);
	if (ACPI_FAILURE(status)) {
		if (status != AE_NOT_FOUND)
			printk(KERN_ERR "%s:%s OSHP fails=0x%x\n", "acpi_run_oshp", path.text, status);
		else
			pcihp_dbg("%s: %s: %s:%s OSHP not found\n", MY_NAME, "acpi_get_hp_hw_control_from_firmware",
				  "acpi_run_oshp", path.text);
	} else {
		pcihp_dbg("%s:%s OSHP passes\n", "acpi_run_oshp", path.text);
	}
	return status;
}

// The root bridge's namespace object, found from the root bus above dev.
acpi_handle root_bridge_handle(struct pci_dev *dev)
{
	struct pci_bus *bus = dev->bus;
	while (bus->parent)
		bus = bus->parent;
	return bridge_handle(bus);
}

// The next object up from handle for the searches that end at a root
// bridge: null at a root bridge or when there is no parent.
acpi_handle parent_below_root_bridge(acpi_handle handle)
{
	acpi_handle parent = nullptr;
	if (acpi_is_root_bridge(handle) || ACPI_FAILURE(acpi_get_parent(handle, &parent)))
		return nullptr;
	return parent;
}

bool pcihp_is_ejectable(acpi_handle handle)
{
	unsigned long long removable = 0;
	const bool has_adr = acpi_has_method(handle, "_ADR");
	const bool has_ej0 = has_adr && acpi_has_method(handle, "_EJ0");
	const bool rmv = has_adr && !has_ej0 && ACPI_SUCCESS(acpi_evaluate_integer(handle, "_RMV", nullptr, &removable));
	return slot_object_ejectable(has_adr, has_ej0, rmv, removable);
}

acpi_status check_hotplug(acpi_handle handle, u32, void *context, void **)
{
	if (!pcihp_is_ejectable(handle))
		return AE_OK;
	*static_cast<int *>(context) = 1;
	return AE_CTRL_TERMINATE;
}

} // namespace

module_param_named(debug_acpi, debug_acpi, bool, 0644);

extern "C" {

int pci_get_hp_params(struct pci_dev *dev, struct hotplug_params *hpp)
{
	acpi_handle handle = nullptr;
	for (struct pci_bus *pbus = dev->bus; pbus && !handle; pbus = pbus->parent)
		handle = bridge_handle(pbus);
	for (; handle; handle = parent_below_root_bridge(handle)) {
		if (ACPI_SUCCESS(acpi_run_hpx(handle, hpp)) || ACPI_SUCCESS(acpi_run_hpp(handle, hpp)))
			return 0;
	}
	return -ENODEV;
}
EXPORT_SYMBOL_GPL(pci_get_hp_params);

int acpi_get_hp_hw_control_from_firmware(struct pci_dev *dev, u32 flags)
{
	constexpr const char *ROUTINE = "acpi_get_hp_hw_control_from_firmware";
	if (!(flags & ACPI_OSC_SHPC_HOTPLUG_CONTROL)) {
		printk(KERN_ERR "%s: Invalid flags %u specified!\n", MY_NAME, flags);
		return -EINVAL;
	}
	// Only the SHPC bit is asked for.
	flags &= ACPI_OSC_SHPC_HOTPLUG_CONTROL;

	acpi_handle handle = root_bridge_handle(dev);
	if (handle) {
		const NodePath path(handle);
		pcihp_dbg("%s: %s: Trying to get hotplug control for %s\n", MY_NAME, ROUTINE, path.text);
		const acpi_status status = acpi_pci_osc_control_set(handle, &flags, flags);
		if (ACPI_SUCCESS(status)) {
			pcihp_dbg("%s: %s: Gained control for hotplug HW for pci %s (%s)\n", MY_NAME, ROUTINE,
				  dev_name(&dev->dev), path.text);
			return 0;
		}
		if (status == AE_SUPPORT) {
			pcihp_dbg("%s: %s: Cannot get control of hotplug hardware for pci %s\n", MY_NAME, ROUTINE,
				  dev_name(&dev->dev));
			return -ENODEV;
		}
	}

	// The device's own object, else that of the nearest bridge above it.
	handle = ACPI_HANDLE(&dev->dev);
	for (struct pci_bus *bus = dev->bus; !handle && bus; bus = bus->parent)
		handle = bridge_handle(bus);
	for (; handle; handle = parent_below_root_bridge(handle)) {
		const NodePath path(handle);
		pcihp_dbg("%s: %s: Trying to get hotplug control for %s \n", MY_NAME, ROUTINE, path.text);
		if (ACPI_SUCCESS(acpi_run_oshp(handle))) {
			pcihp_dbg("%s: %s: Gained control for hotplug HW for pci %s (%s)\n", MY_NAME, ROUTINE,
				  dev_name(&dev->dev), path.text);
			return 0;
		}
	}
	pcihp_dbg("%s: %s: Cannot get control of hotplug hardware for pci %s\n", MY_NAME, ROUTINE,
		  dev_name(&dev->dev));
	return -ENODEV;
}
EXPORT_SYMBOL(acpi_get_hp_hw_control_from_firmware);

int acpi_pci_check_ejectable(struct pci_bus *pbus, void *handle)
{
	acpi_handle bridge = bridge_handle(pbus);
	if (!bridge || !handle)
		return 0;
	acpi_handle parent = nullptr;
	if (ACPI_FAILURE(acpi_get_parent(handle, &parent)) || parent != bridge)
		return 0;
	return pcihp_is_ejectable(handle) ? 1 : 0;
}
EXPORT_SYMBOL_GPL(acpi_pci_check_ejectable);

int acpi_pci_detect_ejectable(void *handle)
{
	int found = 0;
	if (!handle)
		return found;
	acpi_walk_namespace(ACPI_TYPE_DEVICE, handle, 1, check_hotplug, nullptr, &found, nullptr);
	return found;
}
EXPORT_SYMBOL_GPL(acpi_pci_detect_ejectable);

} // extern "C"
