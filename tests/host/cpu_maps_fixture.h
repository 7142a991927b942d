// The processor maps emptied for a test that sets up its own: no
// processor possible, present, online or active.
#pragma once

inline void clear_cpu_maps()
{
	cpumask_t none = CPU_MASK_NONE;
	init_cpu_possible(&none);
	init_cpu_present(&none);
	init_cpu_online(&none);
	for (unsigned c = 0; c < NR_CPUS; c++)
		set_cpu_active(c, false);
}
