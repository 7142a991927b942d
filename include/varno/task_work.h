// Callbacks a task runs itself on its way back to user mode or at exit.
#pragma once

#include <varno/rcupdate.h>

struct task_struct;

typedef void (*task_work_func_t)(struct callback_head *work);

static inline void init_task_work(struct callback_head *twork, task_work_func_t func)
{
	twork->func = func;
}

extern "C" {
// Queues work for task; with notify, the task is made to notice at its
// next return to user mode. 0, or -ESRCH once the task ran its exit work.
int task_work_add(struct task_struct *task, struct callback_head *twork, bool notify);
// Takes back the newest queued work with that function; null if none.
struct callback_head *task_work_cancel(struct task_struct *task, task_work_func_t func);
// Runs the current task's queued work, oldest first.
void task_work_run(void);
}

static inline void exit_task_work(struct task_struct *)
{
	task_work_run();
}
