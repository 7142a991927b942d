// The PCI bus type: functions matched against drivers by ids added at run
// time and by their id tables, the driver's probe called on the device's
// own node with the matching row, remove and shutdown, the hot-plug event
// variables, and the system-sleep and run-time power sequences around the
// driver's callbacks.
//
// Probe, remove and the power callbacks run under the device lock of the
// driver core. The dynamic-id lock is held only while a list is walked or
// changed: no callback runs under it.
#include <asm/numa.h>
#include <varno/cpu.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/kexec.h>
#include <varno/kobject.h>
#include <varno/pci.h>
#include <varno/pci_rules.h>
#include <varno/pm_runtime.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/smp.h>
#include <varno/spinlock.h>
#include <varno/stat.h>
#include <varno/string.h>
#include <varno/topology.h>
#include <varno/workqueue.h>

extern "C" {

constinit const struct pci_device_id pci_device_id_any = {PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 0};
EXPORT_SYMBOL(pci_device_id_any);

constinit struct pci_driver pci_compat_driver = [] {
	struct pci_driver d{};
	d.name = "compat";
	return d;
}();
EXPORT_SYMBOL(pci_compat_driver);

// Empty on x86: every consultation of it is skipped. Not const, so that
// platform code can fill it.
constinit struct dev_pm_ops pcibios_pm_ops = {};

} // extern "C"

namespace {

pci_function_ids function_ids(const struct pci_dev *dev)
{
	return {dev->vendor, dev->device, dev->subsystem_vendor, dev->subsystem_device, dev->class_};
}

bool row_matches(const struct pci_device_id &id, const pci_function_ids &f)
{
	return pci_id_row_matches(id.vendor, id.device, id.subvendor, id.subdevice, id.class_, id.class_mask, f);
}

// The row a driver serves a device with: none for a device whose
// driver_override names another driver; dynamic ids first, in the order
// they were added, then the static table; the any-row for a device bound
// only by its override.
const struct pci_device_id *pci_match_device(struct pci_driver *drv, struct pci_dev *dev)
{
	if (dev->driver_override && strcmp(dev->driver_override, drv->name))
		return nullptr;
	{
		const pci_function_ids f = function_ids(dev);
		SpinLockGuard guard(drv->dynids.lock);
		struct pci_dynid *dynid;
		list_for_each_entry(dynid, &drv->dynids.list, node)
			if (row_matches(dynid->id, f))
				return &dynid->id;
	}
	if (const struct pci_device_id *found = pci_match_id(drv->id_table, dev))
		return found;
	if (dev->driver_override)
		return &pci_device_id_any;
	return nullptr;
}

int pci_bus_match(struct device *dev, struct device_driver *drv)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);
	if (!pci_dev->match_driver)
		return 0;
	return pci_match_device(to_pci_driver(drv), pci_dev) != nullptr;
}

// What a probe that may run on another CPU needs.
struct drv_dev_and_id {
	struct pci_driver *drv;
	struct pci_dev *dev;
	const struct pci_device_id *id;
};

long local_pci_probe(void *arg)
{
	auto *ddi = static_cast<struct drv_dev_and_id *>(arg);
	struct pci_dev *pci_dev = ddi->dev;
	struct device *dev = &pci_dev->dev;
	// The usage reference stays while the device is bound; a driver that
	// uses run-time PM drops it in probe and takes it back in remove.
	__pm_runtime_resume(dev, RPMF_GET_PUT);
	pci_dev->driver = ddi->drv;
	const int rc = ddi->drv->probe(pci_dev, ddi->id);
	if (!rc)
		return 0;
	if (rc < 0) {
		pci_dev->driver = nullptr;
		__pm_runtime_idle(dev, RPMF_GET_PUT);
		return rc;
	}
	dev_warn(dev, "Driver probe function unexpectedly returned %d\n", rc);
	return 0;
}

