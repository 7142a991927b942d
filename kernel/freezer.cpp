// The per-task layer of the task freezer (see <varno/freezer.h>).
#include <varno/export.h>
#include <varno/freezer.h>
#include <varno/kthread.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/spinlock.h>

extern "C" {
atomic_t system_freezing_cnt = ATOMIC_INIT(0);
EXPORT_SYMBOL(system_freezing_cnt);
bool pm_freezing;
EXPORT_SYMBOL(pm_freezing);
bool pm_nosig_freezing;
}

namespace {
// Orders the frozen-flag changes of every task against freeze requests and
// thaws; taken with interrupts off.
DEFINE_SPINLOCK(freezer_lock);
} // namespace

extern "C" bool freezing_slow_path(struct task_struct *p)
{
	if (p->flags & (PF_NOFREEZE | PF_SUSPEND_TASK))
		return false;
	// The out-of-memory victim must be able to leave and exit.
	if (test_ti_thread_flag(current_thread_info(), TIF_MEMDIE))
		return false;
	if (pm_nosig_freezing || cgroup_freezing(p))
		return true;
	if (pm_freezing && !(p->flags & PF_KTHREAD))
		return true;
	return false;
}
EXPORT_SYMBOL(freezing_slow_path);

extern "C" bool __refrigerator(bool check_kthr_stop)
{
	bool was_frozen = false;
	long save = current->state;
	pr_debug("%s entered refrigerator\n", current->comm);
	for (;;) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		__atomic_thread_fence(__ATOMIC_SEQ_CST);
		{
			SpinLockIrqGuard guard(freezer_lock);
			current->flags |= PF_FROZEN;
			if (!freezing(current) || (check_kthr_stop && kthread_should_stop()))
				current->flags &= ~PF_FROZEN;
		}
		if (!(current->flags & PF_FROZEN))
			break;
		was_frozen = true;
		schedule();
	}
	pr_debug("%s left refrigerator\n", current->comm);
	set_current_state(save);
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	return was_frozen;
}
EXPORT_SYMBOL(__refrigerator);

namespace {
void fake_signal_wake_up(struct task_struct *p)
{
	unsigned long flags;
	if (lock_task_sighand(p, &flags)) {
		signal_wake_up(p, false);
		unlock_task_sighand(p, &flags);
	}
}
} // namespace

extern "C" bool freeze_task(struct task_struct *p)
{
	// A task in a sleep the freezer counts as frozen is left alone.
	if (freezer_should_skip(p))
		return false;
	SpinLockIrqSaveGuard guard(freezer_lock);
	if (!freezing(p) || frozen(p))
		return false;
	if (!(p->flags & PF_KTHREAD))
		fake_signal_wake_up(p);
	else
		wake_up_state(p, TASK_INTERRUPTIBLE);
	return true;
}

extern "C" void __thaw_task(struct task_struct *p)
{
	SpinLockIrqSaveGuard guard(freezer_lock);
	if (frozen(p))
		wake_up_process(p);
}

extern "C" bool set_freezable(void)
{
	might_sleep();
	{
		SpinLockIrqGuard guard(freezer_lock);
		current->flags &= ~PF_NOFREEZE;
	}
	return try_to_freeze();
}
EXPORT_SYMBOL(set_freezable);
