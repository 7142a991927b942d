// The native PCIe hotplug service driver: binds to each port's hot-plug
// service device, builds the controller and its slot, registers the slot
// with the hotplug core under its physical slot number, and starts event
// delivery. Also the driver's parameters ("pciehp.*").
#define MODULE_PARAM_PREFIX "pciehp."

#include <varno/errno.h>
#include <varno/init.h>
#include <varno/module.h>
#include <varno/moduleparam.h>
#include <varno/mutex.h>
#include <varno/pci.h>
#include <varno/pci_hotplug.h>
#include <varno/pcie_port.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/sprintf.h>

#include "pciehp.h"

extern "C" {
constinit bool pciehp_debug = false;
constinit bool pciehp_poll_mode = false;
constinit int pciehp_poll_time = 0;
constinit bool pciehp_force = false;
// "pcie", "acpi" or "auto"; null means "auto".
constinit char *pciehp_detect_mode = nullptr;
}

module_param(pciehp_debug, bool, 0644);
module_param(pciehp_poll_mode, bool, 0644);
module_param(pciehp_poll_time, int, 0644);
module_param(pciehp_force, bool, 0644);
module_param(pciehp_detect_mode, charp, 0444);

namespace {

constexpr char MY_NAME[] = "pciehp";
// "%u" of a 13-bit slot number, with room to spare: at most 9 characters.
constexpr size_t SLOT_NAME_SIZE = 10;

#define pciehp_dbg(fmt, ...)                                                       \
	do {                                                                       \
		if (pciehp_debug)                                                  \
			printk(KERN_DEBUG "%s: " fmt, MY_NAME, ##__VA_ARGS__);     \
	} while (0)

struct slot *slot_of(struct hotplug_slot *hotplug_slot) { return static_cast<struct slot *>(hotplug_slot->private_); }

#define slot_op_dbg(hotplug_slot)                                                  \
	ctrl_dbg(slot_of(hotplug_slot)->ctrl, "%s: physical_slot = %s\n", __func__, hotplug_slot_name(hotplug_slot))

int enable_slot(struct hotplug_slot *hotplug_slot)
{
	slot_op_dbg(hotplug_slot);
	return pciehp_sysfs_enable_slot(slot_of(hotplug_slot));
}

int disable_slot(struct hotplug_slot *hotplug_slot)
{
	slot_op_dbg(hotplug_slot);
	return pciehp_sysfs_disable_slot(slot_of(hotplug_slot));
}

int set_attention_status(struct hotplug_slot *hotplug_slot, u8 status)
{
	slot_op_dbg(hotplug_slot);
	pciehp_set_attention_status(slot_of(hotplug_slot), status);
	return 0;
}

// The status readers: each logs under its own operation's name.
constexpr char GET_POWER_STATUS[] = "get_power_status";
constexpr char GET_ATTENTION_STATUS[] = "get_attention_status";
constexpr char GET_LATCH_STATUS[] = "get_latch_status";
constexpr char GET_ADAPTER_STATUS[] = "get_adapter_status";

template <void (*Read)(struct slot *, u8 *), const char *Name>
int get_status(struct hotplug_slot *hotplug_slot, u8 *value)
{
	ctrl_dbg(slot_of(hotplug_slot)->ctrl, "%s: physical_slot = %s\n", Name, hotplug_slot_name(hotplug_slot));
	Read(slot_of(hotplug_slot), value);
	return 0;
}

int reset_slot(struct hotplug_slot *hotplug_slot, int probe)
{
	slot_op_dbg(hotplug_slot);
	return pciehp_reset_slot(slot_of(hotplug_slot), probe);
}

// Called by the hotplug core at deregistration.
void release_slot(struct hotplug_slot *hotplug_slot)
{
	kfree(hotplug_slot->ops);
	kfree(hotplug_slot->info);
	kfree(hotplug_slot);
}

// The hotplug slot and its operations, registered for device 0 of the
// port's secondary bus; on failure nothing of it remains.
int init_slot(struct controller *ctrl)
{
	struct slot *slot = ctrl->slot;
	auto *hotplug = static_cast<struct hotplug_slot *>(kzalloc(sizeof(struct hotplug_slot), GFP_KERNEL));
	auto *info = static_cast<struct hotplug_slot_info *>(kzalloc(sizeof(struct hotplug_slot_info), GFP_KERNEL));
	auto *ops = static_cast<struct hotplug_slot_ops *>(kzalloc(sizeof(struct hotplug_slot_ops), GFP_KERNEL));
	if (!hotplug || !info || !ops) {
		kfree(ops);
		kfree(info);
		kfree(hotplug);
		return -ENOMEM;
	}
	ops->enable_slot = enable_slot;
	ops->disable_slot = disable_slot;
	ops->get_power_status = get_status<pciehp_get_power_status, GET_POWER_STATUS>;
	ops->get_adapter_status = get_status<pciehp_get_adapter_status, GET_ADAPTER_STATUS>;
	ops->reset_slot = reset_slot;
	if (MRL_SENS(ctrl))
		ops->get_latch_status = get_status<pciehp_get_latch_status, GET_LATCH_STATUS>;
	if (ATTN_LED(ctrl)) {
		ops->get_attention_status = get_status<pciehp_get_attention_status, GET_ATTENTION_STATUS>;
		ops->set_attention_status = set_attention_status;
	}
	hotplug->info = info;
	hotplug->private_ = slot;
	hotplug->release = release_slot;
	hotplug->ops = ops;
	slot->hotplug_slot = hotplug;

	char name[SLOT_NAME_SIZE];
	snprintf(name, SLOT_NAME_SIZE, "%u", PSN(ctrl));
	struct pci_bus *secondary = ctrl_dev(ctrl)->subordinate;
	ctrl_dbg(ctrl, "Registering domain:bus:dev=%04x:%02x:00 sun=%x\n", pci_domain_nr(secondary), secondary->number,
		 PSN(ctrl));
	const int retval = __pci_hp_register(hotplug, secondary, 0, name, THIS_MODULE, MY_NAME);
	if (retval) {
		ctrl_err(ctrl, "pci_hp_register failed with error %d\n", retval);
		slot->hotplug_slot = nullptr;
		kfree(ops);
		kfree(info);
		kfree(hotplug);
	}
	return retval;
}

int pciehp_probe(struct pcie_device *dev)
{
	if (pciehp_force)
		dev_info(&dev->device, "Bypassing BIOS check for pciehp use on %s\n", dev_name(&dev->port->dev));
	else if (pciehp_acpi_slot_detection_check(dev->port))
		return -ENODEV;

	if (!dev->port->subordinate) {
		dev_err(&dev->device, "Hotplug bridge without secondary bus, ignoring\n");
		return -ENODEV;
	}

	struct controller *ctrl = pcie_init(dev);
	if (!ctrl) {
		dev_err(&dev->device, "Controller initialization failed\n");
		return -ENODEV;
	}
	set_pcie_service_data(dev, ctrl);

	if (const int rc = init_slot(ctrl)) {
		if (rc == -EBUSY)
			ctrl_warn(ctrl, "Slot already registered by another hotplug driver\n");
		else
			ctrl_err(ctrl, "Slot initialization failed\n");
		set_pcie_service_data(dev, nullptr);
		pciehp_release_ctrl(ctrl);
		return -ENODEV;
	}

	if (pcie_init_notification(ctrl)) {
		ctrl_err(ctrl, "Notification initialization failed\n");
		pci_hp_deregister(ctrl->slot->hotplug_slot);
		set_pcie_service_data(dev, nullptr);
		pciehp_release_ctrl(ctrl);
		return -ENODEV;
	}

	struct slot *slot = ctrl->slot;
	u8 occupied = 0, poweron = 0;
	pciehp_get_adapter_status(slot, &occupied);
	pciehp_get_power_status(slot, &poweron);
	if (occupied && pciehp_force) {
		MutexGuard guard(slot->hotplug_lock);
		pciehp_enable_slot(slot);
	}
	// An empty slot left powered by the firmware is switched off.
	if (!occupied && poweron && POWER_CTRL(ctrl))
		pciehp_power_off_slot(slot);
	return 0;
}

void pciehp_remove(struct pcie_device *dev)
{
	auto *ctrl = static_cast<struct controller *>(pcie_service_data(dev));
	if (!ctrl)
		return;
	// Nothing may run on the slot once its hotplug slot is gone.
	pciehp_quiesce_ctrl(ctrl);
	pci_hp_deregister(ctrl->slot->hotplug_slot);
	pciehp_release_ctrl(ctrl);
	set_pcie_service_data(dev, nullptr);
}

int pciehp_suspend(struct pcie_device *) { return 0; }

int pciehp_resume(struct pcie_device *dev)
{
	auto *ctrl = static_cast<struct controller *>(pcie_service_data(dev));
	if (!ctrl)
		return 0;
	pcie_enable_notification(ctrl);
	struct slot *slot = ctrl->slot;
	u8 status = 0;
	pciehp_get_adapter_status(slot, &status);
	MutexGuard guard(slot->hotplug_lock);
	if (status)
		pciehp_enable_slot(slot);
	else
		pciehp_disable_slot(slot);
	return 0;
}

} // namespace

extern "C" {

constinit struct pcie_port_service_driver hpdriver_portdrv = {
	.name = "pciehp",
	.probe = pciehp_probe,
	.remove = pciehp_remove,
	.suspend = pciehp_suspend,
	.resume = pciehp_resume,
	.err_handler = nullptr,
	.reset_link = nullptr,
	.port_type = PCIE_PORT_TYPE_ANY,
	.service = PCIE_PORT_SERVICE_HP,
	.driver = {},
};

int pcied_init(void)
{
	pciehp_acpi_slot_detection_init();
	const int retval = pcie_port_service_register(&hpdriver_portdrv);
	pciehp_dbg("pcie_port_service_register = %d\n", retval);
	printk(KERN_INFO "%s: PCI Express Hot Plug Controller Driver version: 0.4\n", MY_NAME);
	if (retval)
		pciehp_dbg("Failure to register service\n");
	return retval;
}

void pcied_cleanup(void)
{
	pciehp_dbg("unload_pciehpd()\n");
	pcie_port_service_unregister(&hpdriver_portdrv);
	printk(KERN_INFO "%s: PCI Express Hot Plug Controller Driver version: 0.4 unloaded\n", MY_NAME);
}

} // extern "C"

// After the port driver's device-level start-up, which registers the
// port bus (sources link in name order, and hotplug sorts before pcie).
device_initcall_sync(pcied_init);
module_exit(pcied_cleanup);