// The probe runs on the device's node when it has one and this CPU is
// elsewhere; CPU hot-plug is held off while the work item runs there.
int pci_call_probe(struct pci_driver *drv, struct pci_dev *dev, const struct pci_device_id *id)
{
	struct drv_dev_and_id ddi = {drv, dev, id};
	const int node = dev_to_node(&dev->dev);
	if (node >= 0 && node != cpu_to_node(raw_smp_processor_id())) {
		OnlineCpusGuard hold;
		const unsigned int cpu = cpumask_any_and(cpumask_of_node(node), cpu_online_mask);
		if (cpu < static_cast<unsigned int>(nr_cpu_ids))
			return static_cast<int>(work_on_cpu(static_cast<int>(cpu), local_pci_probe, &ddi));
		return static_cast<int>(local_pci_probe(&ddi));
	}
	return static_cast<int>(local_pci_probe(&ddi));
}

int pci_device_probe(struct device *dev)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);
	struct pci_driver *drv = to_pci_driver(dev->driver);
	pci_dev_get(pci_dev);
	// Already bound, or nothing to call: the reference stays as for a
	// bound device, and remove drops it.
	if (pci_dev->driver || !drv->probe)
		return 0;
	const struct pci_device_id *id = pci_match_device(drv, pci_dev);
	int error = id ? pci_call_probe(drv, pci_dev, id) : -ENODEV;
	if (error < 0) {
		pci_dev_put(pci_dev);
		return error;
	}
	return 0;
}

int pci_device_remove(struct device *dev)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);
	struct pci_driver *drv = pci_dev->driver;
	if (drv) {
		if (drv->remove) {
			pm_runtime_get_sync(dev);
			drv->remove(pci_dev);
			pm_runtime_put_noidle(dev);
		}
		pci_dev->driver = nullptr;
		// The usage reference local_pci_probe took. A driver without
		// probe never recorded itself and took none: dropping one then
		// would underflow the count.
		pm_runtime_put_sync(dev);
	}
	if (pci_dev->current_state == PCI_D0)
		pci_dev->current_state = PCI_UNKNOWN;
	pci_dev_put(pci_dev);
	return 0;
}

void pci_device_shutdown(struct device *dev)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);
	struct pci_driver *drv = pci_dev->driver;
	pm_runtime_resume(dev);
	if (drv && drv->shutdown)
		drv->shutdown(pci_dev);
	pci_msi_shutdown(pci_dev);
	pci_msix_shutdown(pci_dev);
	// A kexec'd kernel must not find the device still doing DMA.
	if (kexec_in_progress && pci_dev->current_state <= PCI_D3hot)
		pci_command_master_off(pci_dev);
}

int pci_uevent(struct device *dev, struct kobj_uevent_env *env)
{
	if (!dev)
		return -ENODEV;
	struct pci_dev *pdev = to_pci_dev(dev);
	if (add_uevent_var(env, "PCI_CLASS=%04X", pdev->class_))
		return -ENOMEM;
	if (add_uevent_var(env, "PCI_ID=%04X:%04X", pdev->vendor, pdev->device))
		return -ENOMEM;
	if (add_uevent_var(env, "PCI_SUBSYS_ID=%04X:%04X", pdev->subsystem_vendor, pdev->subsystem_device))
		return -ENOMEM;
	if (add_uevent_var(env, "PCI_SLOT_NAME=%s", dev_name(dev)))
		return -ENOMEM;
	if (add_uevent_var(env, "MODALIAS=pci:v%08Xd%08Xsv%08Xsd%08Xbc%02Xsc%02Xi%02X", pdev->vendor, pdev->device,
			   pdev->subsystem_vendor, pdev->subsystem_device, static_cast<u8>(pdev->class_ >> 16),
			   static_cast<u8>(pdev->class_ >> 8), static_cast<u8>(pdev->class_)))
		return -ENOMEM;
	return 0;
}

