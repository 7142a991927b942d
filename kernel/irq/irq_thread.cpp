// Handler threads: kernel threads named "irq/N-name" that sleep until the
// primary handler wakes them, then run the thread function and finish the
// one-shot state. Tasks cannot exit yet: a stopped thread leaves its loop,
// says so, and sleeps for good. Before kernel threads can be made (early in
// start-up) a threaded request fails with -EAGAIN.
//
// The threads run in the FIFO real-time class at priority 50, ahead of
// every ordinary task.
#include "internals.h"

#include <varno/bug.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/kthread.h>
#include <varno/list.h>
#include <varno/pid.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/sprintf.h>

namespace {

// One handler thread's stop hand-shake. Guarded by irq_thread_lock while
// on the list; stop and stopped are read and written atomically.
struct irq_thread_ctl {
	struct list_head link;
	struct irqaction *action;
	struct task_struct *task;
	unsigned int irq;
	bool stop;
	bool stopped;
};

constinit DEFINE_SPINLOCK(irq_thread_lock);
constinit LIST_HEAD(irq_thread_ctls);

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

int irq_thread(void *data)
{
	auto *ctl = static_cast<struct irq_thread_ctl *>(data);
	struct irqaction *action = ctl->action;
	snprintf(current->comm, sizeof(current->comm), "irq/%u-%s", ctl->irq, action->name ? action->name : "");

	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (__atomic_load_n(&ctl->stop, __ATOMIC_ACQUIRE))
			break;
		if (!test_bit(IRQTF_RUNTHREAD, &action->thread_flags)) {
			schedule();
			continue;
		}
		__set_current_state(TASK_RUNNING);
		if (struct irq_desc *desc = irq_to_desc(action->irq))
			irq_thread_check_affinity(desc, action);
		irq_thread_run_once(action);
	}
	__set_current_state(TASK_RUNNING);
	// From here nothing of ctl or the registration is touched again.
	__atomic_store_n(&ctl->stopped, true, __ATOMIC_RELEASE);
	for (;;) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		schedule();
	}
	return 0;
}

struct task_struct *kthread_irq_thread_create(struct irqaction *action)
{
	if (!kthreadd_task)
		return ERR_PTR<struct task_struct>(-EAGAIN);
	auto *ctl = static_cast<struct irq_thread_ctl *>(kzalloc(sizeof(struct irq_thread_ctl), GFP_KERNEL));
	if (!ctl)
		return ERR_PTR<struct task_struct>(-ENOMEM);
	ctl->action = action;
	ctl->irq = action->irq;
	long pid = kernel_thread(irq_thread, ctl, 0);
	struct task_struct *task = pid < 0 ? nullptr : find_task_by_pid_ns(static_cast<int>(pid), &init_pid_ns);
	if (!task) {
		// A thread that was made but cannot be found never sees ctl
		// freed under it: it only runs once we schedule.
		if (pid >= 0) {
			__atomic_store_n(&ctl->stop, true, __ATOMIC_RELEASE);
			return ERR_PTR<struct task_struct>(-ESRCH);
		}
		kfree(ctl);
		return ERR_PTR<struct task_struct>(pid);
	}
	ctl->task = task;
	const struct sched_param param = {MAX_USER_RT_PRIO / 2};
	sched_setscheduler_nocheck(task, SCHED_FIFO, &param);
	SpinLockIrqSaveGuard guard(irq_thread_lock);
	list_add(&ctl->link, &irq_thread_ctls);
	return task;
}

// Waits until the thread has left its loop.
void kthread_irq_thread_stop(struct task_struct *task)
{
	struct irq_thread_ctl *found = nullptr;
	{
		SpinLockIrqSaveGuard guard(irq_thread_lock);
		struct irq_thread_ctl *ctl;
		list_for_each_entry(ctl, &irq_thread_ctls, link) {
			if (ctl->task == task) {
				list_del(&ctl->link);
				found = ctl;
				break;
			}
		}
	}
	if (WARN_ON(!found))
		return;
	__atomic_store_n(&found->stop, true, __ATOMIC_RELEASE);
	wake_up_process(task);
	while (!__atomic_load_n(&found->stopped, __ATOMIC_ACQUIRE))
		schedule();
	kfree(found);
}

} // namespace

extern "C" {
struct irq_thread_ops irq_thread_ops = {kthread_irq_thread_create, kthread_irq_thread_stop};
}
