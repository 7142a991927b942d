// stop_machine, smallest form. Holding the other processors still needs
// the per-CPU stopper threads, which come with secondary processors; until
// then, with this processor the only one online, nothing else runs while
// fn runs here with interrupts off. Asked for more than that, it refuses
// rather than run fn unprotected.
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/irqflags.h>
#include <varno/preempt.h>
#include <varno/smp.h>
#include <varno/stop_machine.h>

extern "C" int __stop_machine(cpu_stop_fn_t fn, void *data, const struct cpumask *cpus)
{
	if (num_online_cpus() != 1)
		return -ENOSYS;
	if (cpus && !cpumask_test_cpu(smp_processor_id(), cpus))
		return -ENOSYS;
	IrqSaveGuard irqs_off;
	return fn(data);
}

extern "C" int stop_machine(cpu_stop_fn_t fn, void *data, const struct cpumask *cpus)
{
	OnlineCpusGuard hotplug_held;
	return __stop_machine(fn, data, cpus);
}
EXPORT_SYMBOL_GPL(stop_machine);

// Smallest form: the caller passes through no context switch here, but it
// may sleep and so holds no read-side section, which is all that running
// the stopper on its own processor would show. Other processors cannot be
// stopped until their stopper threads exist: the caller is told to retry
// (and falls back to its slow path).
extern "C" int try_stop_cpus(const struct cpumask *cpumask, cpu_stop_fn_t fn, void *arg)
{
	const unsigned int self = static_cast<unsigned int>(smp_processor_id());
	unsigned int cpu;
	for_each_cpu(cpu, cpumask) {
		if (cpu != self && cpu_online(cpu))
			return -EAGAIN;
	}
	if (!cpumask_test_cpu(self, cpumask))
		return 0;
	preempt_disable();
	fn(arg);
	preempt_enable();
	return 0;
}
EXPORT_SYMBOL_GPL(try_stop_cpus);