// "new_id": adds an id the static table does not already serve.
ssize_t store_new_id(struct device_driver *driver, const char *buf, size_t count)
{
	struct pci_driver *pdrv = to_pci_driver(driver);
	const pci_id_fields f = pci_parse_id_fields(buf, count, 7);
	if (f.count < 2)
		return -EINVAL;
	if (f.count != 7) {
		const pci_function_ids scratch{static_cast<u16>(f.vendor), static_cast<u16>(f.device),
					       static_cast<u16>(f.subvendor), static_cast<u16>(f.subdevice), f.class_};
		if (const struct pci_device_id *ids = pdrv->id_table)
			for (; ids->vendor || ids->subvendor || ids->class_mask; ids++)
				if (row_matches(*ids, scratch))
					return -EEXIST;
	}
	// Only a driver_data the driver itself knows: it may index a table.
	if (const struct pci_device_id *ids = pdrv->id_table) {
		bool known = false;
		for (; ids->vendor || ids->subvendor || ids->class_mask; ids++)
			known |= ids->driver_data == f.driver_data;
		if (!known)
			return -EINVAL;
	}
	if (const int error = pci_add_dynid(pdrv, f.vendor, f.device, f.subvendor, f.subdevice, f.class_,
					    f.class_mask, f.driver_data))
		return error;
	return static_cast<ssize_t>(count);
}

// "remove_id": drops the first dynamic id the write names.
ssize_t store_remove_id(struct device_driver *driver, const char *buf, size_t count)
{
	struct pci_driver *pdrv = to_pci_driver(driver);
	const pci_id_fields f = pci_parse_id_fields(buf, count, 6);
	if (f.count < 2)
		return -EINVAL;
	struct pci_dynid *found = nullptr;
	{
		SpinLockGuard guard(pdrv->dynids.lock);
		struct pci_dynid *dynid;
		list_for_each_entry(dynid, &pdrv->dynids.list, node) {
			const struct pci_device_id &id = dynid->id;
			if (pci_remove_id_matches(f, id.vendor, id.device, id.subvendor, id.subdevice, id.class_)) {
				list_del(&dynid->node);
				found = dynid;
				break;
			}
		}
	}
	if (!found)
		return -ENODEV;
	kfree(found);
	return static_cast<ssize_t>(count);
}

// Write-only, for the owner (root) alone.
constinit struct driver_attribute driver_attr_new_id = {{"new_id", S_IWUSR}, nullptr, store_new_id};
constinit struct driver_attribute driver_attr_remove_id = {{"remove_id", S_IWUSR}, nullptr, store_remove_id};
constinit struct attribute *pci_drv_attrs[] = {&driver_attr_new_id.attr, &driver_attr_remove_id.attr, nullptr};
constinit const struct attribute_group pci_drv_group = {nullptr, nullptr, pci_drv_attrs, nullptr};
constinit const struct attribute_group *pci_drv_groups[] = {&pci_drv_group, nullptr};

// Power management.

const struct dev_pm_ops *driver_pm(const struct pci_dev *dev)
{
	return dev->dev.driver ? dev->dev.driver->pm : nullptr;
}

bool pci_has_legacy_pm_support(struct pci_dev *dev)
{
	struct pci_driver *drv = dev->driver;
	if (!drv)
		return false;
	const bool legacy = drv->suspend || drv->suspend_late || drv->resume || drv->resume_early;
	// Both kinds: the legacy ones are used, and the driver is told.
	WARN(legacy && drv->driver.pm, "driver %s device %04x:%04x\n", drv->name, dev->vendor, dev->device);
	return legacy;
}

// After a callback that returned 0: true when the driver put the device
// into a low-power state without saving it, so the core must leave saving
// and the low-power move alone. Warns once if the state changed.
bool pci_driver_handled_device(struct pci_dev *dev, pci_power_t prev, void *fn, bool legacy)
{
	if (!pci_driver_handled_state(dev->state_saved, dev->current_state))
		return false;
	if (dev->current_state != prev) {
		if (legacy)
			WARN_ONCE(true, "PCI PM: Device state not saved by %pF\n", fn);
		else
			WARN_ONCE(true, "PCI PM: State of device not saved by %pF\n", fn);
	}
	return true;
}

