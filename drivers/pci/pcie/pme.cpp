// The PME service of root ports: a device that wants to wake sends a PME
// message, the root port records its requester id in the root status
// register and interrupts; the work item finds the requester, clears its
// PME status and asks for its run-time resume.
//
// The interrupt handler and the work share `lock`; the work drops it
// while it handles a request (which sleeps on pci_bus_sem and takes
// device references). Suspend sets `noirq` and then waits for a running
// handler, so no work re-arms the interrupt after it.
#include <asm/processor.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/interrupt.h>
#include <varno/pci.h>
#include <varno/pcie_port.h>
#include <varno/pm_runtime.h>
#include <varno/pm_wakeup.h>
#include <varno/printk.h>
#include <varno/rwsem.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/workqueue.h>

#include "portdrv.h"

extern "C" {
constinit bool pcie_pme_msi_disabled = false;
}

namespace {

struct pcie_pme_service_data {
	spinlock_t lock; // interrupts disabled: the root status and control registers, noirq
	struct pcie_device *srv;
	struct work_struct work;
	bool noirq; // the interrupt stays disabled (the service is suspended)
};

int __init pcie_pme_setup(char *str)
{
	if (!strncmp(str, "nomsi", 5))
		pcie_pme_msi_disabled = true;
	return 1;
}

bool pme_check(struct pci_dev *dev) { return pci_check_pme_status && pci_check_pme_status(dev); }

void pme_wake(struct pci_dev *dev)
{
	dev->pme_poll = false;
	pm_wakeup_event(&dev->dev, 100);
	pm_request_resume(&dev->dev);
}

// Conventional PCI devices below `bus` that have PME pending: their PME
// arrives on the bus of the bridge that forwarded it.
bool pcie_pme_walk_bus(struct pci_bus *bus)
{
	bool ret = false;
	struct pci_dev *dev;
	list_for_each_entry(dev, &bus->devices, bus_list) {
		// PCIe devices send requests of their own.
		if (!dev->pcie_cap && pme_check(dev)) {
			pme_wake(dev);
			ret = true;
		}
		if (dev->subordinate && pcie_pme_walk_bus(dev->subordinate))
			ret = true;
	}
	return ret;
}

// A requester id of devfn 0 on the secondary bus of a PCIe-to-PCI bridge
// may stand for any conventional device behind it.
bool pcie_pme_from_pci_bridge(struct pci_bus *bus, u8 devfn)
{
	struct pci_dev *dev = bus->self;
	if (devfn || !dev)
		return false;
	if (!dev->pcie_cap || pcie_port_type(dev) != PCI_EXP_TYPE_PCI_BRIDGE)
		return false;
	ReadSemGuard guard(pci_bus_sem);
	return pcie_pme_walk_bus(bus);
}

void pcie_pme_handle_request(struct pci_dev *port, u16 req_id)
{
	const u8 busnr = static_cast<u8>(req_id >> 8);
	const u8 devfn = static_cast<u8>(req_id & 0xff);
	bool found = false;

	// The port itself, or a conventional device below it that lost its id.
	if (port->devfn == devfn && port->bus->number == busnr) {
		port->pme_poll = false;
		if (pme_check(port)) {
			pm_request_resume(&port->dev);
			found = true;
		} else if (port->subordinate) {
			ReadSemGuard guard(pci_bus_sem);
			found = pcie_pme_walk_bus(port->subordinate);
		}
	} else {
		struct pci_bus *bus = pci_find_bus(pci_domain_nr(port->bus), busnr);
		if (bus) {
			found = pcie_pme_from_pci_bridge(bus, devfn);
			if (!found) {
				struct pci_dev *dev = nullptr;
				{
					ReadSemGuard guard(pci_bus_sem);
					struct pci_dev *pdev;
					list_for_each_entry(pdev, &bus->devices, bus_list) {
						if (pdev->devfn == devfn) {
							dev = pci_dev_get(pdev);
							break;
						}
					}
				}
				if (dev) {
					if (pme_check(dev)) {
						pme_wake(dev);
						found = true;
					}
					pci_dev_put(dev);
				} else if (devfn) {
					// The requester is gone: a conventional device behind
					// a bridge may have sent it in its name.
					dev_dbg(&port->dev, "PME interrupt generated for non-existent device %02x:%02x.%d\n",
						busnr, PCI_SLOT(devfn), PCI_FUNC(devfn));
					found = pcie_pme_from_pci_bridge(bus, 0);
				}
			}
		}
	}
	if (!found)
		dev_dbg(&port->dev, "Spurious native PME interrupt!\n");
}

void pcie_pme_work_fn(struct work_struct *work)
{
	struct pcie_pme_service_data *data = container_of(work, struct pcie_pme_service_data, work);
	struct pci_dev *port = data->srv->port;
	SpinLockIrqGuard guard(data->lock);
	while (!data->noirq) {
		u32 rtsta = 0;
		pcie_capability_read_dword(port, PCI_EXP_RTSTA, &rtsta);
		if (rtsta & PCI_EXP_RTSTA_PME) {
			// Clearing lets the port report the next pending PME.
			pcie_clear_root_pme_status(port);
			guard.unlock();
			pcie_pme_handle_request(port, static_cast<u16>(rtsta & 0xffff));
			guard.relock();
			continue;
		}
		if (!(rtsta & PCI_EXP_RTSTA_PENDING))
			break;
		guard.unlock();
		cpu_relax();
		guard.relock();
	}
	if (!data->noirq)
		pcie_pme_interrupt_enable(port, true);
}

irqreturn_t pcie_pme_irq(int, void *context)
{
	auto *srv = static_cast<struct pcie_device *>(context);
	auto *data = static_cast<struct pcie_pme_service_data *>(get_service_data(srv));
	struct pci_dev *port = srv->port;
	{
		SpinLockIrqSaveGuard guard(data->lock);
		u32 rtsta = 0;
		pcie_capability_read_dword(port, PCI_EXP_RTSTA, &rtsta);
		if (!(rtsta & PCI_EXP_RTSTA_PME))
			return IRQ_NONE;
		pcie_pme_interrupt_enable(port, false);
	}
	// The system queue, not the freezable one: a PME must be handled
	// during system resume too.
	schedule_work(&data->work);
	return IRQ_HANDLED;
}

void pcie_pme_mark_one(struct pci_dev *dev)
{
	dev_info(&dev->dev, "Signaling PME through PCIe PME interrupt\n");
	dev->dev.power.run_wake = true;
	dev->pme_interrupt = true;
}

int pcie_pme_can_wakeup(struct pci_dev *dev, void *)
{
	pcie_pme_mark_one(dev);
	return 0;
}

// The devices whose PME arrives through this port's interrupt, so that
// the core stops polling them.
void pcie_pme_mark_devices(struct pci_dev *port)
{
	pcie_pme_mark_one(port);
	if (port->subordinate) {
		pcie_walk_bus(port->subordinate, pcie_pme_can_wakeup, nullptr);
		return;
	}
	// An event collector without a bus serves the integrated endpoints
	// of its own bus.
	if (pcie_port_type(port) != PCI_EXP_TYPE_RC_EC)
		return;
	ReadSemGuard guard(pci_bus_sem);
	struct pci_dev *dev;
	list_for_each_entry(dev, &port->bus->devices, bus_list)
		if (dev->pcie_cap && pcie_port_type(dev) == PCI_EXP_TYPE_RC_END)
			pcie_pme_mark_one(dev);
}

int pcie_pme_probe(struct pcie_device *srv)
{
	auto *data = static_cast<struct pcie_pme_service_data *>(kzalloc(sizeof(struct pcie_pme_service_data), GFP_KERNEL));
	if (!data)
		return -ENOMEM;
	spin_lock_init(&data->lock);
	INIT_WORK(&data->work, pcie_pme_work_fn);
	data->srv = srv;
	set_service_data(srv, data);

	struct pci_dev *port = srv->port;
	pcie_pme_interrupt_enable(port, false);
	pcie_clear_root_pme_status(port);
	if (const int ret = request_irq(static_cast<unsigned int>(srv->irq), pcie_pme_irq, IRQH_SHARED, "PCIe PME", srv)) {
		set_service_data(srv, nullptr);
		kfree(data);
		return ret;
	}
	pcie_pme_mark_devices(port);
	pcie_pme_interrupt_enable(port, true);
	return 0;
}

int pcie_pme_suspend(struct pcie_device *srv)
{
	auto *data = static_cast<struct pcie_pme_service_data *>(get_service_data(srv));
	struct pci_dev *port = srv->port;
	{
		SpinLockIrqGuard guard(data->lock);
		pcie_pme_interrupt_enable(port, false);
		pcie_clear_root_pme_status(port);
		data->noirq = true;
	}
	synchronize_irq(static_cast<unsigned int>(srv->irq));
	return 0;
}

int pcie_pme_resume(struct pcie_device *srv)
{
	auto *data = static_cast<struct pcie_pme_service_data *>(get_service_data(srv));
	struct pci_dev *port = srv->port;
	SpinLockIrqGuard guard(data->lock);
	data->noirq = false;
	pcie_clear_root_pme_status(port);
	pcie_pme_interrupt_enable(port, true);
	return 0;
}

void pcie_pme_remove(struct pcie_device *srv)
{
	pcie_pme_suspend(srv);
	free_irq(static_cast<unsigned int>(srv->irq), srv);
	auto *data = static_cast<struct pcie_pme_service_data *>(get_service_data(srv));
	// A work item queued before the suspend may still run: it stops at
	// noirq, but must be done before the data goes.
	cancel_work_sync(&data->work);
	set_service_data(srv, nullptr);
	kfree(data);
}

} // namespace

extern "C" {

void pcie_pme_interrupt_enable(struct pci_dev *dev, bool enable)
{
	if (enable)
		pcie_capability_clear_and_set_word(dev, PCI_EXP_RTCTL, 0, PCI_EXP_RTCTL_PMEIE);
	else
		pcie_capability_clear_and_set_word(dev, PCI_EXP_RTCTL, PCI_EXP_RTCTL_PMEIE, 0);
}

struct pcie_port_service_driver pcie_pme_driver = {
	.name = "pcie_pme",
	.probe = pcie_pme_probe,
	.remove = pcie_pme_remove,
	.suspend = pcie_pme_suspend,
	.resume = pcie_pme_resume,
	.err_handler = nullptr,
	.reset_link = nullptr,
	.port_type = PCI_EXP_TYPE_ROOT_PORT,
	.service = PCIE_PORT_SERVICE_PME,
	.driver = {},
};

int pcie_pme_service_init(void) { return pcie_port_service_register(&pcie_pme_driver); }

} // extern "C"

// After the port driver's device-level start-up, which registers the
// port bus (sources link in name order, and pme.cpp sorts before it).
device_initcall_sync(pcie_pme_service_init);
__setup("pcie_pme=", pcie_pme_setup);
