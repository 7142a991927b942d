// The system-wide layer of the task freezer: brings every user task, and
// on request every freezable kernel thread, to a standstill for a system
// transition, and thaws them after it. The per-task layer is in
// kernel/freezer.cpp.
#include <trace/events/power.h>
#include <varno/freezer.h>
#include <varno/jiffies.h>
#include <varno/kmod.h>
#include <varno/lockdep.h>
#include <varno/oom.h>
#include <varno/pm_wakeup.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/spinlock.h>
#include <varno/timekeeping.h>
#include <varno/timer.h>
#include <varno/workqueue.h>

extern "C" {
unsigned int freeze_timeout_msecs = 20 * MSEC_PER_SEC;
}

namespace {

// Every thread of every process; the caller holds tasklist_lock.
template <typename Fn>
void for_each_thread_locked(Fn fn)
{
	lockdep_assert_held(&tasklist_lock);
	struct task_struct *g, *t;
	for_each_process(g) {
		t = g;
		do {
			fn(t);
		} while_each_thread(g, t);
	}
}

constexpr unsigned long SLEEP_START_USECS = 1000;
constexpr unsigned long SLEEP_DOUBLE_UP_TO_USECS = 8 * 1000;

int try_to_freeze_tasks(bool user_only)
{
	ktime_t start = ktime_get();
	unsigned long end_time = jiffies + msecs_to_jiffies(freeze_timeout_msecs);
	if (!user_only)
		freeze_workqueues_begin();
	unsigned long sleep_usecs = SLEEP_START_USECS;
	bool wakeup = false, wq_busy = false;
	unsigned int todo;
	for (;;) {
		todo = 0;
		{
			ReadLockGuard tasklist(tasklist_lock);
			for_each_thread_locked([&](struct task_struct *p) {
				// A task in a sleep the freezer counts as frozen is
				// not waited for.
				if (p != current && freeze_task(p) && !freezer_should_skip(p))
					todo++;
			});
		}
		if (!user_only) {
			wq_busy = freeze_workqueues_busy();
			todo += wq_busy;
		}
		if (!todo || time_after(jiffies, end_time))
			break;
		if (pm_wakeup_pending()) {
			wakeup = true;
			break;
		}
		usleep_range(sleep_usecs / 2, sleep_usecs);
		if (sleep_usecs < SLEEP_DOUBLE_UP_TO_USECS)
			sleep_usecs *= 2;
	}
	u32 elapsed_msecs = static_cast<u32>(ktime_to_ns(ktime_sub(ktime_get(), start)) / NSEC_PER_MSEC);
	if (todo) {
		pr_cont("\n");
		pr_err("Freezing of tasks %s after %d.%03d seconds (%d tasks refusing to freeze, wq_busy=%d):\n",
		       wakeup ? "aborted" : "failed", elapsed_msecs / 1000, elapsed_msecs % 1000,
		       todo - wq_busy, wq_busy);
		if (!wakeup) {
			ReadLockGuard tasklist(tasklist_lock);
			for_each_thread_locked([](struct task_struct *p) {
				if (p != current && !freezer_should_skip(p) && freezing(p) && !frozen(p))
					sched_show_task(p);
			});
		}
		return -EBUSY;
	}
	pr_cont("(elapsed %d.%03d seconds) ", elapsed_msecs / 1000, elapsed_msecs % 1000);
	return 0;
}

// Whether a task other than the caller that the freezer waits for is not
// frozen.
bool check_frozen_processes()
{
	bool all_frozen = true;
	ReadLockGuard tasklist(tasklist_lock);
	for_each_thread_locked([&](struct task_struct *p) {
		if (p != current && !freezer_should_skip(p) && !frozen(p))
			all_frozen = false;
	});
	return all_frozen;
}

} // namespace

extern "C" int freeze_processes(void)
{
	int error = __usermodehelper_disable(UMH_FREEZING);
	if (error)
		return error;
	// The caller drives the transition: it never freezes.
	current->flags |= PF_SUSPEND_TASK;
	if (!pm_freezing)
		atomic_inc(&system_freezing_cnt);
	pr_info("Freezing user space processes ... ");
	pm_freezing = true;
	int oom_kills_saved = oom_kills_count();
	error = try_to_freeze_tasks(true);
	if (!error) {
		__usermodehelper_set_disable_depth(UMH_DISABLED);
		oom_killer_disabled = true;
		// A kill that raced with the walk may have left its victim
		// running.
		if (oom_kills_count() != oom_kills_saved && !check_frozen_processes()) {
			__usermodehelper_set_disable_depth(UMH_ENABLED);
			pr_cont("OOM in progress.");
			error = -EBUSY;
		} else {
			pr_cont("done.");
		}
	}
	pr_cont("\n");
	if (error)
		thaw_processes();
	return error;
}

extern "C" int freeze_kernel_threads(void)
{
	pr_info("Freezing remaining freezable tasks ... ");
	pm_nosig_freezing = true;
	int error = try_to_freeze_tasks(false);
	if (!error)
		pr_cont("done.");
	pr_cont("\n");
	if (error)
		thaw_kernel_threads();
	return error;
}

extern "C" void thaw_processes(void)
{
	struct task_struct *curr = current;
	trace_suspend_resume("thaw_processes", 0, true);
	if (pm_freezing)
		atomic_dec(&system_freezing_cnt);
	pm_freezing = false;
	pm_nosig_freezing = false;
	oom_killer_disabled = false;
	pr_info("Restarting tasks ... ");
	__usermodehelper_set_disable_depth(UMH_FREEZING);
	thaw_workqueues();
	{
		ReadLockGuard tasklist(tasklist_lock);
		for_each_thread_locked([&](struct task_struct *p) {
			// Only the caller drives a transition.
			WARN_ON((p != curr) && (p->flags & PF_SUSPEND_TASK));
			__thaw_task(p);
		});
	}
	WARN_ON(!(curr->flags & PF_SUSPEND_TASK));
	curr->flags &= ~PF_SUSPEND_TASK;
	__usermodehelper_set_disable_depth(UMH_ENABLED);
	schedule();
	pr_cont("done.\n");
	trace_suspend_resume("thaw_processes", 0, false);
}

extern "C" void thaw_kernel_threads(void)
{
	pm_nosig_freezing = false;
	pr_info("Restarting kernel threads ... ");
	thaw_workqueues();
	{
		ReadLockGuard tasklist(tasklist_lock);
		for_each_thread_locked([](struct task_struct *p) {
			if (p->flags & (PF_KTHREAD | PF_WQ_WORKER))
				__thaw_task(p);
		});
	}
	schedule();
	pr_cont("done.\n");
}
