// Whether the current task shares nothing a check of the task itself
// would miss: no other thread of its group, no other user of its address
// space.
#include <varno/atomic.h>
#include <varno/export.h>
#include <varno/mm_types.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>

namespace {

// Another process may use mm (CLONE_VM without a thread group): look at
// each process's first thread that has an address space. The caller holds
// the RCU read side, which keeps the task list walkable.
bool another_process_uses(const struct task_struct *task, const struct mm_struct *mm)
{
	struct task_struct *p;
	for_each_process(p) {
		if ((p->flags & PF_KTHREAD) || p == task->group_leader)
			continue;
		struct task_struct *t = p;
		do {
			if (t->mm == mm)
				return true;
			if (t->mm)
				break;
		} while_each_thread(p, t);
	}
	return false;
}

} // namespace

extern "C" bool current_is_single_threaded(void)
{
	struct task_struct *task = current;
	struct mm_struct *mm = task->mm;
	if (atomic_read(&task->signal->live) != 1)
		return false;
	// No address space to share, or this task its only user.
	if (!mm || atomic_read(&mm->mm_users) == 1)
		return true;

	RcuReadGuard rcu;
	return !another_process_uses(task, mm);
}
EXPORT_SYMBOL(current_is_single_threaded);
