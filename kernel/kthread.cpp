// kthreadd, the creator of kernel threads.
//
// Present form: the request list is served as soon as kthread_create_on_node
// puts requests on it; until then kthreadd sleeps on the empty list.
#include <varno/kthread.h>
#include <varno/list.h>
#include <varno/sched.h>
#include <varno/spinlock.h>
#include <varno/string.h>

extern "C" {
struct task_struct *kthreadd_task;
}

// Pending creation requests; guarded by kthread_create_lock.
static DEFINE_SPINLOCK(kthread_create_lock);
static LIST_HEAD(kthread_create_list);

extern "C" int kthreadd(void *)
{
	strlcpy(current->comm, "kthreadd", sizeof(current->comm));

	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		bool idle;
		{
			SpinLockGuard guard(kthread_create_lock);
			idle = list_empty(&kthread_create_list);
		}
		if (idle)
			schedule();
		__set_current_state(TASK_RUNNING);
	}
}
