// The AER service of root ports: it enables error reporting on the port
// and the ports below it, takes the port's error interrupt, queues each
// error source in the port's ring and drains the ring in a work item.
//
// The interrupt handler and the work share the ring under e_lock; one
// pass at a time runs per port (rpc_mutex); removal waits until the ring
// is empty and the work is done before the context is freed.
#include <varno/aer.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/interrupt.h>
#include <varno/moduleparam.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/wait.h>

#include "../portdrv.h"
#include "../portdrv_rules.h"
#include "aer_rules.h"
#include "aerdrv.h"

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "aerdriver."

// Boot-time only: perm 0 keeps them out of sysfs.
module_param_named(forceload, pcie_aer_forceload, bool, 0);
module_param_named(nosourceid, pcie_aer_nosourceid, bool, 0);

namespace {

pci_ers_result_t aer_error_detected(struct pci_dev *, pci_channel_state_t)
{
	// The root port itself is recovered by the link reset.
	return portdrv_rules::PCI_ERS_RESULT_CAN_RECOVER;
}

constexpr struct pci_error_handlers aer_error_handlers = {
	.error_detected = aer_error_detected,
	.mmio_enabled = nullptr,
	.link_reset = nullptr,
	.slot_reset = nullptr,
	.reset_notify = nullptr,
	.resume = aer_error_resume,
};

int set_device_error_reporting(struct pci_dev *dev, void *data)
{
	const bool enable = *static_cast<bool *>(data);
	const int type = pcie_port_type(dev);
	if (dev->pcie_cap &&
	    (type == PCI_EXP_TYPE_ROOT_PORT || type == PCI_EXP_TYPE_UPSTREAM || type == PCI_EXP_TYPE_DOWNSTREAM)) {
		if (enable)
			pci_enable_pcie_error_reporting(dev);
		else
			pci_disable_pcie_error_reporting(dev);
	}
	return 0;
}

void set_downstream_devices_error_reporting(struct pci_dev *dev, bool enable)
{
	set_device_error_reporting(dev, &enable);
	if (dev->subordinate)
		pcie_walk_bus(dev->subordinate, set_device_error_reporting, &enable);
}

// Writes back what a write-1-to-clear register reads.
void clear_config_dword(struct pci_dev *dev, int where)
{
	u32 value = 0;
	pci_read_config_dword(dev, where, &value);
	pci_write_config_dword(dev, where, value);
}

void root_command_set(struct pci_dev *pdev, int aer_pos, bool on)
{
	u32 command = 0;
	pci_read_config_dword(pdev, aer_pos + PCI_ERR_ROOT_COMMAND, &command);
	if (on)
		command |= ROOT_PORT_INTR_ON_MESG_MASK;
	else
		command &= ~ROOT_PORT_INTR_ON_MESG_MASK;
	pci_write_config_dword(pdev, aer_pos + PCI_ERR_ROOT_COMMAND, command);
}

void aer_enable_rootport(struct aer_rpc *rpc)
{
	struct pci_dev *pdev = rpc->rpd->port;
	const int aer_pos = pci_find_ext_capability(pdev, PCI_EXT_CAP_ID_ERR);
	u16 devsta = 0;
	pcie_capability_read_word(pdev, PCI_EXP_DEVSTA, &devsta);
	pcie_capability_write_word(pdev, PCI_EXP_DEVSTA, devsta);
	// Error messages raise the AER interrupt, not a system error.
	pcie_capability_clear_and_set_word(pdev, PCI_EXP_RTCTL, SYSTEM_ERROR_INTR_ON_MESG_MASK, 0);
	clear_config_dword(pdev, aer_pos + PCI_ERR_ROOT_STATUS);
	clear_config_dword(pdev, aer_pos + PCI_ERR_COR_STATUS);
	clear_config_dword(pdev, aer_pos + PCI_ERR_UNCOR_STATUS);
	set_downstream_devices_error_reporting(pdev, true);
	root_command_set(pdev, aer_pos, true);
}

void aer_disable_rootport(struct aer_rpc *rpc)
{
	struct pci_dev *pdev = rpc->rpd->port;
	set_downstream_devices_error_reporting(pdev, false);
	const int pos = pci_find_ext_capability(pdev, PCI_EXT_CAP_ID_ERR);
	root_command_set(pdev, pos, false);
	clear_config_dword(pdev, pos + PCI_ERR_ROOT_STATUS);
}

bool ring_empty(struct aer_rpc *rpc)
{
	SpinLockIrqSaveGuard guard(rpc->e_lock);
	return rpc->prod_idx == rpc->cons_idx;
}

int aer_probe(struct pcie_device *dev)
{
	struct pci_dev *port = dev->port;
	if (pcie_aer_forceload) {
		dev_dbg(&dev->device, "aerdrv forceload requested.\n");
		port->__aer_firmware_first_valid = 1;
		port->__aer_firmware_first = 0;
	}
	auto *rpc = static_cast<struct aer_rpc *>(kzalloc(sizeof(struct aer_rpc), GFP_KERNEL));
	if (!rpc) {
		dev_dbg(&dev->device, "alloc rpc failed\n");
		return -ENOMEM;
	}
	spin_lock_init(&rpc->e_lock);
	rpc->rpd = dev;
	INIT_WORK(&rpc->dpc_handler, aer_isr);
	mutex_init(&rpc->rpc_mutex);
	init_waitqueue_head(&rpc->wait_release);
	set_service_data(dev, rpc);

	if (const int status = request_irq(static_cast<unsigned int>(dev->irq), aer_irq, IRQH_SHARED, "aerdrv", dev)) {
		dev_dbg(&dev->device, "request IRQ failed\n");
		set_service_data(dev, nullptr);
		kfree(rpc);
		return status;
	}
	rpc->isr = 1;
	aer_enable_rootport(rpc);
	return 0;
}

void aer_remove(struct pcie_device *dev)
{
	auto *rpc = static_cast<struct aer_rpc *>(get_service_data(dev));
	if (!rpc)
		return;
	if (rpc->isr)
		free_irq(static_cast<unsigned int>(dev->irq), dev);
	wait_event(rpc->wait_release, ring_empty(rpc));
	// The last pass may still be waking the queue: the context is freed
	// only once the work has finished with it.
	flush_work(&rpc->dpc_handler);
	aer_disable_rootport(rpc);
	set_service_data(dev, nullptr);
	kfree(rpc);
}

} // namespace

