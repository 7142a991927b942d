// Tearing down devices and buses for hot-unplug and root-bridge removal:
// a subtree is first stopped (drivers released, files removed), deepest
// first, then removed (unregistered, unlinked, resources released); each
// record is freed on its last reference.
//
// Callers at run time hold pci_rescan_remove_lock (or use the _locked
// variant); list changes take pci_bus_sem for writing.
#include <varno/export.h>
#include <varno/mutex.h>
#include <varno/pci.h>
#include <varno/rwsem.h>

namespace {

void pci_free_resources(struct pci_dev *dev)
{
	for (int i = 0; i < DEVICE_COUNT_RESOURCE; i++) {
		struct resource *res = &dev->resource[i];
		if (res->parent)
			release_resource(res);
	}
}

void pci_stop_bus_device(struct pci_dev *dev)
{
	// Reverse order: virtual functions follow their physical function
	// and must go first.
	if (struct pci_bus *bus = dev->subordinate) {
		struct pci_dev *child, *tmp;
		list_for_each_entry_safe_reverse(child, tmp, &bus->devices, bus_list)
			pci_stop_bus_device(child);
	}
	pci_pme_active(dev, false);
	if (dev->is_added) {
		pci_proc_detach_device(dev);
		pci_remove_sysfs_dev_files(dev);
		device_release_driver(&dev->dev);
		dev->is_added = 0;
	}
	if (dev->bus->self)
		pcie_aspm_exit_link_state(dev);
}

void pci_destroy_dev(struct pci_dev *dev)
{
	// A record that never reached the device model has no kobject in
	// sysfs: nothing of it is unregistered here.
	if (!dev->dev.kobj.state_in_sysfs)
		return;
	device_del(&dev->dev);
	{
		WriteSemGuard guard(pci_bus_sem);
		list_del(&dev->bus_list);
	}
	pci_cleanup_rom(dev);
	pci_free_resources(dev);
	put_device(&dev->dev);
}

void pci_remove_bus_device(struct pci_dev *dev)
{
	if (struct pci_bus *bus = dev->subordinate) {
		struct pci_dev *child, *tmp;
		list_for_each_entry_safe(child, tmp, &bus->devices, bus_list)
			pci_remove_bus_device(child);
		pci_remove_bus(bus);
		dev->subordinate = nullptr;
	}
	pci_destroy_dev(dev);
}

} // namespace

extern "C" {

void pci_remove_bus(struct pci_bus *bus)
{
	pci_proc_detach_bus(bus);
	{
		WriteSemGuard guard(pci_bus_sem);
		list_del(&bus->node);
		pci_bus_release_busn_res(bus);
	}
	pcibios_remove_bus(bus);
	device_unregister(&bus->dev);
}
EXPORT_SYMBOL(pci_remove_bus);

void pci_stop_and_remove_bus_device(struct pci_dev *dev)
{
	pci_stop_bus_device(dev);
	pci_remove_bus_device(dev);
}
EXPORT_SYMBOL(pci_stop_and_remove_bus_device);

void pci_stop_and_remove_bus_device_locked(struct pci_dev *dev)
{
	MutexGuard guard(pci_rescan_remove_lock);
	pci_stop_and_remove_bus_device(dev);
}
EXPORT_SYMBOL_GPL(pci_stop_and_remove_bus_device_locked);

void pci_stop_root_bus(struct pci_bus *bus)
{
	if (!pci_bus_is_root(bus))
		return;
	struct pci_dev *child, *tmp;
	list_for_each_entry_safe_reverse(child, tmp, &bus->devices, bus_list)
		pci_stop_bus_device(child);
	// The host bridge's own driver, if any, goes last.
	device_release_driver(bus->bridge);
}
EXPORT_SYMBOL_GPL(pci_stop_root_bus);

void pci_remove_root_bus(struct pci_bus *bus)
{
	if (!pci_bus_is_root(bus))
		return;
	struct pci_host_bridge *host_bridge = to_pci_host_bridge(bus->bridge);
	struct pci_dev *child, *tmp;
	list_for_each_entry_safe(child, tmp, &bus->devices, bus_list)
		pci_remove_bus_device(child);
	pci_remove_bus(bus);
	host_bridge->bus = nullptr;
	// Its release runs the platform's callback and frees the windows.
	device_unregister(&host_bridge->dev);
}
EXPORT_SYMBOL_GPL(pci_remove_root_bus);

} // extern "C"
