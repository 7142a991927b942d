// One processor device per present processor, each fixed: this platform
// does not unplug processors, so none is marked hot-pluggable.
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/init.h>
#include <varno/percpu.h>
#include <varno/printk.h>

static DEFINE_PER_CPU(struct cpu, cpu_devices);

static int __init topology_init(void)
{
	unsigned int cpu;
	for_each_present_cpu(cpu) {
		int err = register_cpu(&per_cpu(cpu_devices, cpu), static_cast<int>(cpu));
		if (err)
			printk(KERN_ERR "topology_init: cpu%u not registered (%d)\n", cpu, err);
	}
	return 0;
}
subsys_initcall(topology_init);
