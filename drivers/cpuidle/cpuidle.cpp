// The processor-idle core: the idle loop's select, enter and reflect
// cycle, the per-processor devices and their statistics, pausing the
// framework, and the polling state every driver's table starts with.
#include "cpuidle.h"

#include <asm/processor.h>
#include <varno/atomic.h>
#include <varno/bug.h>
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/irqflags.h>
#include <varno/kernel.h>
#include <varno/ktime.h>
#include <varno/lockdep.h>
#include <varno/module.h>
#include <varno/notifier.h>
#include <varno/percpu.h>
#include <varno/pm_qos.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/smp.h>
#include <varno/string.h>
#include <varno/timekeeping.h>

#include "cpuidle_rules.h"

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "cpuidle."
#include <varno/moduleparam.h>

extern "C" {
DEFINE_MUTEX(cpuidle_lock);
LIST_HEAD(cpuidle_detected_devices);
}

DEFINE_PER_CPU(struct cpuidle_device *, cpuidle_devices);

namespace {

// Records for drivers registered through cpuidle_register.
DEFINE_PER_CPU(struct cpuidle_device, cpuidle_dev);

// Non-zero: the framework is off for good ("cpuidle.off" or
// disable_cpuidle).
constinit int off;
// The idle loop may use the framework; set only while some device is
// enabled, cleared (and every processor kicked) before a governor or
// driver goes out of use.
constinit int initialized;
constinit bool use_deepest_state;
// Enabled devices; cpuidle_lock.
constinit int enabled_devices;

// The deepest usable state: strictly greatest exit latency among the
// states above polling that neither the driver nor the user disabled
// (a usable state without exit latency still beats polling); polling
// when none is left.
int cpuidle_find_deepest_state(struct cpuidle_driver *drv, struct cpuidle_device *dev)
{
	unsigned int latency = 0;
	int deepest = 0;
	for (int i = 1; i < drv->state_count; i++) {
		const struct cpuidle_state &s = drv->states[i];
		if (s.disabled || dev->states_usage[i].disable)
			continue;
		if (deepest == 0 || s.exit_latency > latency) {
			latency = s.exit_latency;
			deepest = i;
		}
	}
	return deepest;
}

// Undoes the linking of a registered device.
void __cpuidle_unregister_device(struct cpuidle_device *dev)
{
	struct cpuidle_driver *drv = cpuidle_get_cpu_driver(dev);
	list_del(&dev->device_list);
	per_cpu(cpuidle_devices, dev->cpu) = nullptr;
	module_put(drv ? drv->owner : nullptr);
}

int __cpuidle_register_device(struct cpuidle_device *dev)
{
	struct cpuidle_driver *drv = cpuidle_get_cpu_driver(dev);
	if (!drv || !try_module_get(drv->owner))
		return -EINVAL;
	per_cpu(cpuidle_devices, dev->cpu) = dev;
	list_add(&dev->device_list, &cpuidle_detected_devices);
	return 0;
}

void empty_call(void *) {}

// A changed latency requirement: idle processors leave their state and
// select again under it.
int cpuidle_latency_notify(struct notifier_block *, unsigned long, void *)
{
	smp_call_function(empty_call, nullptr, 1);
	return NOTIFY_OK;
}

constinit struct notifier_block cpuidle_latency_notifier = {cpuidle_latency_notify, nullptr, 0};

} // namespace

module_param(off, int, 0444);

extern "C" void disable_cpuidle(void)
{
	off = 1;
}

extern "C" bool cpuidle_disabled(void)
{
	return READ_ONCE(off) != 0;
}

extern "C" void cpuidle_use_deepest_state(bool enable)
{
	WRITE_ONCE(use_deepest_state, enable);
}

// ---------------------------------------------------------------- idle loop

extern "C" int cpuidle_select(struct cpuidle_driver *drv, struct cpuidle_device *dev)
{
	if (READ_ONCE(off) || !READ_ONCE(initialized))
		return -ENODEV;
	if (!drv || !dev || !dev->enabled)
		return -EBUSY;
	if (READ_ONCE(use_deepest_state))
		return cpuidle_find_deepest_state(drv, dev);
	struct cpuidle_governor *gov = READ_ONCE(cpuidle_curr_governor);
	if (!gov)
		return -EBUSY;
	return gov->select(drv, dev);
}

