// The power-state machine of a function: the power-management capability
// read at set-up, moves between D0..D3hot through its control register and
// to D3cold through the platform, the choice of sleep states, wake-up
// arming (PME# in the device, wake-up in the platform) and the poll of
// PME status for devices whose wake signal may never arrive.
//
// Lock order: pci_pme_list_mutex is taken by the poll work and by
// pci_pme_active; configuration accesses under it take pci_lock inside.
#include "core.h"

#include <varno/bug.h>
#include <varno/delay.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/jiffies.h>
#include <varno/lockdep.h>
#include <varno/mutex.h>
#include <varno/pci.h>
#include <varno/pci_pm_rules.h>
#include <varno/pm_runtime.h>
#include <varno/pm_wakeup.h>
#include <varno/ratelimit.h>
#include <varno/slab.h>
#include <varno/workqueue.h>

using pci_core::d1d2_barred;
using pci_core::upstream_bridge;

extern "C" {
const char *const pci_power_names[] = {"error", "D0", "D1", "D2", "D3hot", "D3cold", "unknown"};
EXPORT_SYMBOL_GPL(pci_power_names);
unsigned int pci_pm_d3_delay = 0;
}

namespace {

constinit const struct pci_platform_pm_ops *pci_platform_pm = nullptr;

// The poll period of devices whose PME may not be signalled.
constexpr unsigned int PME_TIMEOUT_MS = 1000;

struct pci_pme_device {
	struct list_head list;
	struct pci_dev *dev;
};

constinit DEFINE_MUTEX(pci_pme_list_mutex);
constinit LIST_HEAD(pci_pme_list); // of pci_pme_device; pci_pme_list_mutex
void pci_pme_list_scan(struct work_struct *work);
constinit struct delayed_work pci_pme_work = {};
constinit bool pci_pme_work_ready = false;

// The work item is set up on first use, under pci_pme_list_mutex, so two
// first users cannot both initialise it.
void pme_work_init_locked()
{
	lockdep_assert_held(&pci_pme_list_mutex);
	if (!pci_pme_work_ready) {
		INIT_DELAYED_WORK(&pci_pme_work, pci_pme_list_scan);
		pci_pme_work_ready = true;
	}
}

bool pme_listed_locked(struct pci_dev *dev)
{
	lockdep_assert_held(&pci_pme_list_mutex);
	struct pci_pme_device *pme_dev;
	list_for_each_entry(pme_dev, &pci_pme_list, list)
	{
		if (pme_dev->dev == dev)
			return true;
	}
	return false;
}

bool platform_pci_power_manageable(struct pci_dev *dev)
{
	return pci_platform_pm && pci_platform_pm->is_manageable(dev);
}

int platform_pci_set_power_state(struct pci_dev *dev, pci_power_t t)
{
	return pci_platform_pm ? pci_platform_pm->set_state(dev, t) : -ENOSYS;
}

pci_power_t platform_pci_choose_state(struct pci_dev *dev)
{
	return pci_platform_pm ? pci_platform_pm->choose_state(dev) : PCI_POWER_ERROR;
}

int platform_pci_sleep_wake(struct pci_dev *dev, bool enable)
{
	return pci_platform_pm ? pci_platform_pm->sleep_wake(dev, enable) : -ENODEV;
}

int platform_pci_run_wake(struct pci_dev *dev, bool enable)
{
	return pci_platform_pm && pci_platform_pm->run_wake ? pci_platform_pm->run_wake(dev, enable) : -ENODEV;
}

int platform_pci_power_transition(struct pci_dev *dev, pci_power_t state)
{
	int error = -ENODEV;
	if (platform_pci_power_manageable(dev)) {
		error = platform_pci_set_power_state(dev, state);
		if (!error)
			pci_update_current_state(dev, state);
	}
	if (error && !dev->pm_cap)
		dev->current_state = PCI_D0;
	return error;
}

// The BARs, the ROM and the SR-IOV BARs written back from the resource
// table after a device lost them in D3hot.
void restore_bars(struct pci_dev *dev)
{
	for (int i = 0; i <= PCI_IOV_RESOURCE_END; i++)
		pci_update_resource(dev, i);
}

int pci_raw_set_power_state(struct pci_dev *dev, pci_power_t state)
{
	if (dev->current_state == state)
		return 0;
	if (!dev->pm_cap)
		return -EIO;
	if (state < PCI_D0 || state > PCI_D3hot)
		return -EINVAL;
	if (pci_pm_rules::invalid_transition(dev->current_state, state)) {
		dev_err(&dev->dev, "invalid power transition (from state %d to %d)\n", dev->current_state, state);
		return -EINVAL;
	}
	if ((state == PCI_D1 && !dev->d1_support) || (state == PCI_D2 && !dev->d2_support))
		return -EIO;
	u16 pmcsr = 0;
	pci_read_config_word(dev, dev->pm_cap + PCI_PM_CTRL, &pmcsr);
	// Out of D3hot a function that does not keep its state across the
	// move (No_Soft_Reset clear) has lost its BARs.
	const bool need_restore = dev->current_state >= PCI_D3hot && dev->current_state <= PCI_UNKNOWN &&
				  (pmcsr & PCI_PM_CTRL_STATE_MASK) == PCI_D3hot && !(pmcsr & PCI_PM_CTRL_NO_SOFT_RESET);
	pmcsr = pci_pm_rules::pmcsr_for_transition(pmcsr, dev->current_state, state);
	pci_write_config_word(dev, dev->pm_cap + PCI_PM_CTRL, pmcsr);
	switch (pci_pm_rules::transition_wait(dev->current_state, state)) {
	case pci_pm_rules::TransitionWait::d3_sleep:
		msleep(pci_pm_rules::d3_wait_ms(dev->d3_delay, pci_pm_d3_delay));
		break;
	case pci_pm_rules::TransitionWait::d2_busy_wait:
		udelay(PCI_PM_D2_DELAY);
		break;
	case pci_pm_rules::TransitionWait::none:
		break;
	}
	pci_read_config_word(dev, dev->pm_cap + PCI_PM_CTRL, &pmcsr);
	dev->current_state = pmcsr & PCI_PM_CTRL_STATE_MASK;
	if (dev->current_state != state && printk_ratelimit())
		dev_info(&dev->dev, "Refused to change power state, currently in D%d\n", dev->current_state);
	if (need_restore)
		restore_bars(dev);
	if (struct pci_dev *bridge = upstream_bridge(dev))
		pcie_aspm_pm_state_change(bridge);
	return 0;
}

int set_d3cold_below(struct pci_dev *dev, void *data)
{
	dev->current_state = *static_cast<pci_power_t *>(data);
	return 0;
}

int wakeup_one(struct pci_dev *dev, void *)
{
	pm_wakeup_event(&dev->dev, 100);
	pm_request_resume(&dev->dev);
	return 0;
}

// Each device below a bridge that left D3cold is woken without a check.
void pci_wakeup_bus(struct pci_bus *bus)
{
	if (bus)
		pci_walk_bus(bus, wakeup_one, nullptr);
}

void pci_platform_power_up_start(struct pci_dev *dev)
{
	platform_pci_power_transition(dev, PCI_D0);
	if (dev->runtime_d3cold) {
		msleep(dev->d3cold_delay);
		pci_wakeup_bus(dev->subordinate);
	}
}

bool pci_pme_wakeup(struct pci_dev *dev, bool from_bus_walk)
{
	if (from_bus_walk)
		dev->pme_poll = 0;
	if (!pci_check_pme_status(dev))
		return false;
	pm_wakeup_event(&dev->dev, 100);
	pm_request_resume(&dev->dev);
	return true;
}

int pme_wakeup_walk(struct pci_dev *dev, void *)
{
	pci_pme_wakeup(dev, true);
	return 0;
}

void pci_pme_list_scan(struct work_struct *)
{
	MutexGuard guard(pci_pme_list_mutex);
	struct pci_pme_device *pme_dev, *n;
	list_for_each_entry_safe(pme_dev, n, &pci_pme_list, list)
	{
		if (pme_dev->dev->pme_poll) {
			// A bridge above in a low-power state would not pass the
			// configuration access on.
			struct pci_dev *bridge = upstream_bridge(pme_dev->dev);
			if (bridge && bridge->current_state != PCI_D0)
				continue;
			pci_pme_wakeup(pme_dev->dev, false);
		} else {
			list_del(&pme_dev->list);
			kfree(pme_dev);
		}
	}
	if (!list_empty(&pci_pme_list))
		schedule_delayed_work(&pci_pme_work, msecs_to_jiffies(PME_TIMEOUT_MS));
}

} // namespace

