// Waking the tasks on a wait queue.
#include <varno/export.h>
#include <varno/sched.h>
#include <varno/wait.h>

extern "C" void __wake_up_locked(wait_queue_head_t *q, unsigned int mode, int nr_exclusive)
{
	wait_queue_t *curr, *next;

	list_for_each_entry_safe(curr, next, &q->task_list, task_list) {
		unsigned int flags = curr->flags;
		if (curr->func(curr, mode, 0, nullptr) && (flags & WQ_FLAG_EXCLUSIVE) &&
		    !--nr_exclusive)
			break;
	}
}
EXPORT_SYMBOL(__wake_up_locked);
