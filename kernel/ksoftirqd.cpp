// The per-CPU softirq threads.
#include <asm/hardirq.h>
#include <asm/irqflags.h>
#include <varno/bug.h>
#include <varno/init.h>
#include <varno/interrupt.h>
#include <varno/percpu.h>
#include <varno/pid.h>
#include <varno/sched.h>
#include <varno/sprintf.h>

DECLARE_PER_CPU(struct task_struct *, ksoftirqd);

// ksoftirqd: runs what the softirq loop handed over, and what was raised
// in process context with nothing else to run it. One per processor; only
// the boot processor runs until the others are brought up, and they get
// theirs from the per-CPU thread service that comes with them.
static int ksoftirqd_thread(void *arg)
{
	unsigned int cpu = static_cast<unsigned int>(reinterpret_cast<unsigned long>(arg));
	snprintf(current->comm, sizeof(current->comm), "ksoftirqd/%u", cpu);
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (!local_softirq_pending()) {
			schedule();
			continue;
		}
		__set_current_state(TASK_RUNNING);
		local_irq_disable();
		if (local_softirq_pending())
			__do_softirq();
		local_irq_enable();
		// Offer the processor: softirqs that keep coming must not
		// starve the tasks.
		schedule();
	}
	return 0;
}

static int __init spawn_ksoftirqd(void)
{
	unsigned int cpu = static_cast<unsigned int>(smp_processor_id());
	long pid = kernel_thread(ksoftirqd_thread, reinterpret_cast<void *>(static_cast<unsigned long>(cpu)), 0);
	BUG_ON(pid < 0);
	// Known before it first runs, so that a raise meanwhile finds it.
	per_cpu(ksoftirqd, cpu) = find_task_by_pid_ns(static_cast<int>(pid), &init_pid_ns);
	return 0;
}
early_initcall(spawn_ksoftirqd);