void pci_pm_set_unknown_state(struct pci_dev *dev)
{
	if (dev->current_state == PCI_D0)
		dev->current_state = PCI_UNKNOWN;
}

// An EHCI controller keeps running its schedule into suspend unless its
// command register is cleared.
void pci_fixup_ehci_command(struct pci_dev *dev)
{
	if (dev->class_ == 0x0c0320)
		pci_write_config_word(dev, PCI_COMMAND, 0);
}

void pci_pm_default_suspend(struct pci_dev *dev)
{
	if (!dev->subordinate)
		pci_disable_enabled_device(dev);
}

void pci_pm_default_resume(struct pci_dev *dev)
{
	pci_fixup_device(pci_fixup_resume, dev);
	if (!dev->subordinate)
		__pci_enable_wake(dev, PCI_D0, false, false);
}

void pci_pm_default_resume_early(struct pci_dev *dev)
{
	pci_power_up(dev);
	pci_restore_state(dev);
	pci_fixup_device(pci_fixup_resume_early, dev);
}

int pci_pm_reenable_device(struct pci_dev *dev)
{
	const int retval = pci_reenable_device(dev);
	if (dev->is_busmaster) {
		u16 cmd = 0;
		pci_read_config_word(dev, PCI_COMMAND, &cmd);
		if (!(cmd & PCI_COMMAND_MASTER))
			pci_write_config_word(dev, PCI_COMMAND, cmd | PCI_COMMAND_MASTER);
	}
	return retval;
}

// Runs a dev_pm_ops callback and reports a failure under the phase's
// name; a missing callback succeeds.
int pm_call(int (*cb)(struct device *), struct device *dev, const char *phase)
{
	if (!cb)
		return 0;
	const int error = cb(dev);
	__suspend_report_result(phase, reinterpret_cast<void *>(cb), error);
	return error;
}

int pci_legacy_suspend(struct device *dev, int event)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);
	struct pci_driver *drv = pci_dev->driver;
	if (drv && drv->suspend) {
		const pci_power_t prev = pci_dev->current_state;
		const int error = drv->suspend(pci_dev, pm_message_t{event});
		__suspend_report_result("pci_legacy_suspend", reinterpret_cast<void *>(drv->suspend), error);
		if (error)
			return error;
		pci_driver_handled_device(pci_dev, prev, reinterpret_cast<void *>(drv->suspend), true);
	}
	pci_fixup_device(pci_fixup_suspend, pci_dev);
	return 0;
}

int pci_legacy_suspend_late(struct device *dev, int event)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);
	struct pci_driver *drv = pci_dev->driver;
	if (drv && drv->suspend_late) {
		const pci_power_t prev = pci_dev->current_state;
		const int error = drv->suspend_late(pci_dev, pm_message_t{event});
		__suspend_report_result("pci_legacy_suspend_late", reinterpret_cast<void *>(drv->suspend_late),
					error);
		if (error)
			return error;
		if (pci_driver_handled_device(pci_dev, prev, reinterpret_cast<void *>(drv->suspend_late), true)) {
			pci_fixup_device(pci_fixup_suspend_late, pci_dev);
			return 0;
		}
	}
	if (!pci_dev->state_saved)
		pci_save_state(pci_dev);
	pci_pm_set_unknown_state(pci_dev);
	pci_fixup_device(pci_fixup_suspend_late, pci_dev);
	return 0;
}

int pci_legacy_resume_early(struct device *dev)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);
	struct pci_driver *drv = pci_dev->driver;
	return drv && drv->resume_early ? drv->resume_early(pci_dev) : 0;
}

int pci_legacy_resume(struct device *dev)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);
	struct pci_driver *drv = pci_dev->driver;
	pci_fixup_device(pci_fixup_resume, pci_dev);
	return drv && drv->resume ? drv->resume(pci_dev) : pci_pm_reenable_device(pci_dev);
}

int pci_pm_prepare(struct device *dev)
{
	if (dev->power.ignore_children)
		pm_runtime_resume(dev);
	const struct dev_pm_ops *pm = driver_pm(to_pci_dev(dev));
	return pm && pm->prepare ? pm->prepare(dev) : 0;
}