extern "C" {

constinit struct pcie_port_service_driver aerdriver = {
	.name = "aer",
	.probe = aer_probe,
	.remove = aer_remove,
	.suspend = nullptr,
	.resume = nullptr,
	.err_handler = &aer_error_handlers,
	.reset_link = aer_root_reset,
	.port_type = PCI_EXP_TYPE_ROOT_PORT,
	.service = PCIE_PORT_SERVICE_AER,
	.driver = {},
};

int aer_store_source(struct aer_rpc *rpc, u32 status, u32 id)
{
	bool stored = false;
	{
		SpinLockIrqSaveGuard guard(rpc->e_lock);
		// A full ring drops the error: an error storm must not hold the
		// CPU, and the sources already queued tell the story.
		if (!aer_rules::aer_ring_full(rpc->prod_idx, rpc->cons_idx, AER_ERROR_SOURCES_MAX)) {
			rpc->e_sources[rpc->prod_idx] = {status, id};
			rpc->prod_idx = aer_rules::aer_ring_next(rpc->prod_idx, AER_ERROR_SOURCES_MAX);
			stored = true;
		}
	}
	schedule_work(&rpc->dpc_handler);
	return stored;
}

irqreturn_t aer_irq(int, void *context)
{
	auto *pdev = static_cast<struct pcie_device *>(context);
	auto *rpc = static_cast<struct aer_rpc *>(get_service_data(pdev));
	const int pos = pci_find_ext_capability(pdev->port, PCI_EXT_CAP_ID_ERR);
	u32 status = 0, id = 0;
	{
		SpinLockIrqSaveGuard guard(rpc->e_lock);
		pci_read_config_dword(pdev->port, pos + PCI_ERR_ROOT_STATUS, &status);
		if (!(status & (PCI_ERR_ROOT_UNCOR_RCV | PCI_ERR_ROOT_COR_RCV)))
			return IRQ_NONE;
		pci_read_config_dword(pdev->port, pos + PCI_ERR_ROOT_ERR_SRC, &id);
		pci_write_config_dword(pdev->port, pos + PCI_ERR_ROOT_STATUS, status);
	}
	aer_store_source(rpc, status, id);
	return IRQ_HANDLED;
}

pci_ers_result_t aer_root_reset(struct pci_dev *dev)
{
	const int pos = pci_find_ext_capability(dev, PCI_EXT_CAP_ID_ERR);
	// No error interrupt while the link is down and comes back.
	root_command_set(dev, pos, false);
	if (pci_reset_bridge_secondary_bus)
		pci_reset_bridge_secondary_bus(dev);
	dev_dbg(&dev->dev, "Root Port link has been reset\n");
	clear_config_dword(dev, pos + PCI_ERR_ROOT_STATUS);
	root_command_set(dev, pos, true);
	return portdrv_rules::PCI_ERS_RESULT_RECOVERED;
}

void aer_error_resume(struct pci_dev *dev)
{
	u16 devsta = 0;
	pcie_capability_read_word(dev, PCI_EXP_DEVSTA, &devsta);
	pcie_capability_write_word(dev, PCI_EXP_DEVSTA, devsta);
	const int pos = pci_find_ext_capability(dev, PCI_EXT_CAP_ID_ERR);
	if (!pos)
		return;
	u32 status = 0, severity = 0;
	pci_read_config_dword(dev, pos + PCI_ERR_UNCOR_STATUS, &status);
	pci_read_config_dword(dev, pos + PCI_ERR_UNCOR_SEVER, &severity);
	if (dev->error_state == pci_channel_io_normal)
		status &= ~severity; // the non-fatal ones
	else
		status &= severity; // the fatal ones
	pci_write_config_dword(dev, pos + PCI_ERR_UNCOR_STATUS, status);
}

int aer_service_init(void)
{
	if (!pci_aer_available() || aer_acpi_firmware_first())
		return -ENXIO;
	return pcie_port_service_register(&aerdriver);
}

void aer_service_exit(void) { pcie_port_service_unregister(&aerdriver); }

} // extern "C"

// After the port driver's device-level start-up, which registers the
// port bus this driver registers on (sources link in name order, and
// aer/ sorts before the port driver).
device_initcall_sync(aer_service_init);
