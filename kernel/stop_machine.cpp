// stop_machine. Until the per-CPU stopper threads exist, the other online
// processors are held by a cross-CPU call: each spins, interrupts off,
// inside the call until fn has run here with interrupts off, so nothing
// else runs anywhere while fn runs. Asked to run fn on a processor set
// without this one, it refuses rather than run fn unprotected.
#include <asm/processor.h>
#include <varno/atomic.h>
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/irqflags.h>
#include <varno/mutex.h>
#include <varno/preempt.h>
#include <varno/smp.h>
#include <varno/stop_machine.h>

namespace {

// One stop at a time: two stoppers holding each other would both wait.
constinit DEFINE_MUTEX(stop_machine_lock);

// Lives on the stopper's stack: it waits until every held processor has
// left hold_this_cpu before returning.
struct machine_hold {
	atomic_t arrived; // processors spinning in hold_this_cpu
	atomic_t release; // set once fn has run
	atomic_t left;	  // processors that have stopped reading this record
};

void hold_this_cpu(void *info)
{
	auto *hold = static_cast<struct machine_hold *>(info);
	IrqSaveGuard irqs_off;
	atomic_inc(&hold->arrived);
	while (!atomic_read(&hold->release))
		cpu_relax();
	atomic_inc(&hold->left);
}

} // namespace

extern "C" int __stop_machine(cpu_stop_fn_t fn, void *data, const struct cpumask *cpus)
{
	if (num_online_cpus() == 1) {
		if (cpus && !cpumask_test_cpu(smp_processor_id(), cpus))
			return -ENOSYS;
		IrqSaveGuard irqs_off;
		return fn(data);
	}
	MutexGuard one_stop(stop_machine_lock);
	PreemptDisableGuard stay_here;
	if (cpus && !cpumask_test_cpu(smp_processor_id(), cpus))
		return -ENOSYS;
	struct machine_hold hold = {ATOMIC_INIT(0), ATOMIC_INIT(0), ATOMIC_INIT(0)};
	const int others = static_cast<int>(num_online_cpus()) - 1;
	smp_call_function(hold_this_cpu, &hold, 0);
	while (atomic_read(&hold.arrived) < others)
		cpu_relax();
	int ret;
	{
		IrqSaveGuard irqs_off;
		ret = fn(data);
	}
	atomic_set(&hold.release, 1);
	while (atomic_read(&hold.left) < others)
		cpu_relax();
	return ret;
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