extern "C" {

int pci_set_platform_pm(const struct pci_platform_pm_ops *ops)
{
	if (!ops->is_manageable || !ops->set_state || !ops->choose_state || !ops->sleep_wake)
		return -EINVAL;
	pci_platform_pm = ops;
	return 0;
}

void pci_update_current_state(struct pci_dev *dev, pci_power_t state)
{
	if (dev->pm_cap) {
		// A device without power does not answer: its registers are
		// not read.
		if (dev->current_state == PCI_D3cold)
			return;
		if (state == PCI_D3cold) {
			dev->current_state = PCI_D3cold;
			return;
		}
		u16 pmcsr = 0;
		pci_read_config_word(dev, dev->pm_cap + PCI_PM_CTRL, &pmcsr);
		dev->current_state = pmcsr & PCI_PM_CTRL_STATE_MASK;
	} else {
		dev->current_state = state;
	}
}
EXPORT_SYMBOL(pci_update_current_state);

int pci_power_up(struct pci_dev *dev)
{
	if (platform_pci_power_manageable(dev))
		platform_pci_set_power_state(dev, PCI_D0);
	const int ret = pci_raw_set_power_state(dev, PCI_D0);
	pci_update_current_state(dev, PCI_D0);
	return ret;
}
EXPORT_SYMBOL(pci_power_up);

int __pci_complete_power_transition(struct pci_dev *dev, pci_power_t state)
{
	if (state <= PCI_D0)
		return -EINVAL;
	const int ret = platform_pci_power_transition(dev, state);
	if (!ret && state == PCI_D3cold && dev->subordinate) {
		pci_power_t d3cold = PCI_D3cold;
		pci_walk_bus(dev->subordinate, set_d3cold_below, &d3cold);
	}
	return ret;
}
EXPORT_SYMBOL_GPL(__pci_complete_power_transition);

int pci_set_power_state(struct pci_dev *dev, pci_power_t state)
{
	state = pci_pm_rules::bound_state(state);
	// D1 and D2 barred by a quirk: the request is met by doing nothing.
	if ((state == PCI_D1 || state == PCI_D2) && d1d2_barred(dev))
		return 0;
	if (dev->current_state == state)
		return 0;
	if (state == PCI_D0)
		pci_platform_power_up_start(dev);
	if (state >= PCI_D3hot && (dev->dev_flags & PCI_DEV_FLAGS_NO_D3))
		return 0;
	// D3cold is reached through D3hot: the platform removes the power.
	const int error = pci_raw_set_power_state(dev, state > PCI_D3hot ? PCI_D3hot : state);
	if (state > PCI_D0 && !__pci_complete_power_transition(dev, state))
		return 0;
	return error;
}
EXPORT_SYMBOL(pci_set_power_state);

pci_power_t pci_choose_state(struct pci_dev *dev, pm_message_t state)
{
	if (!dev->pm_cap)
		return PCI_D0;
	const pci_power_t ret = platform_pci_choose_state(dev);
	if (ret != PCI_POWER_ERROR)
		return ret;
	switch (state.event) {
	case PMEV_ON:
		return PCI_D0;
	case PMEV_FREEZE:
	case PMEV_QUIESCE:
	case PMEV_SUSPEND:
	case PMEV_HIBERNATE:
		return PCI_D3hot;
	default:
		dev_info(&dev->dev, "unrecognized suspend event %d\n", state.event);
		BUG();
	}
}
EXPORT_SYMBOL(pci_choose_state);

bool pci_pme_capable(struct pci_dev *dev, pci_power_t state)
{
	if (!dev->pm_cap || state < PCI_D0 || state > PCI_D3cold)
		return false;
	return (dev->pme_support & (1u << state)) != 0;
}
EXPORT_SYMBOL(pci_pme_capable);

bool pci_check_pme_status(struct pci_dev *dev)
{
	if (!dev->pm_cap)
		return false;
	const int pmcsr_pos = dev->pm_cap + PCI_PM_CTRL;
	u16 pmcsr = 0;
	pci_read_config_word(dev, pmcsr_pos, &pmcsr);
	if (!(pmcsr & PCI_PM_CTRL_PME_STATUS))
		return false;
	// Clear the status; disarm PME# when it was armed.
	pmcsr |= PCI_PM_CTRL_PME_STATUS;
	bool ret = false;
	if (pmcsr & PCI_PM_CTRL_PME_ENABLE) {
		pmcsr &= ~PCI_PM_CTRL_PME_ENABLE;
		ret = true;
	}
	pci_write_config_word(dev, pmcsr_pos, pmcsr);
	return ret;
}

void pci_pme_wakeup_bus(struct pci_bus *bus)
{
	if (bus)
		pci_walk_bus(bus, pme_wakeup_walk, nullptr);
}

void pci_pme_active(struct pci_dev *dev, bool enable)
{
	if (!dev->pme_support)
		return;
	u16 pmcsr = 0;
	pci_read_config_word(dev, dev->pm_cap + PCI_PM_CTRL, &pmcsr);
	// The status bit is write-one-to-clear: a stale PME goes with it.
	pmcsr |= PCI_PM_CTRL_PME_STATUS | PCI_PM_CTRL_PME_ENABLE;
	if (!enable)
		pmcsr &= ~PCI_PM_CTRL_PME_ENABLE;
	pci_write_config_word(dev, dev->pm_cap + PCI_PM_CTRL, pmcsr);
	if (dev->pme_poll) {
		if (enable) {
			auto *pme_dev = static_cast<struct pci_pme_device *>(kmalloc(sizeof(struct pci_pme_device), GFP_KERNEL));
			if (!pme_dev) {
				dev_warn(&dev->dev, "can't enable PME#\n");
				return;
			}
			pme_dev->dev = dev;
			MutexGuard guard(pci_pme_list_mutex);
			pme_work_init_locked();
			// A second enable keeps one entry: the disable (at removal
			// too) drops one, and a second would outlive the device.
			if (pme_listed_locked(dev)) {
				kfree(pme_dev);
			} else {
				list_add(&pme_dev->list, &pci_pme_list);
				if (list_is_singular(&pci_pme_list))
					schedule_delayed_work(&pci_pme_work, msecs_to_jiffies(PME_TIMEOUT_MS));
			}
		} else {
			MutexGuard guard(pci_pme_list_mutex);
			struct pci_pme_device *pme_dev, *n;
			list_for_each_entry_safe(pme_dev, n, &pci_pme_list, list)
			{
				if (pme_dev->dev == dev) {
					list_del(&pme_dev->list);
					kfree(pme_dev);
					break;
				}
			}
		}
	}
	dev_dbg(&dev->dev, "PME# %s\n", enable ? "enabled" : "disabled");
}
EXPORT_SYMBOL(pci_pme_active);

int __pci_enable_wake(struct pci_dev *dev, pci_power_t state, bool runtime, bool enable)
{
	if (enable && !runtime && !device_may_wakeup(&dev->dev))
		return -EINVAL;
	// Arming twice (or disarming twice) must not touch the hardware.
	if (enable == static_cast<bool>(dev->wakeup_prepared))
		return 0;
	int ret = 0;
	if (enable) {
		if (pci_pme_capable(dev, state))
			pci_pme_active(dev, true);
		else
			ret = 1;
		const int error = runtime ? platform_pci_run_wake(dev, true) : platform_pci_sleep_wake(dev, true);
		if (ret)
			ret = error;
		if (!ret)
			dev->wakeup_prepared = 1;
	} else {
		if (runtime)
			platform_pci_run_wake(dev, false);
		else
			platform_pci_sleep_wake(dev, false);
		pci_pme_active(dev, false);
		dev->wakeup_prepared = 0;
	}
	return ret;
}
EXPORT_SYMBOL(__pci_enable_wake);

int pci_wake_from_d3(struct pci_dev *dev, bool enable)
{
	return pci_pme_capable(dev, PCI_D3cold) ? pci_enable_wake(dev, PCI_D3cold, enable)
						: pci_enable_wake(dev, PCI_D3hot, enable);
}
EXPORT_SYMBOL(pci_wake_from_d3);

pci_power_t pci_target_state(struct pci_dev *dev)
{
	pci_power_t target_state = PCI_D3hot;
	if (platform_pci_power_manageable(dev)) {
		const pci_power_t state = platform_pci_choose_state(dev);
		switch (state) {
		case PCI_POWER_ERROR:
		case PCI_UNKNOWN:
			break;
		case PCI_D1:
		case PCI_D2:
			if (d1d2_barred(dev))
				break;
			[[fallthrough]];
		default:
			target_state = state;
		}
		return target_state;
	}
	if (!dev->pm_cap)
		return PCI_D0;
	if (!device_may_wakeup(&dev->dev) || !dev->pme_support)
		return PCI_D3hot;
	return pci_pm_rules::deepest_pme_state(dev->pme_support);
}

int pci_prepare_to_sleep(struct pci_dev *dev)
{
	pci_power_t target_state = pci_target_state(dev);
	if (target_state == PCI_POWER_ERROR)
		return -EIO;
	// System sleep goes no deeper than D3hot here; the platform's own
	// sleep code removes power.
	if (target_state == PCI_D3cold)
		target_state = PCI_D3hot;
	pci_enable_wake(dev, target_state, device_may_wakeup(&dev->dev));
	const int error = pci_set_power_state(dev, target_state);
	if (error)
		pci_enable_wake(dev, target_state, false);
	return error;
}
EXPORT_SYMBOL(pci_prepare_to_sleep);

int pci_back_from_sleep(struct pci_dev *dev)
{
	pci_enable_wake(dev, PCI_D0, false);
	return pci_set_power_state(dev, PCI_D0);
}
EXPORT_SYMBOL(pci_back_from_sleep);

bool pci_dev_run_wake(struct pci_dev *dev)
{
	if (dev->dev.power.run_wake)
		return true;
	if (!dev->pme_support)
		return false;
	struct pci_bus *bus = dev->bus;
	while (bus->parent) {
		struct pci_dev *bridge = bus->self;
		if (bridge->dev.power.run_wake)
			return true;
		bus = bus->parent;
	}
	// At the root the host bridge may signal wake-up for its devices.
	return bus->bridge && bus->bridge->power.run_wake;
}
EXPORT_SYMBOL_GPL(pci_dev_run_wake);

int pci_finish_runtime_suspend(struct pci_dev *dev)
{
	const pci_power_t target_state = pci_target_state(dev);
	if (target_state == PCI_POWER_ERROR)
		return -EIO;
	dev->runtime_d3cold = target_state == PCI_D3cold;
	__pci_enable_wake(dev, target_state, true, pci_dev_run_wake(dev));
	const int error = pci_set_power_state(dev, target_state);
	if (error) {
		__pci_enable_wake(dev, target_state, true, false);
		dev->runtime_d3cold = false;
	}
	return error;
}

void pci_restore_standard_config(struct pci_dev *dev)
{
	pci_update_current_state(dev, PCI_UNKNOWN);
	if (dev->current_state != PCI_D0) {
		const int error = pci_set_power_state(dev, PCI_D0);
		if (error)
			return;
	}
	pci_restore_state(dev);
}
EXPORT_SYMBOL(pci_restore_standard_config);

void pci_config_pm_runtime_get(struct pci_dev *pdev)
{
	struct device *dev = &pdev->dev;
	struct device *parent = dev->parent;
	if (parent)
		pm_runtime_get_sync(parent);
	pm_runtime_get_noresume(dev);
	pm_runtime_barrier(dev);
	// A device without power answers nothing: wake it first.
	if (pdev->current_state == PCI_D3cold)
		pm_runtime_resume(dev);
}

void pci_config_pm_runtime_put(struct pci_dev *pdev)
{
	struct device *dev = &pdev->dev;
	struct device *parent = dev->parent;
	pm_runtime_put(dev);
	if (parent)
		pm_runtime_put_sync(parent);
}

void pci_pm_init(struct pci_dev *dev)
{
	pm_runtime_forbid(&dev->dev);
	pm_runtime_set_active(&dev->dev);
	pm_runtime_enable(&dev->dev);
	if (!dev->dev.power.is_prepared)
		dev->dev.power.async_suspend = true;
	dev->wakeup_prepared = 0;
	dev->pm_cap = 0;
	dev->pme_support = 0;

	const int pm = pci_find_capability(dev, PCI_CAP_ID_PM);
	if (!pm)
		return;
	u16 pmc = 0;
	pci_read_config_word(dev, pm + PCI_PM_PMC, &pmc);
	if ((pmc & PCI_PM_CAP_VER_MASK) > 3) {
		dev_err(&dev->dev, "unsupported PM cap regs version (%u)\n", pmc & PCI_PM_CAP_VER_MASK);
		return;
	}
	dev->pm_cap = static_cast<u8>(pm);
	dev->d3_delay = PCI_PM_D3_WAIT;
	dev->d3cold_delay = PCI_PM_D3COLD_WAIT;
	dev->d3cold_allowed = true;
	dev->d1_support = 0;
	dev->d2_support = 0;
	if (!d1d2_barred(dev)) {
		if (pmc & PCI_PM_CAP_D1)
			dev->d1_support = 1;
		if (pmc & PCI_PM_CAP_D2)
			dev->d2_support = 1;
		if (dev->d1_support || dev->d2_support)
			dev_dbg(&dev->dev, "supports%s%s\n", dev->d1_support ? " D1" : "", dev->d2_support ? " D2" : "");
	}
	pmc &= PCI_PM_CAP_PME_MASK;
	if (pmc) {
		dev_dbg(&dev->dev, "PME# supported from%s%s%s%s%s\n", (pmc & (1u << 11)) ? " D0" : "",
			(pmc & (1u << 12)) ? " D1" : "", (pmc & (1u << 13)) ? " D2" : "",
			(pmc & (1u << 14)) ? " D3hot" : "", (pmc & (1u << 15)) ? " D3cold" : "");
		dev->pme_support = pmc >> PCI_PM_CAP_PME_SHIFT;
		dev->pme_poll = 1;
		device_set_wakeup_capable(&dev->dev, true);
		device_set_wakeup_enable(&dev->dev, false);
		pci_pme_active(dev, false);
	}
}

} // extern "C"
