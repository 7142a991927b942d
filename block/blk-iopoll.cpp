// Block polling: a softirq polls the instances scheduled on this
// processor, each up to its weight per call, at most blk_iopoll_budget
// completions and one tick per run, and raises itself again for the rest.
//
// Interrupts only append to a processor's list and only the softirq
// removes its first entry, so the first entry may be polled with
// interrupts on.
#include <varno/blk-iopoll.h>

#include <varno/bug.h>
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/interrupt.h>
#include <varno/irqflags.h>
#include <varno/jiffies.h>
#include <varno/notifier.h>
#include <varno/percpu.h>
#include <varno/string.h>
#include <varno/timer.h>

namespace {

DEFINE_PER_CPU(struct list_head, blk_cpu_iopoll);

} // namespace

extern "C" void blk_iopoll_softirq(struct softirq_action *)
{
	struct list_head *list = this_cpu_ptr(&blk_cpu_iopoll);
	int budget = blk_iopoll_budget;
	unsigned long start_time = jiffies;
	for (;;) {
		struct blk_iopoll *iop;
		{
			IrqSaveGuard irq;
			if (list_empty(list))
				return;
			if (budget <= 0 || time_after(jiffies, start_time)) {
				raise_softirq_irqoff(BLOCK_IOPOLL_SOFTIRQ);
				return;
			}
			iop = list_first_entry(list, struct blk_iopoll, list);
		}
		int weight = iop->weight;
		int work = 0;
		if (test_bit(IOPOLL_F_SCHED, &iop->state))
			work = iop->poll(iop, weight);
		budget -= work;
		// A poll that did less than its weight has completed itself; one
		// that used it all stays ours: polled again after the others,
		// unless a disable waits for it.
		if (work >= weight) {
			IrqSaveGuard irq;
			if (blk_iopoll_disable_pending(iop))
				__blk_iopoll_complete(iop);
			else
				list_move_tail(&iop->list, list);
		}
	}
}

namespace {

// The instances scheduled on a processor that went down are polled here.
int blk_iopoll_cpu_notify(struct notifier_block *, unsigned long action, void *hcpu)
{
	if ((action & ~CPU_EV_FROZEN) == CPU_EV_DEAD) {
		int cpu = static_cast<int>(reinterpret_cast<long>(hcpu));
		IrqSaveGuard irq;
		list_splice_init(&per_cpu(blk_cpu_iopoll, cpu), this_cpu_ptr(&blk_cpu_iopoll));
		raise_softirq_irqoff(BLOCK_IOPOLL_SOFTIRQ);
	}
	return NOTIFY_OK;
}

struct notifier_block blk_iopoll_cpu_notifier = {blk_iopoll_cpu_notify, nullptr, 0};

} // namespace

extern "C" {

void blk_iopoll_sched(struct blk_iopoll *iop)
{
	IrqSaveGuard irq;
	list_add_tail(&iop->list, this_cpu_ptr(&blk_cpu_iopoll));
	raise_softirq_irqoff(BLOCK_IOPOLL_SOFTIRQ);
}
EXPORT_SYMBOL(blk_iopoll_sched);

void __blk_iopoll_complete(struct blk_iopoll *iop)
{
	BUG_ON(!test_bit(IOPOLL_F_SCHED, &iop->state));
	list_del(&iop->list);
	clear_bit_unlock(IOPOLL_F_SCHED, &iop->state);
}
EXPORT_SYMBOL(__blk_iopoll_complete);

void blk_iopoll_complete(struct blk_iopoll *iop)
{
	IrqSaveGuard irq;
	__blk_iopoll_complete(iop);
}
EXPORT_SYMBOL(blk_iopoll_complete);

void blk_iopoll_disable(struct blk_iopoll *iop)
{
	set_bit(IOPOLL_F_DISABLE, &iop->state);
	while (test_and_set_bit(IOPOLL_F_SCHED, &iop->state))
		msleep(1);
	clear_bit(IOPOLL_F_DISABLE, &iop->state);
}
EXPORT_SYMBOL(blk_iopoll_disable);

void blk_iopoll_enable(struct blk_iopoll *iop)
{
	BUG_ON(!test_bit(IOPOLL_F_SCHED, &iop->state));
	clear_bit_unlock(IOPOLL_F_SCHED, &iop->state);
}
EXPORT_SYMBOL(blk_iopoll_enable);

void blk_iopoll_init(struct blk_iopoll *iop, int weight, blk_iopoll_fn *poll_fn)
{
	memset(iop, 0, sizeof(*iop));
	INIT_LIST_HEAD(&iop->list);
	iop->weight = weight;
	iop->poll = poll_fn;
	set_bit(IOPOLL_F_SCHED, &iop->state);
}
EXPORT_SYMBOL(blk_iopoll_init);

} // extern "C"

static int __init blk_iopoll_setup(void)
{
	int cpu;
	for_each_possible_cpu(cpu) INIT_LIST_HEAD(&per_cpu(blk_cpu_iopoll, cpu));
	open_softirq(BLOCK_IOPOLL_SOFTIRQ, blk_iopoll_softirq);
	register_cpu_notifier(&blk_iopoll_cpu_notifier);
	return 0;
}
subsys_initcall(blk_iopoll_setup);
