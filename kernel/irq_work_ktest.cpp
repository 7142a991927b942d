// Deferred interrupt work on the running kernel.
#include <asm/irqflags.h>
#include <varno/irqflags.h>
#include <varno/clockchips.h>
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/notifier.h>
#include <varno/smp.h>
#include <varno/hardirq.h>
#include <varno/irq_work.h>
#include <varno/jiffies.h>
#include <varno/ktest.h>
#include <varno/percpu.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/timer.h>

namespace {

int work_runs;
bool requeue_once;

void count_work(struct irq_work *work)
{
	work_runs++;
	if (requeue_once) {
		requeue_once = false;
		// Queued again from its own callback: it runs once more.
		irq_work_queue(work);
	}
}

// Interrupt context without the softirq run of irq_exit: that run turns
// interrupts on for a while, and the work's own raised interrupt would
// then run the list behind the test's back.
void run_as_interrupt()
{
	__irq_enter();
	irq_work_run();
	__irq_exit();
}

} // namespace

KTEST(irq_work, queued_twice_runs_once)
{
	struct irq_work w;
	init_irq_work(&w, count_work);
	work_runs = 0;
	unsigned long flags;
	local_irq_save(flags);
	KT_EXPECT(irq_work_queue(&w));
	KT_EXPECT(!irq_work_queue(&w));
	KT_EXPECT(irq_work_needs_cpu());
	run_as_interrupt();
	local_irq_restore(flags);
	KT_EXPECT_EQ(work_runs, 1);
	irq_work_sync(&w);
	KT_EXPECT_EQ(w.flags, 0UL);
}

KTEST(irq_work, requeued_from_its_callback_runs_again)
{
	struct irq_work w;
	init_irq_work(&w, count_work);
	work_runs = 0;
	requeue_once = true;
	unsigned long flags;
	local_irq_save(flags);
	KT_EXPECT(irq_work_queue(&w));
	run_as_interrupt();
	// The self-interrupt may have run it already once interrupts were on
	// for a moment; here they stayed off, so it waits.
	KT_EXPECT_EQ(work_runs, 1);
	KT_EXPECT(w.flags & IRQ_WORK_FLAG_PENDING);
	run_as_interrupt();
	local_irq_restore(flags);
	KT_EXPECT_EQ(work_runs, 2);
	irq_work_sync(&w);
	KT_EXPECT(!irq_work_needs_cpu());
}

DECLARE_PER_CPU(int, printk_pending);
DECLARE_PER_CPU(struct irq_work, wake_up_klogd_work);

// printk_deferred leaves the consoles alone and asks interrupt work to run
// them; the work takes the pending bits.
KTEST(irq_work, deferred_printk_is_flushed_through_interrupt_work)
{
	unsigned long flags;
	local_irq_save(flags);
	printk_deferred("ktest: a deferred line\n");
	struct irq_work *work = this_cpu_ptr(&wake_up_klogd_work);
	KT_EXPECT(work->flags & IRQ_WORK_FLAG_PENDING);
	KT_EXPECT(this_cpu_read(printk_pending) & 0x2);
	run_as_interrupt();
	KT_EXPECT(!(work->flags & IRQ_WORK_FLAG_PENDING));
	KT_EXPECT_EQ(this_cpu_read(printk_pending), 0);
	local_irq_restore(flags);
}

namespace {

unsigned long lazy_ran_at;

void note_the_time(struct irq_work *)
{
	lazy_ran_at = jiffies;
}

} // namespace

// Only the processor with the timekeeping duty moves jiffies in its own
// tick; the test runs there, and tries again if the duty moved meanwhile.
// With tickless idle nobody may hold the duty while every processor
// sleeps: the next try comes after a tick, when someone has taken it.
KTEST(irq_work, a_lazy_item_waits_for_the_next_tick)
{
	struct cpumask saved;
	cpumask_copy(&saved, &current->cpus_allowed);
	bool judged = false;
	for (int tries = 0; tries < 20 && !judged; tries++) {
		if (tries)
			schedule_timeout_uninterruptible(1);
		const int keeper = READ_ONCE(tick_do_timer_cpu);
		if (keeper < 0 || set_cpus_allowed_ptr(current, cpumask_of(static_cast<unsigned>(keeper))))
			continue;
		struct irq_work w;
		init_irq_work(&w, note_the_time);
		w.flags = IRQ_WORK_FLAG_LAZY;
		lazy_ran_at = 0;
		unsigned long queued_at;
		{
			IrqSaveGuard irqs_off;
			queued_at = jiffies;
			KT_EXPECT(irq_work_queue(&w));
		}
		// No interrupt was raised for it: the tick that runs it has
		// counted itself first.
		irq_work_sync(&w);
		if (READ_ONCE(tick_do_timer_cpu) != keeper)
			continue;
		KT_EXPECT(time_after(lazy_ran_at, queued_at));
		judged = true;
	}
	set_cpus_allowed_ptr(current, &saved);
	KT_EXPECT(judged);
}

namespace {

struct dying_probe {
	struct notifier_block nb;
	struct irq_work work;
	unsigned int cpu;
	int queued_on;
	int ran_on;
};

struct dying_probe probe;

void note_the_processor(struct irq_work *)
{
	__atomic_store_n(&probe.ran_on, smp_processor_id(), __ATOMIC_RELEASE);
}

// Runs before the interrupt-work notifier (higher priority): an item queued
// here is on the dying processor's list when that notifier comes. Lazy, so
// no self-interrupt is left pending on a processor about to stop.
int queue_while_dying(struct notifier_block *, unsigned long action, void *hcpu)
{
	if ((action & ~CPU_EV_FROZEN) != CPU_EV_DYING ||
	    static_cast<unsigned int>(reinterpret_cast<unsigned long>(hcpu)) != probe.cpu)
		return NOTIFY_OK;
	probe.queued_on = smp_processor_id();
	irq_work_queue(&probe.work);
	return NOTIFY_OK;
}

} // namespace

KTEST(irq_work, items_queued_on_a_dying_processor_run_before_it_goes)
{
	if (num_online_cpus() < 2)
		KT_SKIP("needs a second online processor");
	unsigned int cpu = cpumask_next(0, cpu_online_mask);
	KT_ASSERT(cpu < static_cast<unsigned int>(nr_cpu_ids));
	probe.nb = {queue_while_dying, nullptr, 1};
	init_irq_work(&probe.work, note_the_processor);
	probe.work.flags = IRQ_WORK_FLAG_LAZY;
	probe.cpu = cpu;
	probe.queued_on = -1;
	probe.ran_on = -1;
	KT_ASSERT_EQ(register_cpu_notifier(&probe.nb), 0);
	int down = cpu_down(cpu);
	unregister_cpu_notifier(&probe.nb);
	KT_ASSERT_EQ(down, 0);
	KT_EXPECT_EQ(probe.queued_on, static_cast<int>(cpu));
	KT_EXPECT_EQ(__atomic_load_n(&probe.ran_on, __ATOMIC_ACQUIRE), static_cast<int>(cpu));
	KT_EXPECT(!(__atomic_load_n(&probe.work.flags, __ATOMIC_ACQUIRE) & IRQ_WORK_FLAG_BUSY));
	KT_EXPECT_EQ(cpu_up(cpu), 0);
}