// Entered with interrupts off; returns with them on.
extern "C" int cpuidle_enter(struct cpuidle_driver *drv, struct cpuidle_device *dev, int index)
{
	const ktime_t start = ktime_get();
	const int entered = drv->states[index].enter(dev, drv, index);
	const ktime_t end = ktime_get();
	local_irq_enable();

	const int residency = cpuidle_rules::residency_us(ktime_sub(end, start));
	if (entered >= 0 && entered < CPUIDLE_STATE_MAX) {
		dev->last_residency = residency;
		dev->states_usage[entered].time += static_cast<unsigned long long>(residency);
		dev->states_usage[entered].usage++;
	} else {
		dev->last_residency = 0;
	}
	return entered;
}

extern "C" void cpuidle_reflect(struct cpuidle_device *dev, int index)
{
	struct cpuidle_governor *gov = READ_ONCE(cpuidle_curr_governor);
	if (gov && gov->reflect && !READ_ONCE(use_deepest_state))
		gov->reflect(dev, index);
}

// Spins with interrupts on until a reschedule is asked for; with the
// polling mark set a waker needs no interrupt.
extern "C" int poll_idle(struct cpuidle_device *dev, struct cpuidle_driver *, int index)
{
	const ktime_t start = ktime_get();
	local_irq_enable();
	struct thread_info *ti = current_thread_info();
	set_ti_thread_flag(ti, TIF_POLLING);
	if (!need_resched()) {
		while (!need_resched())
			cpu_relax();
	}
	clear_ti_thread_flag(ti, TIF_POLLING);
	// The clear must be seen before need_resched is read again.
	smp_mb();
	dev->last_residency = cpuidle_rules::residency_us(ktime_sub(ktime_get(), start));
	return index;
}

extern "C" int cpuidle_play_dead(void)
{
	struct cpuidle_device *dev = __this_cpu_read(cpuidle_devices);
	struct cpuidle_driver *drv = cpuidle_get_cpu_driver(dev);
	if (!drv)
		return -ENODEV;
	for (int i = drv->state_count - 1; i >= 1; i--)
		if (drv->states[i].enter_dead)
			return drv->states[i].enter_dead(dev, i);
	return -ENODEV;
}

// ---------------------------------------------------------------- pausing

extern "C" void cpuidle_install_idle_handler(void)
{
	if (READ_ONCE(enabled_devices)) {
		smp_wmb();
		WRITE_ONCE(initialized, 1);
	}
}

// After this no processor is still inside a state of the configuration
// being taken down: each has taken an interrupt since the flag cleared.
extern "C" void cpuidle_uninstall_idle_handler(void)
{
	if (READ_ONCE(enabled_devices)) {
		WRITE_ONCE(initialized, 0);
		kick_all_cpus_sync();
	}
}

// Returns holding cpuidle_lock, for cpuidle_resume_and_unlock: the pair is
// exported to drivers, which hold it across their own calls; the tree takes
// it through CpuidlePausedAndLocked.
extern "C" void cpuidle_pause_and_lock(void)
{
	mutex_lock(&cpuidle_lock);
	cpuidle_uninstall_idle_handler();
}
EXPORT_SYMBOL_GPL(cpuidle_pause_and_lock);

extern "C" void cpuidle_resume_and_unlock(void)
{
	cpuidle_install_idle_handler();
	mutex_unlock(&cpuidle_lock);
}
EXPORT_SYMBOL_GPL(cpuidle_resume_and_unlock);

// System suspend and resume.
extern "C" void cpuidle_pause(void)
{
	MutexGuard guard(cpuidle_lock);
	cpuidle_uninstall_idle_handler();
}

extern "C" void cpuidle_resume(void)
{
	MutexGuard guard(cpuidle_lock);
	cpuidle_install_idle_handler();
}

// ---------------------------------------------------------------- devices

