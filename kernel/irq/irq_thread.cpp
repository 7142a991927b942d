// Handler threads: kernel threads named "irq/N-name" that sleep until the
// primary handler wakes them, then run the thread function and finish the
// one-shot state, until free_irq stops them; a stopped thread returns and
// exits like any kernel thread. Before kernel threads can be made (early
// in start-up) a threaded request fails with -EAGAIN.
//
// The threads run in the FIFO real-time class at priority 50, ahead of
// every ordinary task.
#include "internals.h"

#include <varno/bug.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/kthread.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/spinlock.h>
#include <varno/task_work.h>

namespace {

void irq_thread_check_affinity(struct irq_desc *desc, struct irqaction *action)
{
	if (!test_and_clear_bit(IRQTF_AFFINITY, &action->thread_flags))
		return;
	struct cpumask mask;
	{
		RawSpinLockIrqGuard guard(desc->lock);
		cpumask_copy(&mask, desc->irq_data.affinity);
	}
	set_cpus_allowed_ptr(current, &mask);
}

// The hook a handler thread leaves for its exit, on its own stack.
struct irq_thread_exit_hook {
	struct callback_head work;
	struct irqaction *action;
	// A pass is running: its thread function may die in it.
	bool in_pass;
};

// Runs only when a handler thread exits other than through its stop (its
// thread function died): the line must not wait for it for ever.
void irq_thread_dtor(struct callback_head *work)
{
	struct task_struct *tsk = current;
	if (WARN_ON_ONCE(!(tsk->flags & PF_EXITING)))
		return;
	auto *hook = container_of(work, struct irq_thread_exit_hook, work);
	pr_err("genirq: exiting task \"%s\" (%d) is an active IRQ thread (irq %d)\n", tsk->comm, tsk->pid,
	       static_cast<int>(hook->action->irq));
	irq_thread_exited(hook->action, hook->in_pass);
}

int irq_thread(void *data)
{
	auto *action = static_cast<struct irqaction *>(data);
	struct irq_thread_exit_hook on_exit;
	on_exit.action = action;
	on_exit.in_pass = false;
	init_task_work(&on_exit.work, irq_thread_dtor);
	task_work_add(current, &on_exit.work, false);
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (kthread_should_stop())
			break;
		if (!test_bit(IRQTF_RUNTHREAD, &action->thread_flags)) {
			schedule();
			continue;
		}
		__set_current_state(TASK_RUNNING);
		if (struct irq_desc *desc = irq_to_desc(action->irq))
			irq_thread_check_affinity(desc, action);
		on_exit.in_pass = true;
		irq_thread_run_once(action);
		on_exit.in_pass = false;
	}
	__set_current_state(TASK_RUNNING);
	task_work_cancel(current, irq_thread_dtor);
	return 0;
}

// The registration holds a reference on the task until the stop.
struct task_struct *kthread_irq_thread_create(struct irqaction *action)
{
	if (!kthreadd_task)
		return ERR_PTR<struct task_struct>(-EAGAIN);
	struct task_struct *task = kthread_create(irq_thread, action, "irq/%u-%s", action->irq,
						  action->name ? action->name : "");
	if (IS_ERR(task))
		return task;
	const struct sched_param param = {MAX_USER_RT_PRIO / 2};
	sched_setscheduler_nocheck(task, SCHED_FIFO, &param);
	get_task_struct(task);
	return task;
}

// Waits until the thread has left its loop and exited; kthreadd, its
// parent, does not wait for it, so it is released as it exits.
void kthread_irq_thread_stop(struct task_struct *task)
{
	kthread_stop(task);
	put_task_struct(task);
}

} // namespace

extern "C" {
struct irq_thread_ops irq_thread_ops = {kthread_irq_thread_create, kthread_irq_thread_stop};
}
