// The PnP ACPI protocol: ACPI namespace devices with PnP ids become PnP
// devices, with their "_CRS" resources and "_PRS" options, and are read
// again, programmed through "_SRS" and turned off through "_DIS".
#include <varno/acpi.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/string.h>

#include "pnpacpi.h"

extern "C" {
// Set by "pnpacpi=off".
int pnpacpi_disabled;
}

namespace {

// Devices made so far, also the number of the next one. Only start-up and
// the tests' own calls add devices, one at a time.
int num;

int __init pnpacpi_setup(char *str)
{
	if (!str)
		return 0;
	if (!strncmp(str, "off", 3))
		pnpacpi_disabled = 1;
	return 1;
}

// The PnP device's ACPI device: its companion, which must be the one it
// was made from.
struct acpi_device *pnp_companion(struct pnp_dev *dev, const char *operation)
{
	struct acpi_device *acpi_dev = ACPI_COMPANION(&dev->dev);
	if (!acpi_dev) {
		pr_debug("pnp %s: ACPI device not found in %s!\n", dev_name(&dev->dev), operation);
		return nullptr;
	}
	if (acpi_dev != dev->data) {
		static bool warned;
		if (!warned) {
			warned = true;
			dev_warn(&dev->dev, "ACPI companion differs from the device it was made from\n");
		}
		dev->data = acpi_dev;
	}
	return acpi_dev;
}

int pnpacpi_get_resources(struct pnp_dev *dev)
{
	dev_dbg(&dev->dev, "get resources\n");
	return pnpacpi_parse_allocated_resource(dev);
}

// Frees the "_SRS" template however the setting ends.
class TemplateBuffer {
public:
	TemplateBuffer() = default;
	~TemplateBuffer() { kfree(buffer_.pointer); }
	TemplateBuffer(const TemplateBuffer &) = delete;
	TemplateBuffer &operator=(const TemplateBuffer &) = delete;
	struct acpi_buffer *get() { return &buffer_; }

private:
	struct acpi_buffer buffer_ = {0, nullptr};
};

int pnpacpi_set_resources(struct pnp_dev *dev)
{
	dev_dbg(&dev->dev, "set resources\n");
	struct acpi_device *acpi_dev = pnp_companion(dev, "pnpacpi_set_resources");
	if (!acpi_dev)
		return -ENODEV;
	acpi_handle handle = acpi_dev->handle;
	if (acpi_has_method(handle, "_SRS")) {
		TemplateBuffer buffer;
		if (int ret = pnpacpi_build_resource_template(dev, buffer.get()))
			return ret;
		if (int ret = pnpacpi_encode_resources(dev, buffer.get()))
			return ret;
		if (ACPI_FAILURE(acpi_set_current_resources(handle, buffer.get())))
			return -EIO;
	}
	if (acpi_bus_power_manageable(handle))
		return acpi_bus_set_power(handle, ACPI_STATE_D0);
	return 0;
}

int pnpacpi_disable_resources(struct pnp_dev *dev)
{
	struct acpi_device *acpi_dev = pnp_companion(dev, "pnpacpi_disable_resources");
	if (!acpi_dev)
		return 0;
	// Its failure does not keep "_DIS" from running.
	if (acpi_bus_power_manageable(acpi_dev->handle))
		acpi_bus_set_power(acpi_dev->handle, ACPI_STATE_D3_COLD);
	const acpi_status status = acpi_evaluate_object(acpi_dev->handle, "_DIS", nullptr, nullptr);
	return ACPI_FAILURE(status) && status != AE_NOT_FOUND ? -ENODEV : 0;
}

bool pnpacpi_can_wakeup(struct pnp_dev *dev)
{
	struct acpi_device *acpi_dev = pnp_companion(dev, "pnpacpi_can_wakeup");
	if (!acpi_dev)
		return false;
	return acpi_bus_can_wakeup(acpi_dev->handle);
}

int pnpacpi_suspend(struct pnp_dev *dev, pm_message_t state)
{
	struct acpi_device *acpi_dev = pnp_companion(dev, "pnpacpi_suspend");
	if (!acpi_dev)
		return 0;
	if (dev->dev.power.can_wakeup) {
		if (int error = acpi_pm_device_sleep_wake(&dev->dev, device_may_wakeup(&dev->dev)))
			return error;
	}
	if (!acpi_bus_power_manageable(acpi_dev->handle))
		return 0;
	int power_state = acpi_pm_device_sleep_state(&dev->dev, nullptr, ACPI_STATE_D3_COLD);
	if (power_state < 0)
		power_state = state.event == PMEV_ON ? ACPI_STATE_D0 : ACPI_STATE_D3_COLD;
	return acpi_bus_set_power(acpi_dev->handle, power_state);
}

int pnpacpi_resume(struct pnp_dev *dev)
{
	struct acpi_device *acpi_dev = pnp_companion(dev, "pnpacpi_resume");
	if (!acpi_dev)
		return -ENODEV;
	if (device_may_wakeup(&dev->dev))
		acpi_pm_device_sleep_wake(&dev->dev, false);
	if (acpi_bus_power_manageable(acpi_dev->handle))
		return acpi_bus_set_power(acpi_dev->handle, ACPI_STATE_D0);
	return 0;
}

// The first of the device's ids that is a PnP id.
const char *main_pnp_id(struct acpi_device *device)
{
	struct acpi_hardware_id *id;
	list_for_each_entry(id, &device->pnp.ids, list)
		if (pnp_rules::is_acpi_pnp_id(id->id))
			return id->id;
	return nullptr;
}

} // namespace