// Called with cpuidle_lock held.
extern "C" int cpuidle_enable_device(struct cpuidle_device *dev)
{
	if (!dev)
		return -EINVAL;
	lockdep_assert_held(&cpuidle_lock);
	if (dev->enabled)
		return 0;
	struct cpuidle_driver *drv = cpuidle_get_cpu_driver(dev);
	if (!drv || !cpuidle_curr_governor)
		return -EIO;
	if (!dev->registered)
		return -EINVAL;
	if (int ret = cpuidle_add_device_sysfs(dev))
		return ret;
	if (cpuidle_curr_governor->enable) {
		if (int ret = cpuidle_curr_governor->enable(drv, dev)) {
			cpuidle_remove_device_sysfs(dev);
			return ret;
		}
	}
	smp_wmb();
	dev->enabled = 1;
	enabled_devices++;
	return 0;
}
EXPORT_SYMBOL_GPL(cpuidle_enable_device);

// Called with cpuidle_lock held.
extern "C" void cpuidle_disable_device(struct cpuidle_device *dev)
{
	if (!dev || !dev->enabled)
		return;
	lockdep_assert_held(&cpuidle_lock);
	struct cpuidle_driver *drv = cpuidle_get_cpu_driver(dev);
	if (!drv || !cpuidle_curr_governor)
		return;
	dev->enabled = 0;
	if (cpuidle_curr_governor->disable)
		cpuidle_curr_governor->disable(drv, dev);
	cpuidle_remove_device_sysfs(dev);
	enabled_devices--;
}
EXPORT_SYMBOL_GPL(cpuidle_disable_device);

extern "C" int cpuidle_register_device(struct cpuidle_device *dev)
{
	if (!dev)
		return -EINVAL;
	if (dev->cpu >= static_cast<unsigned int>(nr_cpu_ids))
		return -EINVAL;
	MutexGuard guard(cpuidle_lock);
	if (dev->registered)
		return -EBUSY;

	memset(dev->states_usage, 0, sizeof(dev->states_usage));
	dev->last_residency = 0;
	if (int ret = __cpuidle_register_device(dev))
		return ret;
	dev->registered = 1;

	if (int ret = cpuidle_add_sysfs(dev)) {
		__cpuidle_unregister_device(dev);
		dev->registered = 0;
		return ret;
	}
	if (int ret = cpuidle_enable_device(dev)) {
		cpuidle_remove_sysfs(dev);
		__cpuidle_unregister_device(dev);
		dev->registered = 0;
		return ret;
	}
	cpuidle_install_idle_handler();
	return 0;
}
EXPORT_SYMBOL_GPL(cpuidle_register_device);

extern "C" void cpuidle_unregister_device(struct cpuidle_device *dev)
{
	if (!dev || !dev->registered)
		return;
	CpuidlePausedAndLocked paused;
	cpuidle_disable_device(dev);
	cpuidle_remove_sysfs(dev);
	__cpuidle_unregister_device(dev);
	dev->registered = 0;
}
EXPORT_SYMBOL_GPL(cpuidle_unregister_device);

extern "C" void cpuidle_unregister(struct cpuidle_driver *drv)
{
	unsigned int cpu;
	for_each_cpu(cpu, drv->cpumask)
		cpuidle_unregister_device(&per_cpu(cpuidle_dev, cpu));
	cpuidle_unregister_driver(drv);
}
EXPORT_SYMBOL_GPL(cpuidle_unregister);

extern "C" int cpuidle_register(struct cpuidle_driver *drv, const struct cpumask *)
{
	if (int ret = cpuidle_register_driver(drv)) {
		pr_err("failed to register cpuidle driver\n");
		return ret;
	}
	unsigned int cpu;
	for_each_cpu(cpu, drv->cpumask) {
		struct cpuidle_device *device = &per_cpu(cpuidle_dev, cpu);
		device->cpu = cpu;
		if (int ret = cpuidle_register_device(device)) {
			pr_err("Failed to register cpuidle device for cpu%d\n", cpu);
			cpuidle_unregister(drv);
			return ret;
		}
	}
	return 0;
}
EXPORT_SYMBOL_GPL(cpuidle_register);

// ---------------------------------------------------------------- start

namespace {

int __init cpuidle_init(void)
{
	if (cpuidle_disabled())
		return -ENODEV;
	if (int ret = cpuidle_add_interface(cpu_subsys.dev_root))
		return ret;
	pm_qos_add_notifier(PM_QOS_CPU_DMA_LATENCY, &cpuidle_latency_notifier);
	return 0;
}

} // namespace

core_initcall(cpuidle_init);