// The common front of suspend, freeze and poweroff with driver pm: the
// device is resumed at run time and its saved state forgotten, then the
// driver's callback with the saved-state check.
int pci_pm_driver_sleep(struct device *dev, int (*cb)(struct device *), const char *phase)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);
	pm_runtime_resume(dev);
	pci_dev->state_saved = false;
	if (!cb)
		return 0;
	const pci_power_t prev = pci_dev->current_state;
	if (const int error = pm_call(cb, dev, phase))
		return error;
	pci_driver_handled_device(pci_dev, prev, reinterpret_cast<void *>(cb), false);
	return 0;
}

int pci_pm_suspend(struct device *dev)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);
	if (pci_has_legacy_pm_support(pci_dev))
		return pci_legacy_suspend(dev, PMEV_SUSPEND);
	const struct dev_pm_ops *pm = driver_pm(pci_dev);
	if (!pm) {
		pci_pm_default_suspend(pci_dev);
	} else if (const int error = pci_pm_driver_sleep(dev, pm->suspend, "pci_pm_suspend")) {
		return error;
	}
	pci_fixup_device(pci_fixup_suspend, pci_dev);
	return 0;
}

int pci_pm_suspend_noirq(struct device *dev)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);
	if (pci_has_legacy_pm_support(pci_dev))
		return pci_legacy_suspend_late(dev, PMEV_SUSPEND);
	const struct dev_pm_ops *pm = driver_pm(pci_dev);
	if (!pci_dev->driver || !pm) {
		pci_save_state(pci_dev);
		pci_fixup_device(pci_fixup_suspend_late, pci_dev);
		return 0;
	}
	if (pm->suspend_noirq) {
		const pci_power_t prev = pci_dev->current_state;
		if (const int error = pm_call(pm->suspend_noirq, dev, "pci_pm_suspend_noirq"))
			return error;
		if (pci_driver_handled_device(pci_dev, prev, reinterpret_cast<void *>(pm->suspend_noirq), false)) {
			pci_fixup_device(pci_fixup_suspend_late, pci_dev);
			return 0;
		}
	}
	if (!pci_dev->state_saved) {
		pci_save_state(pci_dev);
		if (!pci_dev->subordinate)
			pci_prepare_to_sleep(pci_dev);
	}
	pci_pm_set_unknown_state(pci_dev);
	pci_fixup_ehci_command(pci_dev);
	pci_fixup_device(pci_fixup_suspend_late, pci_dev);
	return 0;
}

int pci_pm_resume_noirq(struct device *dev)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);
	pci_pm_default_resume_early(pci_dev);
	if (pci_has_legacy_pm_support(pci_dev))
		return pci_legacy_resume_early(dev);
	const struct dev_pm_ops *pm = driver_pm(pci_dev);
	return pm ? pm_call(pm->resume_noirq, dev, "pci_pm_resume_noirq") : 0;
}

// Resume and restore share their shape; `cb` is the driver's callback of
// the phase.
int pci_pm_resume_common(struct device *dev, int (*dev_pm_ops::*slot)(struct device *),
			 const char *phase)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);
	// Still saved: the suspend failed before the configuration was lost.
	if (pci_dev->state_saved)
		pci_restore_standard_config(pci_dev);
	if (pci_has_legacy_pm_support(pci_dev))
		return pci_legacy_resume(dev);
	pci_pm_default_resume(pci_dev);
	const struct dev_pm_ops *pm = driver_pm(pci_dev);
	if (!pm)
		return pci_pm_reenable_device(pci_dev);
	return pm_call(pm->*slot, dev, phase);
}

int pci_pm_resume(struct device *dev) { return pci_pm_resume_common(dev, &dev_pm_ops::resume, "pci_pm_resume"); }

