// The per-CPU softirq threads "ksoftirqd/%u", run by the per-CPU hotplug
// thread service: each runs what the softirq loop handed over, and what
// was raised in process context with nothing else to run it.
#include <asm/hardirq.h>
#include <asm/irqflags.h>
#include <varno/irqflags.h>
#include <varno/bug.h>
#include <varno/cpu.h>
#include <varno/notifier.h>
#include <varno/init.h>
#include <varno/interrupt.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/smpboot.h>

DECLARE_PER_CPU(struct task_struct *, ksoftirqd);

static int ksoftirqd_should_run(unsigned int)
{
	return local_softirq_pending() != 0;
}

// Runs with interrupts on, as every per-processor thread does: the guard
// turns them off for the softirqs and back on.
static void run_ksoftirqd(unsigned int cpu)
{
	{
		IrqSaveGuard irqs_off;
		if (!local_softirq_pending())
			return;
		__do_softirq();
	}
	// Softirqs that keep coming must not starve the tasks.
	cond_resched();
	// The thread may loop here for long; RCU must still see this
	// processor pass through a quiescent state.
	PreemptDisableGuard pinned;
	rcu_note_context_switch(static_cast<int>(cpu));
}

static struct smp_hotplug_thread softirq_threads = {
	.store = &ksoftirqd,
	.thread_should_run = ksoftirqd_should_run,
	.thread_fn = run_ksoftirqd,
	.thread_comm = "ksoftirqd/%u",
};

// A dead processor's queued tasklets run here instead.
static int cpu_callback(struct notifier_block *, unsigned long action, void *hcpu)
{
	if ((action & ~CPU_EV_FROZEN) == CPU_EV_DEAD)
		takeover_tasklets(static_cast<unsigned int>(reinterpret_cast<unsigned long>(hcpu)));
	return NOTIFY_OK;
}

static int __init spawn_ksoftirqd(void)
{
	static struct notifier_block cpu_nfb = {cpu_callback, nullptr, 0};
	register_cpu_notifier(&cpu_nfb);
	BUG_ON(smpboot_register_percpu_thread(&softirq_threads));
	return 0;
}
early_initcall(spawn_ksoftirqd);
