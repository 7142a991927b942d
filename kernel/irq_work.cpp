// Deferred interrupt work: callbacks queued lock-free from any context,
// NMIs included, that run on the same processor from a self-sent
// interrupt, or, for lazy items, from the next tick.
#include <asm/irqflags.h>
#include <asm/processor.h>
#include <varno/bug.h>
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/hardirq.h>
#include <varno/init.h>
#include <varno/notifier.h>
#include <varno/export.h>
#include <varno/irq_work.h>
#include <varno/irqflags.h>
#include <varno/percpu.h>
#include <varno/smp.h>
#include <varno/tick.h>

// Items queued on this processor, newest first.
DEFINE_PER_CPU(struct llist_head, irq_work_list);
// The self-interrupt was requested and has not run yet.
DEFINE_PER_CPU(int, irq_work_raised);

namespace {

// Claims an item for queuing: false when it is already pending (it will
// run anyway). An item that is busy but no longer pending (its callback
// runs now) may be queued again.
bool irq_work_claim(struct irq_work *work)
{
	unsigned long flags = __atomic_load_n(&work->flags, __ATOMIC_RELAXED) & ~IRQ_WORK_FLAG_PENDING;
	for (;;) {
		unsigned long nflags = flags | IRQ_WORK_FLAG_CLAIMED;
		unsigned long found = flags;
		if (__atomic_compare_exchange_n(&work->flags, &found, nflags, false, __ATOMIC_SEQ_CST,
						__ATOMIC_SEQ_CST))
			return true;
		if (found & IRQ_WORK_FLAG_PENDING)
			return false;
		flags = found;
		cpu_relax();
	}
}

// A lazy item waits for the next tick, which runs this processor's items
// from update_process_times; with the tick stopped there is none coming,
// so the interrupt is raised after all.
bool tick_is_stopped()
{
	return tick_get_tick_sched(smp_processor_id())->tick_stopped != 0;
}

void irq_work_run_list(struct llist_head *list)
{
	struct llist_node *llnode = llist_del_all(list);
	while (llnode) {
		struct irq_work *work = llist_entry(llnode, struct irq_work, llnode);
		llnode = llist_next(llnode);

		// From here the item may be queued again, even from its own
		// callback.
		unsigned long flags = __atomic_load_n(&work->flags, __ATOMIC_RELAXED) & ~IRQ_WORK_FLAG_PENDING;
		__atomic_exchange_n(&work->flags, flags, __ATOMIC_SEQ_CST);
		work->func(work);
		// Clears busy unless it was queued again meanwhile.
		unsigned long expected = flags;
		__atomic_compare_exchange_n(&work->flags, &expected, flags & ~IRQ_WORK_FLAG_BUSY, false,
					    __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
	}
}

} // namespace

extern "C" {

// Without a local APIC nothing can be sent: items wait for the tick.
__attribute__((weak)) void arch_irq_work_raise(void)
{
}

bool irq_work_queue(struct irq_work *work)
{
	if (!irq_work_claim(work))
		return false;

	// Interrupts off keeps this processor's list and flag ours; an NMI
	// may still queue in between, which the lock-free list allows.
	IrqSaveGuard irqs_off;
	llist_add(&work->llnode, this_cpu_ptr(&irq_work_list));
	bool lazy = __atomic_load_n(&work->flags, __ATOMIC_RELAXED) & IRQ_WORK_FLAG_LAZY;
	if (!lazy || tick_is_stopped()) {
		int expected = 0;
		if (__atomic_compare_exchange_n(this_cpu_ptr(&irq_work_raised), &expected, 1, false,
						__ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
			arch_irq_work_raise();
	}
	return true;
}
EXPORT_SYMBOL_GPL(irq_work_queue);

bool irq_work_needs_cpu(void)
{
	struct llist_head *list = this_cpu_ptr(&irq_work_list);
	if (llist_empty(list))
		return false;
	WARN_ON_ONCE(!cpu_online(smp_processor_id()));
	return true;
}

void irq_work_run(void)
{
	// Items are promised hard-interrupt context; off that, interrupts
	// could also let the self-interrupt run the list at the same time.
	BUG_ON(!in_irq() || !irqs_disabled());
	// Cleared first: an item an NMI queues after the emptiness check
	// below raises a new interrupt.
	__atomic_store_n(this_cpu_ptr(&irq_work_raised), 0, __ATOMIC_SEQ_CST);
	struct llist_head *list = this_cpu_ptr(&irq_work_list);
	if (llist_empty(list))
		return;
	irq_work_run_list(list);
}
EXPORT_SYMBOL_GPL(irq_work_run);

void irq_work_sync(struct irq_work *work)
{
	WARN_ON_ONCE(irqs_disabled());
	while (__atomic_load_n(&work->flags, __ATOMIC_ACQUIRE) & IRQ_WORK_FLAG_BUSY)
		cpu_relax();
}
EXPORT_SYMBOL_GPL(irq_work_sync);

// A processor going offline runs what it still has queued: its items run
// nowhere else, and an item left behind would stay busy, so a waiter in
// irq_work_sync would spin until the processor came back. The dying event
// comes on that processor with interrupts off.
// The suspend path's frozen form of the event is the same going: its
// waiters would spin until resume. The self-interrupt an item raised is
// never taken once the processor parks, so its mark is cleared too, as a
// run from the interrupt clears it: else no item queued after the
// processor returns would raise one until a tick ran the list.
static int irq_work_cpu_notify(struct notifier_block *, unsigned long action, void *hcpu)
{
	if ((action & ~CPU_EV_FROZEN) != CPU_EV_DYING)
		return NOTIFY_OK;
	auto cpu = static_cast<unsigned int>(reinterpret_cast<unsigned long>(hcpu));
	if (WARN_ON_ONCE(cpu != static_cast<unsigned int>(smp_processor_id())))
		return NOTIFY_OK;
	__atomic_store_n(this_cpu_ptr(&irq_work_raised), 0, __ATOMIC_SEQ_CST);
	irq_work_run_list(this_cpu_ptr(&irq_work_list));
	return NOTIFY_OK;
}

static struct notifier_block irq_work_cpu_notifier = {irq_work_cpu_notify, nullptr, 0};

static int __init irq_work_init_cpu_notifier(void)
{
	register_cpu_notifier(&irq_work_cpu_notifier);
	return 0;
}
device_initcall(irq_work_init_cpu_notifier);

} // extern "C"