int pci_pm_freeze(struct device *dev)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);
	if (pci_has_legacy_pm_support(pci_dev))
		return pci_legacy_suspend(dev, PMEV_FREEZE);
	const struct dev_pm_ops *pm = driver_pm(pci_dev);
	if (!pm) {
		pci_pm_default_suspend(pci_dev);
	} else if (const int error = pci_pm_driver_sleep(dev, pm->freeze, "pci_pm_freeze")) {
		return error;
	}
	return pm_call(pcibios_pm_ops.freeze, dev, "pci_pm_freeze");
}

int pci_pm_freeze_noirq(struct device *dev)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);
	if (pci_has_legacy_pm_support(pci_dev))
		return pci_legacy_suspend_late(dev, PMEV_FREEZE);
	const struct dev_pm_ops *pm = driver_pm(pci_dev);
	if (pm)
		if (const int error = pm_call(pm->freeze_noirq, dev, "pci_pm_freeze_noirq"))
			return error;
	if (!pci_dev->state_saved)
		pci_save_state(pci_dev);
	pci_pm_set_unknown_state(pci_dev);
	return pm_call(pcibios_pm_ops.freeze_noirq, dev, "pci_pm_freeze_noirq");
}

int pci_pm_thaw_noirq(struct device *dev)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);
	if (const int error = pm_call(pcibios_pm_ops.thaw_noirq, dev, "pci_pm_thaw_noirq"))
		return error;
	if (pci_has_legacy_pm_support(pci_dev))
		return pci_legacy_resume_early(dev);
	pci_update_current_state(pci_dev, PCI_D0);
	const struct dev_pm_ops *pm = driver_pm(pci_dev);
	return pm ? pm_call(pm->thaw_noirq, dev, "pci_pm_thaw_noirq") : 0;
}

int pci_pm_thaw(struct device *dev)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);
	if (const int error = pm_call(pcibios_pm_ops.thaw, dev, "pci_pm_thaw"))
		return error;
	if (pci_has_legacy_pm_support(pci_dev))
		return pci_legacy_resume(dev);
	const struct dev_pm_ops *pm = driver_pm(pci_dev);
	const int error = pm ? pm_call(pm->thaw, dev, "pci_pm_thaw") : pci_pm_reenable_device(pci_dev);
	pci_dev->state_saved = false;
	return error;
}

int pci_pm_poweroff(struct device *dev)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);
	if (pci_has_legacy_pm_support(pci_dev))
		return pci_legacy_suspend(dev, PMEV_HIBERNATE);
	const struct dev_pm_ops *pm = driver_pm(pci_dev);
	if (!pm) {
		pci_pm_default_suspend(pci_dev);
	} else if (const int error = pci_pm_driver_sleep(dev, pm->poweroff, "pci_pm_poweroff")) {
		return error;
	}
	pci_fixup_device(pci_fixup_suspend, pci_dev);
	return pm_call(pcibios_pm_ops.poweroff, dev, "pci_pm_poweroff");
}

int pci_pm_poweroff_noirq(struct device *dev)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);
	if (pci_has_legacy_pm_support(pci_dev))
		return pci_legacy_suspend_late(dev, PMEV_HIBERNATE);
	const struct dev_pm_ops *pm = driver_pm(pci_dev);
	if (!pci_dev->driver || !pm) {
		pci_fixup_device(pci_fixup_suspend_late, pci_dev);
		return 0;
	}
	if (const int error = pm_call(pm->poweroff_noirq, dev, "pci_pm_poweroff_noirq"))
		return error;
	// The image is written: the configuration is not saved again here.
	if (!pci_dev->state_saved && !pci_dev->subordinate)
		pci_prepare_to_sleep(pci_dev);
	pci_fixup_ehci_command(pci_dev);
	pci_fixup_device(pci_fixup_suspend_late, pci_dev);
	return pm_call(pcibios_pm_ops.poweroff_noirq, dev, "pci_pm_poweroff_noirq");
}

