// A fixture for in-kernel tests of processor hotplug: a notifier that
// records the events it sees for one processor and may refuse up-prepare.
#pragma once

#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/kernel.h>
#include <varno/notifier.h>

struct ktest_cpu_events {
	struct notifier_block nb;
	unsigned int cpu;
	int refuse_with; // an errno for up-prepare, or 0
	unsigned long events[4];
	int nr_events;
};

inline int ktest_record_cpu_event(struct notifier_block *nb, unsigned long action, void *hcpu)
{
	auto *r = container_of(nb, struct ktest_cpu_events, nb);
	if (static_cast<unsigned int>(reinterpret_cast<unsigned long>(hcpu)) != r->cpu)
		return NOTIFY_DONE;
	if (r->nr_events < 4)
		r->events[r->nr_events++] = action;
	if (action == CPU_EV_UP_PREPARE && r->refuse_with)
		return notifier_from_errno(r->refuse_with);
	return NOTIFY_OK;
}

// A processor that is present but stays offline (not brought up at boot),
// or -1.
inline int ktest_offline_present_cpu()
{
	int cpu;
	for_each_present_cpu(cpu) {
		if (!cpu_online(cpu))
			return cpu;
	}
	return -1;
}
