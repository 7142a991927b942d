// The menu governor: predicts how long the processor will stay idle and
// picks the deepest state that the prediction and the latency limit
// allow. The arithmetic is in menu_rules.h; this file gathers its inputs.
#include "governors.h"

#include <varno/cpuidle.h>
#include <varno/init.h>
#include <varno/ktime.h>
#include <varno/module.h>
#include <varno/percpu.h>
#include <varno/pm_qos.h>
#include <varno/sched.h>
#include <varno/smp.h>
#include <varno/tick.h>

DEFINE_PER_CPU(struct menu_device, menu_devices);

namespace {

// The driver's states as the selection sees them on this processor.
struct DriverStates {
	const struct cpuidle_driver &drv;
	const struct cpuidle_device &dev;
	int count() const { return drv.state_count; }
	bool disabled(int i) const { return drv.states[i].disabled || dev.states_usage[i].disable; }
	unsigned int residency(int i) const { return drv.states[i].target_residency; }
	unsigned int latency(int i) const { return drv.states[i].exit_latency; }
};

struct menu_device *record_of(const struct cpuidle_device *dev)
{
	return per_cpu_ptr(&menu_devices, dev->cpu);
}

int menu_enable_device(struct cpuidle_driver *, struct cpuidle_device *dev)
{
	menu_rules::reset(*record_of(dev));
	return 0;
}

int menu_select(struct cpuidle_driver *drv, struct cpuidle_device *dev)
{
	struct menu_device *data = record_of(dev);
	const int latency_req = pm_qos_request(PM_QOS_CPU_DMA_LATENCY);
	if (data->needs_update) {
		const struct cpuidle_state &state = drv->states[data->last_state_idx];
		menu_rules::menu_update(*data, state.flags & STATE_TIME_VALID, state.exit_latency, dev->last_residency);
		data->needs_update = 0;
	}
	data->last_state_idx = 0;
	if (latency_req == 0)
		return 0;
	const unsigned int next_timer_us = menu_rules::next_timer_us(ktime_to_ns(tick_nohz_get_sleep_length()));
	return menu_rules::choose(*data, DriverStates{*drv, *dev}, latency_req, next_timer_us, nr_iowait_cpu(static_cast<int>(dev->cpu)),
				  this_cpu_load());
}

// Right after the idle period, with interrupts already back on: it only
// notes the outcome, and the next selection (interrupts off) learns it.
void menu_reflect(struct cpuidle_device *dev, int index)
{
	struct menu_device *data = record_of(dev);
	data->last_state_idx = index;
	if (index >= 0)
		data->needs_update = 1;
}

} // namespace

constinit struct cpuidle_governor menu_governor = {
	.name = "menu",
	.governor_list = {nullptr, nullptr},
	.rating = 20,
	.enable = menu_enable_device,
	.disable = nullptr,
	.select = menu_select,
	.reflect = menu_reflect,
	.owner = THIS_MODULE,
};

namespace {

int __init init_menu(void)
{
	return cpuidle_register_governor(&menu_governor);
}

} // namespace

postcore_initcall(init_menu);