int pci_pm_restore_noirq(struct device *dev)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);
	if (const int error = pm_call(pcibios_pm_ops.restore_noirq, dev, "pci_pm_restore_noirq"))
		return error;
	pci_pm_default_resume_early(pci_dev);
	if (pci_has_legacy_pm_support(pci_dev))
		return pci_legacy_resume_early(dev);
	const struct dev_pm_ops *pm = driver_pm(pci_dev);
	return pm ? pm_call(pm->restore_noirq, dev, "pci_pm_restore_noirq") : 0;
}

int pci_pm_restore(struct device *dev)
{
	if (const int error = pm_call(pcibios_pm_ops.restore, dev, "pci_pm_restore"))
		return error;
	return pci_pm_resume_common(dev, &dev_pm_ops::restore, "pci_pm_restore");
}

// Run-time PM only concerns a device with a bound PCI driver; an unbound
// one stays in D0.
int pci_pm_runtime_suspend(struct device *dev)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);
	if (!pci_dev->driver)
		return 0;
	const struct dev_pm_ops *pm = driver_pm(pci_dev);
	if (!pm || !pm->runtime_suspend)
		return -ENOSYS;
	const pci_power_t prev = pci_dev->current_state;
	pci_dev->state_saved = false;
	pci_dev->no_d3cold = false;
	if (const int error = pm_call(pm->runtime_suspend, dev, "pci_pm_runtime_suspend"))
		return error;
	if (!pci_dev->d3cold_allowed)
		pci_dev->no_d3cold = true;
	pci_fixup_device(pci_fixup_suspend, pci_dev);
	if (pci_dev->state_saved)
		return 0;
	if (pci_dev->current_state != PCI_D0 && pci_dev->current_state != PCI_UNKNOWN) {
		pci_driver_handled_device(pci_dev, prev, reinterpret_cast<void *>(pm->runtime_suspend), false);
		return 0;
	}
	pci_save_state(pci_dev);
	pci_finish_runtime_suspend(pci_dev);
	return 0;
}

int pci_pm_runtime_resume(struct device *dev)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);
	if (!pci_dev->driver)
		return 0;
	const struct dev_pm_ops *pm = driver_pm(pci_dev);
	if (!pm || !pm->runtime_resume)
		return -ENOSYS;
	pci_restore_standard_config(pci_dev);
	pci_fixup_device(pci_fixup_resume_early, pci_dev);
	__pci_enable_wake(pci_dev, PCI_D0, true, false);
	pci_fixup_device(pci_fixup_resume, pci_dev);
	const int rc = pm->runtime_resume(dev);
	pci_dev->runtime_d3cold = false;
	return rc;
}

int pci_pm_runtime_idle(struct device *dev)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);
	if (!pci_dev->driver)
		return 0;
	const struct dev_pm_ops *pm = driver_pm(pci_dev);
	if (!pm)
		return -ENOSYS;
	return pm->runtime_idle ? pm->runtime_idle(dev) : 0;
}

} // namespace

