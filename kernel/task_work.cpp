// Task work: a lock-free stack of callbacks per task, pushed by anyone
// with compare-and-swap and taken whole by the task itself. Once the task
// has run its work at exit the list holds the work_exited marker and
// accepts nothing more. Cancellations serialise with each other and with
// the start of a run through the task's pi_lock.
#include <asm/processor.h>
#include <asm/thread_info.h>
#include <varno/errno.h>
#include <varno/sched.h>
#include <varno/spinlock.h>
#include <varno/task_work.h>

// Marks a task that accepts no more work; never called.
static struct callback_head work_exited;

static bool cmpxchg_works(struct callback_head **slot, struct callback_head *&expected,
			  struct callback_head *desired)
{
	return __atomic_compare_exchange_n(slot, &expected, desired, false, __ATOMIC_SEQ_CST,
					   __ATOMIC_SEQ_CST);
}

extern "C" int task_work_add(struct task_struct *task, struct callback_head *work, bool notify)
{
	struct callback_head *head = __atomic_load_n(&task->task_works, __ATOMIC_ACQUIRE);
	do {
		if (unlikely(head == &work_exited))
			return -ESRCH;
		work->next = head;
	} while (!cmpxchg_works(&task->task_works, head, work));

	if (notify) {
		struct thread_info *ti = task_thread_info(task);
		bool was_set = test_ti_thread_flag(ti, TIF_NOTIFY_RESUME);
		set_ti_thread_flag(ti, TIF_NOTIFY_RESUME);
		// A task adding work to itself notices the flag on its own way
		// back to user mode (kicking the running task on its own processor
		// does nothing): only another task needs the kick.
		if (!was_set && task != current)
			kick_process(task);
	}
	return 0;
}

extern "C" struct callback_head *task_work_cancel(struct task_struct *task, task_work_func_t func)
{
	struct callback_head **pprev = &task->task_works;
	struct callback_head *work;

	RawSpinLockIrqSaveGuard guard(task->pi_lock);
	while ((work = __atomic_load_n(pprev, __ATOMIC_ACQUIRE))) {
		if (work->func != func) {
			pprev = &work->next;
		} else {
			struct callback_head *expected = work;
			// A failed swap means new work was pushed in front:
			// read the same link again.
			if (cmpxchg_works(pprev, expected, work->next))
				break;
		}
	}
	return work;
}

extern "C" void task_work_run(void)
{
	struct task_struct *task = current;
	for (;;) {
		// Take the whole list; at exit leave the marker behind, so
		// nothing can be added after the last run.
		struct callback_head *work = __atomic_load_n(&task->task_works, __ATOMIC_ACQUIRE);
		struct callback_head *head;
		do {
			head = nullptr;
			if (!work) {
				if (!(task->flags & PF_EXITING))
					return;
				head = &work_exited;
			}
		} while (!cmpxchg_works(&task->task_works, work, head));

		if (!work)
			return;

		// A cancel that found an entry before the swap is done with it
		// once it drops pi_lock.
		while (raw_spin_is_locked(&task->pi_lock))
			cpu_relax();
		__atomic_thread_fence(__ATOMIC_SEQ_CST);

		// The stack is newest first: reverse it to run in order of
		// queueing.
		struct callback_head *prev = nullptr;
		do {
			struct callback_head *next = work->next;
			work->next = prev;
			prev = work;
			work = next;
		} while (work);

		work = prev;
		do {
			struct callback_head *next = work->next;
			work->func(work);
			work = next;
			cond_resched();
		} while (work);
	}
}