extern "C" {
struct pnp_protocol pnpacpi_protocol = {
	.protocol_list = {},
	.name = "Plug and Play ACPI",
	.get = pnpacpi_get_resources,
	.set = pnpacpi_set_resources,
	.disable = pnpacpi_disable_resources,
	.can_wakeup = pnpacpi_can_wakeup,
	.suspend = pnpacpi_suspend,
	.resume = pnpacpi_resume,
};
}
EXPORT_SYMBOL(pnpacpi_protocol);

extern "C" int pnpacpi_add_device(struct acpi_device *device)
{
	if (!acpi_is_pnp_device(device))
		return 0;
	// Bound already to a physical device, or nothing to describe.
	if (device->physical_node_count || !acpi_has_method(device->handle, "_CRS"))
		return 0;
	const char *pnpid = main_pnp_id(device);
	if (!pnpid || !device->status.present)
		return 0;
	struct pnp_dev *dev = pnp_alloc_dev(&pnpacpi_protocol, num, pnpid);
	if (!dev)
		return -ENOMEM;
	dev->data = device;
	dev->dev.acpi_node = device;
	dev->active = device->status.enabled;
	if (acpi_has_method(device->handle, "_SRS"))
		dev->capabilities |= PNP_CAP_CONFIGURABLE;
	dev->capabilities |= PNP_CAP_READ;
	if (device->flags.dynamic_status && (dev->capabilities & PNP_CAP_CONFIGURABLE))
		dev->capabilities |= PNP_CAP_WRITE;
	if (device->flags.removable)
		dev->capabilities |= PNP_CAP_REMOVABLE;
	if (acpi_has_method(device->handle, "_DIS"))
		dev->capabilities |= PNP_CAP_DISABLE;
	const char *name = acpi_device_name(device)[0] ? acpi_device_name(device) : device->pnp.bus_id;
	strlcpy(dev->name, name, sizeof(dev->name));
	if (dev->active)
		pnpacpi_parse_allocated_resource(dev);
	if (dev->capabilities & PNP_CAP_CONFIGURABLE)
		pnpacpi_parse_resource_option_data(dev);
	struct acpi_hardware_id *id;
	list_for_each_entry(id, &device->pnp.ids, list) {
		if (!strcmp(id->id, pnpid) || !pnp_rules::is_acpi_pnp_id(id->id))
			continue;
		pnp_add_id(dev, id->id);
	}
	// An inactive device's current resources are meaningless.
	if (!dev->active)
		pnp_init_resources(dev);
	const unsigned int bound_before = device->physical_node_count;
	if (int error = pnp_add_device(dev)) {
		put_device(&dev->dev);
		return error;
	}
	// The companion link in both directions, made here unless the device
	// model made it when the device was added. A device left without it
	// is taken out again: the ACPI device's physical node count, which
	// says it is already described, would not show it, and its number is
	// not used.
	if (device->physical_node_count > bound_before && ACPI_COMPANION(&dev->dev) == device) {
		num++;
		return 0;
	}
	dev->dev.acpi_node = nullptr;
	if (int error = acpi_bind_one(&dev->dev, device)) {
		dev_err(&dev->dev, "can't link to its ACPI device (%d)\n", error);
		pnp_remove_device(dev);
		return error;
	}
	num++;
	return 0;
}

namespace {

// The companions of PnP devices while they are made: the ACPI device each
// was made from.
bool acpi_pnp_match(struct device *dev) { return dev->bus == &pnp_bus_type; }

struct acpi_device *acpi_pnp_find_companion(struct device *dev)
{
	return static_cast<struct acpi_device *>(to_pnp_dev(dev)->data);
}

struct acpi_bus_type acpi_pnp_bus = {{nullptr, nullptr}, "PNP", acpi_pnp_match, acpi_pnp_find_companion, nullptr,
				     nullptr};

// Each namespace node: a device object that is a PnP device becomes one;
// a node without a device object has nothing below it to make.
acpi_status pnpacpi_add_device_handler(acpi_handle handle, u32, void *, void **)
{
	struct acpi_device *device = nullptr;
	if (acpi_bus_get_device(handle, &device) || !device)
		return AE_CTRL_DEPTH;
	pnpacpi_add_device(device);
	return AE_OK;
}

int __init pnpacpi_init()
{
	if (acpi_disabled || pnpacpi_disabled) {
		pr_info("pnp: PnP ACPI: disabled\n");
		return 0;
	}
	pr_info("pnp: PnP ACPI init\n");
	if (int error = pnp_register_protocol(&pnpacpi_protocol))
		return error;
	register_acpi_bus_type(&acpi_pnp_bus);
	// Every device of the namespace, parents first.
	acpi_walk_namespace(ACPI_TYPE_DEVICE, ACPI_ROOT_OBJECT, ACPI_UINT32_MAX, pnpacpi_add_device_handler, nullptr,
			    nullptr, nullptr);
	pr_info("pnp: PnP ACPI: found %d devices\n", num);
	unregister_acpi_bus_type(&acpi_pnp_bus);
	pnp_platform_devices = 1;
	return 0;
}

} // namespace

__setup("pnpacpi=", pnpacpi_setup);
// After the "system" driver registered, so that it binds as each device is
// added.
fs_initcall_sync(pnpacpi_init);