extern "C" {

constinit const struct dev_pm_ops pci_dev_pm_ops = {
	.prepare = pci_pm_prepare,
	.complete = nullptr,
	.suspend = pci_pm_suspend,
	.resume = pci_pm_resume,
	.freeze = pci_pm_freeze,
	.thaw = pci_pm_thaw,
	.poweroff = pci_pm_poweroff,
	.restore = pci_pm_restore,
	.suspend_late = nullptr,
	.resume_early = nullptr,
	.freeze_late = nullptr,
	.thaw_early = nullptr,
	.poweroff_late = nullptr,
	.restore_early = nullptr,
	.suspend_noirq = pci_pm_suspend_noirq,
	.resume_noirq = pci_pm_resume_noirq,
	.freeze_noirq = pci_pm_freeze_noirq,
	.thaw_noirq = pci_pm_thaw_noirq,
	.poweroff_noirq = pci_pm_poweroff_noirq,
	.restore_noirq = pci_pm_restore_noirq,
	.runtime_suspend = pci_pm_runtime_suspend,
	.runtime_resume = pci_pm_runtime_resume,
	.runtime_idle = pci_pm_runtime_idle,
};
EXPORT_SYMBOL(pci_dev_pm_ops);

constinit struct bus_type pci_bus_type = {
	.name = "pci",
	.dev_name = nullptr,
	.dev_root = nullptr,
	.dev_attrs = nullptr,
	.bus_groups = pci_bus_groups,
	.dev_groups = pci_dev_groups,
	.drv_groups = pci_drv_groups,
	.match = pci_bus_match,
	.uevent = pci_uevent,
	.probe = pci_device_probe,
	.remove = pci_device_remove,
	.shutdown = pci_device_shutdown,
	.online = nullptr,
	.offline = nullptr,
	.suspend = nullptr,
	.resume = nullptr,
	.pm = &pci_dev_pm_ops,
	.iommu_ops = nullptr,
	.p = nullptr,
};
EXPORT_SYMBOL(pci_bus_type);

const struct pci_device_id *pci_match_id(const struct pci_device_id *ids, struct pci_dev *dev)
{
	if (!ids)
		return nullptr;
	const pci_function_ids f = function_ids(dev);
	for (; ids->vendor || ids->subvendor || ids->class_mask; ids++)
		if (row_matches(*ids, f))
			return ids;
	return nullptr;
}
EXPORT_SYMBOL(pci_match_id);

struct pci_driver *pci_dev_driver(const struct pci_dev *dev)
{
	if (dev->driver)
		return dev->driver;
	// Claimed by a driver that did not bind through the bus.
	for (int i = 0; i <= PCI_ROM_RESOURCE; i++)
		if (dev->resource[i].flags & RESF_BUSY)
			return &pci_compat_driver;
	return nullptr;
}
EXPORT_SYMBOL(pci_dev_driver);

struct pci_dev *pci_dev_get(struct pci_dev *dev)
{
	if (dev)
		get_device(&dev->dev);
	return dev;
}
EXPORT_SYMBOL(pci_dev_get);

void pci_dev_put(struct pci_dev *dev)
{
	if (dev)
		put_device(&dev->dev);
}
EXPORT_SYMBOL(pci_dev_put);

int pci_add_dynid(struct pci_driver *drv, unsigned int vendor, unsigned int device, unsigned int subvendor,
		  unsigned int subdevice, unsigned int class_, unsigned int class_mask, unsigned long driver_data)
{
	auto *dynid = static_cast<struct pci_dynid *>(kzalloc(sizeof(struct pci_dynid), GFP_KERNEL));
	if (!dynid)
		return -ENOMEM;
	dynid->id = {vendor, device, subvendor, subdevice, class_, class_mask, driver_data};
	{
		SpinLockGuard guard(drv->dynids.lock);
		list_add_tail(&dynid->node, &drv->dynids.list);
	}
	return driver_attach(&drv->driver);
}
EXPORT_SYMBOL(pci_add_dynid);

int __pci_register_driver(struct pci_driver *drv, struct module *owner, const char *mod_name)
{
	drv->driver.name = drv->name;
	drv->driver.bus = &pci_bus_type;
	drv->driver.owner = owner;
	drv->driver.mod_name = mod_name;
	spin_lock_init(&drv->dynids.lock);
	INIT_LIST_HEAD(&drv->dynids.list);
	return driver_register(&drv->driver);
}
EXPORT_SYMBOL(__pci_register_driver);

void pci_unregister_driver(struct pci_driver *drv)
{
	driver_unregister(&drv->driver);
	// Unbound from every device: nothing matches through these any more.
	struct list_head gone;
	INIT_LIST_HEAD(&gone);
	{
		SpinLockGuard guard(drv->dynids.lock);
		list_splice_init(&drv->dynids.list, &gone);
	}
	struct pci_dynid *dynid, *next;
	list_for_each_entry_safe(dynid, next, &gone, node) {
		list_del(&dynid->node);
		kfree(dynid);
	}
}
EXPORT_SYMBOL(pci_unregister_driver);

} // extern "C"

static int __init pci_driver_init(void) { return bus_register(&pci_bus_type); }
postcore_initcall(pci_driver_init);
