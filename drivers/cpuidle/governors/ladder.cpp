// The ladder governor: one state deeper after several long enough idle
// periods in a row, one shallower after a period that was too short.
#include "governors.h"

#include <varno/cpuidle.h>
#include <varno/init.h>
#include <varno/module.h>
#include <varno/percpu.h>
#include <varno/pm_qos.h>

DEFINE_PER_CPU(struct ladder_device, ladder_devices);

namespace {

constexpr u32 PROMOTION_COUNT = 4;
constexpr u32 DEMOTION_COUNT = 1;

struct ladder_device *record_of(const struct cpuidle_device *dev)
{
	return per_cpu_ptr(&ladder_devices, dev->cpu);
}

void ladder_do_selection(struct ladder_device *ldev, int old_idx, int new_idx)
{
	ldev->states[old_idx].stats.promotion_count = 0;
	ldev->states[old_idx].stats.demotion_count = 0;
	ldev->last_state_idx = new_idx;
}

bool state_disabled(const struct cpuidle_driver *drv, const struct cpuidle_device *dev, int i)
{
	return drv->states[i].disabled || dev->states_usage[i].disable;
}

// Whether a state's exit latency fits the requirement (a negative
// requirement admits none).
bool within(unsigned int exit_latency, int latency_req)
{
	return static_cast<long long>(exit_latency) <= latency_req;
}

int ladder_select_state(struct cpuidle_driver *drv, struct cpuidle_device *dev)
{
	struct ladder_device *ldev = record_of(dev);
	const int last = ldev->last_state_idx;
	struct ladder_device_state *lstate = &ldev->states[last];
	const int latency_req = pm_qos_request(PM_QOS_CPU_DMA_LATENCY);

	if (latency_req == 0) {
		ladder_do_selection(ldev, last, 0);
		return 0;
	}

	// Compared as unsigned: a period shorter than the exit latency counts
	// as longer than every threshold.
	u32 residency;
	if (drv->states[last].flags & STATE_TIME_VALID)
		residency = static_cast<u32>(dev->last_residency - static_cast<int>(drv->states[last].exit_latency));
	else
		residency = lstate->threshold.promotion_time + 1;

	if (last < drv->state_count - 1 && !state_disabled(drv, dev, last + 1) &&
	    residency > lstate->threshold.promotion_time && within(drv->states[last + 1].exit_latency, latency_req)) {
		lstate->stats.promotion_count++;
		lstate->stats.demotion_count = 0;
		if (lstate->stats.promotion_count >= lstate->threshold.promotion_count) {
			ladder_do_selection(ldev, last, last + 1);
			return last + 1;
		}
	}

	if (last > 1 && (state_disabled(drv, dev, last) || !within(drv->states[last].exit_latency, latency_req))) {
		int i = last - 1;
		while (i > 1 && !within(drv->states[i].exit_latency, latency_req))
			i--;
		ladder_do_selection(ldev, last, i);
		return i;
	}

	if (last > 1 && residency < lstate->threshold.demotion_time) {
		lstate->stats.demotion_count++;
		lstate->stats.promotion_count = 0;
		if (lstate->stats.demotion_count >= lstate->threshold.demotion_count) {
			ladder_do_selection(ldev, last, last - 1);
			return last - 1;
		}
	}
	return last;
}

int ladder_enable_device(struct cpuidle_driver *drv, struct cpuidle_device *dev)
{
	struct ladder_device *ldev = record_of(dev);
	ldev->last_state_idx = 1;
	for (int i = 0; i < drv->state_count; i++) {
		struct ladder_device_state *lstate = &ldev->states[i];
		lstate->stats.promotion_count = 0;
		lstate->stats.demotion_count = 0;
		lstate->threshold.promotion_count = PROMOTION_COUNT;
		lstate->threshold.demotion_count = DEMOTION_COUNT;
		if (i < drv->state_count - 1)
			lstate->threshold.promotion_time = drv->states[i].exit_latency;
		if (i > 0)
			lstate->threshold.demotion_time = drv->states[i].exit_latency;
	}
	return 0;
}

// The state really entered becomes the step; the polling state and a
// failed entry leave it.
void ladder_reflect(struct cpuidle_device *dev, int index)
{
	if (index > 0)
		record_of(dev)->last_state_idx = index;
}

} // namespace

constinit struct cpuidle_governor ladder_governor = {
	.name = "ladder",
	.governor_list = {nullptr, nullptr},
	.rating = 10,
	.enable = ladder_enable_device,
	.disable = nullptr,
	.select = ladder_select_state,
	.reflect = ladder_reflect,
	.owner = THIS_MODULE,
};

namespace {

int __init init_ladder(void)
{
	return cpuidle_register_governor(&ladder_governor);
}

} // namespace

postcore_initcall(init_ladder);
