// The interrupt core on the running kernel: a line from allocation to
// release, its handler run through the flow handler as an interrupt, the
// counts, and a tasklet it schedules running at interrupt exit.
#include <asm/irqflags.h>
#include <varno/errno.h>
#include <varno/hardirq.h>
#include <varno/interrupt.h>
#include <varno/irqdesc.h>
#include <varno/kernel_stat.h>
#include <varno/ktest.h>
#include <varno/sched.h>
#include <varno/irq.h>

namespace {

int handler_runs;
int tasklet_runs;
int cookie;

void tasklet_fn(unsigned long)
{
	tasklet_runs++;
	// Tasklets run in softirq context, after the hard interrupt ended.
	if (in_irq() || !in_serving_softirq())
		tasklet_runs = -100;
}

DECLARE_TASKLET(line_tasklet, tasklet_fn, 0);

irqreturn_t line_handler(int, void *dev)
{
	if (dev != &cookie || !in_irq())
		return IRQ_NONE;
	handler_runs++;
	tasklet_schedule(&line_tasklet);
	return IRQ_HANDLED;
}

void fire(unsigned int irq)
{
	unsigned long flags;
	local_irq_save(flags);
	irq_enter();
	generic_handle_irq(irq);
	irq_exit();
	local_irq_restore(flags);
}

} // namespace

KTEST(irq, line_from_request_to_free)
{
	int irq = irq_alloc_desc(0);
	KT_EXPECT(irq > 0);
	if (irq <= 0)
		return;
	unsigned int n = static_cast<unsigned int>(irq);
	handler_runs = 0;
	tasklet_runs = 0;

	// Without a chip nothing can be requested.
	KT_EXPECT_EQ(request_irq(n, line_handler, 0, "ktest", &cookie), -ENOSYS);
	irq_set_chip_and_handler(n, &dummy_irq_chip, handle_simple_irq);
	KT_EXPECT_EQ(request_irq(n, line_handler, 0, "ktest", &cookie), 0);
	KT_EXPECT(irq_has_action(n));

	unsigned long sum_before = kstat_this_cpu->irqs_sum;
	fire(n);
	fire(n);
	KT_EXPECT_EQ(handler_runs, 2);
	KT_EXPECT_EQ(tasklet_runs, 2);
	KT_EXPECT_EQ(kstat_irqs(n), 2U);
	KT_EXPECT(kstat_this_cpu->irqs_sum >= sum_before + 2);

	disable_irq(n);
	fire(n);
	KT_EXPECT_EQ(handler_runs, 2);
	enable_irq(n);

	free_irq(n, &cookie);
	KT_EXPECT(!irq_has_action(n));
	fire(n);
	KT_EXPECT_EQ(handler_runs, 2);
	irq_free_desc(n);
	KT_EXPECT(irq_to_desc(n) == nullptr);
	KT_EXPECT_EQ(generic_handle_irq(n), -EINVAL);
}

KTEST(irq, legacy_descriptors_exist_from_boot)
{
	for (unsigned int i = 0; i < NR_IRQS_LEGACY; i++)
		KT_EXPECT(irq_to_desc(i) != nullptr);
	KT_EXPECT(nr_irqs >= NR_IRQS_LEGACY);
}

namespace {

int thread_runs;
bool thread_saw_process_context;

irqreturn_t line_thread(int, void *dev)
{
	if (dev == &cookie)
		thread_runs++;
	thread_saw_process_context = !in_interrupt();
	return IRQ_HANDLED;
}

} // namespace

KTEST(irq, threaded_handler_runs_in_its_thread_and_unmasks_one_shot_line)
{
	int irq = irq_alloc_desc(0);
	KT_EXPECT(irq > 0);
	if (irq <= 0)
		return;
	unsigned int n = static_cast<unsigned int>(irq);
	irq_set_chip_and_handler(n, &dummy_irq_chip, handle_level_irq);
	thread_runs = 0;
	KT_EXPECT_EQ(request_threaded_irq(n, nullptr, line_thread, IRQH_ONESHOT, "kt", &cookie), 0);
	struct irq_desc *desc = irq_to_desc(n);
	KT_EXPECT(desc->action && desc->action->thread);
	// The thread runs ahead of ordinary tasks: FIFO, priority 50.
	KT_EXPECT_EQ(desc->action->thread->policy, static_cast<decltype(desc->action->thread->policy)>(SCHED_FIFO));
	KT_EXPECT_EQ(desc->action->thread->rt_priority, static_cast<decltype(desc->action->thread->rt_priority)>(50));

	fire(n);
	// The hard part ran; the line waits masked for its thread.
	KT_EXPECT_EQ(thread_runs, 0);
	KT_EXPECT(irqd_irq_masked(&desc->irq_data));
	KT_EXPECT_EQ(atomic_read(&desc->threads_active), 1);

	synchronize_irq(n);
	KT_EXPECT_EQ(thread_runs, 1);
	KT_EXPECT(thread_saw_process_context);
	KT_EXPECT(!irqd_irq_masked(&desc->irq_data));
	KT_EXPECT_EQ(desc->threads_oneshot, 0UL);

	fire(n);
	free_irq(n, &cookie);
	KT_EXPECT_EQ(thread_runs, 2);
	irq_free_desc(n);
}
